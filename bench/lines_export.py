#!/usr/bin/env python3
"""Listing the lines behind a figure against the bare statement that selects the same rows.

For each size, `tallyweave lines` lists the lines of one figure (1002 期末 over the year by
default) as CSV into a file, and the sqlite3 shell runs the very statement the command ran (read
from `lines --explain`) with its output to a file; each is timed over several runs (the best
counts) with its peak memory (the child's maximum resident set). The results go to a JSON file
and print as a table; with --doc, the table replaces the one between the markers
"<!-- lines-export -->" and "<!-- /lines-export -->" of that file.
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- lines-export -->"
END = "<!-- /lines-export -->"


def timed(command, stdout):
    """Runs a command to its end; its seconds and the peak resident memory of its process, MB."""
    pid = os.fork()
    if pid == 0:
        with open(stdout, "wb") as out:
            os.dup2(out.fileno(), 1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.execvp(command[0], command)
    start = time.perf_counter()
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{command[0]} failed: {command}")
    return seconds, usage.ru_maxrss / 1024.0


def statement_of(tool, books, year, request):
    """The lines statement the command runs, as --explain shows it."""
    run = subprocess.run([tool, "lines", "--db", "sqlite:" + books, "--year", str(year),
                          "--format", "csv", "-o", os.devnull, "--explain"] + request,
                         capture_output=True, text=True, check=True)
    statements = re.findall(r"-- statement \d+\n(.*?)\n-- read", run.stderr, flags=re.S)
    lines = [s for s in statements if " from " in s and "sum(" not in s and "credence_date" in s]
    if not lines:
        raise RuntimeError("no lines statement in --explain:\n" + run.stderr[:2000])
    return max(lines, key=len)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--books", required=True, help="the folder of books-SIZE.db")
    parser.add_argument("--sizes", default="1000000")
    parser.add_argument("--year", type=int, default=2024)
    parser.add_argument("--subject", default="1002")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out")
    parser.add_argument("--doc")
    args = parser.parse_args()
    request = ["--subject", args.subject, "--type", "期末", "--months", "1-12"]
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for size in [int(s) for s in args.sizes.split(",")]:
            books = os.path.join(args.books, f"books-{size}.db")
            if not os.path.exists(books):
                print(f"lines_export: no {books}, skipped", file=sys.stderr)
                continue
            sql = statement_of(args.tool, books, args.year, request)
            ours, bare = [], []
            out = os.path.join(tmp, "lines.csv")
            for _ in range(args.runs):
                ours.append(timed([args.tool, "lines", "--db", "sqlite:" + books, "--year",
                                   str(args.year), "--format", "csv", "-o", out] + request,
                                  os.devnull))
                rows = sum(1 for _ in open(out, encoding="utf-8")) - 1
                bare.append(timed(["sqlite3", "-csv", books, sql], os.path.join(tmp, "bare.csv")))
            bare_rows = sum(1 for _ in open(os.path.join(tmp, "bare.csv"), encoding="utf-8"))
            best = min(s for s, _ in ours)
            best_bare = min(s for s, _ in bare)
            results.append({"size": size, "rows": rows, "bare_rows": bare_rows,
                            "lines_seconds": best, "lines_peak_mb": max(m for _, m in ours),
                            "bare_seconds": best_bare, "bare_peak_mb": max(m for _, m in bare),
                            "ratio": best / best_bare if best_bare else None})
    table = ["| voucher lines in the books | lines listed | `tallyweave lines` to CSV | peak memory "
             "| the bare statement in sqlite3 | its peak memory | ratio |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        table.append(f"| {r['size']:,} | {r['rows']:,} | {r['lines_seconds']:.2f} s | "
                     f"{r['lines_peak_mb']:.0f} MB | {r['bare_seconds']:.2f} s | "
                     f"{r['bare_peak_mb']:.0f} MB | {r['ratio']:.2f} × |")
    text = "\n".join(table)
    print(text)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1)
    if args.doc and results:
        with open(args.doc, encoding="utf-8") as f:
            doc = f.read()
        if BEGIN in doc and END in doc:
            head, rest = doc.split(BEGIN, 1)
            _, tail = rest.split(END, 1)
            with open(args.doc, "w", encoding="utf-8") as f:
                f.write(head + BEGIN + "\n" + text + "\n" + END + tail)
    return 0


if __name__ == "__main__":
    sys.exit(main())
