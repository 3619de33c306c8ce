import http.server
import json
import math
import os
import shutil
import socket
import socketserver
import tempfile
import threading
import time

import pytest

import _ffi
from busy_peer import BusyListener, run_bounded
from child import run_child


@pytest.fixture
def sock_dir():
    # Short paths of their own: a socket path must stay under 108 bytes.
    path = tempfile.mkdtemp(prefix="fc-", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def listening_socket(path):
    """Binds beside `path` and renames into place once listening, so the path
    never names a socket that refuses connections."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    staging = path + ".new"
    listener.bind(staging)
    listener.listen(16)
    os.rename(staging, path)
    return listener


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length":
            while len(body) < int(value):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                body += chunk
    return head + b"\r\n\r\n" + body


class FakeServer:
    """Answers every connection with `reply` after `delay` seconds and
    records the bytes each client sent; `reply` None keeps silent until the
    client goes away."""

    def __init__(self, path, reply, delay=0.0):
        self.reply = reply
        self.delay = delay
        self.requests = []
        self.listener = listening_socket(path)
        self.listener.settimeout(0.05)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(5)
                self.requests.append(read_request(conn))
                time.sleep(self.delay)
                if self.reply is None:
                    while conn.recv(4096):
                        pass
                else:
                    conn.sendall(self.reply)

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.listener.close()


@pytest.fixture
def serve(sock_dir):
    servers = []

    def start(reply, delay=0.0, name="api.sock"):
        path = os.path.join(sock_dir, name)
        servers.append(FakeServer(path, reply, delay))
        return path, servers[-1]

    yield start
    for server in servers:
        server.close()


def expected_request(method, path, body=b""):
    return (
        b"%s %s HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
        b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
        % (method, path, len(body), body)
    )


def panic_text(call):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__module__ == "pyo3_runtime"
    assert type(info.value).__name__ == "PanicException"
    return str(info.value)


@pytest.mark.parametrize(
    "body_json, sent",
    [(None, b""), ("", b""), ("{}", b"{}"), ('{"name": "é"}', '{"name": "é"}'.encode())],
)
def test_request_bytes_and_result(serve, body_json, sent):
    path, server = serve(b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}")
    assert _ffi.firecracker_request(path, "PUT", "/drives/rootfs", body_json, 2.0) == (200, '{"ok":true}')
    assert server.requests == [expected_request(b"PUT", b"/drives/rootfs", sent)]


@pytest.mark.parametrize(
    "reply, result",
    [
        (b"HTTP/1.1 204 No Content\r\n\r\n", (204, None)),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", (200, None)),
        (
            b'HTTP/1.1 400 Bad Request\r\nContent-Length: 23\r\n\r\n{"fault_message":"bad"}',
            (400, '{"fault_message":"bad"}'),
        ),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab\xffc", (200, "ab\ufffdc")),
    ],
)
def test_any_status_is_an_answer(serve, reply, result):
    path, _ = serve(reply)
    assert _ffi.firecracker_request(path, "GET", "/", None, 2) == result


def test_errors_are_oserror_with_one_text(serve, sock_dir):
    cases = [
        (os.path.join(sock_dir, "missing.sock"), "No such file or directory (os error 2)"),
        ("/tmp/a\0b", "paths must not contain interior null bytes"),
        ("/" + "p" * 107, "path must be shorter than SUN_LEN"),
        (serve(b"HTTP/1.1\r\n\r\n")[0], "missing HTTP status code"),
        (serve(b"HTTP/1.1 2x0\r\n\r\n", name="b.sock")[0], "invalid HTTP status: invalid digit found in string"),
        (serve(b"", name="c.sock")[0], "malformed HTTP response"),
    ]
    for path, text in cases:
        with pytest.raises(OSError) as info:
            _ffi.firecracker_request(path, "GET", "/", None, 2.0)
        assert type(info.value) is OSError
        assert info.value.args == (text,)
        assert info.value.errno is None


@pytest.mark.parametrize("timeout", [0.0, -1.0, math.nan, 0.02])
def test_short_timeouts_bound_each_receive(serve, timeout):
    path, _ = serve(None)
    started = time.monotonic()
    with pytest.raises(OSError, match=r"^Resource temporarily unavailable \(os error 11\)$"):
        _ffi.firecracker_request(path, "GET", "/", None, timeout)
    assert time.monotonic() - started < 1.0


@pytest.fixture
def busy_socket(sock_dir):
    path = os.path.join(sock_dir, "busy.sock")
    busy = BusyListener(path)
    yield path, busy
    busy.close()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda path: _ffi.firecracker_request(path, "GET", "/", None, 0.3),
         "Resource temporarily unavailable (os error 11)"),
        (lambda path: _ffi.firecracker_wait_for_socket(path, 0.3), "wait_for_socket timed out"),
    ],
    ids=["request", "wait_for_socket"],
)
def test_a_peer_that_does_not_accept_costs_the_timeout(busy_socket, call, text):
    path, busy = busy_socket
    started = time.monotonic()
    with pytest.raises(OSError) as info:
        run_bounded(lambda: call(path), release=busy.listener.close)
    assert info.value.args == (text,)
    assert time.monotonic() - started >= 0.3


REFUSED_METHOD = "it must be one word of letters, digits and !#$%&'*+-.^_`|~"
REFUSED_PATH = "it must not contain control characters (bytes below 0x20, or 0x7F)"


@pytest.mark.parametrize(
    "method, path, text",
    [
        ("GET / HTTP/1.1\r\nHost: x\r\n\r\nDELETE", "/vm",
         f'invalid HTTP method "GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nDELETE": {REFUSED_METHOD}'),
        ("GET\n", "/", f'invalid HTTP method "GET\\n": {REFUSED_METHOD}'),
        ("GET\r", "/", f'invalid HTTP method "GET\\r": {REFUSED_METHOD}'),
        ("GET\0", "/", f'invalid HTTP method "GET\\x00": {REFUSED_METHOD}'),
        ("PUT /x", "/", f'invalid HTTP method "PUT /x": {REFUSED_METHOD}'),
        ("", "/", f'invalid HTTP method "": {REFUSED_METHOD}'),
        ("GET", "/ HTTP/1.1\r\n\r\nPUT /vm", f'invalid HTTP path "/ HTTP/1.1\\r\\n\\r\\nPUT /vm": {REFUSED_PATH}'),
        ("GET", "/a\nb", f'invalid HTTP path "/a\\nb": {REFUSED_PATH}'),
        ("GET", "/a\rb", f'invalid HTTP path "/a\\rb": {REFUSED_PATH}'),
        ("GET", "/a\0b", f'invalid HTTP path "/a\\x00b": {REFUSED_PATH}'),
    ],
    ids=[
        "method-second-request",
        "method-lf",
        "method-cr",
        "method-nul",
        "method-space",
        "method-empty",
        "path-second-request",
        "path-lf",
        "path-cr",
        "path-nul",
    ],
)
def test_request_line_breakers_are_refused_before_connecting(serve, method, path, text):
    socket_path, server = serve(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    with pytest.raises(OSError) as info:
        _ffi.firecracker_request(socket_path, method, path, None, 2.0)
    assert type(info.value) is OSError and info.value.args == (text,)
    # A probe that goes through shows the server would have answered.
    assert _ffi.firecracker_request(socket_path, "GET", "/", None, 2.0) == (200, None)
    assert server.requests == [expected_request(b"GET", b"/")]


def test_timeouts_that_are_no_duration_panic(sock_dir):
    text = "cannot convert float seconds to Duration: value is either too big or NaN"
    missing = os.path.join(sock_dir, "missing.sock")
    for timeout in (math.inf, 2.0**64):
        assert panic_text(lambda: _ffi.firecracker_request(missing, "GET", "/", None, timeout)) == text
        assert panic_text(lambda: _ffi.firecracker_wait_for_socket(missing, timeout)) == text
    overflow = lambda: _ffi.firecracker_wait_for_socket(missing, 1e19)  # noqa: E731
    assert panic_text(overflow) == "overflow when adding duration to instant"


def test_arguments():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'timeout'"):
        _ffi.firecracker_request("/x", "GET", "/", None)
    with pytest.raises(TypeError, match=r"^argument 'method': 'None' is not an instance of 'str'$"):
        _ffi.firecracker_request("/x", None, "/", None, 1.0)


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def _answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        EchoHandler.seen.append((self.command, self.path, dict(self.headers), body))
        if self.command == "GET" and self.path == "/missing":
            self.send_error(404, "no such resource")
            return
        reply = json.dumps({"method": self.command, "got": json.loads(body) if body else None}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_PUT = do_PATCH = _answer

    def log_message(self, *args):
        pass  # a Unix peer has no address to log


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def test_round_trip_through_http_server(sock_dir):
    path = os.path.join(sock_dir, "http.sock")
    server = UnixHTTPServer(path, EchoHandler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        EchoHandler.seen.clear()
        _ffi.firecracker_wait_for_socket(path, 5.0)
        status, body = _ffi.firecracker_request(path, "PUT", "/machine-config", '{"vcpu_count": 2}', 5.0)
        assert (status, json.loads(body)) == (200, {"method": "PUT", "got": {"vcpu_count": 2}})
        status, body = _ffi.firecracker_request(path, "GET", "/missing", None, 5.0)
        assert status == 404 and "no such resource" in body
        probe, put, missing = EchoHandler.seen
        assert probe[:2] == ("GET", "/") and put[:2] == ("PUT", "/machine-config")
        assert put[2] == {
            "Host": "localhost",
            "Accept": "application/json",
            "Content-Type": "application/json",
            "Content-Length": "17",
            "Connection": "close",
        }
        assert put[3] == '{"vcpu_count": 2}'
    finally:
        server.shutdown()
        server.server_close()


def run_while_counting(call):
    """Runs `call` on this thread while another Python thread counts; gives
    the call's outcome and how far the other thread got meanwhile."""
    counted = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            counted[0] += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        outcome = call()
    finally:
        done.set()
        counter.join()
    return outcome, counted[0]


def test_other_threads_run_while_a_call_waits(serve, sock_dir):
    path, _ = serve(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", delay=0.3)
    outcome, counted = run_while_counting(lambda: _ffi.firecracker_request(path, "GET", "/", None, 2.0))
    assert outcome == (200, "{}")
    assert counted >= 20

    def wait_fails():
        with pytest.raises(OSError, match="^wait_for_socket timed out$"):
            _ffi.firecracker_wait_for_socket(os.path.join(sock_dir, "never.sock"), 0.3)

    _, counted = run_while_counting(wait_fails)
    assert counted >= 20


def test_wait_for_a_server_that_appears_late(sock_dir):
    path = os.path.join(sock_dir, "late.sock")
    servers = []

    def start_late():
        time.sleep(0.1)
        servers.append(FakeServer(path, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"))

    starter = threading.Thread(target=start_late)
    starter.start()
    try:
        started = time.monotonic()
        assert _ffi.firecracker_wait_for_socket(path, 5.0) is None
        assert 0.1 <= time.monotonic() - started < 1.0
        starter.join()
        # Earlier attempts ended at the status query, without a connection.
        assert servers[0].requests == [expected_request(b"GET", b"/")]
    finally:
        starter.join()
        for server in servers:
            server.close()


def test_wait_keeps_polling_a_server_answering_404(serve):
    path, server = serve(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    started = time.monotonic()
    with pytest.raises(OSError) as info:
        _ffi.firecracker_wait_for_socket(path, 0.2)
    assert info.value.args == ("wait_for_socket timed out",)
    assert time.monotonic() - started >= 0.2
    assert len(server.requests) >= 3


@pytest.mark.parametrize("timeout", [0.0, -5.0, math.nan])
def test_wait_with_no_time_still_tries_once(sock_dir, timeout):
    started = time.monotonic()
    with pytest.raises(OSError, match="^wait_for_socket timed out$"):
        _ffi.firecracker_wait_for_socket(os.path.join(sock_dir, "missing.sock"), timeout)
    # One failed status query and one 25 ms pause.
    assert 0.025 <= time.monotonic() - started < 0.5


def silent_peer(case, path):
    """The start of a child's script: a peer at `path` that takes one
    connection and stays silent, but for the start of a response when
    `case` is "body never completes"."""
    return """
        import os, signal, socket, threading, time

        case, path = %r, %r
        release = threading.Event()
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)

        def serve():
            conn, _ = listener.accept()
            if case == "body never completes":
                conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\n0123456789")
            release.wait(30)
            conn.close()
""" % (case, path)


@pytest.mark.parametrize(
    "case",
    ["headers never come", "body never completes", "peer stops reading"],
)
def test_signals_do_not_stretch_a_send_or_receive_past_its_timeout(sock_dir, case):
    # A signal every 0.05 s used to restart each interrupted receive or send
    # of the body with the whole timeout, so the call never ended; the
    # receive of the headers failed with EINTR at the first signal.
    lines = run_child(
        silent_peer(case, os.path.join(sock_dir, "api.sock"))
        + """
        threading.Thread(target=serve, daemon=True).start()
        body = "x" * (16 << 20) if case == "peer stops reading" else None
        signal.signal(signal.SIGALRM, lambda *args: None)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        started = time.monotonic()
        try:
            _ffi.firecracker_request(path, "PUT", "/vm", body, 0.5)
        except OSError as error:
            print(time.monotonic() - started)
            print(error)
        signal.setitimer(signal.ITIMER_REAL, 0)
        release.set()
        """,
        bound=15,
    )
    elapsed, text = float(lines[0]), lines[1]
    assert text == "Resource temporarily unavailable (os error 11)"
    assert 0.49 <= elapsed < 2.5


@pytest.mark.parametrize("case", ["request", "wait_for_socket"])
def test_a_signal_handler_that_raises_ends_the_call_at_once(sock_dir, case):
    # The exception used to reach the caller only when the call's own
    # timeout (5 s here) had run out.
    lines = run_child(
        silent_peer(case, os.path.join(sock_dir, "api.sock"))
        + """
        class Stop(Exception):
            pass

        def stop(*args):
            raise Stop()

        if case == "request":
            threading.Thread(target=serve, daemon=True).start()
            run = lambda: _ffi.firecracker_request(path, "GET", "/", None, 5)
        else:
            run = lambda: _ffi.firecracker_wait_for_socket(path + ".missing", 5)
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        try:
            run()
        except Stop:
            print(time.monotonic() - started)
        release.set()
        """,
        bound=15,
    )
    assert 0.29 <= float(lines[0]) < 1.5


def test_a_signal_handler_that_returns_lets_the_request_go_on(serve):
    # With a handler that returns, every signal used to fail the receive of
    # the headers with "Interrupted system call (os error 4)", although the
    # request may have been carried out already.
    path, _ = serve(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", delay=0.2)
    lines = run_child(
        """
        import signal

        signal.signal(signal.SIGALRM, lambda *args: None)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        print(_ffi.firecracker_request(%r, "GET", "/", None, 2))
        signal.setitimer(signal.ITIMER_REAL, 0)
        """
        % path,
        bound=15,
    )
    assert lines == ["(200, 'ok')"]
