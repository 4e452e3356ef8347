// The library only reads: running every report data type, with every kind of argument, against a
// database file leaves the file's bytes and modification time as they were and leaves no other
// file (journal, WAL, shared memory) beside it.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tallyweave/dev.h"
#include "tallyweave/report_data_type.h"
#include "test_support.h"

namespace tallyweave {
namespace {

using testing::TempDir;
using testing::WarningCapture;

// Takes a snapshot of a database file and its folder, puts the books through many reads, then
// takes a second snapshot and requires the two to be equal. One test goes through the C++ API,
// once for each form of connection string; the other runs the command line tool as a child
// process. Both build their books before the first snapshot. The tool's inputs and outputs live in
// a separate scratch folder, because an extra name beside the books counts as a change.
struct FolderState {
  std::string bytes;
  std::filesystem::file_time_type mtime;
  std::set<std::string> names;
  // The defaulted comparison covers the three members, so a rewrite with identical bytes still
  // shows through the modification time.
  bool operator==(const FolderState&) const = default;
};

FolderState StateOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  FolderState state{std::string(std::istreambuf_iterator<char>(in), {}),
                    std::filesystem::last_write_time(file),
                    {}};
  // The listing includes the file itself and anything beside it, which is how a leftover journal
  // would be noticed.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    state.names.insert(entry.path().filename().string());
  }
  return state;
}

// The parameter is the text put in front of the path to make a connection string.
class NothingWrittenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NothingWrittenTest, EveryReportDataTypeLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.File("books.db");
  testing::BuildSqliteDatabase(path, {"hardening_books.sql"});
  const std::string connection_string = std::string(GetParam()) + path;
  const FolderState before = StateOf(path);

  WarningCapture warnings;
  {
    auto connection = Connection::Open(connection_string);
    ASSERT_NE(connection, nullptr) << connection_string;
    Dev dev;
    dev.Create(Variant(int32_t{2007}), Variant(connection_string), Variant(connection_string));
    int nonzero = 0;
    for (int rdt = -1; rdt <= 23; ++rdt) {
      for (const char* sid : {"1001", "1002+1122-2202", "5101", "6601", "9999"}) {
        for (int variant = 0; variant < 4; ++variant) {
          ReportRequest request;
          request.dCN = connection.get();
          request.Sid = sid;
          request.rdt = static_cast<ReportDataType>(rdt);
          request.M1 = variant == 3 ? 0 : 1;
          request.M2 = variant == 3 ? 0 : 12;
          if (variant == 1) {
            request.Project = "P1+P2";
            request.Department = "D1";
            request.Company = "C1 company";
            request.Goods = "G1";
          }
          if (variant == 2) {
            request.ForeignCur = "USD";
            request.isQuantity = rdt % 2 == 0;
            request.Dx1 = "2007-02-01";
            request.Dx2 = "2007-06-30";
          }
          nonzero += !dev.GetReportData(request).IsZero();
        }
      }
    }
    EXPECT_GT(nonzero, 0) << "the requests should read real figures";
    ReportRequest other_year;
    other_year.dCN = connection.get();
    other_year.Sid = "1001";
    other_year.YY = 2006;
    EXPECT_EQ(dev.GetReportData(other_year), Money());
  }
  EXPECT_TRUE(warnings.messages.empty()) << warnings.messages.front();
  EXPECT_TRUE(StateOf(path) == before) << "the books or their folder changed";
}

// The empty prefix passes the bare path as the connection string.
INSTANTIATE_TEST_SUITE_P(ConnectionStringForms, NothingWrittenTest,
                         ::testing::Values("sqlite:", "Provider=SQLite;Data Source=", ""));

// The tallyweave command beside this test's build folder (BUILD/tools/tallyweave).
std::filesystem::path CommandPath() {
  // The link names the running test binary, so the result does not depend on the working
  // directory.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" /
         "tallyweave";
}

// Runs the command with `args` and standard input `input`, its output in `scratch`; the exit
// status, or -1 when it was killed.
int RunCommand(const TempDir& scratch, const std::string& args, const std::string& input) {
  const std::string in = scratch.File("command.in");
  // The temporary stream is closed at the end of this statement, so the input is complete before
  // the shell opens it.
  std::ofstream(in, std::ios::binary) << input;
  const std::string line = "'" + CommandPath().string() + "' " + args + " <'" + in + "' >'" +
                           scratch.File("command.out") + "' 2>'" + scratch.File("command.err") +
                           "'";
  const int raw = std::system(line.c_str());
  // A shell reports a child killed by signal n as 128 + n, for example 139 for signal 11, so such
  // statuses count as killed too.
  if (raw == -1 || !WIFEXITED(raw) || WEXITSTATUS(raw) >= 128) return -1;
  return WEXITSTATUS(raw);
}

// Every subcommand that reads books (all but demo-db, which writes new ones): value for every
// report data type, batch, fill and doctor.
TEST(NothingWrittenByTheCommand, EverySubcommandLeavesTheFileAsItWas) {
  ASSERT_TRUE(std::filesystem::exists(CommandPath())) << "build the tallyweave command first";
  TempDir dir;
  // Redirected output and filled templates go here; in dir they would appear as new names and fail
  // the comparison.
  TempDir scratch;
  const std::string path = dir.File("books.db");
  testing::BuildSqliteDatabase(path, {"hardening_books.sql"});
  const FolderState before = StateOf(path);
  const std::string books = " --db sqlite:" + path + " --year 2007";

  std::string batch;
  std::string cells;
  for (int rdt = -1; rdt <= 23; ++rdt) {
    const std::string type = std::to_string(rdt);
    if (rdt >= 0 && rdt < kReportDataTypeCount) {  // the command takes members only
      EXPECT_EQ(RunCommand(scratch,
                           "value --subject 1001+5101 --type " + type +
                               " --months 1-12 --project P1 --currency USD" + books,
                           ""),
                0)
          << "type " << type;
    }
    // Batch lines are written for every number in the loop, including -1, which the value
    // subcommand above is not given.
    batch += R"({"Sid":"1002","rdt":)" + type + R"(,"Company":"C1+C2","M1":1,"M2":12})" + "\n";
    const std::string_view name = ReportDataTypeName(static_cast<ReportDataType>(rdt));
    // Doubled quotes are CSV escaping: the cell reads as =NAME("1122-2202", M1=2). Numbers without
    // a name add no cell.
    if (!name.empty()) cells += "\"=" + std::string(name) + "(\"\"1122-2202\"\", M1=2)\",";
  }
  cells += "text\n";
  EXPECT_EQ(RunCommand(scratch, "value --subject 1001 --explain" + books, ""), 0);
  EXPECT_EQ(RunCommand(scratch, "batch" + books, batch), 0);
  const std::string template_path = scratch.File("template.csv");
  // Writes the same row twice, giving a template of two lines.
  std::ofstream(template_path, std::ios::binary) << cells << cells;
  for (const char* format : {"csv", "json", "table", "xlsx"}) {
    EXPECT_EQ(RunCommand(scratch,
                         "fill '" + template_path + "'" + books + " --months 1-6 --format " +
                             format + " -o '" + scratch.File(std::string("filled.") + format) + "'",
                         ""),
              0)
        << format;
  }
  // Any ordinary exit status of doctor is accepted; only -1, a killed or unstarted process, fails.
  EXPECT_GE(RunCommand(scratch, "doctor" + books, ""), 0);

  EXPECT_TRUE(StateOf(path) == before) << "the books or their folder changed";
}

}  // namespace
}  // namespace tallyweave
