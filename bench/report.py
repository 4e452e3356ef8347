#!/usr/bin/env python3
"""Turns one `make bench` run into the result tables of docs/performance.md and its plot.

Inputs: the Google Benchmark JSON of tallyweave_bench, and optionally the exact-sum check
(bench/exact_check.py) and the journal-tool comparison (bench/compare_tools.py). The tables are
written between the markers "<!-- results:begin -->" and "<!-- results:end -->" of the document;
the plot data goes to --plot-data and gnuplot (bench/plot.gp) draws --plot; the comparison with
the journal tools goes between "<!-- tools:begin -->" and "<!-- tools:end -->".

usage: report.py [--bench RESULTS.json] [--exact EXACT.json] [--tools TOOLS.json]
                 [--doc docs/performance.md] [--plot docs/performance.png] [--plot-data F]
"""

import argparse
import json
import os
import re
import subprocess
import sys
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"
PLOTTED = ["small_t05_closing", "big_t05_closing", "composite_10", "carry_down_t03",
           "fill_balance_sheet", "fill_income_statement"]
PLOTTED_POSTGRES = ["small_t05_closing", "big_t05_closing", "fill_balance_sheet"]


def load_times(paths):
    """{backend: {way: {case: {lines: ms}}}} from benchmark JSON files (median when repeated)."""
    times = defaultdict(lambda: defaultdict(lambda: defaultdict(dict)))
    context = {}
    for path in paths:
        context = load_file(path, times) or context
    return times, context


def load_file(path, times):
    data = json.load(open(path))
    repeated = any(b.get("run_type") == "aggregate" for b in data["benchmarks"])
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    for b in data["benchmarks"]:
        if repeated and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        match = re.match(r"^(\w+)/(\w+)/(\w+)/lines:(\d+)", name)
        if not match:
            continue
        backend, way, case, lines = match.groups()
        times[backend][way][case][int(lines)] = b["real_time"] * scale[b["time_unit"]]
        # The library's benchmark runs the bare statements in turns and keeps their times.
        for counter, bare_way in (("bare_ms", "bare"), ("bare_exact_ms", "bare_exact"),
                                  ("bare_kept_ms", "bare_kept"), ("statements", "statements")):
            if way == "lib" and counter in b:
                times[backend][bare_way][case][int(lines)] = b[counter]
    return data.get("context", {})


def fmt_ms(value):
    if value is None:
        return "–"
    return f"{value:.3f}" if value < 1 else (f"{value:.2f}" if value < 100 else f"{value:.0f}")


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def fmt_ratio(value):
    return "–" if value is None else f"{value:.2f}"


def tables(times, exact):
    out = []
    sqlite = times.get("sqlite", {})
    postgres = times.get("postgresql", {})
    sizes = sorted({n for case in sqlite.get("lib", {}).values() for n in case})
    cases = sorted(sqlite.get("lib", {}))
    for lines in sizes:
        out.append(f"\n#### SQLite, {lines:,} lines\n")
        header = ("| case | library ms | bare ms | library / bare | library / bare kept | "
                  "exact sum / built-in | support ms | support share |")
        if postgres:
            header += (" PostgreSQL ms | PostgreSQL library / bare | PostgreSQL library / bare kept"
                       " | PostgreSQL / SQLite |")
        out.append(header)
        out.append("|" + "|".join(["---"] * (header.count("|") - 1)) + "|")
        for case in cases:
            lib = sqlite["lib"].get(case, {}).get(lines)
            bare = sqlite.get("bare", {}).get(case, {}).get(lines)
            exact_bare = sqlite.get("bare_exact", {}).get(case, {}).get(lines)
            kept = sqlite.get("bare_kept", {}).get(case, {}).get(lines)
            support = sqlite.get("support", {}).get(case, {}).get(lines)
            row = (f"| {case} | {fmt_ms(lib)} | {fmt_ms(bare)} | {fmt_ratio(ratio(lib, bare))} | "
                   f"{fmt_ratio(ratio(lib, kept))} | "
                   f"{fmt_ratio(ratio(exact_bare, bare))} | {fmt_ms(support)} | "
                   f"{'–' if support is None or not lib else f'{100 * support / lib:.0f} %'} |")
            if postgres:
                pg = postgres.get("lib", {}).get(case, {}).get(lines)
                pg_bare = postgres.get("bare", {}).get(case, {}).get(lines)
                pg_kept = postgres.get("bare_kept", {}).get(case, {}).get(lines)
                row += (f" {fmt_ms(pg)} | {fmt_ratio(ratio(pg, pg_bare))} | "
                        f"{fmt_ratio(ratio(pg, pg_kept))} | {fmt_ratio(ratio(pg, lib))} |")
            out.append(row)

    # Targets.
    out.append("\n#### Targets\n")
    out.append("| target | measured | met |")
    out.append("|---|---|---|")
    largest = sizes[-1] if sizes else None
    if largest:
        worst = max(((ratio(sqlite["lib"][c].get(largest), sqlite["bare"].get(c, {}).get(largest)),
                      c) for c in cases if sqlite["bare"].get(c, {}).get(largest)),
                    default=(None, ""))
        out.append(f"| library within 1.10 × bare statements, every case at {largest:,} lines | "
                   f"worst {fmt_ratio(worst[0])} ({worst[1]}) | "
                   f"{'yes' if worst[0] is not None and worst[0] <= 1.10 else 'no'} |")
        over = [c for c in cases if (ratio(sqlite["lib"][c].get(largest),
                                           sqlite["bare"].get(c, {}).get(largest)) or 0) > 1.10]
        if over:
            out.append(f"| cases above 1.10 at {largest:,} lines | {', '.join(over)} | |")
        kept_ratios = [(ratio(sqlite["lib"][c].get(largest),
                              sqlite.get("bare_kept", {}).get(c, {}).get(largest)), c)
                       for c in cases]
        kept_ratios = [k for k in kept_ratios if k[0] is not None]
        if kept_ratios:
            worst_kept = max(kept_ratios)
            out.append(f"| (for comparison, not the target) library / bare statements kept compiled"
                       f" at {largest:,} lines | worst {fmt_ratio(worst_kept[0])} "
                       f"({worst_kept[1]}) | |")
        smallest = sizes[0]
        small_cases = [c for c in cases if c.startswith("small_")]
        growth = [ratio(sqlite["lib"][c].get(largest), sqlite["lib"][c].get(smallest))
                  for c in small_cases]
        growth = [g for g in growth if g is not None]
        if growth:
            out.append(f"| small subject: cost at {largest:,} within 2 × cost at {smallest:,} | "
                       f"largest growth {max(growth):.2f} × | {'yes' if max(growth) <= 2 else 'no'} |")
        fill = sqlite["lib"].get("fill_balance_sheet", {}).get(largest)
        if fill is not None:
            out.append(f"| fill balance sheet (in-process) under 2 s at {largest:,} lines | "
                       f"{fill / 1000:.2f} s | {'yes' if fill < 2000 else 'no'} |")
        if postgres:
            pg_ratios = [ratio(postgres["lib"].get(c, {}).get(largest), sqlite["lib"][c].get(largest))
                         for c in cases if not c.startswith("fill_")]
            pg_ratios = [r for r in pg_ratios if r is not None]
            if pg_ratios:
                out.append(f"| PostgreSQL per figure within 2 × SQLite at {largest:,} lines | "
                           f"median {sorted(pg_ratios)[len(pg_ratios) // 2]:.2f}, worst "
                           f"{max(pg_ratios):.2f} | {'yes' if max(pg_ratios) <= 2 else 'no'} |")
    if exact:
        out.append("\n#### Exact sums\n")
        out.append("| lines | figures checked | library ≠ exact decimal sum | built-in sum ≠ exact "
                   "after rounding | largest error of the built-in sum |")
        out.append("|---|---|---|---|---|")
        for size, r in sorted(exact.items(), key=lambda kv: int(kv[0])):
            out.append(f"| {int(size):,} | {r['cases']} | {len(r['library_mismatches'])} | "
                       f"{len(r['builtin_mismatches_after_rounding'])} | "
                       f"{r['builtin_max_abs_error']} |")
    return "\n".join(out) + "\n"


TOOLS_BEGIN, TOOLS_END = "<!-- tools:begin -->", "<!-- tools:end -->"


def tools_table(tools):
    """The fills against hledger, Ledger and bean-query (bench/compare_tools.py): the targets,
    then the times side by side."""
    out = ["| target | measured | met |", "|---|---|---|"]
    for size, entry in sorted(tools["sizes"].items(), key=lambda kv: int(kv[0])):
        fill = entry["fill_balance_sheet"]
        h, l = entry["hledger"], entry["ledger"]
        if fill.get("seconds"):
            out.append(f"| fill balance sheet (command) at {int(size):,} lines under 2 s | "
                       f"{fill['seconds']:.2f} s | {'yes' if fill['seconds'] < 2 else 'no'} |")
            out.append(f"| peak memory of fill at {int(size):,} lines under 64 MB | "
                       f"{fill['peak_kib'] / 1024:.1f} MiB | "
                       f"{'yes' if fill['peak_kib'] < 64 * 1024 else 'no'} |")
            one = entry.get("fill_balance_sheet_one_thread", {})
            if one.get("seconds"):
                out.append(f"| (one thread) fill balance sheet at {int(size):,} lines under 2 s"
                           f" | {one['seconds']:.2f} s | {'yes' if one['seconds'] < 2 else 'no'} |")
            for tool, run, factor in (("hledger", h, 10), ("Ledger", l, 3),
                                      ("bean-query", entry.get("bean_query", {}), 10)):
                if run.get("seconds"):
                    speed = run["seconds"] / fill["seconds"]
                    out.append(f"| {factor} × faster than {tool} at {int(size):,} lines | "
                               f"{speed:.1f} × | {'yes' if speed >= factor else 'no'} |")
                    if one.get("seconds"):
                        speed = run["seconds"] / one["seconds"]
                        out.append(f"| (one thread) {factor} × faster than {tool} at "
                                   f"{int(size):,} lines | {speed:.1f} × | "
                                   f"{'yes' if speed >= factor else 'no'} |")
                else:
                    out.append(f"| {factor} × faster than {tool} | {run.get('status')} | |")
    out.append("")
    out.append("The fills are the whole-report default (one call; on this machine `--jobs` "
               "4: three more connections join its snapshot and read its statements at once) "
               "and the same on one connection (`--jobs 1`); the plain pass is sqlite3 "
               "summing every line of the year; each tool's ratio is its time over the "
               "default fill's.\n")
    out.append("| lines | plain pass s | fill balance sheet s | MiB | / plain pass | "
               "one connection s | / plain pass | fill income statement s | MiB | "
               "/ plain pass | one connection s | / plain pass | hledger s | MiB | Ledger s | "
               "MiB | bean-query s (warm) | MiB | hledger / fill | Ledger / fill | "
               "bean-query / fill | closing balances compared | mismatches |")
    out.append("|" + "---|" * 23)
    for size, e in sorted(tools["sizes"].items(), key=lambda kv: int(kv[0])):
        def cell(run):
            if not run.get("seconds"):
                return f"{run.get('status')} | –"
            return f"{run['seconds']:.2f} | {run['peak_kib'] / 1024:.0f}"

        def ratio(a, b):
            if not a.get("seconds") or not b.get("seconds"):
                return "–"
            return f"{a['seconds'] / b['seconds']:.1f} ×"

        def alone(run):
            return f"{run['seconds']:.2f}" if run.get("seconds") else str(run.get("status"))
        scan = e.get("scan", {})
        bean = e.get("bean_query", {})
        fill = e["fill_balance_sheet"]
        fill_one = e.get("fill_balance_sheet_one_thread", {})
        income = e["fill_income_statement"]
        income_one = e.get("fill_income_statement_one_thread", {})
        mismatches = (len(e["hledger_mismatches"]) + len(e["ledger_mismatches"]) +
                      len(e.get("bean_query_mismatches", [])))
        out.append(f"| {int(size):,} | {scan.get('seconds') or '–'} | {cell(fill)} | "
                   f"{ratio(fill, scan)} | {alone(fill_one)} | {ratio(fill_one, scan)} | "
                   f"{cell(income)} | {ratio(income, scan)} | {alone(income_one)} | "
                   f"{ratio(income_one, scan)} | {cell(e['hledger'])} | "
                   f"{cell(e['ledger'])} | {cell(bean)} | {ratio(e['hledger'], fill)} | "
                   f"{ratio(e['ledger'], fill)} | {ratio(bean, fill)} | "
                   f"{e['balances_compared']} | {mismatches} |")

    return "\n".join(out)


WHOLE_BEGIN, WHOLE_END = "<!-- whole:begin -->", "<!-- whole:end -->"


def whole_table(times):
    """Each example report cell by cell and in one whole-report call, at the largest size."""
    out = ["| report | lines | per cell ms | statements | whole ms | statements | "
           "per cell / whole |", "|---|---:|---:|---:|---:|---:|---:|"]
    for backend, label in (("sqlite", "SQLite"), ("postgresql", "PostgreSQL")):
        lib = times.get(backend, {}).get("lib", {})
        counts = times.get(backend, {}).get("statements", {})
        for name, title in (("balance_sheet", "balance sheet"),
                            ("income_statement", "income statement")):
            cell, whole = lib.get("fill_" + name, {}), lib.get("whole_" + name, {})
            if not whole:
                continue
            n = max(whole)  # the per-cell fill may not have been run (a filtered run)
            per_cell = cell.get(n)
            out.append(f"| {title}, {label} | {n:,} | {fmt_ms(per_cell)} | "
                       f"{counts.get('fill_' + name, {}).get(n, 0):.0f} | {fmt_ms(whole[n])} | "
                       f"{counts.get('whole_' + name, {}).get(n, 0):.0f} | "
                       f"{fmt_ratio(ratio(per_cell, whole[n]))}{'' if per_cell is None else ' ×'} |")
    return "\n".join(out)


def write_plot(times, data_path, png_path):
    series = []
    for backend, cases in (("sqlite", PLOTTED), ("postgresql", PLOTTED_POSTGRES)):
        lib = times.get(backend, {}).get("lib", {})
        series += [(f"{backend}:{c}", lib[c]) for c in cases if c in lib]
    if not series:
        return
    sizes = sorted({n for _, values in series for n in values})
    with open(data_path, "w") as out:
        out.write("# lines " + " ".join(name for name, _ in series) + "\n")
        for n in sizes:
            out.write(f"{n} " + " ".join(str(values.get(n, "NaN")) for _, values in series) + "\n")
    first = sum(1 for name, _ in series if name.startswith("sqlite:"))
    subprocess.run(["gnuplot", "-e", f"datafile='{data_path}'; outfile='{png_path}'; "
                    f"solid={first}; columns={len(series)}; "
                    f"names='{' '.join(name for name, _ in series)}'",
                    os.path.join(HERE, "plot.gp")], check=True)


def between(doc, begin, end, text):
    """`doc` with `text` between its markers, or with both and `text` at its end."""
    if begin in doc and end in doc:
        return doc[:doc.index(begin) + len(begin)] + text + doc[doc.index(end):]
    return doc + "\n" + begin + text + end + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", action="append", default=[],
                        help="a benchmark JSON file; may be given more than once (without it, "
                        "only the comparison with the journal tools is written)")
    parser.add_argument("--exact")
    parser.add_argument("--tools")
    parser.add_argument("--doc", default=os.path.join(ROOT, "docs", "performance.md"))
    parser.add_argument("--plot", default=os.path.join(ROOT, "docs", "performance.png"))
    parser.add_argument("--plot-data")
    args = parser.parse_args()

    exact = json.load(open(args.exact)) if args.exact and os.path.exists(args.exact) else None
    tools = json.load(open(args.tools)) if args.tools and os.path.exists(args.tools) else None
    doc = open(args.doc).read()
    if tools:
        doc = between(doc, TOOLS_BEGIN, TOOLS_END, "\n" + tools_table(tools) + "\n")
    if args.bench:
        times, context = load_times(args.bench)
        machine = (f"\nMeasured {context.get('date', '')[:10]} on {context.get('num_cpus', '?')} "
                   f"CPUs at {context.get('mhz_per_cpu', '?')} MHz, load average "
                   f"{', '.join(f'{x:.1f}' for x in context.get('load_avg', []))}; Release build; "
                   f"wall-clock times in milliseconds.\n")
        doc = between(doc, BEGIN, END, "\n" + machine + tables(times, exact))
        doc = between(doc, WHOLE_BEGIN, WHOLE_END, "\n" + whole_table(times) + "\n")
    open(args.doc, "w").write(doc)
    if args.bench:
        data_path = args.plot_data or os.path.splitext(args.bench[0])[0] + "-plot.dat"
        write_plot(times, data_path, args.plot)
    print(f"wrote {args.doc}" + (f" and {args.plot}" if args.bench else ""), file=sys.stderr)


if __name__ == "__main__":
    main()
