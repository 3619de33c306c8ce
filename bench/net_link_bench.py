"""The rtnetlink functions side by side with the same work done by `ip`
through subprocess and by pyroute2 (under Debian's /usr/bin/python3), inside
a private network namespace made for the run: prepare_tap + delete_tap,
add_addr + flush_addrs, get_default_interface, then 1,000
create/configure/delete cycles watched for descriptor and memory growth, and
last get_default_interface against `ip route show default` with main's
default route alone, with 200,000 routes in table 100, and with 200,000 in
main as well: time per call and the growth of peak RSS.

usage: pypy3 bench/net_link_bench.py [BUILD_DIR] [ROUNDS]
"""
import gc
import json
import os
import resource
import subprocess
import sys
import time

from netns_bench import proc_status_kib, run_in_private_netns, run_pyroute2_peer, timed, vm_rss_kib

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
CYCLES = 1000
UID = 4242
MANY_ROUTES = 200000

PYROUTE2_PEER = r"""
import json, resource, socket, sys, time
from pyroute2 import IPRoute
rounds, uid = int(sys.argv[1]), int(sys.argv[2])

def timed(work):
    start = time.perf_counter()
    for i in range(rounds):
        work(i)
    return (time.perf_counter() - start) / rounds

with IPRoute() as ipr:
    split = {"prepare": 0.0, "delete": 0.0}

    def prepare_delete(i):
        name = "pr%d" % i
        start = time.perf_counter()
        ipr.link("add", ifname=name, kind="tuntap", mode="tap", uid=uid)
        index = ipr.link_lookup(ifname=name)[0]
        ipr.flush_addr(index=index)
        ipr.addr("add", index=index, address="10.20.0.1", prefixlen=24)
        ipr.link("set", index=index, state="up")
        with open("/proc/sys/net/ipv4/conf/%s/route_localnet" % name, "w") as f:
            f.write("1")
        middle = time.perf_counter()
        ipr.link("del", index=ipr.link_lookup(ifname=name)[0])
        split["prepare"] += middle - start
        split["delete"] += time.perf_counter() - middle

    def addr_flush(i):
        index = ipr.link_lookup(ifname="bench1")[0]
        ipr.addr("add", index=index, address="10.30.0.1", prefixlen=24)
        ipr.flush_addr(index=ipr.link_lookup(ifname="bench1")[0])

    def default_interface(i):
        for route in ipr.get_routes(family=socket.AF_INET, table=254):
            if route["dst_len"] != 0:
                continue
            for oif in [v for k, v in route["attrs"] if k == "RTA_OIF"]:
                return ipr.get_links(oif)[0].get_attr("IFLA_IFNAME")
        raise RuntimeError("no default route")

    result = {"prepare_delete": timed(prepare_delete), "addr_flush": timed(addr_flush),
              "default_interface": timed(default_interface)}
    result.update({key: spent / rounds for key, spent in split.items()})
result["maxrss_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(result))
"""


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def ip_prepare_delete(i, split):
    name = "ip%d" % i
    start = time.perf_counter()
    run("ip", "tuntap", "add", "dev", name, "mode", "tap", "user", str(UID))
    run("ip", "addr", "flush", "dev", name)
    run("ip", "addr", "add", "10.20.0.1/24", "dev", name)
    run("ip", "link", "set", name, "up")
    run("sysctl", "-q", "-w", "net.ipv4.conf.%s.route_localnet=1" % name)
    middle = time.perf_counter()
    run("ip", "link", "del", name)
    split["prepare"] += middle - start
    split["delete"] += time.perf_counter() - middle


def ip_addr_flush(i):
    run("ip", "addr", "add", "10.30.0.1/24", "dev", "bench1")
    run("ip", "addr", "flush", "dev", "bench1")


def ip_default_interface(i):
    routes = json.loads(subprocess.run(["ip", "-j", "-4", "route", "show", "default"], check=True,
                                       capture_output=True, text=True).stdout)
    return routes[0]["dev"]


def timed_for(work, seconds=1.0, at_least=5):
    """Mean seconds per call of work(), called until `seconds` have passed
    and at least `at_least` times: a slow call is not run hundreds of times."""
    calls, start = 0, time.perf_counter()
    while calls < at_least or time.perf_counter() - start < seconds:
        work()
        calls += 1
    return (time.perf_counter() - start) / calls


def peak_growth_kib(work):
    """How far one call of work() lifts the process's peak RSS above its RSS
    just before, in KiB (the kernel's high-water mark is reset first)."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = vm_rss_kib()
    work()
    return proc_status_kib("VmHWM") - before


def add_many_routes(table):
    subprocess.run(["ip", "-batch", "-"], check=True, text=True,
                   input="".join("route add 10.%d.%d.%d/32 dev bench0 table %s\n"
                                 % (n >> 16, (n >> 8) & 255, n & 255, table) for n in range(MANY_ROUTES)))


def default_interface_at_scale(_ffi):
    """get_default_interface with main's default route alone, then with
    MANY_ROUTES more routes in table 100 (whose routes the kernel lists before
    main's), then with MANY_ROUTES more in main as well: only main is read,
    and there the default route comes first, so the call should pay for
    neither. The table-100 row should stay within 2x of the one-route time
    and lift the peak RSS by under 5 MiB."""
    def ours():
        assert _ffi.get_default_interface() == "bench0"

    def ip():
        assert ip_default_interface(0) == "bench0"

    def measure():
        return timed_for(ours), timed_for(ip), peak_growth_kib(ours)

    rows = [("1 route", measure())]
    add_many_routes(100)
    rows.append(("+%d in table 100" % MANY_ROUTES, measure()))
    add_many_routes("main")
    rows.append(("+%d in main too" % MANY_ROUTES, measure()))
    print("get_default_interface by routes in the tables (per-call times in microseconds):")
    for label, (ours_time, ip_time, growth) in rows:
        print("%-26s ours %8.1f   ip %9.1f (x%.1f)   peak RSS growth of one call: ours %d KiB"
              % (label, ours_time * 1e6, ip_time * 1e6, ip_time / ours_time, growth))
    one = rows[0][1][0]
    for label, (ours_time, _, growth) in rows[1:]:
        print("ours %s / ours with 1 route: x%.2f" % (label.strip(), ours_time / one))
    table_100_time, _, table_100_growth = rows[1][1]
    print("table 100 row: %s (within 2x of 1 route, peak growth under 5 MiB)"
          % ("PASS" if table_100_time < 2 * one and table_100_growth < 5 * 1024 else "FAIL"))


def main():
    sys.path.insert(0, BUILD_DIR)
    import _ffi

    run("ip", "tuntap", "add", "dev", "bench0", "mode", "tap")
    run("ip", "link", "set", "bench0", "up")
    run("ip", "route", "add", "default", "dev", "bench0")
    # Addresses come and go on a link of their own: removing a link's last
    # address also removes the routes through it.
    run("ip", "tuntap", "add", "dev", "bench1", "mode", "tap")
    assert _ffi.get_default_interface() == "bench0"

    ours_split = {"prepare": 0.0, "delete": 0.0}
    ip_split = {"prepare": 0.0, "delete": 0.0}

    def ours_prepare_delete(i):
        start = time.perf_counter()
        _ffi.prepare_tap("ff%d" % i, UID, "10.20.0.1", 24)
        middle = time.perf_counter()
        _ffi.delete_tap("ff%d" % i)
        ours_split["prepare"] += middle - start
        ours_split["delete"] += time.perf_counter() - middle

    def ours_addr_flush(i):
        _ffi.add_addr("bench1", "10.30.0.1", 24)
        _ffi.flush_addrs("bench1")

    measures = [
        ("prepare_tap + delete_tap", ours_prepare_delete, lambda i: ip_prepare_delete(i, ip_split), "prepare_delete"),
        ("add_addr + flush_addrs", ours_addr_flush, ip_addr_flush, "addr_flush"),
        ("get_default_interface", lambda i: _ffi.get_default_interface(), ip_default_interface, "default_interface"),
    ]
    ours = {key: timed(work, ROUNDS) for _, work, _, key in measures}
    ip = {key: timed(work, ROUNDS) for _, _, work, key in measures}
    for key in ("prepare", "delete"):
        ours[key], ip[key] = ours_split[key] / ROUNDS, ip_split[key] / ROUNDS
    pyroute2, pyroute2_missing = run_pyroute2_peer(PYROUTE2_PEER, ROUNDS, UID)

    # Repeated create/configure/delete must not leak descriptors or memory.
    for i in range(50):
        _ffi.prepare_tap("cy%d" % (i % 8), UID, "10.40.0.1", 24)
        _ffi.delete_tap("cy%d" % (i % 8))
    gc.collect()
    fds_before, rss_before = len(os.listdir("/proc/self/fd")), vm_rss_kib()
    for i in range(CYCLES):
        name = "cy%d" % (i % 8)
        _ffi.create_tap(name, UID)
        _ffi.configure_tap(name, "10.40.0.1", 24)
        _ffi.delete_tap(name)
    gc.collect()
    fds_after, rss_after = len(os.listdir("/proc/self/fd")), vm_rss_kib()

    print("rounds per measure: %d (per-call times in microseconds)" % ROUNDS)
    labels = [(label, key) for label, _, _, key in measures]
    labels[1:1] = [("  of which prepare_tap", "prepare"), ("  of which delete_tap", "delete")]
    for label, key in labels:
        print("%-26s ours %8.1f   ip %9.1f (x%.1f)" % (label, ours[key] * 1e6, ip[key] * 1e6, ip[key] / ours[key]),
              end="")
        if pyroute2:
            print("   pyroute2 %8.1f (x%.1f)" % (pyroute2[key] * 1e6, pyroute2[key] / ours[key]))
        else:
            print("   pyroute2 unavailable: %s" % pyroute2_missing)
    print("%d create/configure/delete cycles: descriptors %d -> %d, VmRSS %d -> %d KiB"
          % (CYCLES, fds_before, fds_after, rss_before, rss_after))
    print("peak RSS: ours (pypy3) %d KiB" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, end="")
    print(", pyroute2 (/usr/bin/python3) %d KiB" % pyroute2["maxrss_kib"] if pyroute2 else "")
    default_interface_at_scale(_ffi)


if __name__ == "__main__":
    run_in_private_netns(main)
