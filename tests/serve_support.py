"""Starting `tallyweave serve` from a test and talking to it over HTTP."""
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading


def make_books(tallyweave, directory, year=2024, lines=None):
    """Demo books in DIRECTORY/books.db; returns their path."""
    path = os.path.join(directory, "books.db")
    args = [tallyweave, "demo-db", path, "--year", str(year), "--force"]
    if lines is not None:
        args += ["--lines", str(lines)]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return path


class Server:
    """A server on a free loopback port (or LISTEN), stopped (SIGTERM) on exit; its log is kept.
    DB is given as --db, or as BOOKS says (--books-file for a group's). Each `with` starts a
    process of its own, and ends it."""

    def __init__(self, tallyweave, db, year=2024, *extra, listen="127.0.0.1:0", books="--db"):
        self.args = [tallyweave, "serve", books, db, "--year", str(year),
                     "--listen", listen, *extra]
        self.log = []
        self.returncode = None

    def __enter__(self):
        self.log = []
        self.returncode = None
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        if not first.startswith("listening on http://"):
            self.process.kill()
            self.process.wait()
            self.returncode = self.process.returncode
            raise RuntimeError("serve did not start: %r %s" % (first, self.process.stderr.read()))
        self.url = first.strip()
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()
        return self

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line.rstrip("\n"))

    def stop(self, timeout=30):
        """SIGTERM, then the exit status; a server that does not end within `timeout` seconds is
        killed (by its id) and the wait raises."""
        if self.returncode is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.returncode = self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.returncode = self.process.wait()
                raise
            finally:
                self.reader.join(timeout=5)
                self.process.stdout.close()
                self.process.stderr.close()
        return self.returncode

    def __exit__(self, exc_type, *exc):
        code = self.stop()
        # A server that does not exit 0 after SIGTERM failed (a sanitizer's report among others).
        if exc_type is None and code != 0:
            raise AssertionError("serve exited %d:\n%s" % (code, "\n".join(self.log[-40:])))

    def request(self, method, path, body=None, headers=None, source="127.0.0.1"):
        """(status, headers dict lowercased, body bytes) of one request on a new connection from
        address SOURCE; a body goes as JSON unless HEADERS name another Content-Type."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60,
                                                source_address=(source, 0))
        try:
            if isinstance(body, (list, dict)):
                body = json.dumps(body)
            headers = dict(headers or {})
            if body is not None and not any(k.lower() == "content-type" for k in headers):
                headers["Content-Type"] = "application/json"
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            data = response.read()
            return (response.status, {k.lower(): v for k, v in response.getheaders()}, data)
        finally:
            connection.close()

    def json(self, method, path, body=None, headers=None, source="127.0.0.1"):
        status, _, data = self.request(method, path, body, headers, source)
        return status, json.loads(data)


# A long answer: the lines of a figure of many lines, asked for again and again in one batch.
LONG_BATCH = json.dumps([{"Sid": "1122", "rdt": "借方", "M1": 1, "M2": 12, "lines": True}] * 40)


class HeldWorker:
    """A client that asks for a long streamed answer (LONG_BATCH, on books of 10^5 lines or more)
    and stops reading after its status line: the worker writing it waits for the client, until
    the client closes its connection on exit."""

    def __init__(self, port, body=LONG_BATCH):
        self.port = port
        self.body = body.encode("utf-8")

    def __enter__(self):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.socket.settimeout(30)
        self.socket.connect(("127.0.0.1", self.port))
        self.socket.sendall(b"POST /api/batch HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                            % (len(self.body), self.body))
        head = self.socket.recv(12)
        if head != b"HTTP/1.1 200":
            raise RuntimeError("the long answer did not begin: %r" % head)
        return self

    def __exit__(self, *exc):
        self.socket.close()
