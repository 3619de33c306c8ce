"""A Unix-socket peer that does not accept: its backlog is full, so a further
connect waits, as with a QEMU busy with another QMP client or a stuck VMM."""
import socket
import threading

import pytest


def fill_backlog(path):
    """Connects to the listener at `path` until its backlog is full; returns
    the queued sockets, which the caller closes."""
    queued = []
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(path)
        except BlockingIOError:
            sock.close()
            return queued
        queued.append(sock)


class BusyListener:
    """A listener of its own at `path` that never accepts, backlog full."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(0)
        self.queued = fill_backlog(path)

    def close(self):
        for sock in self.queued:
            sock.close()
        self.listener.close()


def run_bounded(call, release, bound=10.0):
    """Runs `call` on a thread of its own and gives its result or raises its
    exception. A call still waiting after `bound` seconds fails the test;
    `release()` then ends its wait, so the test does not hang."""
    outcome = {}

    def target():
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(bound)
    if thread.is_alive():
        release()
        thread.join(bound)
        pytest.fail(f"the call was still waiting for the peer after {bound} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
