// The batch contract: request lines in, one answer line each, in order, over demo books.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "batch.h"
#include "books/demo_books.h"
#include "support/convert.h"
#include "support/exact_decimal.h"
#include "test_support.h"

namespace tallyweave::tool {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

TEST(BatchParseTest, EveryKeyTakesItsParameter) {
  std::string error;
  const std::optional<ReportRequest> r = ParseBatchRequest(
      R"({"Sid":"1002","rdt":"借方","M1":2,"M2":-1,"YY":2023,"Project":"XM01","Department":"BM03",
          "Goods":"G01","Company":"KH","ForeignCur":"USD","Dx1":"2024-01-01","Dx2":"2024-01-31",
          "isQuantity":true,"isIgnoreACL":true,"isFCur2RMB":true})",
      &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->Sid, "1002");
  EXPECT_EQ(r->rdt, ReportDataType::借方);
  EXPECT_EQ(r->M1, 2);
  EXPECT_EQ(r->M2, -1);
  EXPECT_EQ(r->YY, 2023);
  EXPECT_EQ(r->Project, "XM01");
  EXPECT_EQ(r->Department, "BM03");
  EXPECT_EQ(r->Goods, "G01");
  EXPECT_EQ(r->Company, "KH");
  EXPECT_EQ(r->ForeignCur, "USD");
  EXPECT_EQ(r->Dx1, "2024-01-01");
  EXPECT_EQ(r->Dx2, "2024-01-31");
  EXPECT_TRUE(r->isQuantity && r->isIgnoreACL && r->isFCur2RMB);

  const std::optional<ReportRequest> defaults = ParseBatchRequest(R"({"Sid":"1001"})", &error);
  ASSERT_TRUE(defaults) << error;
  EXPECT_EQ(defaults->rdt, ReportDataType::本月);
  EXPECT_EQ(defaults->M1, 0);
  EXPECT_FALSE(defaults->isQuantity);

  const std::optional<ReportRequest> numbered =
      ParseBatchRequest(R"({"Sid":"1001","rdt":99})", &error);
  ASSERT_TRUE(numbered) << error;
  EXPECT_EQ(static_cast<int32_t>(numbered->rdt), 99);  // not a member: GetReportData gives 0
}

struct BadLine {
  const char* line;
  const char* reason;
};

class BatchBadLineTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(BatchBadLineTest, GivesItsReason) {
  std::string error;
  EXPECT_FALSE(ParseBatchRequest(GetParam().line, &error));
  EXPECT_THAT(error, HasSubstr(GetParam().reason)) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BatchBadLineTest,
    ::testing::Values(BadLine{"", "not valid JSON"}, BadLine{"{\"Sid\":", "not valid JSON"},
                      BadLine{R"({"Sid":"1","M1":1e400})", "not valid JSON"},
                      BadLine{"[\"1001\"]", "a request is a JSON object"},
                      BadLine{R"({"rdt":5})", "no \"Sid\""},
                      BadLine{R"({"Sid":1001})", "\"Sid\" takes a text, not 1001"},
                      BadLine{R"({"Sid":"1","M1":40000})", "\"M1\" takes a whole number"},
                      BadLine{R"({"Sid":"1","YY":-32769})", "\"YY\" takes a whole number"},
                      BadLine{R"({"Sid":"1","M2":1.5})", "\"M2\" takes a whole number"},
                      BadLine{R"({"Sid":"1","M1":"3"})", "\"M1\" takes a whole number"},
                      BadLine{R"({"Sid":"1","isQuantity":1})",
                              "\"isQuantity\" takes true or false"},
                      BadLine{R"({"Sid":"1","Project":5})", "\"Project\" takes a text"},
                      BadLine{R"({"Sid":"1","rdt":"SUM"})", "\"rdt\" takes a figure type"},
                      BadLine{R"({"Sid":"1","rdt":5000000000})", "\"rdt\" takes a figure type"},
                      BadLine{R"({"Sid":"1","sid":"2"})", "unknown key \"sid\""}));

TEST(BatchResultTest, FourDecimalsAndTheVariablesAfterTheCall) {
  ReportRequest r;
  r.Sid = "1001";
  r.YY = 2024;
  r.M1 = 3;
  r.M2 = 4;
  EXPECT_EQ(FormatBatchResult(r, Money::FromUnits(-12345678), {}),
            R"x({"value":"-1234.5678","Sid":"1001","YY":2024,"M1":3,"M2":4,"warnings":[]})x");
  // A figure that warned failed: the first line of its first warning says why.
  EXPECT_EQ(
      FormatBatchResult(r, Money::FromUnits(-12345678), {"警告\r\n位置:GetReportData()", "second"}),
      R"x({"value":"-1234.5678","Sid":"1001","YY":2024,"M1":3,"M2":4,)x"
      R"x("warnings":["警告\r\n位置:GetReportData()","second"],"error":"警告"})x");
  EXPECT_EQ(FormatBatchError("bad \"line\""), R"({"error":"bad \"line\""})");
}

// A value nested far deeper than any request needs is refused without recursing into it (the
// parse, the message and the line's destruction), and no text of a line is echoed at length.
TEST(BatchParseTest, DeepValuesAndLongTextsAreRefusedBriefly) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string error;
  for (const std::string& line :
       {R"({"Sid":"1001","M1":)" + deep + "}", R"({"Sid":"1001","Project":{"a":)" + deep + "}}",
        R"({"Sid":"1001","x":)" + deep + "}"}) {
    EXPECT_FALSE(ParseBatchRequest(line, &error));
    EXPECT_EQ(error, "a value is nested more than 64 levels deep");
  }
  // 64 levels (the line's object the first) are read, and then refused for what they hold.
  EXPECT_FALSE(ParseBatchRequest(
      R"({"Sid":"1001","M1":)" + std::string(63, '[') + std::string(63, ']') + "}", &error));
  EXPECT_THAT(error, HasSubstr("\"M1\" takes a whole number from -32768 to 32767, not [[["));

  const std::string wide(1000, 'x');
  const std::string chinese = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "中";
    return text;
  }();
  for (const std::string& line :
       {R"({"Sid":"1","M1":")" + chinese + R"("})", R"({"Sid":"1",")" + wide + R"(":1})",
        R"({"Sid":"1","M1":[)" + std::string(5000, '1') + "]}", R"({"Sid":")" + wide + "\x01\"}"}) {
    EXPECT_FALSE(ParseBatchRequest(line, &error));
    EXPECT_LE(error.size(), kMaxEchoBytes + 100) << error.substr(0, 300);
    EXPECT_THAT(error, HasSubstr("…"));
    // Cut between whole characters: the message reads back as JSON text.
    EXPECT_EQ(Json::parse(FormatBatchError(error))["error"].get<std::string>(), error);
  }
}

class BatchRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("books.db");
    DemoOptions options;
    options.lines = 1200;
    GenerateDemoBooks(options, *MakeSqliteSink(path_, false));
    // A subject without a balance direction cannot be evaluated: its request shows a warning.
    testing::RunSqlite(path_, "INSERT INTO D2024Subject VALUES ('9999', '坏科目', NULL, 0)");
  }

  std::vector<Json> Run(const std::string& input, bool together = false) {
    Dev dev;
    dev.Create(Variant(int32_t{2024}), Variant(path_), Variant(path_));
    std::unique_ptr<Connection> connection = Connection::Open(path_);
    EXPECT_TRUE(connection);
    std::istringstream in(input);
    std::ostringstream out;
    if (together) {
      RunBatchTogether(dev, *connection, in, out, nullptr);
    } else {
      RunBatch(dev, *connection, in, out, nullptr);
    }
    std::vector<Json> lines;
    std::istringstream answers(out.str());
    for (std::string line; std::getline(answers, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(BatchRunTest, AnswersEachLineInOrderAndGoesOnAfterABadOne) {
  testing::WarningCapture capture(6);
  const std::string closing = testing::SqliteScalar(
      path_,
      "select printf('%.4f', sum(lender_money) - sum(debit_money)) from D2024CredenceItem "
      "where subject_id like '1001%'");
  const std::vector<Json> answers =
      Run("{\"Sid\":\"  1001 \",\"rdt\":\"期末\",\"M1\":1,\"M2\":12}\r\n"
          "not json\n"
          "{\"rdt\":5}\n"
          "{\"Sid\":\"6001\",\"rdt\":4}\n"
          "{\"Sid\":\"9999\",\"rdt\":5,\"M1\":1,\"M2\":1}\n"
          "{\"Sid\":\"1001\",\"rdt\":99,\"M1\":1,\"M2\":12}\n"
          "{\"Sid\":\"1001-1001\",\"rdt\":5,\"M1\":1,\"M2\":12}");
  ASSERT_EQ(answers.size(), 7u);

  EXPECT_EQ(answers[0]["value"], closing);
  EXPECT_EQ(answers[0]["Sid"], "1001");  // trimmed, written back
  EXPECT_EQ(answers[0]["YY"], 2024);     // 0 became the Create year
  EXPECT_EQ(answers[0]["M1"], 1);
  EXPECT_EQ(answers[0]["warnings"], Json::array());

  EXPECT_THAT(answers[1]["error"].get<std::string>(), HasSubstr("not valid JSON"));
  EXPECT_THAT(answers[2]["error"].get<std::string>(), HasSubstr("Sid"));

  // Left-out months became the current month of the clock.
  EXPECT_EQ(answers[3]["M1"], 6);
  EXPECT_EQ(answers[3]["M2"], 6);
  EXPECT_NE(answers[3]["value"], "0.0000");

  ASSERT_EQ(answers[4]["warnings"].size(), 1u);
  EXPECT_EQ(answers[4]["value"], "0.0000");
  // It failed, and says so beside its warnings; the figures without a warning did not.
  const std::string warning = answers[4]["warnings"][0];
  EXPECT_EQ(answers[4]["error"], warning.substr(0, warning.find_first_of("\r\n")));
  EXPECT_FALSE(answers[0].contains("error"));
  EXPECT_FALSE(answers[3].contains("error"));
  // The warning belongs to that request only.
  EXPECT_EQ(answers[5]["warnings"], Json::array());
  EXPECT_EQ(answers[5]["value"], "0.0000");
  EXPECT_EQ(answers[6]["value"], "0.0000");
  EXPECT_EQ(answers[6]["Sid"], "1001-1001");
}

// A refused subject code is answered with the year and months it stood for, like any other.
TEST_F(BatchRunTest, ARefusedCodeIsAnsweredWithItsDefaults) {
  testing::WarningCapture capture(6);
  for (const bool together : {false, true}) {
    const std::vector<Json> answers =
        Run("{\"Sid\":\"-1001\",\"M1\":0,\"M2\":13}\n{\"Sid\":\"1001-\",\"M2\":13,\"lines\":true}",
            together);
    ASSERT_EQ(answers.size(), 2u);
    for (const Json& answer : answers) {
      EXPECT_EQ(answer["YY"], 2024) << answer.dump();
      EXPECT_EQ(answer["M1"], 6) << answer.dump();
      EXPECT_EQ(answer["M2"], 6) << answer.dump();
      EXPECT_EQ(answer["value"], "0.0000");
      EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("a subject code has no sign"));
    }
  }
}

// Asking for the lines never changes the answer's value, warnings or variables, one by one or
// together: on books whose quantities have more decimals than four (each line's quantity rounded
// on its own would not add up to the closing balance), and for the cash outflow of a subject
// whose null balance direction fails the request after its cash-flow figure, which stands. The
// lines' exact amounts add up to the value.
TEST_F(BatchRunTest, AskingForTheLinesLeavesTheAnswerAsItIs) {
  testing::WarningCapture capture(6);
  testing::RunSqlite(path_,
                     "UPDATE D2024CredenceItem SET amount = amount + 0.00003 WHERE amount <> 0;"
                     "UPDATE D2024Subject SET 余额方向 = NULL WHERE 科目代码 = '2211'");
  const std::string requests[] = {
      R"({"Sid":"1405","rdt":"期末","M1":1,"M2":12,"isQuantity":true)",
      R"({"Sid":"140501","rdt":"期末","M1":1,"M2":7,"isQuantity":true)",
      R"({"Sid":"1405-140502","rdt":"借方","M1":1,"M2":12,"isQuantity":true)",
      R"({"Sid":"2211","rdt":"流出","M1":1,"M2":12)",
  };
  std::string plain;
  std::string with_lines;
  for (const std::string& request : requests) {
    plain += request + "}\n";
    with_lines += request + R"(,"lines":true})" + "\n";
  }
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "together" : "one by one");
    const std::vector<Json> alone = Run(plain, together);
    const std::vector<Json> listed = Run(with_lines, together);
    ASSERT_EQ(alone.size(), std::size(requests));
    ASSERT_EQ(listed.size(), std::size(requests));
    for (size_t i = 0; i < alone.size(); ++i) {
      SCOPED_TRACE(requests[i]);
      EXPECT_NE(alone[i]["value"], "0.0000");
      for (const char* key : {"value", "Sid", "YY", "M1", "M2", "warnings"}) {
        EXPECT_EQ(listed[i][key], alone[i][key]) << key;
      }
      ASSERT_FALSE(listed[i]["lines"].empty());
      support::ExactDecimal total;
      for (const Json& line : listed[i]["lines"]) total.Add(line["amount"].get<std::string>());
      EXPECT_EQ(support::PlainDecimalText(total.Text()),
                support::PlainDecimalText(alone[i]["value"].get<std::string>()));
    }
    EXPECT_EQ(listed[3]["warnings"].size(), 1u);  // the null balance direction
  }
}

}  // namespace
}  // namespace tallyweave::tool
