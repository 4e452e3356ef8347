#!/usr/bin/env python3
"""What a group costs beside one book: examples/balance_sheet.csv filled from four books of the
largest size at once (`fill --books`, each book on a connection and thread of its own) against
the same fill from one of them (`fill --db`), through the command.

The four books are demo books of the same size and seeds 7 to 10 (the first is the bench's own
books of that size; the others are made beside it once and kept). Each fill writes its CSV to a
file; the median wall time of several runs of each, taken in turns, and each one's peak resident
size (/usr/bin/time) are kept. The goal: the group within 1.5 times the one book (its books read
in parallel). The results go to --out as JSON and, with --doc, into the document between
"<!-- group:begin -->" and "<!-- group:end -->".

usage: group_fill.py --tool PATH --books DIR [--size 1000000] [--runs 5] [--out FILE.json]
                     [--doc docs/performance.md]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN, END = "<!-- group:begin -->", "<!-- group:end -->"
GOAL = 1.5
BOOKS = 4


def timed(command):
    """Runs a command under /usr/bin/time; (wall seconds, peak KiB)."""
    started = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - started
    if run.returncode != 0:
        sys.exit(f"group_fill.py: {' '.join(command)} failed:\n{run.stderr}")
    return seconds, int(run.stderr.strip().splitlines()[-1])


def books_of(tool, folder, size):
    """The four books of `size` lines: the bench's own (seed 7) and three more, made once."""
    paths = []
    for seed in range(7, 7 + BOOKS):
        name = f"books-{size}.db" if seed == 7 else f"books-{size}-seed{seed}.db"
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            subprocess.run([tool, "demo-db", path, "--year", "2024", "--lines", str(size),
                            "--seed", str(seed)], check=True, stdout=subprocess.DEVNULL)
        paths.append(path)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--books", required=True)
    parser.add_argument("--size", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out")
    parser.add_argument("--doc")
    args = parser.parse_args()
    os.makedirs(args.books, exist_ok=True)
    paths = books_of(args.tool, args.books, args.size)
    template = os.path.join(ROOT, "examples", "balance_sheet.csv")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "filled.csv")
        common = ["fill", template, "--year", "2024", "--months", "12", "-o", out]
        one = [args.tool, *common, "--db", paths[0]]
        group = [args.tool, *common, "--jobs", str(BOOKS)]
        for i, path in enumerate(paths):
            group += ["--books", f"公司{i + 1}={path}"]
        timed(one)  # the page cache warmed for both
        timed(group)
        runs = {"one": [], "group": []}
        for _ in range(args.runs):
            runs["one"].append(timed(one))
            runs["group"].append(timed(group))
    result = {
        "size": args.size,
        "books": BOOKS,
        "cores": os.cpu_count(),
        "one_seconds": statistics.median(s for s, _ in runs["one"]),
        "group_seconds": statistics.median(s for s, _ in runs["group"]),
        "one_peak_kib": max(k for _, k in runs["one"]),
        "group_peak_kib": max(k for _, k in runs["group"]),
    }
    result["ratio"] = result["group_seconds"] / result["one_seconds"]
    result["goal_met"] = result["ratio"] <= GOAL
    print(json.dumps(result, indent=2))
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=2)
    if args.doc:
        table = (
            f"{BEGIN}\n"
            f"| fill of examples/balance_sheet.csv, months 12 | wall time (median of {args.runs}) "
            f"| peak memory |\n|---|---|---|\n"
            f"| one book of {args.size:,} lines (`--db`) | {result['one_seconds']:.2f} s "
            f"| {result['one_peak_kib'] / 1024:.0f} MiB |\n"
            f"| {BOOKS} books of {args.size:,} lines each (`--books`, `--jobs {BOOKS}`) "
            f"| {result['group_seconds']:.2f} s | {result['group_peak_kib'] / 1024:.0f} MiB |\n"
            f"| group / one book | {result['ratio']:.2f} (goal: at most {GOAL}; "
            f"{'met' if result['goal_met'] else 'NOT met'}) | |\n"
            f"{END}")
        with open(args.doc, encoding="utf-8") as f:
            doc = f.read()
        if BEGIN in doc:
            doc = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: table, doc,
                         flags=re.S)
        else:
            doc = doc.rstrip("\n") + "\n\n" + table + "\n"
        with open(args.doc, "w", encoding="utf-8") as f:
            f.write(doc)
    return 0 if result["goal_met"] else 1


if __name__ == "__main__":
    sys.exit(main())
