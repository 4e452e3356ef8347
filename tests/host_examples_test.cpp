// The host examples (examples/host/) against an installed copy of the library: each test installs
// the build into a temporary prefix, builds or runs one host there, and checks every cell it
// printed, and every warning it showed, against the C++ API on the same books.
//
// The build folder, the compiler and the tools come from the build (src/interface/CMakeLists.txt
// defines them for this test).
#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "test_support.h"

namespace {

#if defined(TW_HOST_BUILD_DIR)

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command and collects what it printed.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    result.output.append(chunk.data(), n);
  result.status = ::pclose(pipe);
  return result;
}

// The text as one shell word.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// A warning as the hosts print it: line breaks shown as "\n", carriage returns dropped.
std::string WarningLine(const std::string& message) {
  std::string line = "warning\t";
  for (char c : message) {
    if (c == '\r') continue;
    line += (c == '\n') ? std::string("\\n") : std::string(1, c);
  }
  return line;
}

// A sanitized library needs its hosts built with the sanitizer runtimes.
#if defined(TW_HOST_SANITIZE_FLAGS)
constexpr bool kSanitized = true;
const char* const kSanitizeFlags = TW_HOST_SANITIZE_FLAGS;
#else
constexpr bool kSanitized = false;
const char* const kSanitizeFlags = "";
#endif

class InstalledHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_.path() / "prefix";
    const CommandResult install =
        RunCommand(Quote(TW_HOST_CMAKE) + " --install " + Quote(TW_HOST_BUILD_DIR) + " --prefix " +
                   Quote(prefix_.string()));
    ASSERT_EQ(install.status, 0) << install.output;
    libdir_ = prefix_ / TW_HOST_LIBDIR;

    const std::string fixture_books = dir_.File("books.db");
    tallyweave::testing::BuildSqliteDatabase(fixture_books, {"cabi_books.sql"});
    books_.push_back("sqlite:" + fixture_books);
#if defined(TW_HOST_TALLYWEAVE_COMMAND)
    const std::string demo_books = dir_.File("demo.db");
    const CommandResult demo = RunCommand(Quote(TW_HOST_TALLYWEAVE_COMMAND) + " demo-db " +
                                          Quote(demo_books) + " --year 2007");
    ASSERT_EQ(demo.status, 0) << demo.output;
    books_.push_back("sqlite:" + demo_books);
#endif
  }

  // Runs a host on every set of books and checks its output against the C++ API.
  void CheckHost(const std::string& command) {
    for (const std::string& books : books_) {
      SCOPED_TRACE(books);
      const CommandResult run = RunCommand(command + " " + Quote(books) + " 2007");
      ASSERT_EQ(run.status, 0) << run.output;
      CheckOutput(books, run.output);
    }
  }

  // Every "cell" line holds what the host sent and what it got back; the same request through
  // the C++ API must give the same figure, the same written-back code and year, and the same
  // warnings in the same places.
  void CheckOutput(const std::string& books, const std::string& output) {
    std::vector<std::string> host_lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("cell\t", 0) == 0 || line.rfind("warning\t", 0) == 0) {
        host_lines.push_back(line);
      }
    }

    tallyweave::testing::WarningCapture capture;
    auto connection = tallyweave::Connection::Open(books);
    ASSERT_NE(connection, nullptr);
    tallyweave::Dev dev;
    dev.Create(tallyweave::Variant(int32_t{2007}), tallyweave::Variant(""),
               tallyweave::Variant(books));
    std::vector<std::string> expected;
    int cells = 0;
    for (const std::string& line : host_lines) {
      if (line.rfind("cell\t", 0) != 0) continue;
      const std::vector<std::string> f = SplitTabs(line);
      ASSERT_EQ(f.size(), 8u) << line;
      ++cells;
      tallyweave::ReportRequest request;
      request.dCN = connection.get();
      request.Sid = f[1];
      request.rdt = static_cast<tallyweave::ReportDataType>(std::stoi(f[2]));
      request.M1 = static_cast<int16_t>(std::stoi(f[3]));
      request.M2 = static_cast<int16_t>(std::stoi(f[4]));
      capture.messages.clear();
      const tallyweave::Money figure = dev.GetReportData(request);
      for (const std::string& message : capture.messages) expected.push_back(WarningLine(message));
      expected.push_back("cell\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" +
                         request.Sid + "\t" + std::to_string(request.YY) + "\t" +
                         figure.ToString());
    }
    EXPECT_GE(cells, 5);
    EXPECT_EQ(host_lines, expected);
    if (books == books_.front()) {
      // The fixture books hold a subject that cannot be read: its warning went through the
      // host's own callback.
      EXPECT_NE(output.find("warning\t"), std::string::npos) << output;
    }
  }

  std::string SourceFile(const std::string& name) const {
    return (fs::path(TW_HOST_SOURCE_DIR) / "examples" / "host" / name).string();
  }
  std::string LibraryPath() const { return (libdir_ / "libtallyweave.so.1").string(); }

  tallyweave::testing::TempDir dir_;
  fs::path prefix_;
  fs::path libdir_;
  std::vector<std::string> books_;
};

TEST_F(InstalledHostTest, InstallsTheVersionedLibraryExportingOnlyTheCInterface) {
  EXPECT_EQ(fs::read_symlink(libdir_ / "libtallyweave.so"), "libtallyweave.so.1");
  EXPECT_EQ(fs::read_symlink(libdir_ / "libtallyweave.so.1"), "libtallyweave.so.1.0.0");
  EXPECT_TRUE(fs::exists(prefix_ / "include" / "tallyweave" / "tallyweave.h"));
  EXPECT_TRUE(fs::exists(libdir_ / "pkgconfig" / "tallyweave.pc"));
  EXPECT_TRUE(fs::exists(libdir_ / "cmake" / "Tallyweave" / "TallyweaveConfig.cmake"));

  const CommandResult soname = RunCommand("objdump -p " + Quote(LibraryPath()));
  ASSERT_EQ(soname.status, 0) << soname.output;
  EXPECT_NE(soname.output.find("SONAME               libtallyweave.so.1"), std::string::npos);

  const CommandResult symbols =
      RunCommand("nm -D --defined-only --format=posix " + Quote(LibraryPath()));
  ASSERT_EQ(symbols.status, 0) << symbols.output;
  std::istringstream in(symbols.output);
  int exported = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind("TALLYWEAVE_", 0) == 0) continue;  // the symbol version node
    EXPECT_EQ(name.rfind("tw_", 0), 0u) << "exported: " << line;
    ++exported;
  }
  EXPECT_GE(exported, 20);
}

// The route README gives for pkg-config: the flags it prints and the library's folder as the run
// path; the host then starts as the CMake-built one does, without LD_LIBRARY_PATH.
TEST_F(InstalledHostTest, CHostBuiltThroughPkgConfig) {
  const std::string pkg_env = "PKG_CONFIG_PATH=" + Quote((libdir_ / "pkgconfig").string()) + " ";
  const CommandResult flags = RunCommand(pkg_env + "pkg-config --cflags --libs tallyweave");
  ASSERT_EQ(flags.status, 0) << flags.output;
  const CommandResult libdir = RunCommand(pkg_env + "pkg-config --variable=libdir tallyweave");
  ASSERT_EQ(libdir.status, 0) << libdir.output;
  EXPECT_EQ(fs::canonical(libdir.output.substr(0, libdir.output.find('\n'))),
            fs::canonical(libdir_));
  const std::string host = dir_.File("c_host");
  std::string compile = Quote(TW_HOST_CC) + " -std=c99 -Wall -Wextra -Wpedantic -Werror " +
                        Quote(SourceFile("c_host.c")) + " -o " + Quote(host) + " $(" + pkg_env +
                        "pkg-config --cflags --libs tallyweave) -Wl,-rpath,$(" + pkg_env +
                        "pkg-config --variable=libdir tallyweave)";
  if (kSanitized) compile += std::string(" ") + kSanitizeFlags;
  const CommandResult build = RunCommand(compile);
  ASSERT_EQ(build.status, 0) << compile << "\n" << build.output;
  CheckHost("env -u LD_LIBRARY_PATH " + Quote(host));
}

TEST_F(InstalledHostTest, CHostBuiltThroughFindPackage) {
  const std::string build_dir = dir_.File("host-build");
  std::string configure = Quote(TW_HOST_CMAKE) + " -S " +
                          Quote((fs::path(TW_HOST_SOURCE_DIR) / "examples" / "host").string()) +
                          " -B " + Quote(build_dir) + " -G " + Quote(TW_HOST_GENERATOR) +
                          " -DCMAKE_PREFIX_PATH=" + Quote(prefix_.string()) +
                          " -DCMAKE_C_COMPILER=" + Quote(TW_HOST_CC);
  if (kSanitized) {
    configure += std::string(" -DCMAKE_C_FLAGS=") + Quote(kSanitizeFlags) +
                 " -DCMAKE_EXE_LINKER_FLAGS=" + Quote(kSanitizeFlags);
  }
  const CommandResult configured = RunCommand(configure);
  ASSERT_EQ(configured.status, 0) << configure << "\n" << configured.output;
  const CommandResult built = RunCommand(Quote(TW_HOST_CMAKE) + " --build " + Quote(build_dir));
  ASSERT_EQ(built.status, 0) << built.output;
  // The imported target carries the installed library's folder into the host's run path.
  CheckHost(Quote(build_dir + "/c_host"));
#if defined(TW_HOST_TALLYWEAVE_COMMAND)
  // The host that fills a template through the library writes what the command writes.
  const std::string books = books_.back() + " 2007 ";
  for (const char* name : {"balance_sheet.csv", "balance_sheet.xlsx"}) {
    SCOPED_TRACE(name);
    const std::string example = Quote((fs::path(TW_HOST_SOURCE_DIR) / "examples" / name).string());
    const CommandResult host =
        RunCommand(Quote(build_dir + "/fill_host") + " " + books + example + " 12 csv");
    ASSERT_EQ(host.status, 0) << host.output;
    const CommandResult command =
        RunCommand(Quote(TW_HOST_TALLYWEAVE_COMMAND) + " fill " + example + " --db " +
                   books_.back() + " --year 2007 --months 12 --format csv");
    ASSERT_EQ(command.status, 0) << command.output;
    EXPECT_EQ(host.output, command.output);
  }
  const std::string filled = dir_.File("filled.xlsx");
  const CommandResult in_place = RunCommand(
      Quote(build_dir + "/fill_host") + " " + books +
      Quote((fs::path(TW_HOST_SOURCE_DIR) / "examples" / "balance_sheet.xlsx").string()) +
      " 12 xlsx " + Quote(filled));
  ASSERT_EQ(in_place.status, 0) << in_place.output;
  EXPECT_TRUE(tallyweave::testing::ReadFile(filled).starts_with("PK"));
#endif
}

TEST_F(InstalledHostTest, PythonHostThroughCtypes) {
#if !defined(TW_HOST_PYTHON)
  GTEST_SKIP() << "no Python interpreter was found when the build was configured";
#else
  if (kSanitized) {
    GTEST_SKIP() << "a sanitized library cannot be loaded into an uninstrumented interpreter";
  }
  CheckHost(Quote(TW_HOST_PYTHON) + " " + Quote(SourceFile("python_host.py")) + " --library " +
            Quote(LibraryPath()));
#endif
}

#else

TEST(InstalledHostTest, NeedsTheBuildsPaths) {
  GTEST_SKIP() << "built without the paths of the build (see src/interface/CMakeLists.txt)";
}

#endif

}  // namespace
