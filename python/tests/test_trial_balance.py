"""The trial balance: every row is its subject's figures as value() gives them, the footer ties
on the demo books, the DataFrame holds a row per subject and period, and what the library would
refuse is refused."""

from __future__ import annotations

from decimal import Decimal

import pytest

import tallyweave


def test_rows_are_the_figures_of_their_subjects(books: tallyweave.Books) -> None:
    tb = books.trial_balance(" 2 - 12", columns="quarter", Project="XM01")
    assert (tb.YY, tb.M1, tb.M2) == (2024, 2, 12)
    assert tb.periods == [(2, 3), (4, 6), (7, 9), (10, 12)]
    assert len(tb) == 151 and not tb.failed
    for row in tb:
        for (m1, m2), figures in zip(tb.periods, row.figures):
            asked = {"M1": m1, "M2": m2, "Project": "XM01"}
            assert figures.opening == books.value(row.code, "期初", **asked), row.code
            assert figures.debit == books.value(row.code, "借方", **asked), row.code
            assert figures.credit == books.value(row.code, "贷方", **asked), row.code
            assert figures.closing == books.value(row.code, "期末", **asked), row.code
    cash = next(row for row in tb if row.code == "100201")
    assert (cash.name, cash.side, cash.level, cash.parent) == ("工商银行基本户", "借", 2, "1002")
    assert next(row for row in tb if row.code == "2202").side == "贷"


def test_the_footer_ties_and_the_dataframe_has_a_row_per_subject_and_period(
    books: tallyweave.Books,
) -> None:
    tb = books.trial_balance(12, depth=1, nonzero=True)
    assert tb.ties and tb.differences == [] and all(t.ties for t in tb.totals)
    assert all(row.level == 1 for row in tb) and 0 < len(tb) < 50
    assert all(any(f.closing or f.debit or f.credit or f.opening for f in r.figures) for r in tb)
    (totals,) = tb.totals
    assert totals.closing_debit == sum(row.figures[0].closing_debit for row in tb) > 0
    assert totals.debit == totals.credit > 0

    pytest.importorskip("pandas")
    monthly = books.trial_balance("1-3", columns="month", depth=1)
    frame = monthly.to_dataframe()
    assert len(frame) == 3 * len(monthly)
    assert list(frame.columns[:7]) == ["code", "name", "side", "level", "parent", "M1", "M2"]
    march = frame[(frame.code == "1002") & (frame.M1 == 3)]
    assert march.closing.item() == books.value("1002", "期末", M1=3, M2=3)
    assert isinstance(march.closing.item(), Decimal)


@pytest.mark.parametrize(
    "options, error, says",
    [
        ({"columns": "week"}, tallyweave.RequestError, "columns takes one of"),
        ({"depth": -1}, tallyweave.RequestError, "depth is -1"),
        ({"Sid": "1001"}, tallyweave.RequestError, "unknown option 'Sid'"),
        ({"nonzero": 1}, tallyweave.RequestError, "nonzero takes True or False"),
        ({"M1": 5, "M2": 3}, tallyweave.RequestError, "months 5-3"),
        ({"YY": 2030}, tallyweave.Error, "year 2030 has no chart"),
        # The library's one reader of a months text refuses what --months refuses.
        ({"months": "1-x"}, tallyweave.RequestError, "months takes M"),
        ({"months": "1-99999"}, tallyweave.RequestError, "months takes M"),
    ],
)
def test_what_makes_no_trial_balance_is_refused(
    books: tallyweave.Books, options: dict, error: type, says: str
) -> None:
    with pytest.raises(error, match=says):
        books.trial_balance(**options)


def test_months_and_m1_are_not_given_twice(books: tallyweave.Books) -> None:
    with pytest.raises(tallyweave.RequestError, match="given twice"):
        books.trial_balance("1-3", M1=2)
