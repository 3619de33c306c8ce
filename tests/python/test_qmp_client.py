import gc
import json
import threading
import time

import pytest

import _ffi
from busy_peer import BusyListener, run_bounded
from child import run_child
from qmp_fake import FakeQmp

Client = _ffi._QmpClient


def runtime_error(call, *args):
    with pytest.raises(RuntimeError) as caught:
        call(*args)
    assert len(caught.value.args) == 1
    return json.loads(caught.value.args[0])


def test_new_opens_nothing_and_close_is_idempotent():
    for path in ["/nonexistent/qmp.sock", ""]:
        client = Client(path)
        assert client.close() is None
        assert client.close() is None
    assert Client(socket_path="/nonexistent/qmp.sock").close() is None
    with pytest.raises(TypeError) as caught:
        Client()
    assert str(caught.value) == "_QmpClient.__new__() missing 1 required positional argument: 'socket_path'"
    assert Client.__module__ == "builtins" and Client.__name__ == "_QmpClient"


def test_execute_sends_compact_sorted_lines_and_returns_fresh_json():
    def script(peer, n):
        peer.handshake()
        peer.answer(b'{"event": "X", "data": {}}', b'{"return": {}}')
        peer.answer(b'{"return": { "b": 1, "a": 2 }}')
        peer.answer(b'{"return": "a\\"b"}')
        peer.answer(b'{"error": {"class": "CommandNotFound", "desc": "no such command"}}')

    server = FakeQmp(script)
    client = Client(server.path)
    assert client.execute("query-jobs", None) == "{}"
    assert client.execute("x", "null") == '{"a":2,"b":1}'
    assert client.execute(command="y", arguments_json=" [ 1 , 2 ] ") == '"a\\"b"'
    error = runtime_error(client.execute, 'q"\\', '{"k": "\u00e9", "a": {"z": 0, "y": 1}}')
    assert error == {
        "context": {"class": "CommandNotFound", "command": 'q"\\', "desc": "no such command", "socket_path": server.path},
        "message": "QMP command 'q\"\\' failed",
    }
    client.close()
    assert server.join() == [
        '{"execute":"qmp_capabilities"}',
        '{"execute":"query-jobs"}',
        '{"arguments":null,"execute":"x"}',
        '{"arguments":[1,2],"execute":"y"}',
        '{"arguments":{"a":{"y":1,"z":0},"k":"\u00e9"},"execute":"q\\"\\\\"}',
    ]


def test_unparsable_arguments_fail_before_any_connection():
    path = "/nonexistent/qmp.sock"
    client = Client(path)
    cases = [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("x", "expected value at line 1 column 1"),
        ('{"a": 1,}', "trailing comma at line 1 column 9"),
        ("[1] [2]", "trailing characters at line 1 column 5"),
    ]
    start = time.monotonic()
    for text, message in cases:
        assert runtime_error(client.execute, "c", text) == {"context": {"socket_path": path}, "message": message}
    assert time.monotonic() - start < 1  # no connect was tried


def test_command_methods_send_their_commands():
    def script(peer, n):
        peer.handshake()
        for _ in range(8):
            peer.answer(b'{"return": {}}')
        peer.answer(b'{"return": []}')

    server = FakeQmp(script)
    client = Client(server.path)
    assert client.stop_vm() is None
    assert client.cont() is None
    assert client.snapshot_save("j1", 't"1', "disk\\0", ["b", "a"]) is None
    assert client.snapshot_load(job_id="j2", tag="t", vmstate="d", devices=("x",)) is None
    assert client.snapshot_delete("j3", "t", []) is None
    assert client.blockdev_snapshot_internal_sync("disk0", "s1") is None
    assert client.blockdev_snapshot_delete_internal_sync("disk0", "s1") is None
    assert client.dismiss_job("j1") is None
    assert client.query_jobs() == "[]"
    client.close()
    assert server.join()[1:] == [
        '{"execute":"stop"}',
        '{"execute":"cont"}',
        '{"arguments":{"devices":["b","a"],"job-id":"j1","tag":"t\\"1","vmstate":"disk\\\\0"},"execute":"snapshot-save"}',
        '{"arguments":{"devices":["x"],"job-id":"j2","tag":"t","vmstate":"d"},"execute":"snapshot-load"}',
        '{"arguments":{"devices":[],"job-id":"j3","tag":"t"},"execute":"snapshot-delete"}',
        '{"arguments":{"device":"disk0","name":"s1"},"execute":"blockdev-snapshot-internal-sync"}',
        '{"arguments":{"device":"disk0","name":"s1"},"execute":"blockdev-snapshot-delete-internal-sync"}',
        '{"arguments":{"id":"j1"},"execute":"job-dismiss"}',
        '{"execute":"query-jobs"}',
    ]


def test_arguments_are_converted_before_anything_is_sent():
    client = Client("/nonexistent/qmp.sock")
    cases = [
        (lambda: client.snapshot_save("j", "t", "v", "disk0"), "argument 'devices': Can't extract `str` to `Vec`"),
        (lambda: client.snapshot_delete("j", "t", {"a"}), "argument 'devices': 'set' object is not an instance of 'Sequence'"),
        (lambda: client.execute("c", 5), "argument 'arguments_json': 'int' object is not an instance of 'str'"),
        (lambda: client.execute("c"), "_QmpClient.execute() missing 1 required positional argument: 'arguments_json'"),
        (lambda: client.dismiss_job(None), "argument 'job_id': 'None' is not an instance of 'str'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message


def test_too_large_timeouts_fail_and_leave_the_client_usable():
    def script(peer, n):
        peer.handshake()
        peer.answer(b'{"return": 3}')

    server = FakeQmp(script)
    client = Client(server.path)
    for call, args, shown in [
        (client.connect, (1e300, 1.0), "1e+300"),
        (client.connect, (1.0, 2.0**64), "1.8446744073709552e+19"),
        (client.wait_for_job, ("j", 9.3e18, 0.0), "9.3e+18"),
        (client.wait_for_job, ("j", 1.0, 1e20), "1e+20"),
    ]:
        error = runtime_error(call, *args)
        assert error == {"context": {"socket_path": server.path}, "message": f"timeout of {shown} seconds is too large"}
    assert client.connect(2, 2) is None
    assert client.execute("c", None) == "3"
    client.close()
    server.join()


def test_jobs_methods():
    def script(peer, n):
        peer.handshake()
        peer.answer(b'{"return": [{"id": "j", "type": "snapshot-save", "status": "running"}]}')
        peer.answer(b'{"return": [{"id": "j", "type": "snapshot-save", "status": "concluded", "total-progress": 1}]}')
        peer.answer(b'{"return": {}}')

    server = FakeQmp(script)
    client = Client(server.path)
    assert json.loads(client.query_jobs())[0]["status"] == "running"
    assert client.wait_for_job("j", 5, 0) == (
        '{"job_id":"j","job_type":"snapshot-save","status":"concluded","current_progress":0,"total_progress":1,"error":null}'
    )
    assert runtime_error(client.wait_for_job, "j", 0, 0)["context"]["last_status"] is None
    client.close()
    assert server.join()[-1] == '{"arguments":{"id":"j"},"execute":"job-dismiss"}'


def test_close_then_command_connects_anew_and_deallocation_closes():
    seen_end = []

    def script(peer, n):
        peer.handshake()
        peer.answer(b'{"return": %d}' % n)
        seen_end.append(peer.sees_end_of_stream())

    server = FakeQmp(script, connections=2)
    client = Client(server.path)
    assert client.execute("a", None) == "0"
    client.close()
    assert client.execute("a", None) == "1"
    del client
    gc.collect()
    server.join()
    assert seen_end == [True, True]


def test_a_second_thread_waits_without_the_interpreter_lock():
    commanded, release = threading.Event(), threading.Event()

    def script(peer, n):
        peer.handshake()
        peer.read_line()
        commanded.set()
        release.wait(10)
        peer.send(b'{"return": "first"}\n')
        peer.answer(b'{"return": "second"}')

    server = FakeQmp(script)
    client = Client(server.path)
    client.connect(2, 5)
    # Each thread's answer by thread: once the lock is free, the second
    # thread's call may well return before the first one's.
    results = {}
    first = threading.Thread(target=lambda: results.update(first=client.execute("slow", None)))
    second = threading.Thread(target=lambda: results.update(second=client.execute("next", None)))
    first.start()
    assert commanded.wait(5)  # the first call holds the lock, waiting for its answer
    second.start()
    ticks = 0
    deadline = time.monotonic() + 0.2
    while time.monotonic() < deadline:
        ticks += 1
    assert second.is_alive()  # waiting for the client's lock
    release.set()
    first.join(5)
    second.join(5)
    assert results == {"first": '"first"', "second": '"second"'}
    assert ticks > 1000  # this thread kept running meanwhile
    client.close()
    assert server.join()[1:] == ['{"execute":"slow"}', '{"execute":"next"}']


def test_connect_to_a_peer_that_does_not_accept_times_out(tmp_path):
    path = str(tmp_path / "busy.sock")
    busy = BusyListener(path)
    try:
        client = Client(path)
        started = time.monotonic()
        error = run_bounded(lambda: runtime_error(client.connect, 0.3, 0.3), release=busy.listener.close)
        assert error == {"context": {"socket_path": path}, "message": "Timed out waiting for QMP socket"}
        assert time.monotonic() - started >= 0.3
    finally:
        busy.close()


def test_a_reconnect_keeps_the_timeouts_of_the_last_connect():
    # The peer answers each command after 1 s; the caller allows 0.3 s.
    def script(peer, n):
        peer.handshake()
        peer.read_line()
        time.sleep(1)
        try:
            peer.send(b'{"return": "late"}\n')
        except OSError:
            pass  # the client has given up already

    server = FakeQmp(script, connections=2)
    client = Client(server.path)
    client.connect(5, 0.3)
    timed_out = {"context": {"socket_path": server.path}, "message": "Resource temporarily unavailable (os error 11)"}
    assert runtime_error(client.execute, "first", None) == timed_out
    assert runtime_error(client.execute, "second", None) == timed_out  # on a new connection
    client.close()
    server.join()


def ticks_while(call):
    """Starts `call` on a thread and counts on this one for 0.3 s; gives the
    count, whether the call was still waiting then, and its outcome."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(call()))
    started = time.monotonic()
    thread.start()
    ticks = 0
    while time.monotonic() - started < 0.3:
        ticks += 1
    still_waiting = thread.is_alive()
    thread.join(10)
    return ticks, still_waiting, outcome


def unparsable_arguments(client):
    with pytest.raises(RuntimeError) as caught:
        client.execute("c", "{")
    return json.loads(caught.value.args[0])


@pytest.mark.parametrize(
    "call, result",
    [(Client.close, None), (unparsable_arguments, "EOF while parsing an object at line 1 column 1")],
    ids=["close", "execute-unparsable"],
)
def test_waiting_for_a_busy_client_lets_other_threads_run(call, result):
    commanded = threading.Event()

    def script(peer, n):
        peer.handshake()
        peer.read_line()
        commanded.set()
        peer.sees_end_of_stream()  # never answers

    server = FakeQmp(script)
    client = Client(server.path)
    client.connect(2, 1.5)
    busy = threading.Thread(target=lambda: runtime_error(client.execute, "silent", None))
    busy.start()
    assert commanded.wait(5)
    ticks, still_waiting, outcome = ticks_while(lambda: call(client))
    busy.join(10)
    assert still_waiting  # for the client's lock, held by the silent command
    assert ticks > 1000  # while this thread kept running
    if result is not None:
        result = {"context": {"socket_path": server.path}, "message": result}
    assert outcome == [result]
    client.close()
    server.join()


@pytest.mark.parametrize(
    "case",
    ["silent peer", "peer that stops reading"],
)
def test_signals_do_not_stretch_a_send_or_receive_past_its_timeout(case):
    # A signal every 0.05 s used to restart each interrupted receive or send
    # with the whole 0.3 s, so the call never ended.
    lines = run_child(
        """
        import signal, threading, time
        from qmp_fake import FakeQmp

        case = %r
        release = threading.Event()

        def script(peer, n):
            peer.handshake()
            if case == "silent peer":
                peer.read_line()
            release.wait(30)

        server = FakeQmp(script)
        client = _ffi._QmpClient(server.path)
        client.connect(1, 0.3)
        call = client.stop_vm if case == "silent peer" else lambda: client.execute("x", '"%%s"' %% ("x" * (16 << 20)))
        signal.signal(signal.SIGALRM, lambda *args: None)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        started = time.monotonic()
        try:
            call()
        except RuntimeError as error:
            print(time.monotonic() - started)
            print(error)
        signal.setitimer(signal.ITIMER_REAL, 0)
        release.set()
        client.close()
        server.join()
        """
        % case,
        bound=15,
    )
    elapsed, text = float(lines[0]), json.loads(lines[1])
    assert text["message"] == "Resource temporarily unavailable (os error 11)"
    assert 0.29 <= elapsed < 2.0


@pytest.mark.parametrize(
    "case",
    ["execute on a silent peer", "wait_for_job", "connect to a missing socket", "execute, Ctrl-C"],
)
def test_a_signal_handler_that_raises_ends_the_call_at_once(case):
    # The exception used to reach the caller only when the call's own
    # timeout (5 s here) had run out.
    lines = run_child(
        """
        import os, signal, threading, time
        from qmp_fake import FakeQmp

        case = %r

        class Stop(Exception):
            pass

        def stop(*args):
            raise Stop()

        def script(peer, n):
            peer.handshake()
            if case == "wait_for_job":
                peer.answer(b'{"return": [{"id": "j", "status": "running"}]}')
            elif case.startswith("execute") and n == 0:
                peer.read_line()  # and never answers
            line = peer.read_line()
            if line is not None:
                peer.send(b'{"return": "%%s on connection %%d"}\\n' %% (line[-8:-2], n))

        server = FakeQmp(script, connections=2 if case.startswith("execute") else 1, concurrent=True)
        client = _ffi._QmpClient(server.path)
        if case == "connect to a missing socket":
            call = lambda: _ffi._QmpClient("/nonexistent/qmp.sock").connect(5, 5)
        elif case == "wait_for_job":
            client.connect(1, 5)
            call = lambda: client.wait_for_job("j", 5, 10)
        else:
            client.connect(1, 5)
            call = lambda: client.execute("x", None)
        if case == "execute, Ctrl-C":
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        else:
            signal.signal(signal.SIGALRM, stop)
            signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        try:
            call()
        except (Stop, KeyboardInterrupt) as error:
            print(type(error).__name__, time.monotonic() - started)
        print(client.execute("second", None))
        client.close()
        server.join()
        """
        % case,
        bound=30,
    )
    raised, elapsed = lines[0].split()
    assert raised == ("KeyboardInterrupt" if case == "execute, Ctrl-C" else "Stop")
    assert 0.29 <= float(elapsed) < 1.5
    # An exchange cut short drops the connection, so its answer can never be
    # taken for the next command's; a cut pause leaves nothing unanswered.
    assert json.loads(lines[1]) == ("second on connection 1" if case.startswith("execute") else "second on connection 0")



def test_ctrl_c_while_another_thread_runs_python_code_ends_a_connect():
    # Now and then the interpreter noted the signal without scheduling its
    # handler (another thread ran Python code as it came), and the handlers
    # that the retry loop ran found nothing: the KeyboardInterrupt was lost,
    # not even raised after the call. It showed in a few rounds of 100.
    lines = run_child(
        """
        import signal, threading, time

        def interrupt_then_compute():
            time.sleep(0.02)
            os.kill(os.getpid(), signal.SIGINT)
            until = time.monotonic() + 0.02
            while time.monotonic() < until:
                pass

        missed = 0
        for _ in range(60):
            other = threading.Thread(target=interrupt_then_compute)
            try:
                try:
                    other.start()
                    _ffi._QmpClient("/nonexistent/qmp.sock").connect(2, 1)
                except KeyboardInterrupt:
                    pass
                except RuntimeError:
                    missed += 1
                other.join()
            except KeyboardInterrupt:  # raised after all: late, not lost
                missed += 1
                other.join()
        print(missed)
        """,
        bound=150,
    )
    assert lines == ["0"]

FORKED = """
    import json, os, threading, time
    from qmp_fake import FakeQmp

    # "slow" is answered once the test sets `release`.
    commanded, release = threading.Event(), threading.Event()

    def script(peer, n):
        peer.handshake()
        while True:
            line = peer.read_line()
            if line is None:
                return
            command = json.loads(line)["execute"]
            commanded.set()
            if command == "slow":
                release.wait(10)
            if command == "query-jobs":
                peer.send(b'{"return": [{"id": "j", "status": "running"}]}\\n')
            else:
                peer.send(b'{"return": "%s on connection %d"}\\n' % (command.encode(), n))

    server = FakeQmp(script, connections=connections, concurrent=True)
    client = _ffi._QmpClient(server.path)
    client.connect(2, 5)

    def in_child(call):
        # Runs `call` in a forked child; gives its result, or "hung".
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.write(write_end, call().encode())
            finally:
                os._exit(0)
        os.close(write_end)
        deadline = time.monotonic() + 10
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return "hung"
            time.sleep(0.01)
        with os.fdopen(read_end) as pipe:
            return pipe.read()
"""


def forked(body, connections=2):
    """A child's script: the client of FORKED and its peer, which takes
    `connections` connections, then `body`."""
    return "\n    connections = %d" % connections + FORKED + body


def test_a_forked_child_connects_afresh_and_leaves_the_parents_connection_alone():
    # Parent and child used to share the socket and get each other's answers.
    lines = run_child(
        forked(
            """
    answers = {}
    child = threading.Thread(target=lambda: answers.update(child=in_child(lambda: client.execute("query-name", None))))
    child.start()
    time.sleep(0.1)
    answers["parent"] = client.execute("query-status", None)
    child.join()
    print(json.dumps(answers))
    client.close()
    server.join()
    """
        )
    )
    assert json.loads(lines[0]) == {
        "child": '"query-name on connection 1"',
        "parent": '"query-status on connection 0"',
    }


@pytest.mark.parametrize(
    "busy, outcome",
    [
        ("client.wait_for_job('j', 1.5, 0.05)", "Timed out waiting for QMP job"),
        ("client.execute('slow', None)", '"slow on connection 0"'),
    ],
    ids=["wait_for_job", "execute"],
)
def test_a_child_forked_during_another_threads_call_can_use_the_client(busy, outcome):
    # The lock was copied into the child held by a thread that the child
    # does not have, so the child's first call waited for good. The child
    # must not read the answer that the parent's thread waits for either.
    lines = run_child(
        forked(
            """
    def busy():
        try:
            print(%s)
        except RuntimeError as error:
            print(json.loads(str(error))["message"])

    waiter = threading.Thread(target=busy)
    waiter.start()
    commanded.wait(5)  # the waiter is inside its call, holding the client's lock
    print(in_child(lambda: client.execute("query-name", None)))
    release.set()
    waiter.join()
    client.close()
    server.join()
    """
            % busy
        )
    )
    assert lines == ['"query-name on connection 1"', outcome]


def test_a_child_forked_by_a_signal_handler_leaves_the_call_to_its_parent():
    # The child went on waiting on the parent's socket after its handler
    # returned, and took the parent's answer about every other time.
    lines = run_child(
        forked(
            """
    import signal

    outcome = {}

    def fork_in_handler(*args):
        if not commanded.is_set():  # not inside the call yet
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            return
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            outcome["pipe"] = write_end
            return
        os.close(write_end)

        def collect():
            os.waitpid(pid, 0)
            with os.fdopen(read_end) as pipe:
                outcome["child"] = pipe.read()
            release.set()

        outcome["collector"] = threading.Thread(target=collect)
        outcome["collector"].start()

    signal.signal(signal.SIGALRM, fork_in_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        answer = client.execute("slow", None)
    except RuntimeError as error:
        answer = json.loads(str(error))["message"]
    if "pipe" in outcome:
        try:
            os.write(outcome["pipe"], answer.encode())
        finally:
            os._exit(0)
    outcome["collector"].join()
    print(outcome["child"])
    print(answer)
    client.close()
    server.join()
    """,
            connections=1,
        )
    )
    assert lines == ["Interrupted system call (os error 4)", '"slow on connection 0"']
