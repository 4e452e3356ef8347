#!/usr/bin/env python3
"""The whole-report balance sheet from a streaming standby beside its primary.

Starts a throwaway primary with a streaming hot standby (scripts/test-postgres start --standby),
writes demo books of --lines voucher lines on the primary with `tallyweave demo-db --db`, waits
until the standby has replayed them, and times `tallyweave fill examples/balance_sheet.csv` (one
whole-report call, default jobs and --jobs 1) on each server, --runs times each after one run to
warm the caches. Every fill must exit 0, and the standby's report must equal the primary's. The
medians go to --out as JSON and, with --doc, into the document between "<!-- standby:begin -->"
and "<!-- standby:end -->". The servers are stopped and removed at the end.

usage: bench/standby_report.py --tool TALLYWEAVE [--lines N] [--runs N] [--out FILE.json]
                               [--doc docs/performance.md]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "test-postgres")
TEMPLATE = os.path.join(ROOT, "examples", "balance_sheet.csv")
BEGIN, END = "<!-- standby:begin -->", "<!-- standby:end -->"


def exported(text, name):
    match = re.search(r"export %s='([^']*)'" % name, text)
    if not match:
        sys.exit(f"standby_report.py: scripts/test-postgres printed no {name}")
    return match.group(1)


def in_database(conninfo, database):
    return re.sub(r"dbname=\S+", "dbname=" + database, conninfo)


def psql(conninfo, sql):
    return subprocess.run(["psql", "-X", "-At", conninfo, "-c", sql], check=True,
                          capture_output=True, text=True).stdout.strip()


def wait_for_replay(primary, standby):
    """Waits until the standby has replayed everything the primary has written so far."""
    target = psql(primary, "select pg_current_wal_lsn()")
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if psql(standby, f"select pg_last_wal_replay_lsn() >= '{target}'::pg_lsn") == "t":
            return
        time.sleep(0.1)
    sys.exit("standby_report.py: the standby did not catch up within 10 minutes")


def fill(tool, db, jobs):
    args = [tool, "fill", TEMPLATE, "--db", db, "--year", "2024", "--months", "12",
            "--format", "csv"]
    if jobs:
        args += ["--jobs", jobs]
    start = time.monotonic()
    run = subprocess.run(args, capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if run.returncode != 0:
        sys.exit(f"standby_report.py: fill failed ({run.returncode}): {run.stderr[-2000:]}")
    return elapsed, run.stdout


def write_doc(doc, text):
    with open(doc, encoding="utf-8") as f:
        content = f.read()
    if BEGIN not in content or END not in content:
        sys.exit(f"standby_report.py: {doc} has no {BEGIN} ... {END}")
    head, rest = content.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(doc, "w", encoding="utf-8") as f:
        f.write(head + BEGIN + "\n" + text + "\n" + END + tail)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--lines", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out")
    parser.add_argument("--doc")
    args = parser.parse_args()

    started = subprocess.run([SCRIPT, "start", "--standby"], check=True, capture_output=True,
                             text=True).stdout
    folder = exported(started, "TALLYWEAVE_TEST_PG_DIR")
    try:
        primary = in_database(exported(started, "TALLYWEAVE_TEST_PG"), "bench")
        standby = in_database(exported(started, "TALLYWEAVE_TEST_PG_STANDBY"), "bench")
        psql(exported(started, "TALLYWEAVE_TEST_PG"), "CREATE DATABASE bench")
        subprocess.run([args.tool, "demo-db", "--db", primary, "--lines", str(args.lines)],
                       check=True, capture_output=True)
        psql(primary, "ANALYZE")
        psql(primary, "CHECKPOINT")
        wait_for_replay(primary, standby)

        results = {"lines": args.lines, "runs": args.runs, "cases": []}
        for jobs in ("", "1"):
            case = {"jobs": jobs or "default"}
            outputs = {}
            for name, db in (("primary", primary), ("standby", standby)):
                fill(args.tool, db, jobs)  # warms the server's and the system's caches
                times = []
                for _ in range(args.runs):
                    elapsed, outputs[name] = fill(args.tool, db, jobs)
                    times.append(elapsed)
                case[name + "_s"] = statistics.median(times)
            if outputs["primary"] != outputs["standby"]:
                sys.exit("standby_report.py: the standby's balance sheet differs from the primary's")
            results["cases"].append(case)
    finally:
        subprocess.run([SCRIPT, "stop", folder], check=False)

    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=2)
    lines = [
        f"The example balance sheet, one whole-report call (`tallyweave fill`), on {args.lines:,} "
        "voucher lines in PostgreSQL: the primary and its streaming hot standby on the same "
        f"machine, the same books (median of {args.runs} runs after a warm-up; the two reports "
        "are equal).",
        "",
        "| fill | primary s | standby s | standby / primary |",
        "|---|---|---|---|",
    ]
    for case in results["cases"]:
        ratio = case["standby_s"] / case["primary_s"]
        lines.append(f"| jobs {case['jobs']} | {case['primary_s']:.2f} | {case['standby_s']:.2f} "
                     f"| {ratio:.2f} |")
    text = "\n".join(lines)
    print(text)
    if args.doc:
        write_doc(args.doc, text)


if __name__ == "__main__":
    main()
