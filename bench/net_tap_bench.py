"""create_tap and write_sysctl side by side with the same work done by `ip`
and `sysctl` through subprocess and by pyroute2 (under Debian's
/usr/bin/python3), inside a private network namespace made for the run.

usage: pypy3 bench/net_tap_bench.py [BUILD_DIR] [ROUNDS]
"""
import fcntl
import gc
import os
import resource
import struct
import subprocess
import sys
import time

from netns_bench import run_in_private_netns, run_pyroute2_peer, timed, vm_rss_kib

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
CYCLES = 1000
UID = 4242
TUNSETIFF, TUNSETPERSIST = 0x400454CA, 0x400454CB

PYROUTE2_PEER = r"""
import json, resource, sys, time
from pyroute2 import IPRoute
rounds, uid = int(sys.argv[1]), int(sys.argv[2])
with IPRoute() as ipr:
    spent = 0.0
    for i in range(rounds):
        name = "pr%d" % i
        start = time.perf_counter()
        ipr.link("add", ifname=name, kind="tuntap", mode="tap", uid=uid)
        spent += time.perf_counter() - start
        ipr.link("del", index=ipr.link_lookup(ifname=name)[0])
print(json.dumps({"create": spent / rounds, "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def drop_tap(name):
    # Clearing the persist flag of an unattached TAP removes it when the descriptor closes.
    fd = os.open("/dev/net/tun", os.O_RDWR)
    try:
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", name.encode(), 0x1002))
        fcntl.ioctl(fd, TUNSETPERSIST, 0)
    finally:
        os.close(fd)


def per_call(create, rounds, prefix):
    spent = 0.0
    for i in range(rounds):
        name = "%s%d" % (prefix, i)
        start = time.perf_counter()
        create(name)
        spent += time.perf_counter() - start
        drop_tap(name)
    return spent / rounds


def main():
    sys.path.insert(0, BUILD_DIR)
    import _ffi

    ours = per_call(lambda n: _ffi.create_tap(n, UID), ROUNDS, "ff")
    ip = per_call(
        lambda n: subprocess.run(["ip", "tuntap", "add", "dev", n, "mode", "tap", "user", str(UID)], check=True),
        ROUNDS,
        "ip",
    )
    pyroute2, pyroute2_missing = run_pyroute2_peer(PYROUTE2_PEER, ROUNDS, UID)

    sysctl_ours = timed(lambda _: _ffi.write_sysctl("net.ipv4.ip_forward", "1"), ROUNDS)
    sysctl_cmd = timed(lambda _: subprocess.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"], check=True), ROUNDS)

    # Repeated creation must not leak descriptors or memory.
    for i in range(50):
        _ffi.create_tap("cy%d" % (i % 8), UID)
        drop_tap("cy%d" % (i % 8))
    gc.collect()
    fds_before, rss_before = len(os.listdir("/proc/self/fd")), vm_rss_kib()
    for i in range(CYCLES):
        _ffi.create_tap("cy%d" % (i % 8), UID)
        _ffi.write_sysctl("net.ipv4.conf.cy%d.route_localnet" % (i % 8), "1")
        drop_tap("cy%d" % (i % 8))
    gc.collect()
    fds_after, rss_after = len(os.listdir("/proc/self/fd")), vm_rss_kib()

    print("rounds per measure: %d (per-call times in microseconds)" % ROUNDS)
    print("create_tap      ours %8.1f   ip tuntap %8.1f (x%.1f)" % (ours * 1e6, ip * 1e6, ip / ours), end="")
    if pyroute2:
        print("   pyroute2 %8.1f (x%.1f)" % (pyroute2["create"] * 1e6, pyroute2["create"] / ours))
    else:
        print("   pyroute2 unavailable: %s" % pyroute2_missing)
    print("write_sysctl    ours %8.1f   sysctl -w %8.1f (x%.1f)" % (sysctl_ours * 1e6, sysctl_cmd * 1e6, sysctl_cmd / sysctl_ours))
    print("%d create/sysctl/delete cycles: descriptors %d -> %d, VmRSS %d -> %d KiB"
          % (CYCLES, fds_before, fds_after, rss_before, rss_after))
    print("peak RSS: ours (pypy3) %d KiB" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, end="")
    print(", pyroute2 (/usr/bin/python3) %d KiB" % pyroute2["maxrss_kib"] if pyroute2 else "")


if __name__ == "__main__":
    run_in_private_netns(main)
