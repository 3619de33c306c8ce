"""Requests per second of _ffi.firecracker_request against what a Python user
would write instead (http.client over an AF_UNIX socket), both under PyPy and
against the same local HTTP server on a Unix socket, in one run.

usage: pypy3 bench/firecracker_bench.py [BUILD_DIR] [--seconds S] [--rounds N] [--workers N]

The server runs in separate processes (a few pre-forked workers sharing one
listening socket), so its work does not compete with the clients for this
interpreter. Like the API client, every request opens a fresh connection
and the server closes it after the answer. A bare-socket client that sends
fixed bytes and reads until the close shows the floor set by the kernel and
the server; the gap above that floor is each client's own cost.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import time

BODY_1K = json.dumps({"drive_id": "rootfs", "path_on_host": "/var/lib/vm/" + "x" * 940, "is_root_device": True})
assert 1000 <= len(BODY_1K) <= 1100, len(BODY_1K)

GET_REPLY = json.dumps({"vcpu_count": 2, "mem_size_mib": 1024, "smt": False, "track_dirty_pages": False}).encode()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head


def serve(listener):
    get_answer = (
        b"HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(GET_REPLY), GET_REPLY)
    )
    put_answer = b"HTTP/1.1 204 No Content\r\nServer: bench\r\nConnection: close\r\n\r\n"
    while True:
        conn, _ = listener.accept()
        try:
            head = read_request(conn)
            if head is not None:
                conn.sendall(get_answer if head.startswith(b"GET ") else put_answer)
        finally:
            conn.close()


def start_server(path, workers):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1024)
    pids = []
    for _ in range(workers):
        pid = os.fork()
        if pid == 0:
            try:
                serve(listener)
            finally:
                os._exit(0)
        pids.append(pid)
    listener.close()
    return pids


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        sock.connect(self.unix_path)
        self.sock = sock


def http_client_request(path, method, url, body):
    conn = UnixHTTPConnection(path, 5.0)
    try:
        headers = {"Accept": "application/json", "Content-Type": "application/json", "Connection": "close"}
        conn.request(method, url, body=body.encode() if body is not None else None, headers=headers)
        response = conn.getresponse()
        data = response.read()
        return response.status, data.decode() if data else None
    finally:
        conn.close()


def bare_socket_request(path, request_bytes):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        sock.sendall(request_bytes)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    finally:
        sock.close()


def measure(call, seconds):
    """Requests per second and client CPU microseconds per request."""
    count = 0
    wall_start = time.perf_counter()
    cpu_start = time.process_time()
    deadline = wall_start + seconds
    while True:
        for _ in range(100):
            call()
        count += 100
        now = time.perf_counter()
        if now >= deadline:
            break
    cpu = time.process_time() - cpu_start
    return count / (now - wall_start), cpu / count * 1e6


class ClientProcess:
    """One client in a process of its own, so that its peak memory is its
    own; it warms up once, then runs a timed round whenever asked."""

    def __init__(self, call, seconds):
        to_child, self.orders = os.pipe()
        self.results, from_child = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.orders)
            os.close(self.results)
            try:
                for _ in range(3000):  # PyPy's JIT compiles the Python clients here
                    call()
                while os.read(to_child, 1) == b"r":
                    rate, cpu = measure(call, seconds)
                    os.write(from_child, b"%f %f\n" % (rate, cpu))
            finally:
                os._exit(0)
        os.close(to_child)
        os.close(from_child)

    def round(self):
        os.write(self.orders, b"r")
        rate, cpu = os.read(self.results, 100).split()
        return float(rate), float(cpu)

    def finish(self):
        """Ends the process; gives its peak resident memory in MiB."""
        os.write(self.orders, b"q")
        _, _, usage = os.wait4(self.pid, 0)
        os.close(self.orders)
        os.close(self.results)
        return usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--seconds", type=float, default=2.0, help="length of each timed round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", type=int, default=3, help="server processes")
    args = parser.parse_args()

    sys.path.insert(0, os.path.abspath(args.build_dir))
    import _ffi

    folder = tempfile.mkdtemp(prefix="fc-bench-", dir="/tmp")
    path = os.path.join(folder, "api.sock")
    pids = start_server(path, args.workers)
    try:
        _ffi.firecracker_wait_for_socket(path, 5.0)
        get_bytes = (
            b"GET /machine-config HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
            b"Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        )
        put_bytes = (
            b"PUT /drives/rootfs HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
            % (len(BODY_1K), BODY_1K.encode())
        )
        cases = {
            "GET": {
                "_ffi": lambda: _ffi.firecracker_request(path, "GET", "/machine-config", None, 5.0),
                "http.client": lambda: http_client_request(path, "GET", "/machine-config", None),
                "bare socket": lambda: bare_socket_request(path, get_bytes),
            },
            "PUT 1 KiB": {
                "_ffi": lambda: _ffi.firecracker_request(path, "PUT", "/drives/rootfs", BODY_1K, 5.0),
                "http.client": lambda: http_client_request(path, "PUT", "/drives/rootfs", BODY_1K),
                "bare socket": lambda: bare_socket_request(path, put_bytes),
            },
        }
        # Same answers from both clients before anything is timed.
        for calls in cases.values():
            assert calls["_ffi"]() == calls["http.client"](), "the clients disagree"

        print(f"pypy {'.'.join(map(str, sys.pypy_version_info[:3]))}; server: {args.workers} pypy worker "
              f"processes; fresh connection per request; best of {args.rounds} rounds of {args.seconds:g} s; "
              f"each client in its own process")
        for case, calls in cases.items():
            clients = {name: ClientProcess(call, args.seconds) for name, call in calls.items()}
            best = {name: (0.0, 0.0) for name in calls}
            # Rounds alternate between the clients so that drift hits all alike.
            for _ in range(args.rounds):
                for name, client in clients.items():
                    rate, cpu = client.round()
                    if rate > best[name][0]:
                        best[name] = (rate, cpu)
            peaks = {name: client.finish() for name, client in clients.items()}
            print(f"\n{case}")
            for name, (rate, cpu) in best.items():
                print(f"  {name:12s} {rate:9.0f} req/s  {1e6 / rate:6.1f} us/req wall  "
                      f"{cpu:6.1f} us/req client CPU  peak RSS {peaks[name]:6.1f} MiB")
            ratio = best["_ffi"][0] / best["http.client"][0]
            print(f"  ratio _ffi / http.client: {ratio:.2f}x")
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGTERM)
        for pid in pids:
            os.waitpid(pid, 0)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
