#!/usr/bin/env python3
"""Plots twelve months of cash inflow and outflow of a set of books to a PNG with matplotlib.

    cash_flow_plot.py BOOKS [YEAR] [OUTPUT]

BOOKS is a connection string (a path to an SQLite file such as the demo books of `make demo`).
YEAR defaults to 2024, the demo books' year; OUTPUT to cash_flow.png. The inflow of a month is
the 流入 figure of the subjects that cash is received against (receivables 1122, taxes 2221 and
stock 1405 on the demo books), its outflow the 流出 figure of what cash is paid for (payables
2202, wages 2211, taxes 2221 and the expense subjects 6601 and 6602); all twenty-four figures
are asked for in one call.
"""

import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import tallyweave  # noqa: E402

INFLOW = "1122+2221+1405"
OUTFLOW = "2202+2211+2221+6601+6602"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("books")
    parser.add_argument("year", nargs="?", type=int, default=2024)
    parser.add_argument("output", nargs="?", default="cash_flow.png")
    args = parser.parse_args()

    months = range(1, 13)
    requests = [
        {"Sid": sid, "rdt": rdt, "M1": m, "M2": m}
        for m in months
        for sid, rdt in ((INFLOW, "流入"), (OUTFLOW, "流出"))
    ]
    with tallyweave.Books(args.books, args.year) as books:
        answers = books.values(requests)
    inflow = [float(a.value) for a in answers[0::2]]
    outflow = [float(a.value) for a in answers[1::2]]

    figure, axes = plt.subplots(figsize=(9, 4.5))
    width = 0.4
    axes.bar([m - width / 2 for m in months], inflow, width, label="inflow", color="#2e7d32")
    axes.bar([m + width / 2 for m in months], outflow, width, label="outflow", color="#c62828")
    axes.plot(months, [i - o for i, o in zip(inflow, outflow)], "k.-", label="net")
    axes.set_xticks(list(months))
    axes.set_xlabel(f"month of {args.year}")
    axes.set_ylabel("amount")
    axes.set_title("Cash inflow and outflow by month")
    axes.yaxis.set_major_formatter(matplotlib.ticker.StrMethodFormatter("{x:,.0f}"))
    axes.set_ylim(top=axes.get_ylim()[1] * 1.15)
    axes.legend(loc="upper center", ncol=3)
    figure.tight_layout()
    figure.savefig(args.output, dpi=100)
    print(f"wrote {args.output}")
    for m, i, o in zip(months, inflow, outflow):
        print(f"{m:2d}  inflow {i:14,.2f}  outflow {o:14,.2f}")


if __name__ == "__main__":
    main()
