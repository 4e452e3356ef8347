#!/usr/bin/env python3
"""Fills the example balance sheet from a set of books into a pandas DataFrame and prints it.

    balance_sheet.py BOOKS [YEAR] [MONTH]

BOOKS is a connection string (a path to an SQLite file such as the demo books of `make demo`,
or a PostgreSQL connection). YEAR defaults to 2024, the demo books' year; MONTH, the month of the
closing balances, to 12.
"""

import argparse
from pathlib import Path

import pandas

import tallyweave

TEMPLATE = Path(__file__).resolve().parents[1] / "balance_sheet.csv"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("books")
    parser.add_argument("year", nargs="?", type=int, default=2024)
    parser.add_argument("month", nargs="?", type=int, default=12)
    args = parser.parse_args()

    with tallyweave.Books(args.books, args.year) as books:
        sheet = books.fill(TEMPLATE, months=args.month).to_dataframe()

    # The template is two statements side by side: assets left, liabilities and equity right.
    assets = sheet.iloc[:, 0:4]
    liabilities = sheet.iloc[:, 4:8]
    liabilities.columns = assets.columns
    frame = pandas.concat([assets, liabilities], ignore_index=True)
    frame = frame[frame["行次"] != ""].set_index("行次")
    frame.index = frame.index.astype(int)
    frame = frame.sort_index()
    frame.columns = ["项目", "期末余额", "年初余额"]
    with pandas.option_context("display.max_rows", None, "display.width", 120):
        print(frame.to_string(formatters={"期末余额": "{:,.2f}".format, "年初余额": "{:,.2f}".format}))
    total_assets = frame.loc[22, "期末余额"]
    total_claims = frame.loc[43, "期末余额"]
    print(f"\n资产总计 {total_assets:,.2f}  负债和所有者权益总计 {total_claims:,.2f}")


if __name__ == "__main__":
    main()
