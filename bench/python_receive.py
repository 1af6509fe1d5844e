#!/usr/bin/env python3
"""Messages per second received by a Python callback, next to a C++
listener of the public interface (zalvio-cli listen), in one run.

A sender (a Python client) leaves N messages for each of two users while
they are offline; the stand-in service keeps them. Then each receiver logs
in and takes all N:

  python    a zalvio.Client whose on_message counts (a child process)
  c++       zalvio-cli listen --count N, which prints each message

Both are timed the same way, as a whole process: start, log in, receive N,
stop. The Python receiver also reports its rate from logging in to the
N-th callback. The receivers run one after the other, each alone.

    bench/python_receive.py [N]          (default 5000; BUILD_DIR, default build)
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
os.environ.setdefault("ZALVIO_SERVICE", os.path.join(BUILD, "zalvio-service"))
os.environ["PYTHONPATH"] = os.path.join(BUILD, "python")

from service import Service  # noqa: E402

SENDER = """
import sys, zalvio
data, token, server, ca, n = sys.argv[1:6]
peers = sys.argv[6:]
with zalvio.Client(data, token, server=server, ca=ca) as c:
    c.start()
    c.wait_online(timeout=30)
    # In steps that fit the outgoing queue, each confirmed before the next.
    for start in range(0, int(n), 500):
        sent = [c.send(p, "message %d" % i)
                for i in range(start, min(start + 500, int(n))) for p in peers]
        for m in sent:
            c.wait_status(m, zalvio.Status.SENT, timeout=60)
"""

PY_RECEIVER = """
import sys, threading, time, zalvio
data, token, server, ca, n = sys.argv[1:6]
n = int(n)
count = 0
done = threading.Event()
first = [None]
def on_message(m):
    global count
    count += 1
    if count == n:
        done.set()
def on_connection(status):
    if status == zalvio.Connection.ONLINE and first[0] is None:
        first[0] = time.perf_counter()
with zalvio.Client(data, token, server=server, ca=ca, on_message=on_message,
                   on_connection=on_connection) as c:
    c.start()
    if not done.wait(300):
        sys.exit("only %d of %d arrived" % (count, n))
    end = time.perf_counter()
    time.sleep(0.25)  # as zalvio-cli: the acknowledgement leaves before the stop
print("RATE %.0f" % (n / (end - first[0])), file=sys.stderr)
"""


def timed(args, **kw):
    t = time.perf_counter()
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise SystemExit(f"{args[:2]} failed: {r.stderr[-2000:]}")
    return time.perf_counter() - t, r


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    with Service() as svc:
        common = [svc.server, svc.ca]
        tokens = {uid: svc.mint(uid) for uid in (1001, 1002, 1003)}
        t, _ = timed([sys.executable, "-c", textwrap.dedent(SENDER), svc.path("sender"),
                      tokens[1001], *common, str(n), "u1002", "u1003"])
        print(f"sender: {2 * n} messages left for two offline users in {t:.1f} s")

        py_wall, r = timed([sys.executable, "-c", textwrap.dedent(PY_RECEIVER), svc.path("py"),
                            tokens[1002], *common, str(n)])
        py_inner = float(r.stderr.split("RATE ")[1].split()[0])

        token_file = svc.path("cpp.token")
        with open(token_file, "w") as f:
            f.write(tokens[1003])
        with tempfile.TemporaryDirectory() as home:
            cpp_wall, _ = timed([os.path.join(BUILD, "zalvio-cli"), "--server", svc.server,
                                 "--ca", svc.ca, "--token-file", token_file, "--data",
                                 svc.path("cpp"), "--log", os.devnull, "--timeout", "60",
                                 "listen", "--count", str(n), "--for", "300"],
                                env=dict(os.environ, HOME=home))

    print(f"RESULT receive_python_process {n / py_wall:.0f} msg/s ({n} in {py_wall:.2f} s)")
    print(f"RESULT receive_cpp_process    {n / cpp_wall:.0f} msg/s ({n} in {cpp_wall:.2f} s)")
    print(f"RESULT receive_python_online_to_last {py_inner:.0f} msg/s")
    print(f"ratio python/c++ (whole process): {cpp_wall / py_wall:.2f}")


if __name__ == "__main__":
    main()
