"""Starting `tallyweave serve` from a test and talking to it over HTTP."""
import http.client
import json
import os
import signal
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
    """A server on a free loopback port, stopped (SIGTERM) on exit; its log is kept."""

    def __init__(self, tallyweave, db, year=2024, *extra):
        self.args = [tallyweave, "serve", "--db", db, "--year", str(year),
                     "--listen", "127.0.0.1:0", *extra]
        self.log = []
        self.returncode = None

    def __enter__(self):
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        if not first.startswith("listening on http://"):
            self.process.kill()
            raise RuntimeError("serve did not start: %r %s" % (first, self.process.stderr.read()))
        self.url = first.strip()
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()
        return self

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line.rstrip("\n"))

    def stop(self):
        if self.returncode is None:
            self.process.send_signal(signal.SIGTERM)
            self.returncode = self.process.wait(timeout=30)
            self.reader.join(timeout=5)
            self.process.stdout.close()
            self.process.stderr.close()
        return self.returncode

    def __exit__(self, *exc):
        self.stop()

    def request(self, method, path, body=None, headers=None):
        """(status, headers dict lowercased, body bytes) of one request on a new connection."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            if isinstance(body, (list, dict)):
                body = json.dumps(body)
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            data = response.read()
            return (response.status, {k.lower(): v for k, v in response.getheaders()}, data)
        finally:
            connection.close()

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.request(method, path, body, headers)
        return status, json.loads(data)
