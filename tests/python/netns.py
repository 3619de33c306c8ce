"""Runs a networking scenario in a private network namespace of its own.

The scenario runs in a child `unshare -n pypy3` process, which first checks
that it sees a fresh namespace (only `lo`) and refuses to do anything else
otherwise, so the host's own links, addresses, routes and sysctls are never
touched.
"""
import os
import subprocess
import sys
import textwrap

import pytest

import _ffi

BUILD_DIR = os.path.dirname(os.path.abspath(_ffi.__file__))
HOST_NETNS = os.readlink("/proc/self/ns/net")

PRELUDE = r'''
import json, logging, os, subprocess, sys
sys.path.insert(0, BUILD_DIR)

def net_devices():
    with open("/proc/self/net/dev") as f:
        return [line.split(":")[0].strip() for line in f.readlines()[2:]]

if os.readlink("/proc/self/ns/net") == HOST_NETNS or net_devices() != ["lo"]:
    sys.exit("refusing to run: not a fresh private network namespace: %r" % net_devices())
import _ffi
assert os.path.dirname(os.path.abspath(_ffi.__file__)) == BUILD_DIR, _ffi.__file__

def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, check=True, text=True,
                          errors="surrogateescape").stdout

def ip_json(*args):
    return json.loads(ip("-j", *args) or "[]")

def addrs(dev, family="inet"):
    info = ip_json("addr", "show", "dev", dev)[0]["addr_info"]
    return [(a["local"], a["prefixlen"], a.get("broadcast")) for a in info if a["family"] == family]

def flags(dev):
    return ip_json("link", "show", "dev", dev)[0]["flags"]

def raises(call, text):
    try:
        call()
    except OSError as error:
        assert type(error) is OSError and error.args == (text,), repr(error)
        assert error.errno is None
        return
    raise AssertionError("no OSError; expected %r" % text)

def raises_starting(call, start):
    try:
        call()
    except OSError as error:
        assert type(error) is OSError and len(error.args) == 1 and error.args[0].startswith(start), repr(error)
        return error.args[0]
    raise AssertionError("no OSError; expected one starting %r" % start)

def fds():
    found = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            found[int(fd)] = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass
    return found

def netlink_sockets():
    # Sockets of this process in the NETLINK family, by inode.
    with open("/proc/self/net/netlink") as table:
        inodes = {line.split()[-1] for line in table.read().splitlines()[1:]}
    return sorted(fd for fd, target in fds().items() if target.startswith("socket:[") and target[8:-1] in inodes)

def capture_records(logger_name="tolvane_core", keep=lambda r: (r.name, r.levelno, r.getMessage())):
    """What `keep` makes of every record that reaches the logger: by default
    its (logger, level, message)."""
    import logging
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(keep(record))

    logger = logging.getLogger(logger_name)
    logger.addHandler(Keep())
    logger.setLevel(logging.DEBUG)
    return records

def runtime_fds():
    return sorted(t for t in fds().values() if t in ("anon_inode:[eventpoll]", "anon_inode:[eventfd]"))
'''


def _unshare_refusal():
    try:
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True, timeout=30)
    except FileNotFoundError:
        return "unshare is not installed"
    if probe.returncode != 0:
        return "unshare -n is refused here: " + probe.stderr.strip()
    return None


_REFUSAL = _unshare_refusal()


def run_in_netns(script, prelude="", wrapper=(), timeout=30):
    """Runs `script` after the shared prelude and the caller's own `prelude` in a
    fresh namespace; returns its stdout. `wrapper` goes between unshare and the
    interpreter (for example a command that drops capabilities)."""
    if _REFUSAL:
        pytest.skip("needs a private network namespace: " + _REFUSAL)
    source = ("BUILD_DIR = %r\nHOST_NETNS = %r\n" % (BUILD_DIR, HOST_NETNS) + PRELUDE
              + textwrap.dedent(prelude) + textwrap.dedent(script))
    done = subprocess.run(["unshare", "-n", *wrapper, sys.executable, "-c", source], capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, "scenario failed:\n" + done.stdout + done.stderr
    return done.stdout
