"""What tests/run_pytest gives each test file where the machine allows it:
network and mount namespaces of its own, so that no test reaches the host's
network and every mount a test makes ends with the test process."""
import os
import subprocess
import tempfile

import pytest


def host_pid():
    """A process of run_pytest's own, outside the test's namespaces."""
    pid = os.environ.get("TOLVANE_HOST_PID")
    if pid is None:
        pytest.skip("not run by tests/run_pytest")
    return pid


def need(namespace):
    refused = subprocess.run(["unshare", namespace, "true"], capture_output=True, text=True)
    if refused.returncode != 0:
        pytest.skip("unshare %s is refused here: %s" % (namespace, refused.stderr.strip()))


def test_the_network_is_not_the_hosts():
    host = host_pid()
    need("--net")
    assert os.readlink("/proc/self/ns/net") != os.readlink("/proc/%s/ns/net" % host)


def mount_points(pid):
    with open("/proc/%s/mountinfo" % pid) as table:
        return {line.split()[4] for line in table}


def test_a_mount_made_here_is_not_in_the_hosts_mount_table():
    host = host_pid()
    need("--mount")
    point = tempfile.mkdtemp(prefix="isolation.")
    try:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", point], check=True)
        try:
            assert point in mount_points("self")
            assert point not in mount_points(host)
        finally:
            subprocess.run(["umount", point], check=True)
    finally:
        os.rmdir(point)
