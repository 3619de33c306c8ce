"""The QMP client against a minimal pure-Python QMP client, side by side in one run.

usage: pypy3 bench/qmp_bench.py [--build DIR] [--round-trips N] [--mib N] [--runs N] [--nested]

1. Round trips: `execute("query-status", None)` N times on one connection to a
   real QEMU (`-machine none`), against a pure-Python client (a socket, one
   JSON line per message, events skipped) doing the same on the same QEMU.
2. A large reply: a fake server answers with a `return` value of about --mib
   MiB (an array of job-like objects); ours parses and re-serialises it
   (compact, sorted keys), the Python client does json.loads then json.dumps
   with sort_keys and compact separators. With --nested the array sits 120
   objects deep, each with its members out of order, so that every level
   is sorted again.
Each side of each part runs in a child process of its own, so its peak RSS
(VmHWM of the child) is its own; a child that only imports the module
gives the interpreter's baseline. Times are the best of --runs.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class PyQmp:
    """A minimal QMP client in pure Python: one JSON line per message."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rb")
        self.read()
        self.execute("qmp_capabilities")

    def read(self):
        return json.loads(self.file.readline())

    def execute(self, command, arguments=None):
        message = {"execute": command}
        if arguments is not None:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message, separators=(",", ":"), sort_keys=True).encode() + b"\n")
        while True:
            reply = self.read()
            if "event" in reply:
                continue
            if "error" in reply:
                raise RuntimeError(reply["error"])
            if "return" in reply:
                return json.dumps(reply["return"], separators=(",", ":"), sort_keys=True, ensure_ascii=False)

    def close(self):
        self.file.close()
        self.sock.close()


def big_reply(mib, nested):
    jobs, size, i = [], 0, 0
    while size < mib << 20:
        job = {"id": "job-%d" % i, "type": "snapshot-save", "status": "running", "current-progress": i,
               "total-progress": 1 << 40, "note": "caf\u00e9 \"quoted\" \\ path/%d" % i, "ratio": i / 7.0}
        jobs.append(job)
        size += len(json.dumps(job)) + 2
        i += 1
    value = jobs
    for level in range(120 if nested else 0):
        value = {"z": level, "b": value, "a": level}
    return (json.dumps({"return": value}) + "\r\n").encode()


def serve_fake(path, reply, connections):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)

    def run():
        for _ in range(connections):
            conn, _ = listener.accept()
            with conn:
                file = conn.makefile("rb")
                conn.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\r\n')
                for line in file:
                    conn.sendall(b'{"return": {}}\r\n' if b"qmp_capabilities" in line else reply)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return listener


def peak_rss_mib():
    # VmHWM belongs to this process image alone; ru_maxrss would carry the
    # parent's peak over the fork.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def child(args):
    sys.path.insert(0, args.build)
    import _ffi

    kind, path, count = args.child, args.path, args.count
    times = []
    if kind == "baseline":
        pass
    elif kind in ("ours-rt", "ours-big"):
        client = _ffi._QmpClient(path)
        client.connect(10, 30)
        command = "query-status" if kind == "ours-rt" else "big"
        for _ in range(args.runs):
            start = time.perf_counter()
            for _ in range(count):
                result = client.execute(command, None)
            times.append(time.perf_counter() - start)
        client.close()
    else:
        client = PyQmp(path)
        command = "query-status" if kind == "py-rt" else "big"
        for _ in range(args.runs):
            start = time.perf_counter()
            for _ in range(count):
                result = client.execute(command)
            times.append(time.perf_counter() - start)
        client.close()
    if kind != "baseline":
        assert result  # noqa: F821
    print(json.dumps({"best": min(times) if times else 0.0, "maxrss_mib": peak_rss_mib()}))


def run_child(args, kind, path, count):
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--path", path, "--count", str(count),
                          "--runs", str(args.runs), "--build", args.build],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--round-trips", type=int, default=20000)
    parser.add_argument("--mib", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--nested", action="store_true")
    parser.add_argument("--child")
    parser.add_argument("--path")
    parser.add_argument("--count", type=int)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.child:
        return child(args)

    folder = tempfile.mkdtemp(prefix="qmp-bench-")
    qmp = os.path.join(folder, "qmp.sock")
    qemu = subprocess.Popen(["qemu-system-x86_64", "-machine", "none", "-nodefaults", "-display", "none",
                             "-qmp", "unix:%s,server=on,wait=off" % qmp],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(qmp):
            time.sleep(0.01)
        baseline = run_child(args, "baseline", qmp, 0)
        ours = run_child(args, "ours-rt", qmp, args.round_trips)
        python = run_child(args, "py-rt", qmp, args.round_trips)
    finally:
        qemu.kill()
        qemu.wait()
    n = args.round_trips
    print("round trips of query-status on one connection to QEMU, %d per run, best of %d" % (n, args.runs))
    print("  _ffi._QmpClient : %8.0f/s  peak RSS %.1f MiB" % (n / ours["best"], ours["maxrss_mib"]))
    print("  pure Python     : %8.0f/s  peak RSS %.1f MiB" % (n / python["best"], python["maxrss_mib"]))
    print("  ratio ours/python: %.2f (higher is faster)" % (python["best"] / ours["best"]))

    reply = big_reply(args.mib, args.nested)
    fake = os.path.join(folder, "fake.sock")
    listener = serve_fake(fake, reply, 2)
    try:
        ours = run_child(args, "ours-big", fake, 1)
        python = run_child(args, "py-big", fake, 1)
    finally:
        listener.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("parse and re-serialise a %.1f MiB return value%s from a fake server, best of %d" %
          (len(reply) / (1 << 20), " 120 objects deep" if args.nested else "", args.runs))
    print("  _ffi._QmpClient : %7.1f ms  peak RSS %.1f MiB (+%.1f over baseline)" %
          (ours["best"] * 1e3, ours["maxrss_mib"], ours["maxrss_mib"] - baseline["maxrss_mib"]))
    print("  pure Python     : %7.1f ms  peak RSS %.1f MiB (+%.1f over baseline)" %
          (python["best"] * 1e3, python["maxrss_mib"], python["maxrss_mib"] - baseline["maxrss_mib"]))
    print("  ratio ours/python: %.2f (higher is faster)" % (python["best"] / ours["best"]))
    print("  interpreter baseline peak RSS: %.1f MiB" % baseline["maxrss_mib"])


if __name__ == "__main__":
    main()
