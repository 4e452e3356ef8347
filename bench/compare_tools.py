#!/usr/bin/env python3
"""Times `tallyweave fill` on the example reports against hledger, Ledger and bean-query on the
same books, beside the plain pass over the lines.

For every size: the books are written as a journal and as a Beancount file once
(bench/journal_export.py, kept beside the books), then, each under /usr/bin/time -v with a
timeout,
  - tallyweave fill examples/balance_sheet.csv and examples/income_statement.csv (months 1-12,
    the whole-report default),
  - the plain pass: sqlite3 BOOKS "select sum(lender_money-debit_money) from D{YEAR}CredenceItem",
  - hledger bal --depth 1 -e NEXT-YEAR   (the closing balances of every top-level subject),
  - ledger bal --depth 1 --end NEXT-YEAR (the same),
  - bean-query "SELECT root(account, 2), sum(number) GROUP BY 1", warm (a run before the timed
    ones writes Beancount's cache of the parsed file, which the timed runs read),
and the closing balances of hledger, Ledger and bean-query are checked against the library's
own (through `tallyweave batch`). Wall time and peak resident memory of each run go to a JSON
file.

usage: compare_tools.py --tool PATH --books DIR --sizes 10000,1000000 --out FILE.json
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def timed(command, timeout, stdout=subprocess.DEVNULL):
    """Runs a command under /usr/bin/time -v; returns (seconds, peak KiB, exit status, output)."""
    wrapped = ["/usr/bin/time", "-v"] + command
    try:
        result = subprocess.run(wrapped, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"seconds": None, "peak_kib": None, "status": "timeout", "output": ""}
    err = result.stderr.decode("utf-8", "replace")
    elapsed = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err)
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    seconds = None
    if elapsed:
        parts = [float(p) for p in elapsed.group(1).split(":")]
        seconds = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
    return {"seconds": seconds, "peak_kib": int(peak.group(1)) if peak else None,
            "status": result.returncode, "output": result.stdout.decode("utf-8", "replace")}


def best_of(command, runs, timeout):
    """The median run of several (one run when the first one is slow or fails)."""
    results = [timed(command, timeout)]
    if results[0]["status"] == 0 and (results[0]["seconds"] or 0) < 20:
        results += [timed(command, timeout) for _ in range(runs - 1)]
    ok = [r for r in results if r["status"] == 0]
    if not ok:
        return results[0]
    ok.sort(key=lambda r: r["seconds"])
    chosen = dict(ok[len(ok) // 2])
    chosen["runs"] = [r["seconds"] for r in results]
    chosen["peak_kib"] = max(r["peak_kib"] or 0 for r in ok)
    return chosen


def balances_of(text, pattern):
    values = {}
    for line in text.splitlines():
        match = re.match(pattern, line)
        if match:
            values[match.group(1)] = Decimal(match.group(2).replace(",", ""))
    return values


def library_balances(tool, books, year, codes, directions):
    """Closing balances (debit minus credit) of the codes through `tallyweave batch`."""
    requests = "".join(
        json.dumps({"Sid": code, "rdt": 5, "M1": 1, "M2": 12, "YY": year}) + "\n" for code in codes)
    result = subprocess.run([tool, "batch", "--db", "sqlite:" + books, "--year", str(year)],
                            input=requests.encode(), stdout=subprocess.PIPE, check=True)
    values = {}
    for code, line in zip(codes, result.stdout.decode().splitlines()):
        value = Decimal(json.loads(line)["value"])
        values[code] = value if directions.get(code, "借").startswith("借") else -value
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--books", required=True)
    parser.add_argument("--sizes", default="1000000")
    parser.add_argument("--year", type=int, default=2024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=int, default=600)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    import sqlite3

    report = {"year": args.year, "sizes": {}}
    end = f"{args.year + 1}-01-01"
    for size in [s for s in args.sizes.split(",") if s]:
        books = os.path.join(args.books, f"books-{size}.db")
        journal = os.path.join(args.books, f"books-{size}.journal")
        if not os.path.exists(journal):
            subprocess.run([sys.executable, os.path.join(HERE, "journal_export.py"), books,
                            str(args.year), journal], check=True)
        beancount = os.path.join(args.books, f"books-{size}.beancount")
        if not os.path.exists(beancount):
            subprocess.run([sys.executable, os.path.join(HERE, "journal_export.py"), "--beancount",
                            books, str(args.year), beancount], check=True)
        entry = {}
        entry["scan"] = best_of(["sqlite3", books, "select sum(lender_money-debit_money) from "
                                 f"D{args.year}CredenceItem"], args.runs, args.timeout)
        for name in ("balance_sheet", "income_statement"):
            fill = [args.tool, "fill", os.path.join(ROOT, "examples", name + ".csv"), "--db",
                    "sqlite:" + books, "--year", str(args.year), "--months", "1-12", "--format",
                    "csv"]
            entry["fill_" + name] = best_of(fill, args.runs, args.timeout)
            # The same on one thread and one connection, as a host calling the library does.
            entry["fill_" + name + "_one_thread"] = best_of(fill + ["--jobs", "1"], args.runs,
                                                            args.timeout)
        entry["hledger"] = best_of(["timeout", str(args.timeout), "hledger", "-f", journal, "bal",
                                    "-e", end, "--depth", "1", "-O", "csv"], args.runs,
                                   args.timeout)
        entry["ledger"] = best_of(["timeout", str(args.timeout), "ledger", "-f", journal, "--end",
                                   end, "--depth", "1", "--no-total", "bal", "--balance-format",
                                   "%(account)\t%(scrub(display_total))\n"], args.runs,
                                  args.timeout)

        query = ["timeout", str(args.timeout), "bean-query", "-f", "csv", beancount,
                 "SELECT root(account, 2) AS a, sum(number) AS n GROUP BY a ORDER BY a"]
        timed(query, args.timeout)  # writes the cache of the parsed file
        entry["bean_query"] = best_of(query, args.runs, args.timeout)

        db = sqlite3.connect(f"file:{books}?mode=ro", uri=True)
        directions = dict(db.execute(f"select 科目代码, 余额方向 from D{args.year}Subject"))
        hledger = balances_of(entry["hledger"]["output"], r'^"([0-9]+)","(-?[0-9.,]+)"$')
        ledger = balances_of(entry["ledger"]["output"], r"^([0-9]+)\t(-?[0-9.,]+)$")
        bean = balances_of(entry["bean_query"]["output"], r"^\w+:S([0-9]+)\s*,\s*(-?[0-9.,]+)")
        codes = sorted(set(hledger) | set(ledger) | set(bean))
        library = library_balances(args.tool, books, args.year, codes, directions)
        entry["balances_compared"] = len(codes)
        entry["hledger_mismatches"] = [c for c in hledger if hledger[c] != library.get(c)]
        entry["ledger_mismatches"] = [c for c in ledger if ledger[c] != library.get(c)]
        entry["bean_query_mismatches"] = [c for c in bean if bean[c] != library.get(c)]
        for run in entry.values():
            if isinstance(run, dict):
                run.pop("output", None)
        report["sizes"][size] = entry
        print(f"{size}: " + ", ".join(
            f"{k} {v['seconds']} s {v['peak_kib']} KiB" for k, v in entry.items()
            if isinstance(v, dict)), file=sys.stderr)
    with open(args.out, "w") as out:
        json.dump(report, out, indent=1)


if __name__ == "__main__":
    main()
