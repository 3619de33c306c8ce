"""The client against a real QEMU without a guest: a machine of type none with
one qcow2 block node, enough for status changes, snapshots and jobs."""
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import _ffi
from busy_peer import fill_backlog, run_bounded

QEMU = shutil.which("qemu-system-x86_64")
QEMU_IMG = shutil.which("qemu-img")
pytestmark = pytest.mark.skipif(QEMU is None or QEMU_IMG is None, reason="QEMU is not installed")


@pytest.fixture(scope="module")
def qemu():
    folder = tempfile.mkdtemp(prefix="qmp-qemu-")
    image = os.path.join(folder, "disk.qcow2")
    socket_path = os.path.join(folder, "qmp.sock")
    subprocess.run([QEMU_IMG, "create", "-q", "-f", "qcow2", image, "16M"], check=True)
    process = subprocess.Popen(
        [QEMU, "-machine", "none", "-nodefaults", "-display", "none",
         "-qmp", f"unix:{socket_path},server=on,wait=off",
         "-blockdev", f"driver=qcow2,node-name=disk0,file.driver=file,file.filename={image}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(socket_path):
            assert process.poll() is None, process.stderr.read().decode()
            assert time.monotonic() < deadline, "QEMU did not create its QMP socket"
            time.sleep(0.01)
        yield socket_path
    finally:
        process.kill()
        process.wait()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def client(qemu):
    # QEMU serves one QMP client at a time: every test closes its own.
    client = _ffi._QmpClient(qemu)
    yield client
    client.close()


def status(client):
    return json.loads(client.execute("query-status", None))["status"]


def test_status_stop_cont_and_a_refused_command(client):
    assert client.connect(5, 5) is None
    assert status(client) == "running"
    client.stop_vm()
    assert status(client) == "paused"
    client.cont()
    assert status(client) == "running"
    with pytest.raises(RuntimeError) as caught:
        client.execute("no-such-command", None)
    error = json.loads(str(caught.value))
    assert error["message"] == "QMP command 'no-such-command' failed"
    assert error["context"]["class"] == "CommandNotFound"


def test_snapshots_run_as_jobs_that_are_dismissed(client):
    steps = [
        (client.snapshot_save, ("save", "tag1", "disk0", ["disk0"]), "snapshot-save"),
        (client.snapshot_load, ("load", "tag1", "disk0", ["disk0"]), "snapshot-load"),
        (client.snapshot_delete, ("delete", "tag1", ["disk0"]), "snapshot-delete"),
    ]
    for method, args, job_type in steps:
        assert method(*args) is None
        record = json.loads(client.wait_for_job(args[0], 10, 0.01))
        assert record["job_id"] == args[0] and record["job_type"] == job_type
        assert record["status"] == "concluded" and record["error"] is None
        assert client.query_jobs() == "[]"


def test_blockdev_snapshot_pair_and_a_new_connection_after_close(client):
    assert client.blockdev_snapshot_internal_sync("disk0", "snap") is None
    assert client.blockdev_snapshot_delete_internal_sync("disk0", "snap") is None
    with pytest.raises(RuntimeError) as caught:
        client.blockdev_snapshot_delete_internal_sync("disk0", "snap")
    assert json.loads(str(caught.value))["context"]["class"] == "GenericError"
    client.close()
    assert status(client) == "running"


@pytest.mark.parametrize(
    "call",
    [lambda second: second.connect(0.3, 0.3), lambda second: second.execute("query-status", None)],
    ids=["connect", "command-reconnecting-with-the-last-connects-timeouts"],
)
def test_a_second_client_times_out_while_qemu_serves_the_first(client, qemu, call):
    second = _ffi._QmpClient(qemu)
    second.connect(0.3, 0.3)  # while QEMU is free
    second.close()
    # QEMU accepts no one else while a client is connected; once its backlog
    # is full a further connect waits, and each attempt ends on time.
    client.connect(5, 5)
    queued = fill_backlog(qemu)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as caught:
            run_bounded(lambda: call(second), release=client.close)
        elapsed = time.monotonic() - started
        assert json.loads(str(caught.value)) == {
            "context": {"socket_path": qemu}, "message": "Timed out waiting for QMP socket"}
        assert 0.3 <= elapsed < 3  # not the built-in 5 s of a client never connected
    finally:
        for sock in queued:
            sock.close()
    client.close()
    assert status(client) == "running"  # QEMU serves the next client again
