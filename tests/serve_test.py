"""`tallyweave serve` over HTTP: its answers against the command's, its safety rules and limits.

Run as: serve_test.py TALLYWEAVE
"""
import csv
import io
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import HeldWorker, Server, make_books  # noqa: E402

TALLYWEAVE = None
BOOKS = None
BIG_BOOKS = None  # 10^5 lines, for answers long enough to hold a worker
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


def random_requests(seed, count, lines=False):
    """Batch lines over the demo chart: single subjects, sums and differences, unknown codes,
    every kind of figure by name or number, months in and out of range, filters."""
    rng = random.Random(seed)
    subjects = ["1001", "1002", "1122", "1231", "1403", "1601", "2202", "2221", "4001", "4103",
                "5001", "6001", "6602", "1001+1002", "1122-1231", "2202+2221-1002", "9999", " 1001 "]
    types = ["年初", "期初", "本月", "本期", "累计", "期末", "借方", "贷方", "借余", "贷余", 3, 5, 99]
    requests = []
    for _ in range(count):
        request = {"Sid": rng.choice(subjects), "rdt": rng.choice(types)}
        if rng.random() < 0.8:
            request["M1"] = rng.randint(0, 13)
        if rng.random() < 0.8:
            request["M2"] = rng.randint(1, 12)
        if rng.random() < 0.1:
            request["YY"] = rng.choice([2023, 2024, 2030])
        if rng.random() < 0.1:
            request["Project"] = rng.choice(["P01", "P02", "nothing"])
        if rng.random() < 0.05:
            request["Dx1"], request["Dx2"] = "2024-02-01", rng.choice(["2024-03-31", "not a date"])
        if rng.random() < 0.05:
            request["isQuantity"] = True
        if lines and rng.random() < 0.2:
            request["lines"] = True
        requests.append(request)
    return requests


def command_batch(requests):
    lines = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests)
    done = subprocess.run([TALLYWEAVE, "batch", "--db", BOOKS, "--year", "2024"], input=lines,
                          capture_output=True, text=True, check=True)
    return [json.loads(line) for line in done.stdout.splitlines()]


class Answers(unittest.TestCase):
    """The API gives what the command gives, request for request."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(TALLYWEAVE, BOOKS).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def test_batch_equals_the_command_on_random_requests(self):
        for seed in (1, 2, 3):
            requests = random_requests(seed, 60, lines=True)
            status, answers = self.server.json("POST", "/api/batch", requests)
            self.assertEqual(status, 200)
            self.assertEqual(answers, command_batch(requests), "seed %d" % seed)

    def test_value_equals_the_batch_answer(self):
        requests = random_requests(7, 25)
        expected = command_batch(requests)
        for request, answer in zip(requests, expected):
            query = "&".join("%s=%s" % (k, urlquote(v)) for k, v in request.items())
            status, got = self.server.json("GET", "/api/value?" + query)
            self.assertEqual((status, got), (200, answer), query)

    def test_health_names_the_version_the_command_names(self):
        status, health = self.server.json("GET", "/api/health")
        self.assertEqual(status, 200)
        version = subprocess.run([TALLYWEAVE, "--version"], capture_output=True, text=True,
                                 check=True).stdout
        self.assertEqual(version, "tallyweave %s\n" % health["version"])
        self.assertRegex(health["version"], r"^\d+\.\d+\.\d+$")

    def test_a_refused_code_is_answered_with_its_defaults(self):
        for path in ("/api/batch", "/api/value"):
            if path == "/api/batch":
                status, answers = self.server.json(
                    "POST", path, [{"Sid": "-1001", "M1": 0, "M2": 13, "YY": 0}])
                answer = answers[0]
            else:
                status, answer = self.server.json("GET", path + "?Sid=1001-&M1=0&M2=13")
            self.assertEqual(status, 200, path)
            self.assertEqual(answer["YY"], 2024, path)
            self.assertTrue(1 <= answer["M1"] <= 12 and answer["M2"] == answer["M1"], path)
            self.assertIn("a subject code has no sign", answer["warnings"][0], path)

    def test_lines_add_up_to_the_figure(self):
        from decimal import Decimal
        for request in random_requests(11, 40):
            query = "&".join("%s=%s" % (k, urlquote(v)) for k, v in request.items())
            status, lines = self.server.json("GET", "/api/lines?" + query)
            self.assertEqual(status, 200, query)
            _, value = self.server.json("GET", "/api/value?" + query)
            status, _, csv_text = self.server.request("GET", "/api/lines?format=csv&" + query)
            rows = list(csv.DictReader(io.StringIO(csv_text.decode("utf-8"))))
            if value["warnings"]:
                # A failed figure: its lines present no total as the figure, and say why, in
                # JSON and in the last CSV row.
                self.assertNotIn("value", lines, query)
                self.assertTrue(lines["error"].startswith(
                    "the lines are incomplete: " + value["error"].rstrip("…")), query)
                self.assertEqual((rows[-1]["credence_id"], rows[-1]["摘要"].lstrip("'")),
                                 ("incomplete", value["warnings"][0].splitlines()[0]), query)
                continue
            total = sum((Decimal(l["amount"]) for l in lines["lines"]), Decimal(0))
            self.assertEqual(total, Decimal(lines["value"]), query)
            self.assertEqual(lines["value"], value["value"], query)
            self.assertEqual(len(rows), len(lines["lines"]), query)
            self.assertEqual(sum((Decimal(r["amount"]) for r in rows), Decimal(0)), total)

    def test_lines_a_page_at_a_time(self):
        """Pages in each order make up the whole set; the filter finds what it says; the running
        balance ends at the figure; the total is the figure whatever the page."""
        from decimal import Decimal
        base = "/api/lines?Sid=1122&rdt=%E6%9C%9F%E6%9C%AB&M1=1&M2=12"
        _, whole = self.server.json("GET", base)
        lines = whole["lines"]
        self.assertGreater(len(lines), 150)

        def pages(extra, limit=70):
            got, offset = [], 0
            while True:
                status, page = self.server.json(
                    "GET", "%s&offset=%d&limit=%d%s" % (base, offset, limit, extra))
                self.assertEqual(status, 200, extra)
                self.assertEqual((page["value"], page["count"]), (whole["value"], len(lines)))
                self.assertEqual(page["subjects"], {"1122": "应收账款"})
                got += page["lines"]
                offset += limit
                if offset >= page["found"]:
                    return got, page["found"]

        dated, found = pages("")
        self.assertEqual(found, len(lines))
        self.assertEqual([{k: v for k, v in l.items() if k != "running_balance"} for l in dated],
                         lines)
        running = Decimal(0)
        for line in dated:
            running += Decimal(line["amount"])
            self.assertEqual(Decimal(line["running_balance"]), running)
        self.assertEqual(Decimal(dated[-1]["running_balance"]), Decimal(whole["value"]))
        newest, _ = pages("&sort=-date")
        self.assertEqual(newest, dated[::-1])
        for order, reverse in (("amount", False), ("-amount", True)):
            by_size, _ = pages("&sort=" + order)
            self.assertNotIn("running_balance", by_size[0])
            expected = sorted(range(len(lines)), key=lambda i: abs(Decimal(lines[i]["amount"])),
                              reverse=reverse)
            if reverse:  # equal sizes stay in date order
                expected = sorted(range(len(lines)), key=lambda i: (-abs(Decimal(lines[i]["amount"])), i))
            self.assertEqual(by_size, [lines[i] for i in expected], order)
        # The filter: 摘要, voucher number or company, letter case aside; a running balance of
        # the lines it finds.
        for text in ("收回", "kh01", "KH01", str(lines[40]["credence_no"])):
            found_lines, found = pages("&q=" + urlquote(text), limit=500)
            expected = [l for l in lines if any(text.lower() in str(l.get(k, "")).lower()
                                                for k in ("摘要", "credence_no", "company"))]
            self.assertEqual(found, len(expected), text)
            self.assertEqual([l["credence_id"] for l in found_lines],
                             [l["credence_id"] for l in expected], text)
            self.assertEqual(Decimal(found_lines[-1]["running_balance"]),
                             sum(Decimal(l["amount"]) for l in expected), text)
        # A page past the end is empty.
        _, past = self.server.json("GET", base + "&offset=100000")
        self.assertEqual((past["lines"], past["found"]), ([], len(lines)))

    def test_lines_as_a_workbook(self):
        import openpyxl
        query = "Sid=1122&rdt=%E6%9C%9F%E6%9C%AB&M1=1&M2=12"
        status, headers, body = self.server.request("GET", "/api/lines?format=xlsx&" + query)
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers["content-disposition"])
        _, _, csv_text = self.server.request("GET", "/api/lines?format=csv&" + query)
        rows = list(csv.reader(io.StringIO(csv_text.decode("utf-8"))))
        sheet = openpyxl.load_workbook(io.BytesIO(body)).active
        got = [[("" if v is None else v) for v in row] for row in sheet.iter_rows(values_only=True)]
        # The same lines as the CSV form (by their voucher ids), then the total.
        self.assertEqual(got[0], rows[0])
        self.assertEqual(len(got) - 2, len(rows) - 1)
        self.assertTrue(all(str(a[0]) == b[0] for a, b in zip(got[1:-1], rows[1:])))
        _, value = self.server.json("GET", "/api/value?" + query)
        self.assertEqual((got[-1][0], round(got[-1][-1], 2)),
                         ("total", round(float(value["value"]), 2)))

    def test_fill_equals_the_command(self):
        for name in ("balance_sheet.csv", "income_statement.csv", "balance_sheet.xlsx"):
            for fmt in ("json", "csv"):
                done = subprocess.run(
                    [TALLYWEAVE, "fill", os.path.join(EXAMPLES, name), "--db", BOOKS, "--year",
                     "2024", "--months", "1-12", "--format", fmt], capture_output=True, check=True)
                status, headers, body = self.server.request(
                    "GET", "/api/fill?template=%s&months=1-12&format=%s" % (name, fmt))
                self.assertEqual(status, 200)
                self.assertEqual(body, done.stdout, "%s as %s" % (name, fmt))
                self.assertEqual(headers["x-tallyweave-failed-figures"], "0")

    def test_fill_xlsx_is_a_workbook_of_the_report(self):
        status, headers, body = self.server.request(
            "GET", "/api/fill?template=balance_sheet.csv&months=1-12&format=xlsx")
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers["content-disposition"])
        with zipfile.ZipFile(io.BytesIO(body)) as package:
            self.assertIn("xl/worksheets/sheet1.xml", package.namelist())

    def test_a_workbook_template_is_filled_in_place(self):
        with tempfile.TemporaryDirectory() as directory:
            expected = os.path.join(directory, "filled.xlsx")
            subprocess.run([TALLYWEAVE, "fill", os.path.join(EXAMPLES, "income_statement.xlsx"),
                            "--db", BOOKS, "--year", "2024", "--months", "1-3", "-o", expected],
                           check=True, capture_output=True)
            status, headers, body = self.server.request(
                "GET", "/api/fill?template=income_statement.xlsx&months=1-3&format=xlsx")
            self.assertEqual(status, 200)
            self.assertIn("income_statement.xlsx", headers["content-disposition"])
            with zipfile.ZipFile(io.BytesIO(body)) as got, zipfile.ZipFile(expected) as want:
                self.assertEqual(sorted(got.namelist()), sorted(want.namelist()))
                for part in want.namelist():
                    self.assertEqual(got.read(part), want.read(part), part)

    def test_detail_cells_name_their_requests(self):
        for name in ("balance_sheet.csv", "balance_sheet.xlsx"):
            status, report = self.server.json(
                "GET", "/api/fill?template=%s&months=1-12&detail=true" % name)
            self.assertEqual(status, 200)
            cells = [c for row in report["rows"] for c in row if isinstance(c, dict)]
            self.assertTrue(cells)
            # Each cell of one figure call names the request that gives its value, a workbook's
            # as a CSV template's; the rest are computed from other cells (the workbook's SUMs).
            with_request = [c for c in cells if "request" in c]
            self.assertTrue(all(c.get("computed") for c in cells if "request" not in c), name)
            batch = [c["request"] for c in with_request]
            _, answers = self.server.json("POST", "/api/batch", batch)
            self.assertEqual([a["value"] for a in answers], [c["value"] for c in with_request],
                             name)
            self.assertTrue(with_request, name)

    def test_detail_names_the_heading(self):
        """The title (the template's own title cell, else the file's name), the company (the
        books' setting here), the year and the months used, also when they were left out."""
        month = time.localtime().tm_mon
        cases = [("balance_sheet.xlsx", "&months=3-5", "资产负债表", [0, 0], 3, 5, False),
                 ("balance_sheet.csv", "&months=7", "balance_sheet", None, 7, 7, False),
                 ("income_statement.xlsx", "", "利润表", [0, 0], month, month, True)]
        for name, months, title, cell, m1, m2, defaulted in cases:
            status, report = self.server.json(
                "GET", "/api/fill?template=%s%s&detail=true" % (name, months))
            self.assertEqual(status, 200)
            got = {k: report[k] for k in ("title", "title_cell", "company", "YY", "M1", "M2",
                                          "months_defaulted")}
            self.assertEqual(got, {"title": title, "title_cell": cell,
                                   "company": "华东示范贸易有限公司", "YY": 2024, "M1": m1,
                                   "M2": m2, "months_defaulted": defaulted}, name)
            requests = [c["request"] for row in report["rows"] for c in row
                        if isinstance(c, dict) and "request" in c]
            # A cell's request names the months it was computed for.
            self.assertTrue(all((r["M1"], r["M2"]) == (m1, m2) for r in requests
                                if r["rdt"] != "年初"), name)

    def test_books_name_their_company(self):
        self.assertEqual(self.server.json("GET", "/api/books"),
                         (200, {"company": "华东示范贸易有限公司", "YY": 2024}))
        with Server(TALLYWEAVE, BOOKS, 2024, "--company", "另一家公司") as server:
            self.assertEqual(server.json("GET", "/api/books")[1]["company"], "另一家公司")

    def test_detail_gives_a_workbooks_layout(self):
        _, report = self.server.json(
            "GET", "/api/fill?template=balance_sheet.xlsx&months=1-12&detail=true")
        layout = report["layout"]
        self.assertIn([0, 0, 0, 7], layout["merges"])  # the title across the report
        self.assertEqual(layout["widths"][:2], [26, 6])
        header = layout["looks"][layout["cells"][2][0]]
        self.assertEqual((header.get("bold"), header.get("fill"), header.get("align")),
                         (True, "#D9E1F2", "center"))
        figure = layout["looks"][layout["cells"][4][2]]
        self.assertEqual(figure.get("format"), "#,##0.00")
        self.assertNotIn("layout", self.server.json(
            "GET", "/api/fill?template=balance_sheet.csv&months=1-12&detail=true")[1])

    def test_periods_say_what_they_are(self):
        # A period without a day and a month out of range warn as the command's batch does, and
        # a year without tables is a note of its answers.
        requests = [{"Sid": "1002", "rdt": "期末", "M1": 5, "M2": 3},
                    {"Sid": "1002", "rdt": "期末", "M1": 1, "M2": 13},
                    {"Sid": "1002", "rdt": "期末", "YY": 2031}]
        status, answers = self.server.json("POST", "/api/batch", requests)
        self.assertEqual(status, 200)
        self.assertEqual(answers, command_batch(requests))
        self.assertEqual(answers[0]["error"], "-2147024809 M1 5 is after M2 3: the period is empty")
        self.assertIn("M2 13 is not a month from 1 to 12", answers[1]["error"])
        self.assertEqual(answers[2]["notes"], ["no tables for year 2031 in these books"])
        status, answer = self.server.json("GET", "/api/value?Sid=1002&rdt=5&YY=2031")
        self.assertEqual((status, answer), (200, answers[2]))
        # The lines of a figure whose request warned before its first line come whole, ending
        # with why the figure failed.
        status, _, body = self.server.request("GET", "/api/lines?Sid=1122&rdt=5&M1=12&M2=3")
        self.assertEqual(status, 200)
        self.assertGreater(len(body), 65536)  # streamed in more than one piece
        lines = json.loads(body)
        self.assertGreater(len(lines["lines"]), 500)
        self.assertEqual(lines["error"], "the lines are incomplete: -2147024809 M1 12 is after "
                                         "M2 3: the period is empty")

        # /api/fill says which months its formulas that name none used, in every form.
        month = time.localtime().tm_mon
        for months, used in (("", (month, month)), ("3-5", (3, 5)), ("13", (month, month))):
            query = "/api/fill?template=income_statement.csv" + (
                "&months=" + months if months else "")
            status, headers, _ = self.server.request("GET", query + "&format=csv")
            self.assertEqual(status, 200)
            self.assertEqual(headers["x-tallyweave-months"], "%d-%d" % used, months)
            status, report = self.server.json("GET", query + "&detail=true")
            self.assertEqual((report["M1"], report["M2"]), used, months)
            self.assertEqual(report["notes"], [])
            if months == "13":
                self.assertTrue(report["warnings"])
                self.assertTrue(all("13 is not a month" in w for w in report["warnings"]))
            else:
                self.assertEqual(report["warnings"], [], months)

    def test_a_year_without_tables_is_said_once_per_report(self):
        with Server(TALLYWEAVE, BOOKS, 2031) as server:
            status, headers, _ = server.request(
                "GET", "/api/fill?template=balance_sheet.csv&months=12&format=csv")
            self.assertEqual(status, 200)
            self.assertEqual(headers["x-tallyweave-notes"], "no tables for year 2031 in these books")
            self.assertEqual(headers["x-tallyweave-failed-figures"], "0")
            status, report = server.json(
                "GET", "/api/fill?template=balance_sheet.csv&months=12&detail=true")
            self.assertEqual(report["notes"], ["no tables for year 2031 in these books"])
            self.assertEqual(report["warnings"], [])

    def test_templates_list_the_examples(self):
        status, body = self.server.json("GET", "/api/templates")
        self.assertEqual(status, 200)
        self.assertEqual(body["templates"], ["balance_sheet.csv", "balance_sheet.xlsx",
                                             "cash_flow_statement.csv", "cash_flow_statement.xlsx",
                                             "group_balance_sheet.xlsx",
                                             "group_income_statement.xlsx",
                                             "income_statement.csv", "income_statement.xlsx",
                                             "income_statement_by_month.csv"])


class Reports(unittest.TestCase):
    """The trial balance and the checks of a template, as the page reads them."""

    @classmethod
    def setUpClass(cls):
        cls.templates = tempfile.TemporaryDirectory()
        # A template whose second check does not hold, and one whose figures reach the ends of
        # the range of money.
        with open(os.path.join(cls.templates.name, "checks.csv"), "w", encoding="utf-8") as f:
            f.write('项目,金额\n现金,"=期末(""1001"")"\n存款,"=期末(""1002"")"\n'
                    '审核,"=审核(B2 + B3 = 期末(""1001+1002""), ""两者之和"")"\n'
                    '审核,"=审核(B2 > B3, ""现金多于存款"")"\n')
        with open(os.path.join(cls.templates.name, "exact.csv"), "w", encoding="utf-8") as f:
            f.write("a,b\nx,=90071992547409.93\ny,=922337203685477.5749\n")
        cls.server = Server(TALLYWEAVE, BOOKS, 2024, "--templates", cls.templates.name).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.templates.cleanup()

    def command(self, *args):
        return subprocess.run([TALLYWEAVE, *args, "--db", BOOKS, "--year", "2024"],
                              capture_output=True, check=False)

    def test_the_trial_balance_is_the_commands(self):
        for query, args in (("months=1-12", ["--months", "1-12"]),
                            ("months=2-7&columns=quarter&depth=1&nonzero=true",
                             ["--months", "2-7", "--columns", "quarter", "--depth", "1",
                              "--nonzero"]),
                            ("months=3&Project=XM01", ["--months", "3", "--project", "XM01"])):
            for form in ("json", "csv"):
                # With a project filter only that project's lines count, and nothing ties:
                # the command exits 1 naming the differences; the server answers all the same.
                done = self.command("trial-balance", *args, "--format", form)
                ties = "Project" not in query
                self.assertEqual(done.returncode, 0 if ties else 1, done.stderr)
                status, headers, body = self.server.request(
                    "GET", "/api/trial-balance?%s&format=%s" % (query, form))
                self.assertEqual((status, body), (200, done.stdout), query)
                self.assertEqual(headers["x-tallyweave-ties"], "true" if ties else "false")
        status, tb = self.server.json("GET", "/api/trial-balance?months=1-3&columns=month")
        self.assertEqual(status, 200)
        self.assertEqual((tb["YY"], tb["M1"], tb["M2"], tb["periods"]),
                         (2024, 1, 3, [[1, 1], [2, 2], [3, 3]]))
        self.assertTrue(tb["ties"] and tb["differences"] == [])
        row = next(r for r in tb["rows"] if r["code"] == "100201")
        self.assertEqual({k: row[k] for k in ("side", "level", "parent", "has_children", "failed")},
                         {"side": "借", "level": 2, "parent": "1002", "has_children": False,
                          "failed": False})
        self.assertEqual(len(row["figures"]), 3)
        six = ("opening_debit", "opening_credit", "debit", "credit", "closing_debit",
               "closing_credit")
        for figures in row["figures"] + tb["totals"]:
            for key in six:
                self.assertRegex(figures[key], r"^-?\d+\.\d{4}$")
        self.assertTrue(all(t["ties"] for t in tb["totals"]))

    def test_what_names_no_trial_balance_is_refused(self):
        for query, status_expected, says in (
                ("months=5-3", 400, "the first month is after the last"),
                ("months=1-x", 400, "months does not take"),
                ("columns=week", 400, "columns does not take"),
                ("depth=-1", 400, "depth does not take"),
                ("Sid=1001", 400, "unknown parameter"),
                ("YY=2030", 404, "year 2030 has no chart")):
            status, body = self.server.json("GET", "/api/trial-balance?" + query)
            self.assertEqual(status, status_expected, query)
            self.assertIn(says, body["error"], query)

    def test_checks_come_with_the_fill(self):
        status, headers, body = self.server.request("GET", "/api/fill?template=checks.csv&months=3")
        self.assertEqual(status, 200)
        self.assertEqual(headers["x-tallyweave-failed-checks"], "1")
        rows = json.loads(body)
        self.assertEqual([rows[3][1]["ok"], rows[4][1]["ok"]], [True, False])
        status, report = self.server.json(
            "GET", "/api/fill?template=checks.csv&months=3&detail=true")
        self.assertEqual(status, 200)
        checks = report["checks"]
        self.assertEqual([(c["cell"], c["text"], c["ok"]) for c in checks],
                         [("B4", "两者之和", True), ("B5", "现金多于存款", False)])
        self.assertEqual(checks[0]["message"], "")
        self.assertIn("checks.csv:B5: 现金多于存款: B2 > B3 does not hold: B2 is ", checks[1]["message"])
        self.assertIn(", difference -", checks[1]["message"])
        self.assertEqual(report["rows"][4][1], checks[1]["shown"])

    def test_fill_json_is_exact(self):
        status, body = self.server.json("GET", "/api/fill?template=exact.csv")
        self.assertEqual(status, 200)
        self.assertEqual(body, [["a", "b"], ["x", 90071992547409.93],
                                ["y", 922337203685477.5749]])
        _, _, raw = self.server.request("GET", "/api/fill?template=exact.csv")
        self.assertIn(b"90071992547409.93", raw)
        self.assertIn(b"922337203685477.5749", raw)
        status, body = self.server.json("GET", "/api/fill?template=exact.csv&format=csv")
        self.assertEqual(status, 500)
        self.assertIn("exact.csv:B3: the figure 922337203685477.5749 cannot be written",
                      body["error"])


class GroupAnswers(unittest.TestCase):
    """A server of a group's books (--books-file) answers as the command does on them: "Books"
    chooses the books of a request, the lines name their book, the health names every book."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        folder = os.path.join(cls.directory.name, "group")
        subprocess.run([TALLYWEAVE, "demo-db", "--group", folder, "--lines", "1500"], check=True,
                       stdout=subprocess.DEVNULL)
        cls.books = ["--books-file", os.path.join(folder, "books.json"), "--year", "2024"]
        templates = os.path.join(cls.directory.name, "templates")
        os.mkdir(templates)
        for name in ("group_balance_sheet.xlsx", "balance_sheet.csv"):
            shutil.copy(os.path.join(EXAMPLES, name), templates)
        # Sums that are one figure over their books (a, e, g, h), and sums that are not.
        call = '"=期末(""%s"", Books=""%s"")"'
        with open(os.path.join(templates, "sums.csv"), "w", encoding="utf-8") as f:
            f.write("项目,甲,乙,合计\n")
            for label, b, c, total in (
                    ("a", call % ("1001", "总公司"), call % ("1001", "华东子公司"), "=SUM(B2:C2)"),
                    ("b", call % ("1001", "总公司"), call % ("1002", "华东子公司"), "=SUM(B3:C3)"),
                    ("c", call % ("1001", "总公司"), call % ("1001", "总公司"), "=B4+C4"),
                    ("d", call % ("1001", "总公司"), call % ("1001", "华东子公司"), "=B5-C5"),
                    ("e", call % ("1001", "总公司"), call % ("1001", "华东子公司"),
                     '"=B6+C6+期末(""1001"", Books=""华南子公司"")"'),
                    ("f", '"=期末(""1001"")"', call % ("1001", "华东子公司"), "=SUM(B7:C7)"),
                    ("g", call % ("1001", "总公司-华南子公司"), call % ("1001", "华东子公司"),
                     "=SUM(B8:C8)"),
                    ("h", call % ("1001", "华东子公司-总公司"), call % ("1001", "华南子公司"),
                     "=SUM(B9:C9)")):
                f.write(",".join((label, b, c, total)) + "\n")
        server = Server(TALLYWEAVE, "", 2024)
        server.args = [TALLYWEAVE, "serve", *cls.books, "--listen", "127.0.0.1:0",
                       "--templates", templates]
        cls.server = server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.directory.cleanup()

    def command(self, *args, input=None):
        return subprocess.run([TALLYWEAVE, *args, *self.books], input=input,
                              capture_output=True, check=True).stdout.decode("utf-8")

    def test_batch_equals_the_command(self):
        rng = random.Random(5)
        requests = random_requests(5, 40, lines=True)
        for request in requests:
            books = rng.choice([None, "总公司", "华东子公司+华南子公司", "总公司-华南子公司"])
            if books is not None:
                request["Books"] = books
        lines = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests)
        expected = [json.loads(line)
                    for line in self.command("batch", input=lines.encode()).splitlines()]
        status, answers = self.server.json("POST", "/api/batch", requests)
        self.assertEqual(status, 200)
        self.assertEqual(answers, expected)
        status, answer = self.server.json("GET", "/api/value?Sid=1001&Books=" + urlquote("某公司"))
        self.assertEqual(status, 200)
        self.assertIn('the group has no book "某公司"', answer["error"])

    def test_health_names_every_book(self):
        status, health = self.server.json("GET", "/api/health")
        self.assertEqual(status, 200)
        self.assertEqual(health["books"], [{"name": n, "driver": "sqlite"}
                                           for n in ("总公司", "华东子公司", "华南子公司")])

    def test_lines_name_their_book_and_add_up(self):
        from decimal import Decimal
        query = "Sid=1122&rdt=5&M1=12&M2=12&Books=" + urlquote("总公司-华南子公司")
        status, lines = self.server.json("GET", "/api/lines?" + query)
        self.assertEqual(status, 200)
        _, value = self.server.json("GET", "/api/value?" + query)
        self.assertEqual(lines["value"], value["value"])
        self.assertEqual(sum((Decimal(l["amount"]) for l in lines["lines"]), Decimal(0)),
                         Decimal(value["value"]))
        self.assertEqual({l["book"] for l in lines["lines"]}, {"总公司", "华南子公司"})
        self.assertEqual(lines["request"]["Books"], "总公司-华南子公司")
        status, _, text = self.server.request("GET", "/api/lines?format=csv&" + query)
        self.assertTrue(text.decode("utf-8").startswith("book,credence_id,"))
        status, refused = self.server.json("GET", "/api/lines?Sid=1001&Books=" + urlquote("某公司"))
        self.assertEqual(status, 400)
        self.assertIn('no book "某公司"', refused["error"])

    def test_lines_a_page_at_a_time_across_books(self):
        """A group's lines come a page at a time as one book's do: the pages make up the whole
        set, in voucher date order across the books (equal days in the books' order), each line
        named and each book's lines its own in their order; the filter finds what it says; the
        total, and the running balance in date order, is the figure on every page; the subjects
        are named. The workbook has the book column."""
        from decimal import Decimal
        import openpyxl
        base = "/api/lines?Sid=1122&rdt=%E6%9C%9F%E6%9C%AB&M1=1&M2=12"
        _, whole = self.server.json("GET", base)
        lines = whole["lines"]
        self.assertGreater(len(lines), 200)
        order = ["总公司", "华东子公司", "华南子公司"]
        keys = [(l["credence_date"], order.index(l["book"])) for l in lines]
        self.assertEqual(keys, sorted(keys))
        self.assertGreater(sum(a[1] != b[1] for a, b in zip(keys, keys[1:])), len(order))
        for book in order:
            _, own = self.server.json("GET", base + "&Books=" + urlquote(book))
            self.assertEqual([l for l in lines if l["book"] == book], own["lines"], book)

        def pages(extra, limit):
            got, offset = [], 0
            while True:
                status, page = self.server.json(
                    "GET", "%s&offset=%d&limit=%d%s" % (base, offset, limit, extra))
                self.assertEqual(status, 200, extra)
                self.assertEqual((page["value"], page["count"]), (whole["value"], len(lines)))
                self.assertEqual(page["subjects"], {"1122": "应收账款"})
                self.assertEqual(page["request"]["Books"], "")
                got += page["lines"]
                offset += limit
                if offset >= page["found"]:
                    return got, page["found"]

        dated, found = pages("", 70)
        self.assertEqual(found, len(lines))
        self.assertEqual([{k: v for k, v in l.items() if k != "running_balance"} for l in dated],
                         lines)
        self.assertEqual(Decimal(dated[-1]["running_balance"]), Decimal(whole["value"]))
        for text in ("收回", str(lines[len(lines) // 2]["credence_no"])):
            found_lines, found = pages("&q=" + urlquote(text), 500)
            expected = [l for l in lines if any(text.lower() in str(l.get(k, "")).lower()
                                                for k in ("摘要", "credence_no", "company"))]
            self.assertTrue(expected, text)
            self.assertEqual(found, len(expected), text)
            self.assertEqual([{k: v for k, v in l.items() if k != "running_balance"}
                              for l in found_lines], expected, text)
        # The workbook of two books' lines: the book first on every line, then the total.
        query = "Sid=1122&rdt=5&M1=12&M2=12&Books=" + urlquote("总公司+华南子公司")
        status, headers, body = self.server.request("GET", "/api/lines?format=xlsx&" + query)
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers["content-disposition"])
        _, both = self.server.json("GET", "/api/lines?" + query)
        sheet = openpyxl.load_workbook(io.BytesIO(body)).active
        got = [list(row) for row in sheet.iter_rows(values_only=True)]
        self.assertEqual(got[0][:2], ["book", "credence_id"])
        self.assertEqual([row[0] for row in got[1:-1]], [l["book"] for l in both["lines"]])
        self.assertEqual([str(row[1]) for row in got[1:-1]],
                         [l["credence_id"] for l in both["lines"]])
        self.assertEqual({row[0] for row in got[1:-1]}, {"总公司", "华南子公司"})
        self.assertIn("total", got[-1][:2])
        self.assertEqual(round(got[-1][-1], 2), round(float(both["value"]), 2))

    def test_a_sum_over_books_has_their_lines(self):
        """The page's form of a cell that adds one figure over several books names the one
        request over those books, whose lines add up to the cell; any other sum has none."""
        status, report = self.server.json("GET", "/api/fill?template=sums.csv&months=12&detail=true")
        self.assertEqual(status, 200)
        asked = {row[0]: row[3].get("lines_request") for row in report["rows"][1:]}
        request = {"Sid": "1001", "rdt": "期末", "M1": 12, "M2": 12}
        self.assertEqual(asked, {
            "a": dict(request, Books="总公司+华东子公司"), "b": None, "c": None, "d": None,
            "e": dict(request, Books="总公司+华东子公司+华南子公司"), "f": None,
            "g": dict(request, Books="总公司+华东子公司-华南子公司"),
            "h": dict(request, Books="华东子公司+华南子公司-总公司")})
        status, report = self.server.json(
            "GET", "/api/fill?template=group_balance_sheet.xlsx&months=12&detail=true")
        self.assertEqual(status, 200)
        header = report["rows"][2]
        total = header.index("合计")
        sums = 0
        for row in report["rows"]:
            cell = row[total] if len(row) > total else None
            if not isinstance(cell, dict) or "lines_request" not in cell:
                continue
            sums += 1
            lines_request = cell["lines_request"]
            self.assertEqual(lines_request["Books"], "总公司+华东子公司+华南子公司", row[0])
            self.assertEqual({k: v for k, v in lines_request.items() if k != "Books"},
                             {k: v for k, v in row[2]["request"].items() if k != "Books"})
            query = "&".join("%s=%s" % (k, urlquote(v)) for k, v in lines_request.items())
            _, lines = self.server.json("GET", "/api/lines?limit=1&" + query)
            self.assertEqual(lines["value"], cell["value"], row[0])
        self.assertGreater(sums, 20)
        # The consolidated column subtracts the eliminations: no one request is its lines.
        self.assertFalse(any("lines_request" in cell for row in report["rows"] for cell in row[6:]
                             if isinstance(cell, dict)))

    def test_the_trial_balance_is_the_commands(self):
        for query, args in (("months=1-12&depth=1", ["--months", "1-12", "--depth", "1"]),
                            ("months=12&Books=" + urlquote("总公司"),
                             ["--months", "12", "--of", "总公司"])):
            expected = self.command("trial-balance", *args, "--format", "json")
            status, _, body = self.server.request("GET", "/api/trial-balance?" + query)
            self.assertEqual((status, body.decode("utf-8")), (200, expected), query)
        status, refused = self.server.json("GET", "/api/trial-balance?Books=" + urlquote("某公司"))
        self.assertEqual(status, 400)
        self.assertIn('no book "某公司"', refused["error"])

    def test_fill_equals_the_command(self):
        for name in ("group_balance_sheet.xlsx", "balance_sheet.csv"):
            expected = self.command("fill", os.path.join(EXAMPLES, name), "--months", "12",
                                    "--format", "csv")
            status, headers, body = self.server.request(
                "GET", "/api/fill?template=%s&months=12&format=csv" % name)
            self.assertEqual(status, 200)
            self.assertEqual(body.decode("utf-8"), expected, name)
            self.assertEqual(headers["x-tallyweave-failed-figures"], "0")


def urlquote(value):
    from urllib.parse import quote
    return quote(str(value).lower() if isinstance(value, bool) else str(value), safe="")


class Refusals(unittest.TestCase):
    """What a client may not do, each answered with a status and {"error": text}."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(TALLYWEAVE, BOOKS, 2024, "--max-body", "4096", "--max-batch",
                            "50").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def assertRefused(self, status, method, path, body=None, message=None):
        got, headers, data = self.server.request(method, path, body)
        self.assertEqual(got, status, "%s %s: %s" % (method, path, data))
        self.assertTrue(headers["content-type"].startswith("application/json"))
        error = json.loads(data)["error"]
        self.assertTrue(error)
        if message:
            self.assertIn(message, error)

    def test_templates_outside_the_list(self):
        for name in ("../CMakeLists.txt", "..%2FCMakeLists.txt", "%2Fetc%2Fpasswd",
                     "/etc/passwd", os.path.abspath(os.path.join(EXAMPLES, "balance_sheet.csv")),
                     "balance_sheet", "", "./balance_sheet.csv", "make_workbooks.py"):
            self.assertRefused(404, "GET", "/api/fill?template=" + name, message="no template")

    def test_bodies_and_batches_over_the_limits(self):
        self.assertRefused(413, "POST", "/api/batch", "[" + " " * 5000 + "]",
                           message="4096 bytes")
        self.assertRefused(413, "POST", "/api/batch", [{"Sid": "1001"}] * 51, message="limit is 50")

    def test_malformed_bodies_and_wrong_kinds(self):
        cases = [
            ("[{\"Sid\": \"1001\"", "not valid JSON"),
            ("{\"Sid\": \"1001\"}", "JSON array"),
            ("[1]", "request 1: a request is a JSON object"),
            ("[{\"Sid\": \"1001\"}, {\"rdt\": 3}]", "request 2: the request has no \"Sid\""),
            ("[{\"Sid\": \"1001\", \"M1\": \"one\"}]", "\"M1\" takes a whole number"),
            ("[{\"Sid\": \"1001\", \"M1\": 40000}]", "\"M1\" takes a whole number"),
            ("[{\"Sid\": \"1001\", \"isQuantity\": 1}]", "\"isQuantity\" takes true or false"),
            ("[{\"Sid\": \"1001\", \"rdt\": \"no such type\"}]", "\"rdt\" takes"),
            ("[{\"Sid\": \"1001\", \"dCN\": \"sqlite:/etc/passwd\"}]", "unknown key \"dCN\""),
            ("[" * 100 + "]" * 100, "nested more than"),
        ]
        for body, message in cases:
            self.assertRefused(400, "POST", "/api/batch", body, message)
        for query, message in [("M1=1", "no \"Sid\""), ("Sid=1001&M2=x", "\"M2\" takes"),
                               ("Sid=1001&Sid=1002", "more than once"),
                               ("Sid=1001&db=x", "unknown key \"db\"")]:
            self.assertRefused(400, "GET", "/api/value?" + query, message=message)
        base = "Sid=1122&rdt=5&"
        for query, message in [(base + "limit=0", "limit takes"), (base + "limit=1001", "1 to 1000"),
                               (base + "offset=-1", "offset takes"),
                               (base + "sort=name", "sort is date"),
                               (base + "limit=5&limit=6", "more than once"),
                               (base + "format=csv&limit=5", "the csv and xlsx forms"),
                               (base + "format=pdf", "format is"),
                               (base + "sort=amount&offset=19950&limit=100", "at most line 20000")]:
            self.assertRefused(400, "GET", "/api/lines?" + query, message=message)
        for query, message in [("months=1-12", "template=NAME"),
                               ("template=balance_sheet.csv&months=x", "months"),
                               ("template=balance_sheet.csv&format=pdf", "format"),
                               ("template=balance_sheet.csv&path=/tmp", "unknown parameter")]:
            self.assertRefused(400, "GET", "/api/fill?" + query, message=message)

    def test_unknown_routes_and_methods(self):
        self.assertRefused(404, "GET", "/api/nothing")
        self.assertRefused(404, "GET", "/../etc/passwd")

    def test_headers_of_every_answer(self):
        for path in ("/", "/app.js", "/api/health", "/api/nothing"):
            _, headers, _ = self.server.request("GET", path, headers={"Origin": "http://evil"})
            self.assertEqual(headers["content-security-policy"], "default-src 'self'")
            self.assertEqual(headers["x-content-type-options"], "nosniff")
            self.assertNotIn("access-control-allow-origin", headers)

    def test_access_log_names_method_path_status(self):
        self.server.request("GET", "/api/health?secret=1",
                            headers={"Authorization": "Bearer not-logged"})
        time.sleep(0.2)
        lines = [l for l in self.server.log if l.startswith("GET /api/health ")]
        self.assertTrue(lines, self.server.log)
        self.assertRegex(lines[-1], r"^GET /api/health 200 \d+ms$")
        self.assertFalse([l for l in self.server.log if "not-logged" in l or "secret" in l])


class Tokens(unittest.TestCase):

    def test_token_guards_the_api_not_the_page(self):
        with tempfile.NamedTemporaryFile("w", suffix=".token") as token_file:
            token_file.write("s3cret-token\n")
            token_file.flush()
            for args in (["--token", "s3cret-token"], ["--token-file", token_file.name]):
                with Server(TALLYWEAVE, BOOKS, 2024, *args) as server:
                    for headers, status in [({}, 401),
                                            ({"Authorization": "Bearer wrong"}, 401),
                                            ({"Authorization": "Bearer s3cret-token-"}, 401),
                                            ({"Authorization": "Bearer s3cret-toke"}, 401),
                                            ({"Authorization": "s3cret-token"}, 401),
                                            ({"Authorization": "Basic s3cret-token"}, 401),
                                            ({"Authorization": "Bearer s3cret-token"}, 200),
                                            ({"Authorization": "bearer s3cret-token"}, 200)]:
                        got, _, body = server.request("GET", "/api/templates", headers=headers)
                        self.assertEqual(got, status, "%s: %s" % (headers, body))
                        if status == 401:
                            self.assertIn("token", json.loads(body)["error"])
                    self.assertEqual(server.request("GET", "/")[0], 200)
                    self.assertFalse([l for l in server.log if "s3cret" in l])

    def test_cors_only_for_the_named_origin(self):
        origin = "https://dash.example"
        with Server(TALLYWEAVE, BOOKS, 2024, "--token", "t", "--cors", origin) as server:
            auth = {"Authorization": "Bearer t"}
            _, headers, _ = server.request("GET", "/api/health", headers={"Origin": origin, **auth})
            self.assertEqual(headers.get("access-control-allow-origin"), origin)
            _, headers, _ = server.request("GET", "/api/health",
                                           headers={"Origin": "https://other.example", **auth})
            self.assertNotIn("access-control-allow-origin", headers)
            # The preflight carries no token and gets none of the data.
            status, headers, body = server.request(
                "OPTIONS", "/api/batch",
                headers={"Origin": origin, "Access-Control-Request-Method": "POST",
                         "Access-Control-Request-Headers": "authorization, content-type"})
            self.assertEqual((status, body), (204, b""))
            self.assertIn("Authorization", headers["access-control-allow-headers"])
            self.assertEqual(server.request("POST", "/api/batch", "[]",
                                            headers={"Origin": origin})[0], 401)

    def test_non_loopback_needs_a_token(self):
        for listen in ("0.0.0.0:0", "[::]:0", "192.0.2.1:8080", "example.com:80"):
            done = subprocess.run([TALLYWEAVE, "serve", "--db", BOOKS, "--year", "2024",
                                   "--listen", listen], capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 2, listen)
            self.assertIn("only a loopback address", done.stderr)
            self.assertEqual(done.stdout, "")

    def test_non_loopback_with_a_token_serves(self):
        with Server(TALLYWEAVE, BOOKS, 2024, "--token", "t", listen="0.0.0.0:0") as server:
            self.assertTrue(server.url.startswith("listening on http://0.0.0.0:"))
            self.assertEqual(server.request("GET", "/api/health",
                                            headers={"Authorization": "Bearer t"})[0], 200)


class Lifecycle(unittest.TestCase):

    def test_sigterm_answers_what_was_taken_and_exits_zero(self):
        import threading
        server = Server(TALLYWEAVE, BIG_BOOKS, 2024, "--workers", "1").__enter__()
        try:
            # The one worker writes a long answer to a client that does not read; a second
            # request waits in the queue when the signal comes, and is answered all the same.
            with HeldWorker(server.port):
                queued = {}
                waiting = threading.Thread(
                    target=lambda: queued.update(status=server.request("GET", "/api/templates")[0]))
                waiting.start()
                time.sleep(0.3)
                server.process.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                # A connection that comes after the signal is told the server is stopping.
                status, _, body = server.request("GET", "/api/templates")
                self.assertEqual((status, json.loads(body)["error"]),
                                 (503, "the server is stopping"))
                self.assertIsNone(server.process.poll())
            self.assertEqual(server.stop(), 0)
            waiting.join()
            self.assertEqual(queued, {"status": 200})
            with self.assertRaises(ConnectionRefusedError):  # nothing listens there any more
                socket.create_connection(("127.0.0.1", server.port), timeout=5)
        finally:
            server.stop()

    def test_a_request_that_waits_too_long_gets_503(self):
        with Server(TALLYWEAVE, BIG_BOOKS, 2024, "--workers", "1", "--max-wait", "300") as server:
            # The one worker writes a long answer to a client that does not read. The next
            # request is told to come back when --max-wait is over, not when the worker is free.
            with HeldWorker(server.port):
                started = time.monotonic()
                status, headers, body = server.request("GET", "/api/health")
                waited = time.monotonic() - started
            self.assertEqual(status, 503)
            self.assertEqual(headers.get("retry-after"), "1")
            self.assertIn("busy", json.loads(body)["error"])
            self.assertLess(waited, 5)
            self.assertEqual(server.request("GET", "/api/health")[0], 200)

    def test_books_that_cannot_be_opened(self):
        done = subprocess.run([TALLYWEAVE, "serve", "--db", "/nonexistent/dir/books.db",
                               "--year", "2024", "--listen", "127.0.0.1:0"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot open the books", done.stderr)


def main():
    global TALLYWEAVE, BOOKS, BIG_BOOKS
    TALLYWEAVE = sys.argv.pop(1)
    with tempfile.TemporaryDirectory() as directory, tempfile.TemporaryDirectory() as big:
        BOOKS = make_books(TALLYWEAVE, directory)
        BIG_BOOKS = make_books(TALLYWEAVE, big, lines=100000)
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
