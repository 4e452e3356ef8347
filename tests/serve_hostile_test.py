"""`tallyweave serve` under careless and hostile clients, on loopback: slow clients, many
connections from one address, a second server on the same address, books replaced or deleted
while serving, walks of lines that break off, a Host of another name, bodies of another type, and
the README's own curl example.

Run as: serve_hostile_test.py TALLYWEAVE
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Server, make_books  # noqa: E402

TALLYWEAVE = None
BOOKS = None  # 10^5 lines: a figure of many lines streams over several pieces


def slow_client(port, data, interval, until, first=b""):
    """A socket that sends FIRST at once, then DATA a byte every INTERVAL seconds from a thread;
    UNTIL (an Event) stops it. Gives the socket; its thread ends when the server closes it or
    UNTIL is set."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(first)

    def trickle():
        for i in range(len(data)):
            if until.wait(interval):
                return
            try:
                sock.sendall(data[i:i + 1])
            except OSError:
                return

    threading.Thread(target=trickle, daemon=True).start()
    return sock


def closed_after(sock, limit):
    """Seconds until the server ends the connection (what it sends first is read and dropped);
    None when it is still open after LIMIT seconds."""
    started = time.monotonic()
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except socket.timeout:
        return None
    except ConnectionResetError:
        pass
    return time.monotonic() - started


class SlowClients(unittest.TestCase):
    """Connections that send a byte now and then hold no worker and are cut off as a whole."""

    def test_slow_requests_are_cut_off_and_hold_no_worker(self):
        header = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 100
        headers = (b"POST /api/batch HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Content-Type: application/json\r\nContent-Length: 200\r\n\r\n")
        until = threading.Event()
        with Server(TALLYWEAVE, BOOKS, 2024, "--workers", "2", "--max-wait", "1000",
                    "--io-timeout", "2") as server:
            try:
                # Headers a byte at a time; whole headers and then a body a byte at a time; and
                # an idle connection: more of them than there are workers.
                slow = [slow_client(server.port, header, 0.2, until) for _ in range(3)]
                slow += [slow_client(server.port, b"[" + b" " * 100, 0.2, until, first=headers)]
                slow += [slow_client(server.port, b"", 0, until)]
                time.sleep(0.5)
                for _ in range(3):
                    self.assertEqual(server.request("GET", "/api/health")[0], 200)
                # Each is closed once --io-timeout has passed since it began, whatever it sends.
                for sock in slow:
                    waited = closed_after(sock, 8)
                    self.assertIsNotNone(waited, "a slow request was not cut off")
                    sock.close()
            finally:
                until.set()

    def test_a_stop_ends_the_process_whatever_the_clients_do(self):
        until = threading.Event()
        server = Server(TALLYWEAVE, BOOKS, 2024, "--io-timeout", "600").__enter__()
        try:
            slow = slow_client(server.port, b"GET /api/health HTTP/1.1\r\nX: " + b"x" * 1000,
                               0.2, until)
            idle = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            time.sleep(0.5)
            # The 30 s of the drain are never reached: nothing was read whole.
            self.assertEqual(server.stop(timeout=10), 0)
            slow.close()
            idle.close()
        finally:
            until.set()
            server.stop()


class ConnectionsPerClient(unittest.TestCase):

    def test_one_address_holds_at_most_its_share(self):
        with Server(TALLYWEAVE, BOOKS, 2024, "--max-connections-per-client", "3",
                    "--io-timeout", "5") as server:
            held = [socket.create_connection(("127.0.0.1", server.port), timeout=10)
                    for _ in range(3)]
            time.sleep(0.2)
            status, headers, body = server.request("GET", "/api/health")
            self.assertEqual(status, 503)
            self.assertIn("too many connections from 127.0.0.1 (the limit is 3)",
                          json.loads(body)["error"])
            self.assertEqual(headers.get("retry-after"), "1")
            # Another address is not held back by this one.
            self.assertEqual(server.request("GET", "/api/health", source="127.0.0.2")[0], 200)
            held.pop().close()
            for _ in range(50):  # the server notices the close at once, or nearly
                if server.request("GET", "/api/health")[0] == 200:
                    break
                time.sleep(0.05)
            else:
                self.fail("a closed connection still counts")
            for sock in held:
                sock.close()


class OneOwnerOfThePort(unittest.TestCase):

    def test_a_second_server_on_the_same_address_fails(self):
        with tempfile.TemporaryDirectory() as directory:
            other = make_books(TALLYWEAVE, directory, year=2023, lines=2000)
            with Server(TALLYWEAVE, BOOKS, 2024, "--token", "t") as first:
                second = subprocess.Popen(
                    [TALLYWEAVE, "serve", "--db", other, "--year", "2023", "--listen",
                     "127.0.0.1:%d" % first.port], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
                try:
                    out, err = second.communicate(timeout=20)
                finally:
                    if second.poll() is None:
                        second.kill()
                        second.wait()
                self.assertEqual(second.returncode, 1, out)
                self.assertEqual(out, "")
                self.assertIn("address already in use", err)
                # Every request still reaches the first one: without its token, none is answered.
                for _ in range(6):
                    self.assertEqual(first.request("GET", "/api/health")[0], 401)


class BooksReplaced(unittest.TestCase):
    """Every worker answers from the books at the path, not from the file it opened first."""

    def value(self, books, year):
        done = subprocess.run([TALLYWEAVE, "value", "--db", books, "--year", str(year),
                               "--subject", "1001", "--type", "期末", "--months", "1-12"],
                              capture_output=True, text=True, check=True)
        return done.stdout.strip()

    def answers(self, server, count):
        """The answers to COUNT requests at once, each from an address of its own."""
        got, lock = [], threading.Lock()

        def ask(k):
            status, answer = server.json(
                "GET", "/api/value?Sid=1001&rdt=%E6%9C%9F%E6%9C%AB&M1=1&M2=12",
                source="127.0.0.%d" % (10 + k))
            with lock:
                got.append((status, answer.get("value", answer.get("error"))))

        threads = [threading.Thread(target=ask, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return got

    def test_replaced_and_deleted_books(self):
        with tempfile.TemporaryDirectory() as directory:
            books = make_books(TALLYWEAVE, directory, lines=3000)
            old = self.value(books, 2024)
            with Server(TALLYWEAVE, books, 2024, "--workers", "4") as server:
                self.assertEqual(self.answers(server, 24), [(200, old)] * 24)
                # Written whole elsewhere, then renamed into place.
                subprocess.run([TALLYWEAVE, "demo-db", books, "--force", "--seed", "2",
                                "--lines", "3000"], check=True, stdout=subprocess.DEVNULL)
                new = self.value(books, 2024)
                self.assertNotEqual(new, old)
                self.assertEqual(self.answers(server, 24), [(200, new)] * 24)
                os.unlink(books)
                self.assertEqual(server.json("GET", "/api/health")[0], 503)
                self.assertEqual(self.answers(server, 8),
                                 [(503, "the books cannot be opened")] * 8)
                self.assertTrue([l for l in server.log
                                 if "cannot open the books" in l and "books.db" in l])
                make_books(TALLYWEAVE, directory, lines=3000)
                self.assertEqual(self.answers(server, 8), [(200, old)] * 8)


def raw_get(port, target):
    """The raw bytes of one answer to GET TARGET, up to the end of the connection, and whether
    its chunked body ended (the terminating chunk came)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                 % target.encode())
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    sock.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if b"Transfer-Encoding: chunked" not in head:
        return head.decode(), body.decode("utf-8", "replace"), True
    # De-chunk what came.
    text, ended = b"", False
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            ended = True
            break
        text, body = text + rest[:size], rest[size + 2:]
    return head.decode(), text.decode("utf-8", "replace"), ended


class BrokenWalks(unittest.TestCase):
    """A walk of lines that fails after its status line ends in a way no client takes for whole:
    the reason last, and no end of the chunked body. One that fails before it is answered whole."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(TALLYWEAVE, BOOKS, 2024).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    # 1122's lines stream out, then the operand "(1001)" fails the figure.
    BREAKS = "Sid=1122%2B(1001)&rdt=%E5%80%9F%E6%96%B9&M1=1&M2=12"

    def test_a_walk_that_breaks_off(self):
        head, text, ended = raw_get(self.server.port, "/api/lines?format=csv&" + self.BREAKS)
        self.assertIn("Transfer-Encoding: chunked", head)
        self.assertFalse(ended)
        rows = text.rstrip("\r\n").split("\r\n")
        self.assertGreater(len(rows), 1000)
        self.assertTrue(rows[-1].startswith("incomplete,,,"), rows[-1])
        self.assertIn("(1001)", rows[-1])

        head, text, ended = raw_get(self.server.port, "/api/lines?" + self.BREAKS)
        self.assertFalse(ended)
        answer = json.loads(text)  # what came is whole JSON, and says it is not the figure
        self.assertNotIn("value", answer)
        self.assertIn("the lines are incomplete", answer["error"])
        self.assertGreater(len(answer["lines"]), 1000)

    def test_a_walk_that_fails_before_the_first_line_is_answered_whole(self):
        for fmt in ("json", "csv"):
            head, text, ended = raw_get(self.server.port,
                                        "/api/lines?format=%s&Sid=1001%%2B&rdt=3" % fmt)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            self.assertIn("Content-Length", head)
            if fmt == "json":
                answer = json.loads(text)
                self.assertNotIn("value", answer)
                self.assertIn("has no sign", answer["error"])
            else:
                self.assertTrue(text.splitlines()[-1].startswith("incomplete,,,"), text)


class Rebinding(unittest.TestCase):
    """Only a Host that names the server is answered, and the batch takes JSON only."""

    def test_hosts(self):
        with Server(TALLYWEAVE, BOOKS, 2024, "--allow-host", "reports.example",
                    "--allow-host", "Other.Example") as server:
            port = server.port
            hostile = {"Host": "attacker.example:%d" % port, "Origin": "http://attacker.example"}
            for method, path, body, extra in [
                    ("GET", "/api/fill?template=balance_sheet.csv&months=1-12", None, {}),
                    ("POST", "/api/batch", '[{"Sid": "1001"}]', {"Content-Type": "text/plain"}),
                    ("POST", "/api/batch", '[{"Sid": "1001"}]', {}),
                    ("GET", "/", None, {})]:
                status, _, data = server.request(method, path, body, {**hostile, **extra})
                self.assertEqual(status, 421, path)
                self.assertIn("attacker.example", json.loads(data)["error"])
            for host in ("127.0.0.1:%d" % port, "localhost:%d" % port, "LOCALHOST",
                         "reports.example", "other.example:%d" % port):
                self.assertEqual(server.request("GET", "/api/health", headers={"Host": host})[0],
                                 200, host)
            for host in ("127.0.0.2:%d" % port, "reports.example.evil", "[::1]:%d" % port):
                self.assertEqual(server.request("GET", "/api/health", headers={"Host": host})[0],
                                 421, host)

    def test_the_batch_takes_json_only(self):
        with Server(TALLYWEAVE, BOOKS, 2024) as server:
            body = '[{"Sid": "1001", "rdt": 3}]'
            for content_type, status in [("text/plain", 415),
                                         ("application/x-www-form-urlencoded", 415),
                                         ("multipart/form-data; boundary=x", 415),
                                         ("application/json", 200),
                                         ("Application/JSON; charset=utf-8", 200)]:
                got, _, data = server.request("POST", "/api/batch", body,
                                              {"Content-Type": content_type})
                self.assertEqual(got, status, content_type)
                if status == 415:
                    error = json.loads(data)["error"]
                    self.assertIn("Content-Type: application/json", error)
                    self.assertIn(content_type, error)


class CurlExample(unittest.TestCase):
    """The README's curl example, with a body of 14,800 bytes."""

    @unittest.skipUnless(shutil.which("curl"), "needs curl")
    def test_a_body_above_eight_kib(self):
        requests = [{"Sid": "1001", "rdt": "期末", "M2": 3}] * 400
        body = json.dumps(requests, ensure_ascii=False)
        self.assertGreater(len(body.encode()), 14000)
        with Server(TALLYWEAVE, BOOKS, 2024) as server, \
                tempfile.NamedTemporaryFile("w", suffix=".json") as req:
            req.write(body)
            req.flush()
            url = "http://127.0.0.1:%d/api/batch" % server.port
            plain = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-X", "POST", url,
                                    "--data-binary", "@" + req.name],
                                   capture_output=True, text=True, timeout=60)
            answer, status = plain.stdout.rsplit("\n", 1)
            self.assertEqual(status, "415")
            self.assertIn("not application/x-www-form-urlencoded", json.loads(answer)["error"])
            typed = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-X", "POST", url,
                                    "-H", "Content-Type: application/json",
                                    "--data-binary", "@" + req.name],
                                   capture_output=True, text=True, timeout=60)
            answer, status = typed.stdout.rsplit("\n", 1)
            self.assertEqual(status, "200")
            self.assertEqual(len(json.loads(answer)), 400)


def main():
    global TALLYWEAVE, BOOKS
    TALLYWEAVE = sys.argv.pop(1)
    with tempfile.TemporaryDirectory() as directory:
        BOOKS = make_books(TALLYWEAVE, directory, lines=100000)
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
