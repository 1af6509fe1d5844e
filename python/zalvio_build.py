"""The build backend behind `pip install .` (named in pyproject.toml).

It configures this source tree with CMake for the interpreter running it,
builds the extension target (python/CMakeLists.txt lays out the whole
package beside it, the library included) and zips that package into a
wheel. No package index is needed, so it works offline and with pip's
build isolation; setuptools would need the `wheel` package, which the
Python it runs under may lack.
"""

import base64
import hashlib
import os
import subprocess
import sys
import sysconfig
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(zalvio VERSION"):
                return line.split()[2]
    raise RuntimeError("no project version in CMakeLists.txt")


def _tag():
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{python}-{platform}"


def _build_package():
    """Builds the package with CMake; returns its directory."""
    # One build folder per interpreter.
    which = hashlib.sha256(sys.executable.encode()).hexdigest()[:8]
    build = os.path.join(ROOT, "build-python", f"{sys.implementation.cache_tag}-{which}")
    generator = ["-G", "Ninja"] if any(
        os.access(os.path.join(p, "ninja"), os.X_OK) for p in os.get_exec_path()) else []
    subprocess.check_call(["cmake", "-S", ROOT, "-B", build, *generator,
                           "-DCMAKE_BUILD_TYPE=Release", "-DZALVIO_TESTS=OFF",
                           "-DZALVIO_BENCH=OFF", "-DZALVIO_PYTHON=ON",
                           "-DPython_EXECUTABLE=" + sys.executable], stdout=sys.stderr)
    subprocess.check_call(["cmake", "--build", build, "-j", os.environ.get("JOBS", "2"),
                           "--target", "_zalvio"], stdout=sys.stderr)
    return os.path.join(build, "python", "zalvio")


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    package = _build_package()
    version = _version()
    dist_info = f"zalvio-{version}.dist-info"
    files = []
    for name in sorted(os.listdir(package)):
        path = os.path.join(package, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files.append((f"zalvio/{name}", f.read(), os.stat(path).st_mode))
    files.append((f"{dist_info}/METADATA", (
        "Metadata-Version: 2.1\nName: zalvio\nVersion: " + version +
        "\nSummary: A client of the zalvio messaging service\nRequires-Python: >=3.8\n").encode(),
        0o644))
    files.append((f"{dist_info}/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: zalvio_build\nRoot-Is-Purelib: false\nTag: " + _tag() +
        "\n").encode(), 0o644))
    record = [_record_line(name, data) for name, data, _ in files]
    record.append(f"{dist_info}/RECORD,,")
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644))

    wheel_name = f"zalvio-{version}-{_tag()}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data, mode in files:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (mode & 0xFFFF) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name
