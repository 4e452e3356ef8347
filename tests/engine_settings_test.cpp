// The settings an evaluation takes from the application context: the figure functions compute
// from a settings value and a connection alone, and a whole evaluation reads the context at the
// points it always has (after its own event turn, and again after the cash-flow figure's), so
// that a host event that re-creates or releases the context shows in what follows.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "data/connection.h"
#include "engine/cash_flow.h"
#include "engine/figures.h"
#include "engine/query_context.h"
#include "engine/settings.h"
#include "engine_books.h"

namespace tallyweave::testing {
namespace {

using enum ReportDataType;

class SettingsTest : public EngineTest {
 protected:
  // The settings of a context made by Create for 2007 on the books, read from nothing but the
  // values Create is given.
  engine::EvaluationSettings BooksSettings() const {
    engine::EvaluationSettings settings;
    settings.AccountYear = 2007;
    settings.likeAllChr = "%";
    settings.DateBrackets = GetParam().brackets;
    settings.DBConnectionString = fixture_->books().connection_string();
    settings.AccountSubject = "D2007subject";
    settings.Finance = std::make_shared<clsFinance>();
    return settings;
  }

  // The figure of a plain request computed from settings, without the request flow.
  Money FigureFrom(const engine::EvaluationSettings& settings, engine::PlainRequest request) {
    request.dCN = &data::ConnectionAccess::Driver(*books().connection());
    const std::optional<engine::QueryContext> context =
        engine::BuildQueryContext(request, settings);
    EXPECT_TRUE(context.has_value()) << request.Sid;
    Money figure;
    std::string last_sql;
    if (context) {
      engine::ComputeFigure(*request.dCN, settings, *context, request.rdt, request.M1, figure,
                            last_sql);
    }
    return figure;
  }
};

engine::PlainRequest Plain(const char* Sid, ReportDataType rdt, int16_t M1, int16_t M2) {
  engine::PlainRequest request;
  request.Sid = Sid;
  request.rdt = rdt;
  request.M1 = M1;
  request.M2 = M2;
  request.YY = 2007;
  return request;
}

// The thread's context is released first, so that a function reaching it would find no year, no
// wildcard and no date delimiter, and fail or give other figures.
TEST_P(SettingsTest, FiguresComputeFromASettingsValueWithoutTheContext) {
  struct Case {
    const char* Sid;
    ReportDataType rdt;
    int16_t M1;
    int16_t M2;
    const char* project;
  };
  const Case cases[] = {
      {"1001", 期末, 1, 12, ""}, {"5101", 累计, 1, 6, ""},     {"5101", 本月, 1, 3, ""},
      {"1122", 借余, 1, 12, ""}, {"5101", 贷方, 1, 12, "P01"}, {"1002", 年初, 1, 1, ""},
  };
  std::vector<Money> expected;
  for (const Case& c : cases) {
    ReportRequest request = Request(c.Sid, c.rdt, c.M1, c.M2);
    request.Project = c.project;
    expected.push_back(Figure(request));
  }
  const Money inflow = Figure(Request("5101", 流入, 1, 12));
  ASSERT_FALSE(inflow.IsZero());

  { Dev released; }
  const engine::EvaluationSettings settings = BooksSettings();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Sid);
    engine::PlainRequest request = Plain(cases[i].Sid, cases[i].rdt, cases[i].M1, cases[i].M2);
    request.codes.projectCode = cases[i].project;
    EXPECT_EQ(FigureFrom(settings, request).ToString(), expected[i].ToString());
  }

  // The cash-flow figure fills the list of the settings' finance object, not the context's.
  EXPECT_EQ(engine::CashFlowFigure(&data::ConnectionAccess::Driver(*books().connection()), settings,
                                   "5101", 流入, 1, 12, 2007, {}, "", "")
                .ToString(),
            inflow.ToString());
  EXPECT_EQ(settings.Finance->gstrChashFluxSbjs, "1001 现金");
  EXPECT_EQ(modReportDataInterface::App()->Finance()->gstrChashFluxSbjs, "");
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// A Create from the host's event turn at the start of an evaluation is what that evaluation
// works with: its year default comes from the context after the turn.
TEST_P(SettingsTest, TheYearIsReadAfterTheEvaluationsOwnEventTurn) {
  ReportRequest in_2006 = Request("1001", 期末, 1, 12);
  in_2006.YY = 2006;
  const Money expected = Figure(in_2006);
  ASSERT_NE(expected, Figure(Request("1001", 期末, 1, 12)));

  warnings_.on_events = [this] {
    warnings_.on_events = nullptr;
    books().dev().Create(Variant(int32_t{2006}), Variant(books().books().connection_string()),
                         Variant(books().books().connection_string()), "%", books().brackets());
  };
  ReportRequest request = Request("1001", 期末, 1, 12);
  EXPECT_EQ(Figure(request), expected);
  EXPECT_EQ(request.YY, 2006);
  EXPECT_EQ(warnings_.messages, std::vector<std::string>());
}

// A release from the cash-flow figure's own event turn: the cash-flow figure and then the rest of
// the evaluation both read the fresh context, which names no books (the cash subjects cannot be
// read) and has no date delimiter (the carry-down exclusion of 5101 cannot be written).
TEST_P(SettingsTest, TheCashFlowFigureAndTheRestReadTheContextAfterItsEventTurn) {
  int turns = 0;
  warnings_.on_events = [&turns] {
    if (++turns == 2) {
      Dev released;
    }
  };
  EXPECT_EQ(Figure(Request("5101", 流入, 1, 12)), Money());
  EXPECT_EQ(turns, 2);
  ASSERT_EQ(warnings_.messages.size(), 2u);
  EXPECT_NE(warnings_.messages[0].find("\r\n位置:GetCashSbj()"), std::string::npos)
      << warnings_.messages[0];
  EXPECT_EQ(warnings_.messages[1].rfind(std::to_string(error_number::kNotCreated) + " ", 0), 0u)
      << warnings_.messages[1];
  EXPECT_NE(warnings_.messages[1].find("\r\n位置:GetReportData()"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Books, SettingsTest, ::testing::ValuesIn(EngineParams()), EngineParamName);

}  // namespace
}  // namespace tallyweave::testing
