#!/usr/bin/env python3
"""A page of a big figure's lines from `tallyweave serve`, as the page asks for it.

On the demo books of each of --sizes lines (SQLite, books-SIZE.db under --books, made when
missing, as the figure benchmarks name them), a server on a free loopback port is asked for the
lines of 应收账款's closing balance for months 1-12 (`Sid=1122`, `rdt=期末`), the figure of the
most lines there: the first page (200 lines by date), the last page, the first page of a filter
(`q=收回`) and of the order by amount, and the whole set as JSON, CSV and xlsx. Each is asked
--runs times on one connection after a warm-up; the median and the slowest time at the client
and the size of the answer go to --out as JSON and, with --doc, into the document between
"<!-- lines-page:begin -->" and "<!-- lines-page:end -->".

usage: serve_lines_page.py --tool PATH --books DIR [--sizes 100000,1000000] [--runs 7]
                           [--out FILE] [--doc docs/performance.md]
"""
import argparse
import http.client
import json
import os
import signal
import subprocess
import sys
import time
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_load import YEAR, sqlite_books  # noqa: E402  the books as the load benchmark makes them

BEGIN, END = "<!-- lines-page:begin -->", "<!-- lines-page:end -->"
FIGURE = "Sid=1122&rdt=" + quote("期末") + "&M1=1&M2=12"


def get(connection, path):
    started = time.perf_counter()
    connection.request("GET", path)
    response = connection.getresponse()
    body = response.read()
    elapsed = time.perf_counter() - started
    if response.status != 200:
        sys.exit("serve_lines_page.py: %s answered %d: %s" % (path, response.status, body[:200]))
    return elapsed, body


def measure(port, runs):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    _, whole = get(connection, "/api/lines?" + FIGURE + "&limit=1")
    count = json.loads(whole)["count"]
    last = (count - 1) // 200 * 200
    asks = [("first page, by date", "&offset=0&limit=200"),
            ("last page, by date", "&offset=%d&limit=200" % last),
            ("first page, filtered (q=收回)", "&limit=200&q=" + quote("收回")),
            ("first page, by amount", "&limit=200&sort=-amount"),
            ("every line, JSON", ""),
            ("every line, CSV", "&format=csv"),
            ("every line, xlsx", "&format=xlsx")]
    results = []
    for what, extra in asks:
        path = "/api/lines?" + FIGURE + extra
        get(connection, path)  # warm-up
        times = []
        size = 0
        for _ in range(runs):
            elapsed, body = get(connection, path)
            times.append(elapsed)
            size = len(body)
        times.sort()
        results.append({"what": what, "median_ms": round(times[len(times) // 2] * 1000, 1),
                        "max_ms": round(times[-1] * 1000, 1), "bytes": size})
    connection.close()
    return count, results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--books", required=True)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--out")
    parser.add_argument("--doc")
    args = parser.parse_args()
    everything = []
    for size in (int(s) for s in args.sizes.split(",")):
        db = sqlite_books(args.tool, args.books, size)
        process = subprocess.Popen([args.tool, "serve", "--db", db, "--year", str(YEAR),
                                    "--listen", "127.0.0.1:0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            first = process.stdout.readline()
            if not first.startswith("listening on http://"):
                sys.exit("serve_lines_page.py: the server did not start: %r" % first)
            port = int(first.strip().rstrip("/").rsplit(":", 1)[1])
            count, results = measure(port, args.runs)
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=60)
            process.stdout.close()
        everything.append({"lines_in_books": size, "lines_of_figure": count, "results": results})
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(everything, f, ensure_ascii=False, indent=2)
    table = ["| Books | Lines of the figure | Asked for | Median ms | Slowest ms | Answer KB |",
             "|---|---:|---|---:|---:|---:|"]
    for run in everything:
        for r in run["results"]:
            table.append("| %s lines | %s | %s | %s | %s | %s |" % (
                format(run["lines_in_books"], ","), format(run["lines_of_figure"], ","), r["what"],
                r["median_ms"], r["max_ms"], format(round(r["bytes"] / 1024), ",")))
    text = "\n".join(table)
    print(text)
    if args.doc:
        with open(args.doc, encoding="utf-8") as f:
            doc = f.read()
        if BEGIN in doc and END in doc:
            head, rest = doc.split(BEGIN, 1)
            _, tail = rest.split(END, 1)
            with open(args.doc, "w", encoding="utf-8") as f:
                f.write(head + BEGIN + "\n" + text + "\n" + END + tail)


if __name__ == "__main__":
    main()
