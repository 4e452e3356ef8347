#!/usr/bin/env python3
"""Load on `tallyweave serve`: many clients posting the balance sheet's batch at once.

For each backend (SQLite, and PostgreSQL with --pg), a server on a free loopback port over the
demo books of --size lines (made when missing: books-SIZE.db under --books, the database
tw_bench_SIZE on the --pg server, as the figure benchmarks name them). The balance sheet's batch
is the requests of examples/balance_sheet.csv for months 1-12, as the server's own fill names
them. First one client posts it over and over for --single-seconds, then --clients clients at
once for --seconds, each on a new connection per request. Every answer must be 200 and the same
bytes as the first one; the latency percentiles, the reports per second and the ratio of the
two throughputs go to --out as JSON and, with --doc, into the document between
"<!-- serve:begin -->" and "<!-- serve:end -->".

usage: serve_load.py --tool PATH --books DIR [--size 1000000] [--pg CONNINFO] [--clients 64]
                     [--seconds 30] [--single-seconds 10] [--workers N] [--out FILE]
                     [--doc docs/performance.md]
"""
import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN, END = "<!-- serve:begin -->", "<!-- serve:end -->"
YEAR, SEED = 2024, 7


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
    def __init__(self, tool, db, workers):
        self.process = subprocess.Popen(
            [tool, "serve", "--db", db, "--year", str(YEAR), "--listen", "127.0.0.1:0",
             "--workers", str(workers), "--max-wait", "30000"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline()
        if not first.startswith("listening on http://"):
            sys.exit("serve_load.py: the server did not start: %r" % first)
        self.port = int(first.strip().rstrip("/").rsplit(":", 1)[1])

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=120)
        self.process.stdout.close()
        if code != 0:
            sys.exit("serve_load.py: the server exited with %d" % code)


def post(port, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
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


def load(port, body, expected, clients, seconds):
    """Posts `body` from `clients` threads for `seconds`; the latencies and the faults."""
    latencies, faults, lock = [], [], threading.Lock()
    deadline = time.perf_counter() + seconds

    def client():
        mine, bad = [], []
        while time.perf_counter() < deadline:
            started = time.perf_counter()
            try:
                status, answer = post(port, body)
            except Exception as e:  # a refused or broken connection is a fault too
                bad.append(repr(e))
                continue
            mine.append(time.perf_counter() - started)
            if status != 200:
                bad.append("status %d: %s" % (status, answer[:200]))
            elif answer != expected:
                bad.append("a different answer")
        with lock:
            latencies.extend(mine)
            faults.extend(bad)

    started = time.perf_counter()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - started
    latencies.sort()

    def percentile(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else 0

    return {"clients": clients, "seconds": round(elapsed, 2), "reports": len(latencies),
            "faults": len(faults), "first_faults": faults[:5],
            "reports_per_second": round(len(latencies) / elapsed, 2),
            "p50_ms": round(percentile(0.50), 1), "p99_ms": round(percentile(0.99), 1)}


def run_backend(args, name, db):
    server = Server(args.tool, db, args.workers)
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
    result = {"backend": name, "requests_per_batch": len(answers), "one_client": one,
              "many_clients": many,
              "speedup": round(many["reports_per_second"] / max(one["reports_per_second"], 1e-9), 2)}
    print(json.dumps(result, ensure_ascii=False), flush=True)
    return result


def table(results, args):
    lines = ["| Books | Clients | Reports | Faults | Reports/s | p50 ms | p99 ms |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        for key in ("one_client", "many_clients"):
            m = r[key]
            lines.append("| %s, %s lines | %d | %d | %d | %.2f | %.0f | %.0f |" % (
                r["backend"], f"{args.size:,}", m["clients"], m["reports"], m["faults"],
                m["reports_per_second"], m["p50_ms"], m["p99_ms"]))
    lines.append("")
    for r in results:
        lines.append("- %s: %d clients give %.1f× one client's reports per second "
                     "(%d requests per report, %d workers, %d cores)." % (
                         r["backend"], args.clients, r["speedup"], r["requests_per_batch"],
                         args.workers, os.cpu_count()))
    return "\n".join(lines)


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
    parser.add_argument("--out")
    parser.add_argument("--doc")
    args = parser.parse_args()
    results = [run_backend(args, "SQLite", sqlite_books(args.tool, args.books, args.size))]
    if args.pg:
        results.append(run_backend(args, "PostgreSQL", postgres_books(args.tool, args.pg,
                                                                      args.size)))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=2, ensure_ascii=False)
    if args.doc:
        with open(args.doc) as f:
            doc = f.read()
        if BEGIN in doc and END in doc:
            doc = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END),
                         lambda _: BEGIN + "\n" + table(results, args) + "\n" + END, doc,
                         flags=re.S)
            with open(args.doc, "w") as f:
                f.write(doc)
    faults = sum(r[k]["faults"] for r in results for k in ("one_client", "many_clients"))
    if faults:
        sys.exit("serve_load.py: %d faults under load" % faults)


if __name__ == "__main__":
    main()
