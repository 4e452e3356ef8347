#!/usr/bin/env python3
"""Whole reports against the floor of the job: one plain pass over the year's voucher lines.

For each size (demo books of --sizes lines, books-SIZE.db under --books, made when missing), the
commands below run in turn, one after another in rounds (so that a change in the machine's load
falls on all of them alike), each under /usr/bin/time: the plain pass
    sqlite3 BOOKS "select sum(lender_money-debit_money) from D2024CredenceItem"
(SQLite's own shell and its built-in sum), then `tallyweave fill` of the example balance sheet and
income statement (months 1-12, the whole-report default, one connection, and with --jobs 4),
`tallyweave trial-balance` of the twelve months with a column group per month (opening balance,
debit and credit turnover and closing balance of every subject of the chart in each month) and
`tallyweave lines` of 1002 期末 for the year to CSV. Each row gives the median wall and CPU time, the ratio of each to the plain pass's, and the
peak resident memory; the lines of the year are counted. The table goes to --out as JSON and,
with --doc, into the document between "<!-- floor:begin -->" and "<!-- floor:end -->".

With --pg (a libpq connection string of a server on which databases may be made) and
--pg-pid-file (that server's postmaster.pid), the balance sheet is also filled from the same books
in PostgreSQL (the database tw_bench_SIZE, made when missing as bench/serve_load.py makes it):
the server's CPU per balance sheet (every process of the server, less what it spends idle over
as long) against the SQLite fill's, and, at the largest size, the fill on one connection against
--jobs 4 (three worker connections that join its snapshot).

usage: report_floor.py --tool PATH --books DIR [--sizes 1000000,10000000] [--runs 5]
                       [--pg CONNINFO --pg-pid-file FILE] [--out FILE] [--doc docs/performance.md]
"""
import argparse
import json
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN, END = "<!-- floor:begin -->", "<!-- floor:end -->"
YEAR = 2024
sys.path.insert(0, HERE)
# The same books and the same doc writer as the server under load.
from serve_load import postgres_books, sqlite_books, write_results  # noqa: E402


def timed(command, env=None):
    """Wall and CPU seconds and peak KiB of one run (which must succeed), with `env` added to the
    environment."""
    started = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%U %S %M"] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **env) if env else None)
    wall = time.perf_counter() - started
    if result.returncode != 0:
        sys.exit("report_floor.py: %s failed: %s" % (command[:3], result.stderr[-500:]))
    user, system, peak = result.stderr.strip().splitlines()[-1].split()
    return {"wall": wall, "cpu": float(user) + float(system), "peak_kib": int(peak)}


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def rounds(commands, runs):
    """Runs every command once per round, `runs` rounds after one untimed; the medians."""
    for command in commands.values():
        timed(command)
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            times[name].append(timed(command))
    return {name: {"wall": median([t["wall"] for t in runs_of]),
                   "cpu": median([t["cpu"] for t in runs_of]),
                   "peak_kib": max(t["peak_kib"] for t in runs_of)}
            for name, runs_of in times.items()}


def server_cpu(pid_file):
    """The CPU seconds every process of a PostgreSQL server has used, those it waited for too."""
    root = int(open(pid_file).readline())
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            stat = open("/proc/%s/stat" % pid).read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(pid) == root or int(fields[1]) == root:
            total += sum(int(f) for f in fields[11:15]) / tick
    return total


def postgres_rows(args, size, books_csv, lite):
    """The server's CPU per balance sheet against SQLite's; one connection against --jobs 4."""
    conninfo = postgres_books(args.tool, args.pg, size)
    fill = [args.tool, "fill", books_csv, "--db", conninfo, "--year", str(YEAR), "--months",
            "1-12", "-o", os.devnull]
    plain = ["psql", conninfo, "-X", "-q", "-o", os.devnull, "-c",
             "select sum(lender_money-debit_money) from D%dCredenceItem" % YEAR]
    serial = {"PGOPTIONS": "-c max_parallel_workers_per_gather=0"}
    commands = {"fill": (fill + ["--jobs", "1"], None), "fill, serial": (fill + ["--jobs", "1"],
                                                                        serial),
                "plain pass": (plain, None), "plain pass, serial": (plain, serial)}
    for command, env in commands.values():
        timed(command, env)
    server = {name: [] for name in commands}
    waited = {name: [] for name in commands}
    for _ in range(args.runs):
        for name, (command, env) in commands.items():
            time.sleep(0.3)
            before = server_cpu(args.pg_pid_file)
            run = timed(command, env)
            time.sleep(0.3)
            after = server_cpu(args.pg_pid_file)
            time.sleep(run["wall"])  # as long idle, for what the server spends anyway
            idle = server_cpu(args.pg_pid_file) - after
            server[name].append(after - before - idle)
            waited[name].append(run)
    result = {"server_cpu": median(server["fill"]),
              "client_cpu": median([r["cpu"] for r in waited["fill"]]),
              "wall_one": median([r["wall"] for r in waited["fill"]]),
              "server_cpu_serial": median(server["fill, serial"]),
              "wall_serial": median([r["wall"] for r in waited["fill, serial"]]),
              "plain_pass_server_cpu": median(server["plain pass"]),
              "plain_pass_server_cpu_serial": median(server["plain pass, serial"])}
    result["over_sqlite_cpu"] = result["server_cpu"] / lite["cpu"]
    result["serial_over_sqlite_cpu"] = result["server_cpu_serial"] / lite["cpu"]
    if size == max(int(s) for s in args.sizes.split(",")):
        both = rounds({"one": fill + ["--jobs", "1"], "four": fill + ["--jobs", "4"]}, args.runs)
        result["wall_jobs_1"] = both["one"]["wall"]
        result["wall_jobs_4"] = both["four"]["wall"]
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--books", required=True)
    parser.add_argument("--sizes", default="1000000,10000000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--pg", default="")
    parser.add_argument("--pg-pid-file", default="")
    parser.add_argument("--out")
    parser.add_argument("--doc")
    args = parser.parse_args()

    results = []
    for size in [int(s) for s in args.sizes.split(",") if s]:
        books = sqlite_books(args.tool, args.books, size)[len("sqlite:"):]
        db = sqlite3.connect("file:%s?mode=ro" % books, uri=True)
        lines = db.execute("select count(*) from D%dCredenceItem" % YEAR).fetchone()[0]
        db.close()
        fill = [args.tool, "fill", "--db", books, "--year", str(YEAR), "--months", "1-12", "-o",
                os.devnull, "--jobs", "1"]
        four = fill[:-1] + ["4"]
        sheet = os.path.join(ROOT, "examples", "balance_sheet.csv")
        statement = os.path.join(ROOT, "examples", "income_statement.csv")
        commands = {
            "plain pass": ["sqlite3", books,
                           "select sum(lender_money-debit_money) from D%dCredenceItem" % YEAR],
            "balance sheet": fill + [sheet],
            "income statement": fill + [statement],
            "trial balance, a column group per month": [
                args.tool, "trial-balance", "--db", books, "--year", str(YEAR), "--months", "1-12",
                "--columns", "month", "--format", "csv", "-o", os.devnull],
            "balance sheet, --jobs 4": four + [sheet],
            "income statement, --jobs 4": four + [statement],
            "lines of 1002 期末 to CSV": [args.tool, "lines", "--db", books, "--year", str(YEAR),
                                         "--subject", "1002", "--type", "期末", "--months",
                                         "1-12", "--format", "csv", "-o", os.devnull],
        }
        measured = rounds(commands, args.runs)
        entry = {"size": size, "lines": lines, "rows": measured,
                 "load_average": [round(x, 2) for x in os.getloadavg()]}
        if args.pg and args.pg_pid_file:
            entry["postgres"] = postgres_rows(args, size,
                                              os.path.join(ROOT, "examples", "balance_sheet.csv"),
                                              measured["balance sheet"])
        results.append(entry)
        print(json.dumps(entry, ensure_ascii=False), flush=True)
    write_results(args.out, results, args.doc, BEGIN, END, lambda: table(results))


def table(results):
    out = ["| lines of the year | what | wall s | / plain pass | CPU s | / plain pass | peak MiB |",
           "|---:|---|---:|---:|---:|---:|---:|"]
    for entry in results:
        scan = entry["rows"]["plain pass"]
        for name, row in entry["rows"].items():
            out.append("| %s | %s | %.3f | %.2f × | %.3f | %.2f × | %.0f |" % (
                f"{entry['lines']:,}", name, row["wall"], row["wall"] / scan["wall"], row["cpu"],
                row["cpu"] / max(scan["cpu"], 1e-9), row["peak_kib"] / 1024))
    out.append("")
    for entry in results:
        out.append("- %s lines: load average %s during the runs." % (
            f"{entry['lines']:,}", ", ".join(str(x) for x in entry["load_average"])))
        pg = entry.get("postgres")
        if pg:
            out.append("- %s lines, PostgreSQL: the server's CPU per balance sheet %.3f s, %.2f × "
                       "the SQLite fill's CPU (the client's own %.3f s beside it; %.2f s wall); "
                       "with the server's parallel query off (`max_parallel_workers_per_gather = "
                       "0`) %.3f s, %.2f × (%.2f s wall). The server's own plain pass costs it "
                       "%.3f s (%.3f s serial), %.2f × SQLite's plain pass." % (
                           f"{entry['lines']:,}", pg["server_cpu"], pg["over_sqlite_cpu"],
                           pg["client_cpu"], pg["wall_one"], pg["server_cpu_serial"],
                           pg["serial_over_sqlite_cpu"], pg["wall_serial"],
                           pg["plain_pass_server_cpu"], pg["plain_pass_server_cpu_serial"],
                           pg["plain_pass_server_cpu_serial"]
                           / max(entry["rows"]["plain pass"]["cpu"], 1e-9)))
            if "wall_jobs_4" in pg:
                out.append("- %s lines, PostgreSQL: the balance sheet on one connection %.2f s, "
                           "with --jobs 4 %.2f s: %.2f × one connection." % (
                               f"{entry['lines']:,}", pg["wall_jobs_1"], pg["wall_jobs_4"],
                               pg["wall_jobs_4"] / pg["wall_jobs_1"]))
    return "\n".join(out)


if __name__ == "__main__":
    main()
