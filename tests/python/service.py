"""A real zalvio-service for the Python tests, the echo bot check and the
bench: on 127.0.0.1, a free port, in a temporary directory of its own.

    with Service() as svc:
        token = svc.mint(1001)
        zalvio.Client(dir, token, server=svc.server, ca=svc.ca)

The service binary comes from $ZALVIO_SERVICE (CTest sets it), else
build/zalvio-service of the source tree.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ZALVIO_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BINARY = os.environ.get("ZALVIO_SERVICE", os.path.join(SOURCE, "build", "zalvio-service"))
ECHO_BOT = os.path.join(SOURCE, "examples", "echo_bot.py")


def read(path):
    with open(path) as f:
        return f.read()


def wait_for(predicate, timeout=30.0, what="condition"):
    """Polls predicate until it is true; a generous deadline for a loaded machine."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Service:
    def __init__(self, extra=()):
        self.dir = tempfile.mkdtemp(prefix="zalvio-py-")
        self.data = os.path.join(self.dir, "service")
        log_path = os.path.join(self.dir, "service.log")
        self._log = open(log_path, "w")
        self.proc = subprocess.Popen([BINARY, "--listen", "127.0.0.1:0", "--data", self.data, *extra],
                                     stdout=self._log, stderr=subprocess.STDOUT)
        self.port = None

        def port_line():
            with open(log_path) as f:
                for line in f:
                    if line.startswith("port "):
                        self.port = int(line.split()[1])
                        return True
            if self.proc.poll() is not None:
                raise RuntimeError("the service ended: " + read(log_path))
            return False

        try:
            wait_for(port_line, what="the service's port")
        except BaseException:
            self.stop()
            raise
        self.server = f"127.0.0.1:{self.port}"
        self.ca = os.path.join(self.data, "ca.pem")

    def mint(self, uid, data=None):
        out = subprocess.run([BINARY, "mint-token", "--data", data or self.data, "--uid", str(uid)],
                             check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def path(self, name):
        return os.path.join(self.dir, name)

    def echo_bot(self, uid, *args):
        """Starts examples/echo_bot.py as user uid; returns the process once it is online."""
        token_file = self.path(f"bot{uid}.token")
        with open(token_file, "w") as f:
            f.write(self.mint(uid))
        out_path = self.path(f"bot{uid}.out")
        out = open(out_path, "w")
        bot = subprocess.Popen([sys.executable, ECHO_BOT, "--server", self.server, "--ca", self.ca,
                                "--token-file", token_file, "--data", self.path(f"bot{uid}"), *args],
                               stdout=out, stderr=subprocess.STDOUT)
        out.close()
        bot.output_path = out_path

        def online():
            if bot.poll() is not None:
                raise RuntimeError("the echo bot ended: " + read(out_path))
            return "echo bot: online as" in read(out_path)

        wait_for(online, what="the echo bot to come online")
        return bot

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
