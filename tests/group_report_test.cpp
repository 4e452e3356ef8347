// Group reports (template/group_report.h) on the demo group's three books: each book's figure is
// its own whole report's, a group figure their sum and difference, the lines of a group figure
// add up to it with their book named, the check and the trial balance go over every book, and a
// book that cannot be read fails the report as a whole, naming the book. Also the names of books
// and Books in figure calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "books/demo_books.h"
#include "tallyweave/dev.h"
#include "template/book_names.h"
#include "template/figure_call.h"
#include "template/fill.h"
#include "template/group.h"
#include "template/group_report.h"
#include "template/request_table.h"
#include "template/template.h"
#include "test_support.h"

namespace tallyweave::templates {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

TEST(BookNamesTest, ExpressionsReadAsSumsAndDifferencesOfNames) {
  struct Case {
    const char* text;
    const char* written;  // BooksText of the terms; null: refused
    const char* fault = "";
  };
  const Case cases[] = {
      {"总公司", "总公司"},
      {"总公司+华东子公司-华南子公司", "总公司+华东子公司-华南子公司"},
      {" 总公司 +\t华东子公司 ", "总公司+华东子公司"},
      {"Acme Ltd-Acme Ltd", "Acme Ltd-Acme Ltd"},
      {"", nullptr, "at least one book"},
      {"总公司+", nullptr, "empty name"},
      {"-总公司", nullptr, "empty name"},
      {"总公司++华东", nullptr, "empty name"},
      {"a=b", nullptr, "holds no \"=\""},
      {"a\"b", nullptr, "holds no \"\"\""},
      {"a\x01", nullptr, "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<std::vector<BookTerm>> terms = ParseBooks(c.text, &error);
    if (c.written == nullptr) {
      EXPECT_FALSE(terms);
      EXPECT_THAT(error, HasSubstr(c.fault));
    } else {
      ASSERT_TRUE(terms) << error;
      EXPECT_EQ(BooksText(*terms), c.written);
    }
  }
  EXPECT_NE(BookNameFault(" 总公司"), "");  // a name as given keeps its blanks, and is refused
}

// Books is read into the call, written one way however it was spaced, and tells calls apart.
TEST(BookNamesTest, FigureCallsNameTheirBooks) {
  std::string error;
  const std::optional<FigureCall> call =
      ParseFigureCall("=期末(\"1122\", Books=\"总公司 + 华东子公司\", Company=\"C-华南\")", &error);
  ASSERT_TRUE(call) << error;
  EXPECT_EQ(call->books, "总公司+华东子公司");
  EXPECT_EQ(call->request.Company, "C-华南");

  for (const char* wrong : {"=期末(\"1\", Books=\"a\", Books=\"b\")", "=期末(\"1\", Books=a)",
                            "=期末(\"1\", Books=\"a+\")"}) {
    EXPECT_FALSE(ParseFigureCall(wrong, &error)) << wrong;
  }
  EXPECT_THAT(error, HasSubstr("empty name"));

  RequestTable table;
  const auto add = [&table](const char* text) {
    std::string e;
    return table.Add(*ParseFigureCall(text, &e));
  };
  const size_t first = add("=期末(\"1122\", Books=\"甲+乙\")");
  EXPECT_EQ(add("=期末(\"1122\", Books=\" 甲 + 乙 \")"), first);
  EXPECT_NE(add("=期末(\"1122\")"), first);
  EXPECT_NE(add("=期末(\"1122\", Books=\"甲\")"), first);
  EXPECT_EQ(table.Get(first).books, "甲+乙");
  EXPECT_EQ(table.Get(first).request.Sid, "1122");
}

// The demo group's books, each an SQLite file, and a group over them.
class GroupReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (size_t i = 0; i < tool::DemoGroupMembers().size(); ++i) {
      tool::DemoOptions options;
      options.lines = 1500;
      options.member = static_cast<int>(i);
      options.seed = 7 + i;
      const std::string path = dir_->File(std::to_string(i) + ".db");
      tool::GenerateDemoBooks(options, *tool::MakeSqliteSink(path, false));
      books_.push_back({tool::DemoGroupMembers()[i].name, "sqlite:" + path});
    }
  }
  static void TearDownTestSuite() {
    books_.clear();
    delete dir_;
    dir_ = nullptr;
  }

  std::unique_ptr<Group> MakeGroup(std::vector<GroupBook> books = books_, size_t jobs = 0) {
    GroupSettings settings;
    settings.year = 2024;
    settings.jobs = jobs;
    std::string error;
    std::unique_ptr<Group> group = Group::Make(std::move(books), std::move(settings), &error);
    EXPECT_NE(group, nullptr) << error;
    return group;
  }

  // The answers of one book alone, in a whole report of its own on this thread.
  static std::vector<ReportAnswer> OneBook(size_t book,
                                           const std::vector<ReportRequest>& requests) {
    Dev dev;
    const std::string& books = books_[book].connection_string;
    dev.Create(Variant(int32_t{2024}), Variant(books), Variant(books));
    std::unique_ptr<Connection> connection = Connection::Open(books);
    return dev.GetReport(*connection, requests);
  }

  static ReportRequest Request(const char* sid, ReportDataType rdt, const char* company = "") {
    ReportRequest request;
    request.Sid = sid;
    request.rdt = rdt;
    request.M1 = 1;
    request.M2 = 12;
    request.Company = company;
    return request;
  }

  // No snapshot is held on any of the group's books (their connections stay open): each can be
  // locked for writing.
  static void Writable(const Group& group) {
    for (size_t i = 0; i < group.size(); ++i) {
      const std::string& books = group.book(i).connection_string;
      if (std::filesystem::exists(books.substr(7))) {
        testing::RunSqlite(books.substr(7), "BEGIN EXCLUSIVE; ROLLBACK;");
      }
    }
  }

  testing::WarningCapture capture_;
  static TempDir* dir_;
  static std::vector<GroupBook> books_;
};

TempDir* GroupReportTest::dir_ = nullptr;
std::vector<GroupBook> GroupReportTest::books_;

TEST_F(GroupReportTest, AGroupFigureIsTheSumAndDifferenceOfItsBooksFigures) {
  const std::vector<ReportRequest> requests = {
      Request(" 1002 ", ReportDataType::期末), Request("1122", ReportDataType::期末, "C-华南"),
      Request("6001", ReportDataType::本期, "C-华东"), Request("6401+6001", ReportDataType::累计)};
  std::vector<std::vector<ReportAnswer>> alone;
  for (size_t book = 0; book < books_.size(); ++book) alone.push_back(OneBook(book, requests));

  const std::unique_ptr<Group> group = MakeGroup();
  struct Case {
    const char* books;
    std::vector<std::pair<size_t, int>> terms;  // book, sign
  };
  const Case cases[] = {
      {"", {{0, 1}, {1, 1}, {2, 1}}},
      {"华东子公司", {{1, 1}}},
      {"总公司-华南子公司+总公司", {{0, 1}, {2, -1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.books);
    CaughtError error;
    const std::vector<ReportAnswer> answers = GetGroupReport(
        *group, requests, std::vector<std::string>(requests.size(), c.books), {}, &error);
    ASSERT_EQ(error.Number, 0) << error.Description;
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      int64_t expected = 0;
      for (const auto& [book, sign] : c.terms) expected += sign * alone[book][i].value.units();
      EXPECT_EQ(answers[i].value.units(), expected) << requests[i].Sid;
      EXPECT_FALSE(answers[i].failed);
      EXPECT_EQ(answers[i].Sid, alone[0][i].Sid);  // trimmed, as each book leaves it
      EXPECT_EQ(answers[i].YY, 2024);
    }
  }
  // The pairs the demo group keeps agree: the parent's receivable from 华南 is 华南's payable.
  CaughtError error;
  const std::vector<ReportAnswer> pair =
      GetGroupReport(*group,
                     {Request("1122", ReportDataType::期末, "C-华南"),
                      Request("2202", ReportDataType::期末, "C-总公司")},
                     {"总公司", "华南子公司"}, {}, &error);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_GT(pair[0].value, Money());
  EXPECT_EQ(pair[0].value, pair[1].value);
}

TEST_F(GroupReportTest, WarningsFindingsAndRefusedBooksNameTheirBook) {
  // 华东's voucher lines lose a money column: its figures fail there, and only there.
  TempDir broken;
  const std::string path = broken.File("east.db");
  std::filesystem::copy_file(books_[1].connection_string.substr(7), path);
  testing::RunSqlite(path, "ALTER TABLE D2024CredenceItem RENAME COLUMN lender_money TO gone");
  std::vector<GroupBook> books = books_;
  books[1].connection_string = "sqlite:" + path;
  const std::unique_ptr<Group> group = MakeGroup(books);

  std::vector<std::vector<std::string>> failed_books;
  CaughtError error;
  const std::vector<ReportAnswer> answers = GetGroupReport(
      *group, {Request("1001", ReportDataType::期末)}, {""}, {}, &error, &failed_books);
  ASSERT_EQ(error.Number, 0) << error.Description;
  EXPECT_TRUE(answers[0].failed);
  EXPECT_THAT(answers[0].warnings, Each(StartsWith("华东子公司: ")));
  EXPECT_THAT(failed_books[0], ElementsAre("华东子公司"));

  const std::vector<ReportAnswer> refused = GetGroupReport(
      *group, {Request("1001", ReportDataType::期末)}, {"总公司+华北子公司"}, {}, &error);
  EXPECT_TRUE(refused[0].failed);
  EXPECT_THAT(refused[0].warnings,
              ElementsAre(AllOf(HasSubstr("the group has no book \"华北子公司\""),
                                HasSubstr("总公司, 华东子公司, 华南子公司"))));

  std::string reason;
  const std::optional<std::vector<RequestFinding>> findings = CheckGroupRequests(
      *group, {Request("9999", ReportDataType::期末), Request("1001", ReportDataType::期末)},
      {"总公司+华南子公司", "某公司"}, &reason);
  ASSERT_TRUE(findings) << reason;
  std::vector<std::string> messages;
  for (const RequestFinding& finding : *findings) messages.push_back(finding.message);
  EXPECT_THAT(messages, ElementsAre(StartsWith("总公司: subject 9999 "),
                                    StartsWith("华南子公司: subject 9999 "),
                                    HasSubstr("the group has no book \"某公司\"")));
}

// A book that cannot be opened fails the report as a whole: no figure stands, and the error
// names the book.
TEST_F(GroupReportTest, ABookThatCannotBeOpenedFailsTheWholeReport) {
  std::vector<GroupBook> books = books_;
  books[2].connection_string = "sqlite:" + dir_->File("gone.db");
  const std::unique_ptr<Group> group = MakeGroup(books);
  CaughtError error;
  const std::vector<ReportAnswer> answers = GetGroupReport(
      *group, {Request("1001", ReportDataType::期末), Request("1002", ReportDataType::期末)},
      {"总公司", ""}, {}, &error);
  EXPECT_EQ(error.Number, error_number::kCannotOpen);
  EXPECT_THAT(error.Description, StartsWith("华南子公司: cannot open the books "));
  for (const ReportAnswer& answer : answers) {
    EXPECT_TRUE(answer.failed);
    EXPECT_EQ(answer.value, Money());
  }
  // A report that does not read that book does not fail.
  GetGroupReport(*group, {Request("1001", ReportDataType::期末)}, {"总公司"}, {}, &error);
  EXPECT_EQ(error.Number, 0);
}

TEST_F(GroupReportTest, JobsBoundTheBooksReadAtOnce) {
  for (const size_t jobs : {size_t{1}, size_t{2}, size_t{0}}) {
    const std::unique_ptr<Group> group = MakeGroup(books_, jobs);
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    const std::vector<std::string> errors =
        group->RunEach({0, 1, 2}, [&](size_t, Dev&, Connection&) {
          const int running = ++now;
          for (int seen = most; running > seen && !most.compare_exchange_weak(seen, running);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          --now;
        });
    EXPECT_THAT(errors, Each(""));
    EXPECT_EQ(most.load(), jobs == 0 ? 3 : static_cast<int>(jobs)) << jobs;
  }
}

// The lines of a group figure: each book's, named, a subtracted book's turned, adding up to it.
TEST_F(GroupReportTest, LinesAcrossBooksAddUpToTheGroupFigure) {
  const std::unique_ptr<Group> group = MakeGroup();
  const ReportRequest request = Request("1122", ReportDataType::期末);
  GroupLines lines(*group, request, "总公司-华南子公司");
  ASSERT_TRUE(lines.ok()) << lines.error();
  CaughtError error;
  const std::vector<ReportAnswer> answers =
      GetGroupReport(*group, {request}, {"总公司-华南子公司"}, {}, &error);
  EXPECT_EQ(lines.figure(), answers[0].value);

  std::map<std::string, int64_t> by_book;
  int64_t total = 0;
  bool turned = true;
  std::vector<std::string> warnings;
  const Money walked = lines.Walk(
      [&](const ReportLine& line) {
        by_book[line.book] += line.amount.units();
        total += line.amount.units();
        if (line.book == "华南子公司") turned = turned && line.part.starts_with("-");
        return true;
      },
      &warnings);
  EXPECT_THAT(warnings, ::testing::IsEmpty());
  EXPECT_EQ(walked, lines.figure());
  EXPECT_EQ(total, lines.figure().units());
  EXPECT_TRUE(turned);
  const std::vector<ReportAnswer> south = OneBook(2, {request});
  EXPECT_EQ(by_book["华南子公司"], -south[0].value.units());
  EXPECT_EQ(by_book.size(), 2u);

  GroupLines refused(*group, request, "总公司+无此公司");
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("\"无此公司\""));
}

// The rows of one walk, each as the fields that tell it apart, with its book.
struct WalkedRow {
  std::string book;
  std::string key;  // voucher, date, part, exact amount; "rounding"/"group" for those rows
  std::optional<int32_t> day;

  bool operator==(const WalkedRow&) const = default;
};

WalkedRow RowOf(const ReportLine& line) {
  WalkedRow row;
  row.book = line.book;
  row.key = (line.rounding ? "rounding "
             : line.group  ? "group "
                           : "") +
            line.credence_id + " " + line.credence_no + " " + line.credence_date + " " +
            line.subject_id + line.company + " " + line.part + " " + line.exact_amount;
  if (!line.rounding && !line.group && line.credence_date.size() == 10) {
    row.day = std::stoi(line.credence_date.substr(0, 4) + line.credence_date.substr(5, 2) +
                        line.credence_date.substr(8, 2));
  }
  return row;
}

// The lines of a group figure come in voucher date order across the books, equal days in the
// order of the Books; each book's lines are exactly that book's own walk, in its order, a
// rounding row right after the lines it rounds and group rows where their book puts them; the
// total is the figure. 华东's amounts have a fifth decimal here, so its statements have
// rounding rows; 华南 has no lines at all in one case.
TEST_F(GroupReportTest, LinesComeInDateOrderAcrossTheBooks) {
  TempDir changed;
  std::vector<GroupBook> books = books_;
  const std::string east = changed.File("east.db");
  std::filesystem::copy_file(books_[1].connection_string.substr(7), east);
  testing::RunSqlite(east,
                     "UPDATE D2024CredenceItem SET lender_money = lender_money + 0.00003 "
                     "WHERE lender_money <> 0 AND rowid % 3 = 0");
  books[1].connection_string = "sqlite:" + east;
  const std::string empty = changed.File("south.db");
  std::filesystem::copy_file(books_[2].connection_string.substr(7), empty);
  testing::RunSqlite(empty, "DELETE FROM D2024CredenceItem WHERE subject_id LIKE '1122%'");
  std::vector<GroupBook> with_empty = books_;
  with_empty[2].connection_string = "sqlite:" + empty;

  struct Case {
    const char* books;
    const char* sid;
    ReportDataType rdt;
    bool dated;  // each book's own lines come in date order, so the merged ones do
    bool empty_south = false;
  };
  const Case cases[] = {
      {"", "1122", ReportDataType::期末, true},
      {"总公司-华东子公司+华南子公司", "6001", ReportDataType::本期, true},
      {"华南子公司+总公司", "1122", ReportDataType::期末, true, true},
      {"", "1001+1002", ReportDataType::期末, false},
      {"华东子公司+总公司", "1122", ReportDataType::借余, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.books) + " " + c.sid);
    const std::vector<GroupBook>& used = c.empty_south ? with_empty : books;
    const std::unique_ptr<Group> group = MakeGroup(used, 1);  // one job: the walk is not bounded
    ReportRequest request = Request(c.sid, c.rdt);
    GroupLines lines(*group, request, c.books);
    ASSERT_TRUE(lines.ok()) << lines.error();
    std::vector<WalkedRow> merged;
    std::vector<std::string> warnings;
    bool stopped = true;
    const Money total = lines.Walk(
        [&](const ReportLine& line) {
          merged.push_back(RowOf(line));
          return true;
        },
        &warnings, &stopped);
    EXPECT_THAT(warnings, ::testing::IsEmpty());
    EXPECT_FALSE(stopped);
    EXPECT_EQ(total, lines.figure());

    std::string error;
    const std::vector<BookTerm> terms =
        *ParseBooks(*c.books ? c.books : "总公司+华东子公司+华南子公司", &error);
    std::map<std::string, std::vector<WalkedRow>> own;  // by book: its own walk, turned as merged
    std::vector<std::string> order;
    for (const BookTerm& term : terms) {
      order.push_back(term.name);
      GroupLines alone(*group, request, (term.subtract ? "总公司-" : "") + term.name);
      ASSERT_TRUE(alone.ok()) << alone.error();
      alone.Walk(
          [&](const ReportLine& line) {
            if (line.book == term.name) own[term.name].push_back(RowOf(line));
            return true;
          },
          nullptr);
    }
    std::map<std::string, std::vector<WalkedRow>> by_book;
    for (const WalkedRow& row : merged) by_book[row.book].push_back(row);
    for (const std::string& name : order) EXPECT_EQ(by_book[name], own[name]) << name;
    EXPECT_EQ(by_book.size(), own.size());
    if (c.empty_south) {
      EXPECT_TRUE(by_book["华南子公司"].empty());
    } else if (c.rdt == ReportDataType::期末) {
      EXPECT_TRUE(
          std::any_of(by_book["华东子公司"].begin(), by_book["华东子公司"].end(),
                      [](const WalkedRow& row) { return row.key.starts_with("rounding"); }));
    }

    if (c.dated) {
      // Days never go back; on one day the books come in the order of the Books.
      for (size_t i = 1; i < merged.size(); ++i) {
        const WalkedRow& a = merged[i - 1];
        const WalkedRow& b = merged[i];
        if (!a.day || !b.day) continue;
        ASSERT_LE(*a.day, *b.day) << i;
        if (*a.day == *b.day && a.book != b.book) {
          ASSERT_LT(std::find(order.begin(), order.end(), a.book) - order.begin(),
                    std::find(order.begin(), order.end(), b.book) - order.begin())
              << i;
        }
      }
      // The books do interleave.
      size_t runs = 0;
      for (size_t i = 1; i < merged.size(); ++i) runs += merged[i].book != merged[i - 1].book;
      if (!c.empty_south) {
        EXPECT_GT(runs, order.size());
      }
    }
  }
}

// A walk stopped early stops every book at once and counts what was handed on; a book that cannot
// be read when the lines are walked, a visitor that throws, and a Books that names one book twice
// end the walk without waiting for anything. Each ends its snapshots: the books can be written.
TEST_F(GroupReportTest, StoppedFailedAndRepeatedWalksEnd) {
  const ReportRequest request = Request("1122", ReportDataType::期末);
  {
    const std::unique_ptr<Group> group = MakeGroup();
    GroupLines lines(*group, request, "");
    ASSERT_TRUE(lines.ok());
    int64_t handed = 0;
    int count = 0;
    bool stopped = false;
    const Money total = lines.Walk(
        [&](const ReportLine& line) {
          handed += line.amount.units();
          return ++count < 40;
        },
        nullptr, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(count, 40);
    EXPECT_EQ(total.units(), handed);
    Writable(*group);
  }
  {
    const std::unique_ptr<Group> group = MakeGroup();
    GroupLines lines(*group, request, "总公司+华东子公司");
    ASSERT_TRUE(lines.ok());
    std::vector<std::string> warnings;
    int count = 0;
    bool stopped = true;
    lines.Walk(
        [&](const ReportLine&) {
          if (++count == 3) throw std::runtime_error("no room");
          return true;
        },
        &warnings, &stopped);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(count, 3);
    EXPECT_THAT(warnings, ElementsAre(HasSubstr("no room")));
    Writable(*group);
  }
  {
    // 华南's file goes between the figure and the lines.
    TempDir moved;
    std::vector<GroupBook> books = books_;
    const std::string south = moved.File("south.db");
    std::filesystem::copy_file(books_[2].connection_string.substr(7), south);
    books[2].connection_string = "sqlite:" + south;
    const std::unique_ptr<Group> group = MakeGroup(books);
    GroupLines lines(*group, request, "");
    ASSERT_TRUE(lines.ok()) << lines.error();
    std::filesystem::remove(south);
    std::vector<std::string> warnings;
    std::set<std::string> named;
    lines.Walk(
        [&](const ReportLine& line) {
          named.insert(line.book);
          return true;
        },
        &warnings);
    EXPECT_THAT(warnings, ElementsAre(StartsWith("华南子公司: cannot open the books ")));
    EXPECT_EQ(named, (std::set<std::string>{"总公司", "华东子公司"}));
    Writable(*group);
  }
  {
    // A book named twice is walked for each term, one after the other, each in its own order.
    const std::unique_ptr<Group> group = MakeGroup();
    std::vector<std::vector<std::string>> runs;  // the books of each run of one book's rows
    std::vector<std::vector<WalkedRow>> rows_of_runs;
    GroupLines twice(*group, request, "华东子公司-总公司+华东子公司");
    ASSERT_TRUE(twice.ok());
    const Money total = twice.Walk(
        [&](const ReportLine& line) {
          if (rows_of_runs.empty() || rows_of_runs.back().back().book != line.book) {
            rows_of_runs.emplace_back();
          }
          rows_of_runs.back().push_back(RowOf(line));
          return true;
        },
        nullptr);
    EXPECT_EQ(total, twice.figure());
    ASSERT_EQ(rows_of_runs.size(), 3u);
    EXPECT_EQ(rows_of_runs[0], rows_of_runs[2]);
    EXPECT_EQ(rows_of_runs[1].front().book, "总公司");
    Writable(*group);
  }
}

// The group's trial balance adds its books' subject by subject, and ties as theirs do.
TEST_F(GroupReportTest, TheTrialBalanceAddsTheBooks) {
  const std::unique_ptr<Group> group = MakeGroup();
  TrialBalanceOptions options;
  options.M1 = 1;
  options.M2 = 12;
  options.columns = PeriodColumns::kQuarter;
  CaughtError error;
  const std::optional<TrialBalance> sum = GetGroupTrialBalance(*group, options, "", &error);
  ASSERT_TRUE(sum) << error.Description;
  EXPECT_TRUE(sum->ties()) << ::testing::PrintToString(sum->differences);
  ASSERT_EQ(sum->periods.size(), 4u);
  std::map<std::string, int64_t> closing;  // by code, the last quarter, over the books
  for (const GroupBook& book : books_) {
    Dev dev;
    dev.Create(Variant(int32_t{2024}), Variant(book.connection_string),
               Variant(book.connection_string));
    std::unique_ptr<Connection> connection = Connection::Open(book.connection_string);
    const std::optional<TrialBalance> one = dev.GetTrialBalance(*connection, options);
    ASSERT_TRUE(one);
    for (const TrialBalanceRow& row : one->rows)
      closing[row.code] += row.figures[3].closing.units();
  }
  ASSERT_EQ(sum->rows.size(), closing.size());
  for (const TrialBalanceRow& row : sum->rows) {
    EXPECT_EQ(row.figures[3].closing.units(), closing[row.code]) << row.code;
  }

  options.nonzero = true;
  const std::optional<TrialBalance> none =
      GetGroupTrialBalance(*group, options, "华东子公司-华东子公司", &error);
  ASSERT_TRUE(none) << error.Description;
  EXPECT_THAT(none->rows, ::testing::IsEmpty());
}

}  // namespace
}  // namespace tallyweave::templates
