#!/usr/bin/env python3
"""Writes one year of SQLite books as a plain-text journal that hledger and Ledger both read, or
(with --beancount) as a Beancount file for bean-query.

Every voucher of the year's tables becomes one transaction dated as the voucher (the opening
entries keep their 1900-01-01), every voucher line one posting. The account of a posting is the
chain of subject codes from the top-level subject down to the line's own subject
("1002:100201"), so that a depth-1 balance report gives the closing balances of the top-level
subjects, sub-subjects included, as the library's prefix figures do. Amounts are debit minus
credit, written with exactly the decimals stored (the demo books keep cents). Beancount wants a
root account of its five and components that begin with a capital letter, so there the chain is
"Assets:S1002:S100201" (the root by the code's first digit), every account opened on
1900-01-01, and the amounts in CNY.

usage: journal_export.py [--beancount] BOOKS.db YEAR OUT
"""

import os
import sqlite3
import sys
from decimal import Decimal


def amount_text(value):
    """The stored amount as exact decimal text with two decimals."""
    if value is None:
        return Decimal(0)
    if isinstance(value, int):
        return Decimal(value)
    # REAL cents: the binary value is within far less than half a cent of the stored decimal.
    return Decimal(value).quantize(Decimal("0.01"))


# Beancount's root of an account, by the first digit of its top-level code.
ROOTS = {"1": "Assets", "2": "Liabilities", "3": "Liabilities", "4": "Equity", "5": "Expenses",
         "6": "Income"}


def main():
    beancount = len(sys.argv) == 5 and sys.argv[1] == "--beancount"
    if beancount:
        del sys.argv[1]
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    path, year, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    subjects = sorted(code for (code,) in db.execute(f"select 科目代码 from D{year}Subject"))
    subject_set = set(subjects)

    accounts = {}
    written = set()

    def account(code):
        # The chain of codes of the subject table that the code begins with, shortest first.
        if code not in accounts:
            chain = [c for c in subjects if code.startswith(c) and c != code]
            chain.append(code)
            if not any(code.startswith(c) for c in subject_set):
                chain = [code]
            if beancount:
                chain = [ROOTS.get(chain[0][:1], "Assets")] + ["S" + c for c in chain]
            accounts[code] = ":".join(chain)
        return accounts[code]

    lines = db.execute(
        f"select v.credence_id, v.credence_no, v.credence_date, i.subject_id, i.lender_money, "
        f"i.debit_money from D{year}Credence v join D{year}CredenceItem i "
        f"on i.credence_id = v.credence_id order by v.credence_date, v.credence_id")
    transactions = 0
    body = out_path + ".body"
    with open(body, "w", encoding="utf-8") as out:
        current = None
        for voucher, number, date, subject, debit, credit in lines:
            if voucher != current:
                current = voucher
                transactions += 1
                if beancount:
                    out.write(f'\n{str(date)[:10]} * "凭证{number}"\n')
                else:
                    out.write(f"\n{str(date)[:10]} 凭证{number}\n")
            value = amount_text(debit) - amount_text(credit)
            out.write(f"    {account(subject)}    {value:.2f}{' CNY' if beancount else ''}\n")
    with open(out_path + ".tmp", "w", encoding="utf-8") as out:
        if beancount:
            out.write('option "operating_currency" "CNY"\n')
            for name in sorted(set(accounts.values())):
                parts = name.split(":")
                for depth in range(2, len(parts) + 1):
                    opened = ":".join(parts[:depth])
                    if opened not in written:
                        written.add(opened)
                        out.write(f"1900-01-01 open {opened} CNY\n")
        with open(body, encoding="utf-8") as lines_in:
            for line in lines_in:
                out.write(line)
    os.remove(body)
    os.replace(out_path + ".tmp", out_path)
    print(f"wrote {out_path}: {transactions} transactions", file=sys.stderr)


if __name__ == "__main__":
    main()
