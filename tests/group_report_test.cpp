// Group reports (template/group_report.h) on the demo group's three books: each book's figure is
// its own whole report's, a group figure their sum and difference, the lines of a group figure
// add up to it with their book named, the check and the trial balance go over every book, and a
// book that cannot be read fails the report as a whole, naming the book. Also the names of books
// and Books in figure calls.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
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
