#!/usr/bin/env python3
"""Peak memory of `tallyweave fill` on big templates, against the template's size.

Generates two templates (deterministic, kept in WORK):
  - text: about TEXT_MB megabytes of short text cells (20 to a row, three bytes on average:
    codes, Chinese characters, numbers, empty cells, some quoted with a comma and doubled
    quotes), no formula;
  - figures: FIGURES formula cells (nine to a row beside a label) over a few subjects, types and
    month ranges;
then fills each under /usr/bin/time -v into a file in every format asked for and reports the
peak resident memory, its ratio to the template's size and whether it is under the target of
6 bytes per template byte plus 64 MiB. With --baseline, another build of the command is measured
the same way beside it.

usage: template_memory.py --tool PATH --work DIR [--baseline PATH] [--text-mb 60]
                          [--figures 300000] [--jobs 4] [--formats csv,json,table]
                          [--out FILE.json]
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys

TARGET_BYTES_PER_BYTE = 6
TARGET_FIXED_MIB = 64


def text_template(path, megabytes, seed=11):
    """Writes rows of 20 short cells (three bytes on average) until the file holds `megabytes` MB."""
    rng = random.Random(seed)
    words = ["a", "b", "ab", "x1", "AR", "AP", "n/a", "合", "计", "行", "项"]
    limit = megabytes * 1000 * 1000
    size = 0
    with open(path, "w", encoding="utf-8", newline="") as out:
        while size < limit:
            cells = []
            for _ in range(20):
                kind = rng.randrange(8)
                if kind < 3:
                    cell = rng.choice(words)
                elif kind < 5:
                    cell = str(rng.randrange(100))
                elif kind < 7:
                    cell = ""
                else:
                    cell = '"%s,""%s"""' % (rng.choice(words), rng.choice(words))
                cells.append(cell)
            line = ",".join(cells) + "\r\n"
            out.write(line)
            size += len(line.encode("utf-8"))
    return os.path.getsize(path)


def figures_template(path, figures, seed=12):
    """Writes `figures` formula cells, nine to a row after a label."""
    rng = random.Random(seed)
    subjects = ["1001", "1002", "1122", "1405", "2202", "6001", "6601", "1001+1002", "1122-2202"]
    kinds = ["期末", "年初", "本期", "累计", "借方", "贷方"]
    written = 0
    row = 0
    with open(path, "w", encoding="utf-8", newline="") as out:
        while written < figures:
            cells = ["行%d" % row]
            for _ in range(min(9, figures - written)):
                kind = rng.choice(kinds)
                subject = rng.choice(subjects)
                months = "" if rng.randrange(3) else ", M1=%d, M2=12" % rng.randrange(1, 13)
                cells.append('"=%s(""%s""%s)"' % (kind, subject, months))
                written += 1
            out.write(",".join(cells) + "\r\n")
            row += 1
    return os.path.getsize(path)


def measured(command, timeout):
    """Runs a command under /usr/bin/time -v: (seconds, peak KiB, exit status)."""
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=timeout)
    err = result.stderr.decode("utf-8", "replace")
    elapsed = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err)
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    seconds = None
    if elapsed:
        parts = [float(p) for p in elapsed.group(1).split(":")]
        seconds = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
    return seconds, int(peak.group(1)) if peak else None, result.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--work", required=True)
    parser.add_argument("--text-mb", type=int, default=60)
    parser.add_argument("--figures", type=int, default=300000)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--formats", default="csv,json,table")
    parser.add_argument("--timeout", type=int, default=3600)
    parser.add_argument("--out")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    books = os.path.join(args.work, "memory-books.db")
    if not os.path.exists(books):
        subprocess.run([args.tool, "demo-db", books, "--lines", "20000", "--seed", "7"],
                       check=True, stdout=subprocess.DEVNULL)
    templates = {}
    text_path = os.path.join(args.work, "memory-short-text-%dmb.csv" % args.text_mb)
    if not os.path.exists(text_path):
        text_template(text_path, args.text_mb)
    templates["text"] = text_path
    figures_path = os.path.join(args.work, "memory-figures-%d.csv" % args.figures)
    if not os.path.exists(figures_path):
        figures_template(figures_path, args.figures)
    templates["figures"] = figures_path

    tools = [("this build", args.tool)] + ([("baseline", args.baseline)] if args.baseline else [])
    rows = []
    for template, path in templates.items():
        size = os.path.getsize(path)
        for fmt in args.formats.split(","):
            for label, tool in tools:
                output = os.path.join(args.work, "memory-out." + fmt)
                seconds, peak_kib, status = measured(
                    [tool, "fill", path, "--db", books, "--year", "2024", "--months", "12",
                     "--jobs", str(args.jobs), "--format", fmt, "-o", output], args.timeout)
                peak = (peak_kib or 0) * 1024
                limit = TARGET_BYTES_PER_BYTE * size + TARGET_FIXED_MIB * 1024 * 1024
                rows.append({"template": template, "bytes": size, "format": fmt, "tool": label,
                             "status": status, "seconds": seconds, "peak_bytes": peak,
                             "bytes_per_byte": peak / size, "under_target": peak < limit})
                print("%-8s %6.1f MB  %-5s %-10s status %s  %6.1f s  peak %7.1f MB  %5.2f B/B  %s"
                      % (template, size / 1e6, fmt, label, status, seconds or 0, peak / 1e6,
                         peak / size, "under target" if peak < limit else "OVER target"),
                      file=sys.stderr)
    if args.out:
        with open(args.out, "w") as out:
            json.dump(rows, out, indent=1)
    print("| template | size | format | command | peak memory | per template byte | target |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %.1f MB | %s | %s | %.0f MB | %.2f | %s |"
              % (r["template"], r["bytes"] / 1e6, r["format"], r["tool"], r["peak_bytes"] / 1e6,
                 r["bytes_per_byte"], "under" if r["under_target"] else "over"))
    return 0 if all(r["under_target"] for r in rows if r["tool"] == "this build") else 1


if __name__ == "__main__":
    sys.exit(main())
