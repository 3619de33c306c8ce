"""A scripted QMP peer on a Unix socket of its own, served on a thread."""
import os
import shutil
import socket
import tempfile
import threading

GREETING = b'{"QMP": {"version": {}, "capabilities": []}}\r\n'


class Peer:
    def __init__(self, conn, received):
        self.conn = conn
        self.received = received
        self.pending = b""

    def send(self, data):
        self.conn.sendall(data)

    def read_line(self):
        """The next line without its newline, recorded; None at end of stream."""
        while b"\n" not in self.pending:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        self.received.append(line.decode())
        return line

    def handshake(self):
        self.send(GREETING)
        self.read_line()
        self.send(b'{"return": {}}\r\n')

    def answer(self, *replies):
        """Reads one command and sends the replies (bytes, one line each)."""
        line = self.read_line()
        for reply in replies:
            self.send(reply + b"\r\n")
        return line

    def sees_end_of_stream(self):
        while self.conn.recv(65536):
            pass
        return True


class FakeQmp:
    """Runs `script(peer, n)` for each of `connections` connections in turn,
    or, when `concurrent`, each on a thread of its own as it comes."""

    def __init__(self, script, connections=1, concurrent=False):
        self.dir = tempfile.mkdtemp(prefix="qmp-test-")
        self.path = os.path.join(self.dir, "qmp.sock")
        self.received = []
        self.errors = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.listener.settimeout(10)
        self.concurrent = concurrent
        self.thread = threading.Thread(target=self._serve, args=(script, connections), daemon=True)
        self.thread.start()

    def _serve(self, script, connections):
        try:
            served = []
            for n in range(connections):
                conn, _ = self.listener.accept()
                conn.settimeout(10)
                if not self.concurrent:
                    self._run(script, conn, n)
                    continue
                served.append(threading.Thread(target=self._guarded, args=(script, conn, n), daemon=True))
                served[-1].start()
            for thread in served:
                thread.join(10)
        except Exception as error:  # reported by join()
            self.errors.append(error)

    def _run(self, script, conn, n):
        with conn:
            script(Peer(conn, self.received), n)

    def _guarded(self, script, conn, n):
        try:
            self._run(script, conn, n)
        except Exception as error:  # reported by join()
            self.errors.append(error)

    def join(self):
        self.thread.join(10)
        assert not self.thread.is_alive(), "fake QMP server still running"
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.errors:
            raise self.errors[0]
        return self.received
