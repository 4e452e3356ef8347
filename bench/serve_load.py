#!/usr/bin/env python3
"""Load on `tallyweave serve`: many clients posting the balance sheet's batch at once, the same
among hostile clients, and the memory of a batch that asks for many lines.

For each backend (SQLite, and PostgreSQL with --pg), a server on a free loopback port over the
demo books of --size lines (made when missing: books-SIZE.db under --books, the database
tw_bench_SIZE on the --pg server, as the figure benchmarks name them). The balance sheet's batch
is the requests of examples/balance_sheet.csv for months 1-12, as the server's own fill names
them. First one client posts it over and over for --single-seconds, then --clients clients at
once for --seconds, each on a new connection per request (each client from a loopback address of
its own). Every answer must be 200 and the same bytes as the first one; the latency
percentiles, the reports per second and the ratio of the two throughputs go to --out as JSON
and, with --doc, into the document between "<!-- serve:begin -->" and "<!-- serve:end -->".

Then, on SQLite, every report read afresh (--no-cache): --clients well-behaved clients (each
from a loopback address of its own, as distinct hosts would be) post the batch for --hostile-seconds while --slow clients (from one
further address) each send a request's header one byte a second, over and over, with the server
at --workers, --max-wait 3000 and --io-timeout 10. A well-behaved client takes 200 or 503 (then
waits the second that Retry-After asks for); anything else, a refused or broken connection or a
different answer, is a fault. The check: no request waited longer than --max-wait plus the
longest time a worker took with a report (from the server's access lines) and 250 ms for the
rest. And the peak memory of the server (VmHWM) answering one batch of N copies of a figure of
about 3,100 lines with "lines": true, for N = 50, 200 and 1000, each on a fresh server. Both go
between "<!-- serve-hostile:begin -->" and "<!-- serve-hostile:end -->".

Each backend is served in turn by --baseline (an earlier build of the command, when given), by
--tool with --no-cache (every report read afresh) and by --tool as it is (a report on unchanged
books answered from the worker's memory). Then, with --writer, the clients post again while a
writer commits balanced vouchers (1.00 on 1001 against 2202) without a pause, on a copy of the
books (SQLite in WAL mode): every answer must balance (total assets equal total liabilities and
equity) and hold at least every voucher committed before its request was sent.

usage: serve_load.py --tool PATH --books DIR [--size 1000000] [--pg CONNINFO] [--clients 64]
                     [--seconds 30] [--single-seconds 10] [--workers N] [--baseline PATH]
                     [--writer] [--slow 16] [--hostile-seconds 30] [--out FILE]
                     [--doc docs/performance.md]
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN, END = "<!-- serve:begin -->", "<!-- serve:end -->"
HOSTILE_BEGIN, HOSTILE_END = "<!-- serve-hostile:begin -->", "<!-- serve-hostile:end -->"
YEAR, SEED = 2024, 7
MAX_WAIT_MS = 3000  # of the hostile run
# A figure of about 3,100 lines on the 10^6-line demo books, for the batch's memory.
MANY_LINES = {"Sid": "2221", "rdt": "借方", "M1": 1, "M2": 2, "lines": True}


def sqlite_books(tool, folder, size):
    path = os.path.join(folder, "books-%d.db" % size)
    if not os.path.exists(path):
        os.makedirs(folder, exist_ok=True)
        subprocess.run([tool, "demo-db", path, "--year", str(YEAR), "--lines", str(size),
                        "--seed", str(SEED)], check=True, stdout=subprocess.DEVNULL)
    return "sqlite:" + path


def postgres_books(tool, base, size):
    """The books on the --pg server; the password moves to PGPASSWORD, off every command line."""
    words = []
    for word in base.split():
        if word.startswith("password="):
            os.environ["PGPASSWORD"] = word[len("password="):]
        else:
            words.append(word)
    base = " ".join(words)
    name = "tw_bench_%d" % size
    exists = subprocess.run(["psql", base + " dbname=postgres", "-tAc",
                             "select 1 from pg_database where datname = '%s'" % name],
                            check=True, capture_output=True, text=True).stdout.strip()
    conninfo = base + " dbname=" + name
    if exists != "1":
        subprocess.run(["psql", base + " dbname=postgres", "-qc", "create database " + name],
                       check=True)
        subprocess.run([tool, "demo-db", "--db", conninfo, "--year", str(YEAR), "--lines",
                        str(size), "--seed", str(SEED)], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["psql", conninfo, "-qc",
                        "alter database %s set random_page_cost = 1.1" % name], check=True)
        subprocess.run(["psql", conninfo, "-qc", "vacuum analyze"], check=True)
    return conninfo


class Server:
    def __init__(self, tool, db, workers, *extra):
        self.log = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(
            [tool, "serve", "--db", db, "--year", str(YEAR), "--listen", "127.0.0.1:0",
             "--workers", str(workers), *(extra or ("--max-wait", "30000"))],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        first = self.process.stdout.readline()
        if not first.startswith("listening on http://"):
            self.process.kill()
            self.process.wait()
            sys.exit("serve_load.py: the server did not start: %r" % first)
        self.port = int(first.strip().rstrip("/").rsplit(":", 1)[1])

    def peak_memory_mb(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0

    def stop(self):
        """Stops the server; its access lines."""
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        self.process.stdout.close()
        if code != 0:
            sys.exit("serve_load.py: the server exited with %d" % code)
        self.log.seek(0)
        lines = self.log.read().splitlines()
        self.log.close()
        return lines


def post(port, body, source="127.0.0.1"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300,
                                            source_address=(source, 0))
    try:
        connection.request("POST", "/api/batch", body=body,
                           headers={"Content-Type": "application/json", "Connection": "close"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def balance_sheet_batch(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    connection.request("GET", "/api/fill?template=balance_sheet.csv&months=1-12&detail=true")
    report = json.loads(connection.getresponse().read())
    connection.close()
    requests, seen = [], set()
    for row in report["rows"]:
        for cell in row:
            if isinstance(cell, dict) and "request" in cell:
                key = json.dumps(cell["request"], sort_keys=True, ensure_ascii=False)
                if key not in seen:
                    seen.add(key)
                    requests.append(cell["request"])
    return json.dumps(requests, ensure_ascii=False).encode("utf-8")


def client_address(k):
    """The loopback address of client `k`: one of its own, as distinct hosts would have (the
    server limits the connections of one address)."""
    return "127.0.%d.%d" % (2 + k // 250, 1 + k % 250)


def load(port, body, expected, clients, seconds, check=None, before=None):
    """Posts `body` from `clients` threads for `seconds`; the latencies and the faults. An answer
    must be `expected`, or, with `check`, pass check(answer, before()) where `before` is called
    just before the request is sent."""
    latencies, faults, lock = [], [], threading.Lock()
    deadline = time.perf_counter() + seconds

    def client(k):
        mine, bad = [], []
        while time.perf_counter() < deadline:
            mark = before() if before else None
            started = time.perf_counter()
            try:
                status, answer = post(port, body, client_address(k))
            except Exception as e:  # a refused or broken connection is a fault too
                bad.append(repr(e))
                continue
            mine.append(time.perf_counter() - started)
            if status != 200:
                bad.append("status %d: %s" % (status, answer[:200]))
            elif check is not None:
                fault = check(answer, mark)
                if fault:
                    bad.append(fault)
            elif answer != expected:
                bad.append("a different answer")
        with lock:
            latencies.extend(mine)
            faults.extend(bad)

    started = time.perf_counter()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - started
    latencies.sort()

    return {"clients": clients, "seconds": round(elapsed, 2), "reports": len(latencies),
            "faults": len(faults), "first_faults": faults[:5],
            "reports_per_second": round(len(latencies) / elapsed, 2),
            "p50_ms": round(percentile(latencies, 0.50), 1),
            "p99_ms": round(percentile(latencies, 0.99), 1)}


# The balance sheet's totals, by their codes in examples/balance_sheet.csv (期末 column).
ASSETS = ("1001+1002+1012+1101+1121+1122-1231+1123+1132+1131+1221+1401+1403+1405+1411-1471+"
          "5001+5101+1901+1531+1511+1601-1602+1604+1605+1606+1701-1702+5301+1801+1811")
LIABILITIES = "2001+2201+2202+2203+2211+2221+2231+2232+2241+2501+2701+2901+4001+4002+4101+4103+4104"


def totals_of(requests, answer):
    """The closing total assets and total liabilities and equity of a batch answer."""
    values = json.loads(answer)
    found = {}
    for request, value in zip(requests, values):
        if request.get("Sid") in (ASSETS, LIABILITIES) and request.get("rdt") in (5, "期末"):
            found[request["Sid"]] = Decimal(str(value["value"]))
    return found.get(ASSETS), found.get(LIABILITIES)


VOUCHER = ("INSERT INTO D%dCredenceItem (credence_id, subject_id, lender_money, debit_money, "
           "amount, 原始金额) VALUES (2, '1001', 1, 0, 0, 0), (2, '2202', 0, 1, 0, 0)" % YEAR)


class Writer:
    """Commits one balanced voucher after another until stopped; `committed` counts those whose
    commit has returned."""

    def __init__(self, db):
        self.committed, self.error, self._stop = 0, None, False
        self._thread = threading.Thread(target=self._run, args=(db,))
        self._thread.start()

    def _run(self, db):
        try:
            if db.startswith("sqlite:"):
                connection = sqlite3.connect(db[len("sqlite:"):], timeout=30, isolation_level=None)
                while not self._stop:
                    connection.execute("BEGIN")
                    connection.execute(VOUCHER)
                    connection.execute("COMMIT")
                    self.committed += 1
                connection.close()
                return
            psql = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", db], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
            while not self._stop:
                psql.stdin.write("BEGIN; %s; COMMIT; select 'posted';\n" % VOUCHER)
                psql.stdin.flush()
                if psql.stdout.readline().strip() != "posted":
                    raise RuntimeError("the writer's psql stopped")
                self.committed += 1
            psql.stdin.close()
            psql.wait(timeout=60)
        except Exception as e:  # reported with the results
            self.error = repr(e)

    def stop(self):
        self._stop = True
        self._thread.join()


def writer_copy(db, size):
    """A copy of the books for the writer to post into, and how to drop it."""
    if db.startswith("sqlite:"):
        folder = tempfile.mkdtemp(prefix="serve-writer-")
        path = os.path.join(folder, "books.db")
        shutil.copyfile(db[len("sqlite:"):], path)
        with sqlite3.connect(path) as connection:
            connection.execute("PRAGMA journal_mode=WAL")
        return "sqlite:" + path, lambda: shutil.rmtree(folder, ignore_errors=True)
    base = " ".join(w for w in db.split() if not w.startswith("dbname="))
    name = "tw_bench_%d_writer" % size
    subprocess.run(["psql", base + " dbname=postgres", "-qc", "drop database if exists " + name],
                   check=True)
    subprocess.run(["psql", base + " dbname=postgres", "-qc",
                    "create database %s template tw_bench_%d" % (name, size)], check=True)
    return base + " dbname=" + name, lambda: subprocess.run(
        ["psql", base + " dbname=postgres", "-qc", "drop database if exists " + name])


def run_backend(args, name, db, tool, label, flags=()):
    server = Server(tool, db, args.workers, "--max-wait", "30000", *flags)
    try:
        body = balance_sheet_batch(server.port)
        status, expected = post(server.port, body)
        if status != 200:
            sys.exit("serve_load.py: the batch failed: %s" % expected[:300])
        answers = json.loads(expected)
        if any(a.get("warnings") for a in answers):
            sys.exit("serve_load.py: the batch has warnings: %s" % expected[:300])
        one = load(server.port, body, expected, 1, args.single_seconds)
        many = load(server.port, body, expected, args.clients, args.seconds)
    finally:
        server.stop()
    result = {"backend": name, "server": label, "requests_per_batch": len(answers),
              "one_client": one, "many_clients": many,
              "speedup": round(many["reports_per_second"] / max(one["reports_per_second"], 1e-9), 2),
              "load_average": [round(x, 2) for x in os.getloadavg()]}
    print(json.dumps(result, ensure_ascii=False), flush=True)
    return result


def run_writer(args, name, db):
    """The clients on a copy of the books while a writer posts: every answer balances and holds
    every voucher committed before its request."""
    copy, drop = writer_copy(db, args.size)
    try:
        server = Server(args.tool, copy, args.workers)
        try:
            body = balance_sheet_batch(server.port)
            requests = json.loads(body)
            status, answer = post(server.port, body)
            assets, _ = totals_of(requests, answer)
            if status != 200 or assets is None:
                sys.exit("serve_load.py: the batch has no totals: %s" % answer[:300])
            writer = Writer(copy)

            def check(answer, committed_before):
                got, other = totals_of(requests, answer)
                if got is None or got != other:
                    return "an answer that does not balance: %s against %s" % (got, other)
                if got - assets < committed_before:
                    return "an answer older than a commit before it: %s vouchers, %d committed" % (
                        got - assets, committed_before)
                return None

            many = load(server.port, body, None, args.clients, args.seconds, check,
                        lambda: writer.committed)
            writer.stop()
        finally:
            server.stop()
    finally:
        drop()
    result = {"backend": name, "server": "reports remembered, a writer posting",
              "requests_per_batch": len(requests), "many_clients": many,
              "vouchers_posted": writer.committed, "writer_error": writer.error,
              "load_average": [round(x, 2) for x in os.getloadavg()]}
    print(json.dumps(result, ensure_ascii=False), flush=True)
    if writer.error:
        sys.exit("serve_load.py: the writer failed: %s" % writer.error)
    return result


def run_all(args, name, db):
    results = []
    if args.baseline:
        results.append(run_backend(args, name, db, args.baseline, "before (no memory)"))
    results.append(run_backend(args, name, db, args.tool, "--no-cache", ("--no-cache",)))
    results.append(run_backend(args, name, db, args.tool, "reports remembered"))
    if args.writer:
        results.append(run_writer(args, name, db))
    return results


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] * 1000 if values else 0


def slow_header_client(port, source, stop):
    """Sends a request's header a byte a second, on a new connection whenever the server cuts
    it off, until `stop`."""
    header = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 1000
    while not stop.is_set():
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                            source_address=(source, 0))
        except OSError:
            stop.wait(0.1)
            continue
        try:
            for i in range(len(header)):
                if stop.wait(1.0):
                    break
                sock.sendall(header[i:i + 1])
        except OSError:
            pass  # cut off: again
        finally:
            sock.close()


def hostile(args, db):
    """Well-behaved clients among slow-header ones (see the module's comment)."""
    # Every report read afresh, so that the workers are as busy as on books being posted to.
    server = Server(args.tool, db, args.workers, "--max-wait", str(MAX_WAIT_MS),
                    "--io-timeout", "10", "--no-cache")
    stop = threading.Event()
    try:
        body = balance_sheet_batch(server.port)
        _, expected = post(server.port, body)
        slow = [threading.Thread(target=slow_header_client, args=(server.port, "127.0.1.1", stop))
                for _ in range(args.slow)]
        for t in slow:
            t.start()
        time.sleep(2)  # the slow clients are all connected and sending
        latencies, busy_latencies, counts, faults = [], [], {200: 0, 503: 0}, []
        lock = threading.Lock()
        deadline = time.perf_counter() + args.hostile_seconds

        def client(k):
            source = client_address(k)
            while time.perf_counter() < deadline:
                started = time.perf_counter()
                try:
                    status, answer = post(server.port, body, source)
                except Exception as e:
                    with lock:
                        faults.append(repr(e))
                    continue
                took = time.perf_counter() - started
                with lock:
                    if status == 200 and answer == expected:
                        counts[200] += 1
                        latencies.append(took)
                    elif status == 503:
                        counts[503] += 1
                        busy_latencies.append(took)
                    else:
                        faults.append("status %d: %s" % (status, answer[:200]))
                if status == 503:
                    time.sleep(1)  # Retry-After

        threads = [threading.Thread(target=client, args=(k,)) for k in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop.set()
        log = server.stop()
    worked = [int(m.group(1)) for m in (re.match(r"POST /api/batch 200 (\d+)ms$", l) for l in log)
              if m]
    longest_ms = max(latencies + busy_latencies, default=0) * 1000
    bound_ms = MAX_WAIT_MS + max(worked, default=0) + 250
    result = {"clients": args.clients, "slow_clients": args.slow, "workers": args.workers,
              "seconds": args.hostile_seconds, "answered_200": counts[200],
              "answered_503": counts[503], "faults": len(faults), "first_faults": faults[:5],
              "p50_ms": round(percentile(latencies, 0.5), 1),
              "p99_ms": round(percentile(latencies, 0.99), 1),
              "p99_503_ms": round(percentile(busy_latencies, 0.99), 1),
              "longest_ms": round(longest_ms, 1), "longest_report_ms": max(worked, default=0),
              "bound_ms": bound_ms, "within_bound": longest_ms <= bound_ms}
    print(json.dumps(result), flush=True)
    return result


def batch_memory(args, db):
    """The server's peak memory answering one batch of N copies of MANY_LINES."""
    rows = []
    for n in (50, 200, 1000):
        server = Server(args.tool, db, 1)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
            started = time.perf_counter()
            connection.request("POST", "/api/batch", body=json.dumps([MANY_LINES] * n),
                               headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            size, lines, tail = 0, 0, b""
            while True:
                piece = response.read(1 << 20)
                if not piece:
                    break
                size += len(piece)
                lines += (tail + piece).count(b'"credence_id"')
                tail = piece[-16:]
            took = time.perf_counter() - started
            connection.close()
            peak = server.peak_memory_mb()
        finally:
            server.stop()
        rows.append({"copies": n, "status": response.status, "lines": lines,
                     "answer_mb": round(size / 1e6, 1), "seconds": round(took, 2),
                     "peak_mb": round(peak, 1)})
        print(json.dumps(rows[-1]), flush=True)
    return rows


def hostile_table(result, memory, args):
    r = result
    lines = ["| Clients | Slow clients | Workers | 200 | 503 | Faults | p50 ms | p99 ms | "
             "p99 of 503 ms | Longest ms | Bound ms |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
             "| %d | %d | %d | %d | %d | %d | %.0f | %.0f | %.0f | %.0f | %d |" % (
                 r["clients"], r["slow_clients"], r["workers"], r["answered_200"],
                 r["answered_503"], r["faults"], r["p50_ms"], r["p99_ms"], r["p99_503_ms"],
                 r["longest_ms"], r["bound_ms"]),
             "",
             "- The longest request took %.0f ms; the bound is --max-wait (%d ms) + the longest "
             "report a worker ran (%d ms) + 250 ms: %s." % (
                 r["longest_ms"], MAX_WAIT_MS, r["longest_report_ms"],
                 "held" if r["within_bound"] else "NOT held"),
             "",
             "| Batch of N copies, \"lines\": true | Lines answered | Answer MB | Seconds | "
             "Peak memory MB |",
             "|---:|---:|---:|---:|---:|"]
    for m in memory:
        lines.append("| %d | %s | %.1f | %.2f | %.1f |" % (
            m["copies"], f"{m['lines']:,}", m["answer_mb"], m["seconds"], m["peak_mb"]))
    return "\n".join(lines)


def table(results, args):
    lines = ["| Books | Server | Clients | Reports | Faults | Reports/s | p50 ms | p99 ms |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        for key in ("one_client", "many_clients"):
            if key not in r:
                continue
            m = r[key]
            lines.append("| %s, %s lines | %s | %d | %d | %d | %.2f | %.0f | %.0f |" % (
                r["backend"], f"{args.size:,}", r["server"], m["clients"], m["reports"],
                m["faults"], m["reports_per_second"], m["p50_ms"], m["p99_ms"]))
    lines.append("")
    for r in results:
        if "vouchers_posted" in r:
            lines.append("- %s, a writer posting: %d vouchers committed during the run; every "
                         "answer balanced and held every voucher committed before its request "
                         "(%d faults)." % (r["backend"], r["vouchers_posted"],
                                           r["many_clients"]["faults"]))
        else:
            lines.append("- %s, %s: %d clients give %.1f× one client's reports per second (%d "
                         "requests per report, %d workers, %d cores, load average %s)." % (
                             r["backend"], r["server"], args.clients, r["speedup"],
                             r["requests_per_batch"], args.workers, os.cpu_count(),
                             ", ".join(str(x) for x in r["load_average"])))
    return "\n".join(lines)


def write_results(out, results, doc_path, begin, end, text):
    """The results as JSON to `out`, and text() into the document between its markers (both
    optional)."""
    if out:
        with open(out, "w") as f:
            json.dump(results, f, indent=2, ensure_ascii=False)
    if doc_path:
        with open(doc_path) as f:
            doc = f.read()
        if begin in doc and end in doc:
            doc = re.sub(re.escape(begin) + ".*?" + re.escape(end),
                         lambda _: begin + "\n" + text() + "\n" + end, doc, flags=re.S)
            with open(doc_path, "w") as f:
                f.write(doc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--books", required=True)
    parser.add_argument("--size", type=int, default=1000000)
    parser.add_argument("--pg", default="")
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--single-seconds", type=float, default=10)
    parser.add_argument("--workers", type=int, default=min(16, os.cpu_count() or 4))
    parser.add_argument("--baseline", default="")
    parser.add_argument("--writer", action="store_true")
    parser.add_argument("--slow", type=int, default=16)
    parser.add_argument("--hostile-seconds", type=float, default=30)
    parser.add_argument("--out")
    parser.add_argument("--doc")
    args = parser.parse_args()
    sqlite = sqlite_books(args.tool, args.books, args.size)
    results = run_all(args, "SQLite", sqlite)
    if args.pg:
        results += run_all(args, "PostgreSQL", postgres_books(args.tool, args.pg, args.size))
    against = hostile(args, sqlite)
    memory = batch_memory(args, sqlite)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"load": results, "hostile": against, "batch_memory": memory}, f,
                      indent=2, ensure_ascii=False)
    if args.doc:
        write_results(None, results, args.doc, BEGIN, END, lambda: table(results, args))
        write_results(None, results, args.doc, HOSTILE_BEGIN, HOSTILE_END,
                      lambda: hostile_table(against, memory, args))
    faults = sum(r[k]["faults"] for r in results for k in ("one_client", "many_clients") if k in r)
    faults += against["faults"] + (0 if against["within_bound"] else 1)
    if faults:
        sys.exit("serve_load.py: %d faults under load" % faults)


if __name__ == "__main__":
    main()
