"""What the networking benchmarks share: they run inside a private network
namespace made for the run, and watch the process's memory."""
import json
import os
import subprocess
import sys
import time

# pyroute2 comes from Debian's python3-pyroute2, which installs it for Debian's
# own interpreter; the python3 first on PATH (pyenv's, a virtualenv's) may
# well lack it.
DEBIAN_PYTHON3 = "/usr/bin/python3"


def in_private_netns():
    with open("/proc/self/net/dev") as f:
        devices = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return os.environ.get("TOLVANE_BENCH_HOST_NETNS") != os.readlink("/proc/self/ns/net") and devices == ["lo"]


def timed(work, rounds):
    """Mean seconds per call of work(i) for i in range(rounds)."""
    start = time.perf_counter()
    for i in range(rounds):
        work(i)
    return (time.perf_counter() - start) / rounds


def proc_status_kib(field):
    """A KiB figure of /proc/self/status ("VmRSS", "VmHWM"), or 0 if absent."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def vm_rss_kib():
    return proc_status_kib("VmRSS")


def run_in_private_netns(main):
    """Re-runs this script under `unshare -n`, then calls main() there once the
    namespace is checked to be fresh; never runs on the host's own network."""
    if os.environ.get("TOLVANE_BENCH_IN_NETNS") != "1":
        env = dict(os.environ, TOLVANE_BENCH_IN_NETNS="1", TOLVANE_BENCH_HOST_NETNS=os.readlink("/proc/self/ns/net"))
        sys.exit(subprocess.run(["unshare", "-n", sys.executable, *sys.argv], env=env).returncode)
    if not in_private_netns():
        sys.exit("refusing to run: not a fresh private network namespace")
    main()


def run_pyroute2_peer(source, *args):
    """Runs the pyroute2 side of a benchmark, a script that prints one JSON
    object, under Debian's python3. Returns that object, or None and the
    reason the side could not run."""
    try:
        peer = subprocess.run([DEBIAN_PYTHON3, "-c", source, *map(str, args)], capture_output=True, text=True)
    except OSError as error:
        return None, "%s: %s" % (DEBIAN_PYTHON3, error)
    if peer.returncode == 0:
        return json.loads(peer.stdout), None
    reason = (peer.stderr.strip().splitlines() or ["exit status %d" % peer.returncode])[-1]
    if "No module named 'pyroute2'" in reason:
        reason += "; Debian's python3-pyroute2 provides it"
    return None, "%s: %s" % (DEBIAN_PYTHON3, reason)
