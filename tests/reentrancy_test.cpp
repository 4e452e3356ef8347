// Re-entrancy: the host's event processing at the start of an evaluation may call GetReportData
// again, and may release a Dev (which discards the thread's application context), before the
// first evaluation has finished. Both figures must be right, and nothing may be freed under the
// running evaluation (the sanitizer build proves the latter).
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tallyweave/dev.h"
#include "test_support.h"

namespace tallyweave {

// Figures print as decimals in failure messages.
void PrintTo(const Money& money, std::ostream* out) { *out << money.ToString(); }

namespace {

using testing::TempDir;
using testing::WarningCapture;

struct Cell {
  const char* name;
  const char* sid;
  ReportDataType rdt;
  const char* project = "";
};

const Cell kCells[] = {
    {"plain closing balance", "1001", ReportDataType::期末},
    {"composite code", "1001+1002-2202", ReportDataType::期末},
    {"carry-down accumulation", "5101", ReportDataType::累计},
    {"cash inflow", "5101", ReportDataType::流入},
    {"positive debit balances", "1122", ReportDataType::借余},
    {"composite project", "5101", ReportDataType::贷方, "P1+P2"},
};

class ReentrancyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("books.db");
    testing::BuildSqliteDatabase(path_, {"hardening_books.sql"});
    connection_ = Connection::Open("sqlite:" + path_);
    ASSERT_NE(connection_, nullptr);
  }

  void CreateOn(Dev& dev) const {
    dev.Create(Variant(int32_t{2007}), Variant("sqlite:" + path_), Variant("sqlite:" + path_));
  }

  ReportRequest RequestFor(const Cell& cell) const {
    ReportRequest request;
    request.dCN = connection_.get();
    request.Sid = cell.sid;
    request.rdt = cell.rdt;
    request.M1 = 1;
    request.M2 = 12;
    request.Project = cell.project;
    return request;
  }

  // The figure of a cell with no host events at all.
  Money Undisturbed(const Cell& cell) {
    WarningCapture quiet;
    Dev dev;
    CreateOn(dev);
    ReportRequest request = RequestFor(cell);
    const Money figure = dev.GetReportData(request);
    EXPECT_TRUE(quiet.messages.empty()) << cell.name;
    return figure;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Connection> connection_;
};

// At every event turn of an outer evaluation the host asks for another figure; the nested
// evaluations and the outer one all give their undisturbed figures.
TEST_F(ReentrancyTest, NestedCallsFromTheEventHookGiveTheirOwnFigures) {
  const Cell& outer_cell = kCells[1];
  const Money outer_expected = Undisturbed(outer_cell);
  std::vector<Money> inner_expected;
  for (const Cell& cell : kCells) inner_expected.push_back(Undisturbed(cell));
  ASSERT_FALSE(outer_expected.IsZero());

  WarningCapture warnings;
  Dev dev;
  CreateOn(dev);
  int depth = 0;
  size_t next = 0;
  std::vector<std::string> wrong;
  warnings.on_events = [&] {
    if (depth > 0) return;  // the nested evaluation's own turn: nothing more
    ++depth;
    const Cell& cell = kCells[next % std::size(kCells)];
    ReportRequest inner = RequestFor(cell);
    const Money figure = dev.GetReportData(inner);
    if (figure != inner_expected[next % std::size(kCells)]) {
      wrong.push_back(std::string(cell.name) + " gave " + figure.ToString());
    }
    ++next;
    --depth;
  };
  ReportRequest outer = RequestFor(outer_cell);
  const Money figure = dev.GetReportData(outer);
  warnings.on_events = nullptr;

  EXPECT_EQ(figure, outer_expected);
  EXPECT_GE(next, 3u) << "a composite of three codes has at least three event turns";
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front();
}

struct ReleaseCase {
  size_t cell;
  int turn;  // the event turn (from 1) at which the host releases
};

class ReleaseDuringEvaluationTest : public ReentrancyTest,
                                    public ::testing::WithParamInterface<ReleaseCase> {};

// The host releases its other Dev (discarding the context) at one event turn and at once makes a
// new Dev with the same settings; the running evaluation's figure is unchanged whichever context
// it goes on with, and nothing it holds is freed under it.
TEST_P(ReleaseDuringEvaluationTest, FigureIsUnchangedAndNothingIsFreedUnderIt) {
  const Cell& cell = kCells[GetParam().cell];
  const Money expected = Undisturbed(cell);

  WarningCapture warnings;
  Dev dev;
  CreateOn(dev);
  auto other = std::make_unique<Dev>();
  std::unique_ptr<Dev> replacement;
  int turns = 0;
  warnings.on_events = [&] {
    if (++turns != GetParam().turn) return;
    other.reset();
    replacement = std::make_unique<Dev>();
    CreateOn(*replacement);
  };
  ReportRequest request = RequestFor(cell);
  const Money figure = dev.GetReportData(request);
  warnings.on_events = nullptr;

  EXPECT_EQ(figure, expected) << cell.name;
  EXPECT_EQ(other, nullptr) << "the event turn never came";
  EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front();
}

INSTANTIATE_TEST_SUITE_P(EveryCellAndTurn, ReleaseDuringEvaluationTest,
                         ::testing::Values(ReleaseCase{0, 1}, ReleaseCase{1, 1}, ReleaseCase{1, 2},
                                           ReleaseCase{1, 4}, ReleaseCase{2, 1}, ReleaseCase{3, 1},
                                           ReleaseCase{4, 1}, ReleaseCase{5, 1},
                                           ReleaseCase{5, 3}));

// A release with no new Create: the running evaluation ends without touching freed memory, and
// the next request of the thread works on a fresh context (year 0: no tables, figure 0).
TEST_F(ReentrancyTest, ReleaseWithoutNewCreateLeavesAFreshContextAfterwards) {
  const Money plain = Undisturbed(kCells[0]);
  for (const Cell& cell : kCells) {
    SCOPED_TRACE(cell.name);
    WarningCapture warnings;
    Dev dev;
    CreateOn(dev);
    auto other = std::make_unique<Dev>();
    warnings.on_events = [&] { other.reset(); };
    ReportRequest request = RequestFor(cell);
    (void)dev.GetReportData(request);  // either context may serve the rest of it; it must not crash
    warnings.on_events = nullptr;

    ReportRequest after = RequestFor(kCells[0]);
    EXPECT_EQ(dev.GetReportData(after), Money());
    EXPECT_EQ(after.YY, 0);
    CreateOn(dev);
    after = RequestFor(kCells[0]);
    EXPECT_EQ(dev.GetReportData(after), plain);
  }
}

// Host hooks that throw, or a clock that gives no month: the evaluation goes on as if the hook
// had done nothing, and no exception reaches the host.
TEST_F(ReentrancyTest, HooksThatThrowOrMisbehave) {
  const Money expected = Undisturbed(kCells[1]);
  struct Case {
    const char* name;
    PlatformHooks hooks;
  };
  PlatformHooks throws_std;
  throws_std.process_events = [] { throw std::runtime_error("host event loop failed"); };
  throws_std.message_box = [](const std::string&) { throw std::runtime_error("no display"); };
  throws_std.current_month = []() -> int { throw std::runtime_error("no clock"); };
  PlatformHooks throws_other;
  throws_other.process_events = [] { throw 42; };
  throws_other.message_box = [](const std::string&) { throw "no display"; };
  throws_other.current_month = []() -> int { throw 7; };
  PlatformHooks bad_clock;
  bad_clock.current_month = [] { return 0; };
  bad_clock.message_box = [](const std::string&) {};
  PlatformHooks huge_clock;
  huge_clock.current_month = [] { return 1 << 30; };
  huge_clock.message_box = [](const std::string&) {};
  const Case cases[] = {{"std exceptions", throws_std},
                        {"other exceptions", throws_other},
                        {"month 0", bad_clock},
                        {"month 2^30", huge_clock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHooks hooks(c.hooks);
    Dev dev;
    CreateOn(dev);
    ReportRequest request = RequestFor(kCells[1]);
    request.M1 = 0;  // the current month: a closing balance does not depend on it
    Money figure;
    EXPECT_NO_THROW(figure = dev.GetReportData(request));
    EXPECT_EQ(figure, expected);
    EXPECT_GE(request.M1, 1);
    EXPECT_LE(request.M1, 12);

    ReportRequest failing = RequestFor(kCells[0]);
    failing.dCN = nullptr;  // shows a warning through the throwing message box
    EXPECT_NO_THROW(figure = dev.GetReportData(failing));
    EXPECT_EQ(figure, Money());
  }
}

// The host closes the connection of the running evaluation from its event hook, or from the
// warning that follows: the rest of the evaluation ends in warnings and 0 without touching a
// closed handle, and a new connection serves again.
TEST_F(ReentrancyTest, ConnectionClosedFromTheHooks) {
  const Money composite = Undisturbed(kCells[1]);
  for (const Cell& cell : kCells) {
    for (int turn = 1; turn <= 3; ++turn) {
      SCOPED_TRACE(std::string(cell.name) + ", turn " + std::to_string(turn));
      WarningCapture warnings;
      Dev dev;
      CreateOn(dev);
      auto connection = Connection::Open("sqlite:" + path_);
      ASSERT_NE(connection, nullptr);
      int turns = 0;
      warnings.on_events = [&] {
        if (++turns == turn) connection->Close();
      };
      ReportRequest request = RequestFor(cell);
      request.dCN = connection.get();
      const Money figure = dev.GetReportData(request);
      warnings.on_events = nullptr;
      if (turns >= turn) {
        EXPECT_FALSE(connection->IsOpen());
        EXPECT_FALSE(warnings.messages.empty()) << "figure " << figure.ToString();
      }
    }
  }
  WarningCapture warnings;
  int shown = 0;
  auto connection = Connection::Open("sqlite:" + path_);
  ASSERT_NE(connection, nullptr);
  // Every warning closes the connection again: the message box is the host's code too.
  ScopedHooks hooks([&] {
    PlatformHooks h;
    h.message_box = [&](const std::string&) {
      ++shown;
      connection->Close();
    };
    return h;
  }());
  Dev dev;
  CreateOn(dev);
  ReportRequest request = RequestFor(kCells[1]);
  request.dCN = connection.get();
  connection->Close();
  EXPECT_EQ(dev.GetReportData(request), Money());
  EXPECT_GE(shown, 1);
  request = RequestFor(kCells[1]);  // the fixture's own connection
  EXPECT_EQ(dev.GetReportData(request), composite);
}

}  // namespace
}  // namespace tallyweave
