// The books of the engine tests and a fixture that opens them: a Dev created for 2007 on the
// books, the host's connection, and captured warnings with the month fixed at June.
//
// The books (tests/fixtures/year2007_*.sql and friends) are small enough to check every figure by
// hand; the comments of the tests give the lines each figure is made of.
#ifndef TALLYWEAVE_TESTS_ENGINE_BOOKS_H_
#define TALLYWEAVE_TESTS_ENGINE_BOOKS_H_

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "books.h"
#include "tallyweave/dev.h"
#include "tallyweave/money.h"
#include "test_support.h"

namespace tallyweave::testing {

// How the 2007 tables are stored: as the engine names them with DATE vouchers, with TIMESTAMP
// vouchers dated 'yyyy-mm-dd 00:00:00', or named in lower case after the year.
enum class BookKind { kStandard, kTimestamp, kLowerCase };

inline std::string BookKindName(BookKind kind) {
  switch (kind) {
    case BookKind::kStandard:
      return "Standard";
    case BookKind::kTimestamp:
      return "Timestamp";
    case BookKind::kLowerCase:
      return "LowerCase";
  }
  return "";
}

// The fixture files of the full books of one kind.
inline std::vector<std::string> BookFixtures(BookKind kind = BookKind::kStandard) {
  std::vector<std::string> files;
  switch (kind) {
    case BookKind::kStandard:
      files = {"year2007_tables.sql", "year2007_subjects.sql", "year2007_vouchers.sql"};
      break;
    case BookKind::kTimestamp:
      files = {"year2007_tables_timestamp.sql", "year2007_subjects.sql",
               "year2007_vouchers_timestamp.sql"};
      break;
    case BookKind::kLowerCase:
      files = {"year2007_tables_lower.sql", "year2007_subjects.sql", "year2007_vouchers.sql"};
      break;
  }
  for (const char* file : {"year2007_lines.sql", "code_tables.sql", "carrydown.sql", "settings.sql",
                           "year2006.sql", "year2008_no_quantity.sql"}) {
    files.emplace_back(file);
  }
  return files;
}

// A money amount from its decimal text; fails the test for malformed text.
inline Money M(const char* text) {
  const std::optional<Money> money = Money::TryFromDecimalText(text);
  EXPECT_TRUE(money.has_value()) << text;
  return money.value_or(Money());
}

// A request on the 2007 books: subject, type and months; the other fields as the test sets them.
inline ReportRequest Request(std::string Sid, ReportDataType rdt, int16_t M1, int16_t M2) {
  ReportRequest request;
  request.Sid = std::move(Sid);
  request.rdt = rdt;
  request.M1 = M1;
  request.M2 = M2;
  return request;
}

// The date delimiters Create takes. Every figure must be the same with either on every backend,
// so the engine suites run with both.
inline std::vector<std::string> DateDelimiters() { return {"'", "#"}; }

// The name part of a delimiter in a test's name: nothing for the default one.
inline std::string DelimiterName(const std::string& brackets) {
  return brackets == "#" ? "_HashDates" : "";
}

// Books of one kind on one backend, a Dev created for 2007 on them with a date delimiter, and the
// host's connection.
class BooksFixture {
 public:
  explicit BooksFixture(Backend backend, BookKind kind = BookKind::kStandard,
                        std::vector<std::string> extra_sql = {}, std::string brackets = "'")
      : books_(MakeBooks(backend, BookFixtures(kind))), brackets_(std::move(brackets)) {
    for (const std::string& sql : extra_sql) books_->Run(sql);
    Create();
    connection_ = books_->Connect();
  }

  // Creates the context again for 2007 on the books, with the fixture's delimiter.
  void Create() {
    dev_.Create(Variant(int32_t{2007}), Variant(books_->connection_string()),
                Variant(books_->connection_string()), "%", brackets_);
  }
  const std::string& brackets() const { return brackets_; }
  // A date as the engine writes it into a statement with the fixture's delimiter.
  std::string DateInStatement(const std::string& date) const {
    return brackets_ + date + brackets_;
  }

  // The figure of a request on the host's connection; the request receives what is written back.
  Money Figure(ReportRequest& request) {
    request.dCN = connection_.get();
    return dev_.GetReportData(request);
  }
  Money Figure(ReportRequest&& request) { return Figure(request); }

  Books& books() { return *books_; }
  Dev& dev() { return dev_; }
  Connection* connection() { return connection_.get(); }

 private:
  std::unique_ptr<Books> books_;
  std::string brackets_;
  Dev dev_;
  std::unique_ptr<Connection> connection_;
};

// A backend and a date delimiter of an engine suite.
struct EngineParam {
  Backend backend;
  std::string brackets;
};

inline void PrintTo(const EngineParam& param, std::ostream* os) {
  *os << BackendName(param.backend) << " with " << param.brackets;
}

// Every backend of the run with every delimiter.
inline std::vector<EngineParam> EngineParams() {
  std::vector<EngineParam> params;
  for (const Backend backend : TestBackends()) {
    for (const std::string& brackets : DateDelimiters()) params.push_back({backend, brackets});
  }
  return params;
}

inline std::string EngineParamName(const ::testing::TestParamInfo<EngineParam>& info) {
  return BackendName(info.param.backend) + DelimiterName(info.param.brackets);
}

// A test on every backend with every delimiter, with warnings captured (month fixed at June) and
// the standard books.
class EngineTest : public ::testing::TestWithParam<EngineParam> {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<BooksFixture>(GetParam().backend, BookKind::kStandard,
                                              std::vector<std::string>{}, GetParam().brackets);
  }
  void TearDown() override { fixture_.reset(); }

  Money Figure(ReportRequest& request) { return fixture_->Figure(request); }
  Money Figure(ReportRequest&& request) { return fixture_->Figure(request); }
  BooksFixture& books() { return *fixture_; }

  WarningCapture warnings_{6};
  std::unique_ptr<BooksFixture> fixture_;
};

inline std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendName(info.param);
}

}  // namespace tallyweave::testing

#endif  // TALLYWEAVE_TESTS_ENGINE_BOOKS_H_
