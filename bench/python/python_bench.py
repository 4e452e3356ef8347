#!/usr/bin/env python3
"""The Python package against the same calls in C (c_abi_bench.c).

    python_bench.py --c-bench PATH --books BOOKS --year YEAR --template CSV [--doc FILE]

Run with the interpreter of a virtual environment that has the package installed. Times
Books.values over the distinct requests of the template (the balance sheet) against the whole
report made in C, and Books.value of an empty Sid (no statement runs) against GetReportData of
it in C, which leaves the cost the package adds to a call. Prints a table; with --doc, writes it
into FILE between the markers "<!-- python-bench -->" and "<!-- /python-bench -->".
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tallyweave
from tallyweave import _books
from tallyweave._template import read_template


def template_requests(path: Path, months: int) -> list[dict]:
    """The distinct requests of a template as Books.fill asks for them."""
    parsed = read_template(path.read_text(encoding="utf-8"), str(path))
    seen: dict[tuple, dict] = {}
    for formula in parsed.calls:
        request = {"M1": months, "M2": months, **formula}
        seen.setdefault(tuple(sorted(request.items())), request)
    return list(seen.values())


EMPTY_REQUESTS = 2000


class TimedLibrary:
    """The package's view of the library, with the time of each tw_dev_get_report noted, so that
    the share of a report that the package adds is seen apart from the library's own."""

    def __init__(self, lib: object) -> None:
        self._lib = lib
        self.report_seconds: list[float] = []

    def tw_dev_get_report(self, *args: object) -> int:
        start = time.perf_counter()
        status = self._lib.tw_dev_get_report(*args)
        self.report_seconds.append(time.perf_counter() - start)
        return status

    def __getattr__(self, name: str) -> object:
        return getattr(self._lib, name)


def c_bench(args: argparse.Namespace, requests: list[dict], calls: int, repeats: int) -> dict:
    """The C program's measures of a report of these requests."""
    with tempfile.NamedTemporaryFile("w", suffix=".tsv", encoding="utf-8", delete=False) as f:
        for r in requests:
            f.write(f"{r['Sid']}\t{r['rdt']}\t{r['M1']}\t{r['M2']}\n")
        tsv = f.name
    try:
        out = subprocess.run(
            [args.c_bench, args.books, str(args.year), tsv, str(repeats), str(calls)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    finally:
        Path(tsv).unlink()
    return json.loads(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--c-bench", required=True)
    parser.add_argument("--books", required=True)
    parser.add_argument("--year", type=int, default=2024)
    parser.add_argument("--template", type=Path, required=True)
    parser.add_argument("--repeats", type=int, default=21)
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--doc", type=Path)
    args = parser.parse_args()

    requests = template_requests(args.template, 12)
    # Requests of an empty Sid run no statement: what remains is the cost of each request.
    empty = [{"Sid": "", "rdt": 5, "M1": 12, "M2": 12}] * EMPTY_REQUESTS
    c_empty = c_bench(args, empty, 1, args.repeats)

    timed = TimedLibrary(_books.lib)
    _books.lib = timed
    with tallyweave.Books(args.books, args.year) as books:
        books.values(requests)  # warm the cache, as the C side does
        # The two sides take turns, so that a change in the machine's load meets both. Each
        # times a report made just after an untimed one, as the C program times its second.
        seconds, c_seconds, in_library = [], [], []
        for _ in range(args.repeats):
            c_seconds.append(c_bench(args, requests, 1, 1)["report_min_s"])
            books.values(requests)
            start = time.perf_counter()
            answers = books.values(requests)
            seconds.append(time.perf_counter() - start)
            in_library.append(timed.report_seconds[-1])
        c = c_bench(args, requests, args.calls, 1)
        c["report_median_s"] = statistics.median(c_seconds)
        c["report_min_s"] = min(c_seconds)
        total = sum(a.value for a in answers)
        empty_seconds = []
        for _ in range(args.repeats):
            start = time.perf_counter()
            books.values(empty)
            empty_seconds.append(time.perf_counter() - start)
        value = books.value
        start = time.perf_counter()
        for _ in range(args.calls):
            value("")
        empty_call_ns = (time.perf_counter() - start) / args.calls * 1e9

    if str(total) != c["report_sum"]:
        print(f"python_bench: the figures differ: {total} in Python, {c['report_sum']} in C")
        return 1
    py_median = statistics.median(seconds)
    ratio = py_median / c["report_median_s"]
    overhead_us = (empty_call_ns - c["empty_call_ns"]) / 1000
    rows = [
        "| Measure | C | Python | Python / C, or added |",
        "|---|---:|---:|---:|",
        f"| `values`: the balance sheet's {len(requests)} distinct requests in one whole-report"
        f" call (median of {args.repeats}, the two sides in turn) | {c['report_median_s'] * 1e3:.2f} ms"
        f" | {py_median * 1e3:.2f} ms | {ratio:.3f} × |",
        f"| the same, least of {args.repeats} | {c['report_min_s'] * 1e3:.2f} ms"
        f" | {min(seconds) * 1e3:.2f} ms | {min(seconds) / c['report_min_s']:.3f} × |",
        f"| of which the package's own (the whole call less tw_dev_get_report, median) | |"
        f" {statistics.median(a - b for a, b in zip(seconds, in_library)) * 1e3:.2f} ms"
        f" | {statistics.median((a - b) / b for a, b in zip(seconds, in_library)) * 100:.1f} % |",
        f"| `values` of {EMPTY_REQUESTS} requests of an empty Sid, per request (median)"
        f" | {c_empty['report_median_s'] / EMPTY_REQUESTS * 1e6:.2f} µs"
        f" | {statistics.median(empty_seconds) / EMPTY_REQUESTS * 1e6:.2f} µs"
        f" | +{(statistics.median(empty_seconds) - c_empty['report_median_s']) / EMPTY_REQUESTS * 1e6:.2f} µs |",
        f"| `value` of an empty Sid (no statement), per call, {args.calls} calls"
        f" | {c['empty_call_ns'] / 1000:.2f} µs | {empty_call_ns / 1000:.2f} µs"
        f" | +{overhead_us:.2f} µs |",
    ]
    table = "\n".join(rows)
    print(table)
    if args.doc:
        text = args.doc.read_text(encoding="utf-8")
        begin, end = "<!-- python-bench -->", "<!-- /python-bench -->"
        if begin in text and end in text:
            head, rest = text.split(begin, 1)
            _, tail = rest.split(end, 1)
            args.doc.write_text(f"{head}{begin}\n{table}\n{end}{tail}", encoding="utf-8")
    ok = ratio <= 1.1 and overhead_us <= 20
    if not ok:
        print("python_bench: above the targets (1.1 × and 20 µs)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
