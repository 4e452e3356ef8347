// What the command's output files do to what they name: every kind of target `fill -o` may meet,
// what it is afterwards and the exit status; an output dropped before it is finished; demo-db's
// books through a link.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

#include "books/demo_books.h"
#include "template/output_file.h"
#include "test_support.h"

namespace tallyweave::tool {

using namespace tallyweave::templates;
namespace {

using testing::ReadFile;
using testing::WriteFile;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t Umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The files of a folder whose names begin with "." (the temporary files of an output).
int HiddenFiles(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    count += entry.path().filename().string().starts_with(".") ? 1 : 0;
  }
  return count;
}

// A device node for the test. As root, a node of the test's own in its folder (device 1,3 is the
// null device, 1,7 the full one), so that an output that replaces what it names can never damage
// the system's; otherwise the system's, which only root could replace.
std::string Device(const testing::TempDir& dir, const std::string& name, unsigned minor) {
  if (geteuid() != 0) return "/dev/" + name;
  const std::string path = dir.File(name);
  EXPECT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)), 0) << path;
  return path;
}

class OutputTargetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    books_ = dir_->File("books.db");
    DemoOptions options;
    options.lines = 300;
    GenerateDemoBooks(options, *MakeSqliteSink(books_, false));
    template_ = dir_->File("t.csv");
    WriteFile(template_, "项目,期末\n现金,\"=期末(\"\"1001\"\", M1=1, M2=12)\"\n");
    // What a fill to standard output gives, to compare with what each target receives.
    Fill("", "csv", &csv_);
    ASSERT_THAT(csv_, HasSubstr("现金,"));
  }
  static void TearDownTestSuite() { delete dir_; }

  // Fills the template into `target` (standard output when empty); the exit status, with
  // standard output in `*out` when given and standard error in `*err`.
  static int Fill(const std::string& target, const std::string& format, std::string* out,
                  std::string* err = nullptr) {
    const std::string out_file = dir_->File("stdout");
    const std::string err_file = dir_->File("stderr");
    const std::string command = std::string(TW_TALLYWEAVE_BIN) + " fill '" + template_ +
                                "' --db '" + books_ + "' --year 2024 --format " + format +
                                (target.empty() ? "" : " -o '" + target + "'") + " </dev/null >'" +
                                out_file + "' 2>'" + err_file + "'";
    const int status = std::system(command.c_str());
    if (out) *out = ReadFile(out_file);
    if (err) *err = ReadFile(err_file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string books_;
  static inline std::string template_;
  static inline std::string csv_;
};

struct TargetCase {
  const char* name;
  const char* format;
  // Makes the target in the folder and returns its path.
  std::function<std::string(const testing::TempDir&)> make;
  int status;
  // Checks what the target and the folder are afterwards, given what the fill gave (`content`:
  // the csv or the workbook's first two bytes) and its standard error.
  std::function<void(const testing::TempDir&, const std::string& target, const std::string& csv,
                     const std::string& err)>
      check;
};

TEST_F(OutputTargetTest, EveryKindOfTarget) {
  const std::vector<TargetCase> cases = {
      {"a new file", "csv", [](const auto& dir) { return dir.File("new.csv"); }, 0,
       [](const auto&, const std::string& target, const std::string& csv, const std::string&) {
         EXPECT_EQ(ReadFile(target), csv);
         EXPECT_TRUE(S_ISREG(Lstat(target).st_mode));
         EXPECT_EQ(Lstat(target).st_mode & 0777, 0666 & ~Umask());
       }},
      {"a regular file of mode 0640", "csv",
       [](const auto& dir) {
         WriteFile(dir.File("old.csv"), "old");
         chmod(dir.File("old.csv").c_str(), 0640);
         return dir.File("old.csv");
       },
       0,
       [](const auto&, const std::string& target, const std::string& csv, const std::string&) {
         EXPECT_EQ(ReadFile(target), csv);
         EXPECT_EQ(Lstat(target).st_mode & 0777, 0640u);
       }},
      {"a link to a file", "csv",
       [](const auto& dir) {
         WriteFile(dir.File("real.csv"), "old");
         chmod(dir.File("real.csv").c_str(), 0600);
         fs::create_symlink("real.csv", dir.File("link.csv"));
         return dir.File("link.csv");
       },
       0,
       [](const auto& dir, const std::string& target, const std::string& csv, const std::string&) {
         std::error_code ec;
         EXPECT_EQ(fs::read_symlink(target, ec), "real.csv");
         EXPECT_EQ(ReadFile(dir.File("real.csv")), csv);
         EXPECT_EQ(Lstat(dir.File("real.csv")).st_mode & 0777, 0600u);
       }},
      {"a link to nothing", "csv",
       [](const auto& dir) {
         fs::create_directory(dir.File("sub"));
         fs::create_symlink("sub/missing.csv", dir.File("dangling.csv"));
         return dir.File("dangling.csv");
       },
       0,
       [](const auto& dir, const std::string& target, const std::string& csv, const std::string&) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target)));
         EXPECT_EQ(ReadFile(dir.File("sub/missing.csv")), csv);
         EXPECT_EQ(HiddenFiles(dir.File("sub")), 0);
       }},
      {"a file with two names", "csv",
       [](const auto& dir) {
         WriteFile(dir.File("first.csv"), std::string(100000, 'o'));
         fs::create_hard_link(dir.File("first.csv"), dir.File("second.csv"));
         return dir.File("second.csv");
       },
       0,
       [](const auto& dir, const std::string& target, const std::string& csv, const std::string&) {
         EXPECT_EQ(ReadFile(target), csv);
         EXPECT_EQ(ReadFile(dir.File("first.csv")), csv);
         EXPECT_EQ(Lstat(target).st_ino, Lstat(dir.File("first.csv")).st_ino);
         EXPECT_EQ(Lstat(target).st_nlink, 2u);
       }},
      {"a file with two names, as a workbook", "xlsx",
       [](const auto& dir) {
         WriteFile(dir.File("first.xlsx"), "old");
         fs::create_hard_link(dir.File("first.xlsx"), dir.File("second.xlsx"));
         return dir.File("second.xlsx");
       },
       0,
       [](const auto& dir, const std::string& target, const std::string&, const std::string&) {
         EXPECT_EQ(ReadFile(dir.File("first.xlsx")).substr(0, 2), "PK");
         EXPECT_EQ(Lstat(target).st_nlink, 2u);
       }},
      {"the null device", "csv", [](const auto& dir) { return Device(dir, "null", 3); }, 0,
       [](const auto&, const std::string& target, const std::string&, const std::string&) {
         EXPECT_TRUE(S_ISCHR(Lstat(target).st_mode));
       }},
      {"the full device", "csv", [](const auto& dir) { return Device(dir, "full", 7); }, 1,
       [](const auto&, const std::string& target, const std::string&, const std::string& err) {
         EXPECT_TRUE(S_ISCHR(Lstat(target).st_mode));
         EXPECT_THAT(err, HasSubstr("cannot write " + target + ": No space left on device"));
       }},
      {"the full device, as a workbook", "xlsx",
       [](const auto& dir) { return Device(dir, "full", 7); }, 1,
       [](const auto&, const std::string& target, const std::string&, const std::string& err) {
         EXPECT_TRUE(S_ISCHR(Lstat(target).st_mode));
         EXPECT_THAT(err, HasSubstr("No space left on device"));
       }},
      {"a folder", "csv",
       [](const auto& dir) {
         fs::create_directory(dir.File("folder"));
         return dir.File("folder");
       },
       1,
       [](const auto&, const std::string& target, const std::string&, const std::string& err) {
         std::error_code ec;
         EXPECT_TRUE(fs::is_directory(target, ec));
         EXPECT_TRUE(fs::is_empty(target, ec));
         EXPECT_THAT(err, HasSubstr("cannot write " + target + ": it is a directory"));
       }},
      {"a socket", "csv",
       [](const auto& dir) {
         const std::string path = dir.File("socket");
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         close(fd);
         return path;
       },
       1,
       [](const auto&, const std::string& target, const std::string&, const std::string& err) {
         EXPECT_TRUE(S_ISSOCK(Lstat(target).st_mode));
         EXPECT_THAT(err, HasSubstr("it is a socket"));
       }},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string target = c.make(dir);
    std::string err;
    EXPECT_EQ(Fill(target, c.format, nullptr, &err), c.status) << err;
    c.check(dir, target, csv_, err);
    EXPECT_EQ(HiddenFiles(dir.path()), 0) << "a temporary file was left behind";
  }
}

// A FIFO is written as it is, the text forms and the workbook alike, and stays a FIFO. The
// reader's end is opened first and read afterwards (the reports fit in the FIFO's buffer), so
// that a command that never opens the FIFO cannot leave the test waiting.
TEST_F(OutputTargetTest, AFifoWithItsReader) {
  for (const char* format : {"csv", "xlsx"}) {
    SCOPED_TRACE(format);
    testing::TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string err;
    EXPECT_EQ(Fill(fifo, format, nullptr, &err), 0) << err;
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(got));
    }
    close(reader);
    if (std::string(format) == "csv") {
      EXPECT_EQ(received, csv_);
    } else {
      EXPECT_EQ(received.substr(0, 2), "PK");
    }
    EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st_mode));
    EXPECT_EQ(HiddenFiles(dir.path()), 0);
  }
}

// An output dropped before Commit (the content could not be made) leaves the file as it was,
// one name or two, and no temporary file.
TEST(OutputFileTest, DroppedBeforeCommitLeavesTheOldContent) {
  testing::TempDir dir;
  const std::string single = dir.File("single.csv");
  const std::string linked = dir.File("linked.csv");
  WriteFile(single, "old");
  WriteFile(dir.File("other.csv"), "old");
  fs::create_hard_link(dir.File("other.csv"), linked);
  for (const std::string& path : {single, linked}) {
    std::string error;
    {
      std::unique_ptr<OutputFile> out = OutputFile::Open(path, &error);
      ASSERT_TRUE(out) << error;
      out->Write(std::string(200000, 'n'));
    }
    EXPECT_EQ(ReadFile(path), "old");
    {
      std::unique_ptr<OutputFile> out = OutputFile::OpenForNamedWriter(path, &error);
      ASSERT_TRUE(out) << error;
      WriteFile(out->temporary_path(), "half");
    }
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(HiddenFiles(dir.path()), 0);

    std::unique_ptr<OutputFile> out = OutputFile::Open(path, &error);
    ASSERT_TRUE(out) << error;
    out->Write("new");
    EXPECT_EQ(out->Commit(), "");
    EXPECT_EQ(ReadFile(path), "new");
  }
  EXPECT_EQ(ReadFile(dir.File("other.csv")), "new");
  EXPECT_EQ(HiddenFiles(dir.path()), 0);
}

// demo-db puts its books in place by the same rules: through a link, its target is replaced.
TEST(OutputFileTest, DemoBooksThroughALink) {
  testing::TempDir dir;
  fs::create_directory(dir.File("store"));
  fs::create_symlink("store/books.db", dir.File("books.db"));
  DemoOptions options;
  options.lines = 100;
  GenerateDemoBooks(options, *MakeSqliteSink(dir.File("books.db"), false));
  EXPECT_TRUE(fs::is_symlink(dir.File("books.db")));
  EXPECT_EQ(ReadFile(dir.File("store/books.db")).substr(0, 15), "SQLite format 3");
  EXPECT_THROW(MakeSqliteSink(dir.File("books.db"), false), std::runtime_error);  // no --force
  GenerateDemoBooks(options, *MakeSqliteSink(dir.File("books.db"), true));
  EXPECT_TRUE(fs::is_symlink(dir.File("books.db")));
  EXPECT_THROW(MakeSqliteSink(dir.File("store"), true), std::runtime_error);  // a folder
}

}  // namespace
}  // namespace tallyweave::tool
