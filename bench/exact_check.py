#!/usr/bin/env python3
"""Checks the library's figures against exact decimal sums computed outside SQLite's arithmetic.

Reads the figures file that tallyweave_bench writes (TW_BENCH_FIGURES): per book and case, the
library's figure, the statements it ran and what SQLite's built-in double sum gave for each
figure statement. For every case whose figure is the sum of one figure statement, the statement
is run again here with `sum` replaced by a Python aggregate that adds each value as a Decimal
(the binary value rounded to four decimals, which recovers every stored amount of up to four
decimals exactly), and the result, rounded half to even to four decimals, is compared with the
library's figure and with the built-in sum's reading.

usage: exact_check.py FIGURES.json [OUT.json]
"""

import json
import sqlite3
import sys
from decimal import ROUND_HALF_EVEN, Decimal

FOUR = Decimal("0.0001")


class DecimalSum:
    def __init__(self):
        self.total = None

    def step(self, value):
        if value is None:
            return
        if isinstance(value, float):
            value = Decimal(value).quantize(FOUR, ROUND_HALF_EVEN)
        elif isinstance(value, (bytes, str)):
            value = Decimal(value.decode() if isinstance(value, bytes) else value)
        else:
            value = Decimal(value)
        self.total = value if self.total is None else self.total + value

    def finalize(self):
        return None if self.total is None else str(self.total)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    figures = json.load(open(sys.argv[1]))
    results = {}
    for size, path in figures.get("books", {}).get("sqlite", {}).items():
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        db.create_aggregate("sum", 1, DecimalSum)
        checked = []
        for name, case in figures["sqlite"][size].items():
            statements = [s for s in case["statements"] if "sum(" in s]
            if case.get("figure_statements") != 1 or len(statements) != 1 or "group by" in (
                    statements[0]):
                continue
            (value,) = db.execute(statements[0]).fetchone()
            exact = Decimal(value or 0).quantize(FOUR, ROUND_HALF_EVEN)
            library = Decimal(case["figure"])
            builtin_text = case["builtin_sums"][0]
            builtin = Decimal(0) if builtin_text == "NULL" else Decimal(builtin_text)
            checked.append({
                "case": name,
                "exact": str(exact),
                "library": str(library),
                "library_equal": library == exact,
                "builtin_error": str(builtin - Decimal(value or 0)),
                "builtin_rounded_equal": builtin.quantize(FOUR, ROUND_HALF_EVEN) == exact,
            })
        results[size] = {
            "cases": len(checked),
            "library_mismatches": [c["case"] for c in checked if not c["library_equal"]],
            "builtin_mismatches_after_rounding":
                [c["case"] for c in checked if not c["builtin_rounded_equal"]],
            "builtin_max_abs_error": str(max((abs(Decimal(c["builtin_error"])) for c in checked),
                                             default=Decimal(0))),
            "checked": checked,
        }
        print(f"{size} lines: {len(checked)} figures, library mismatches "
              f"{len(results[size]['library_mismatches'])}, built-in sum largest error "
              f"{results[size]['builtin_max_abs_error']}", file=sys.stderr)
    text = json.dumps(results, indent=1, ensure_ascii=False)
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w") as out:
            out.write(text)
    else:
        print(text)
    if any(r["library_mismatches"] for r in results.values()):
        sys.exit(1)


if __name__ == "__main__":
    main()
