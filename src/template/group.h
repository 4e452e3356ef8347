// A group: several companies' books read side by side, each named by the company's short name
// ("总公司", "华东子公司"). Each company keeps its own books (its own SQLite file or PostgreSQL
// database), and the library's objects belong to the thread that made them, so each book of a
// group is read by a thread of its own, with its own connection, Dev and thread context: a
// group is one host per book. What the group reads of several books at once (a whole report, a
// check, a trial balance) is in group_report.h; this is the books and their threads.
//
// Contract: a Group is made from the books' names and connection strings and the settings that
// every book's Create is given (the year, the LIKE wildcard, the date delimiter). Each book's
// connection is opened, and its Dev made, the first time work is given to the book, and kept for
// the work after, as long as the book's file (SQLite books) at its path is the one it opened; a
// book whose connection was closed is opened again. Work given to several books at once runs on
// their threads at the same time, at most `jobs` of them at a time.
//
// Thread-safety: a Group is used by one thread at a time (Run and RunEach wait for the work they
// hand out); its books' threads are its own. The work runs on a book's thread with that thread's
// hooks: warnings shown through the message box are dropped (the calls that show them also hand
// them back), no events are processed, and the month is read through the clock of the thread
// that made the group, which must be safe to call from any thread.
#ifndef TALLYWEAVE_TEMPLATE_GROUP_H_
#define TALLYWEAVE_TEMPLATE_GROUP_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyweave/connection.h"
#include "tallyweave/dev.h"

namespace tallyweave::templates {

// One book of a group: the company's short name and its connection string.
struct GroupBook {
  std::string name;
  std::string connection_string;
};

// "总公司=sqlite:hq.db" as --books takes it: the name, before the first "=", and the connection
// string after it. Nothing, with the reason in `*error`, when there is no "=" or the name is
// none (BookNameFault).
std::optional<GroupBook> ParseBookOption(std::string_view text, std::string* error);

// The books of a books file: one JSON object of names and connection strings, in its order,
// {"总公司": "sqlite:hq.db", "华东子公司": "postgresql://report@db/east"}. A relative path of
// SQLite books ("sqlite:hq.db", "hq.db") is taken from the file's folder, so a folder of books and
// its file can be moved together. Nothing, with the reason (naming the file) in `*error`, for a
// file that cannot be read, is not such an object, gives a name twice or a name that is none.
std::optional<std::vector<GroupBook>> ReadBooksFile(const std::string& path, std::string* error);

// What every book of a group is given.
struct GroupSettings {
  int year = 0;
  std::string like = "%";
  std::string brackets = "'";
  // How many books are read at once; 0 (or more than the books): all of them.
  size_t jobs = 0;
  // Whether each book's Dev answers a report again from memory where it can prove the books
  // unchanged (Dev::ReuseReports).
  bool reuse_reports = true;
  // When given, each book's connections (the retries' fresh ones too) report their statements to
  // the observer it gives for the book's name. It is called on the book's thread.
  std::function<StatementObserver(const std::string& book)> observer;
};

class Group {
 public:
  // The work a book's thread does with its Dev (its thread context made by Create) and its open
  // connection.
  using Work = std::function<void(Dev& dev, Connection& connection)>;

  // A group of `books`, their threads started and nothing opened yet; nothing, with the reason in
  // `*error`, for no book, a name that is none (BookNameFault) or a name given twice.
  static std::unique_ptr<Group> Make(std::vector<GroupBook> books, GroupSettings settings,
                                     std::string* error);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  size_t size() const { return books_.size(); }
  const GroupBook& book(size_t index) const { return books_[index]; }
  const GroupSettings& settings() const { return settings_; }
  // The book of that exact name.
  std::optional<size_t> Find(std::string_view name) const;
  // "总公司, 华东子公司, 华南子公司": the names in their order.
  std::string Names() const;

  // Runs `work` on book `book`'s thread and waits for it. False, with "华东子公司: cannot open the
  // books …: …" in `*error`, when the books cannot be opened (the work does not run). What the
  // work throws is thrown here.
  bool Run(size_t book, const Work& work, std::string* error);
  // Runs `work(i, …)` for every book index of `books` (each once) on their threads, at most
  // settings().jobs at a time, and waits for all. Gives an error by position in `books`: empty
  // where the work ran, the reason as Run gives it where the books could not be opened. What a
  // work throws is thrown here once every book is done.
  std::vector<std::string> RunEach(
      const std::vector<size_t>& books,
      const std::function<void(size_t book, Dev& dev, Connection& connection)>& work);
  // Runs `work(i, …)` for every book index of `books` (each once) on their threads, all of them at
  // once whatever settings().jobs says, and `meanwhile()` on the calling thread while they run;
  // waits for all. For work that the caller paces and that waits for it (the lines of several
  // books merged as they come), which a limit of books at once would leave waiting for a book
  // that never starts. `finished(i)` (i the position in `books`) is called on the book's thread
  // once its work has returned or thrown, or could not start since its books cannot be opened;
  // it must not throw. `meanwhile` must see to it that the work ends, on every path (it is waited
  // for). Errors as RunEach gives them; what `meanwhile` throws is thrown here once every book is
  // done, before what a work throws.
  std::vector<std::string> RunAlongside(
      const std::vector<size_t>& books,
      const std::function<void(size_t book, Dev& dev, Connection& connection)>& work,
      const std::function<void(size_t position)>& finished, const std::function<void()>& meanwhile);

  // Opens a fresh connection to book `book`, with its observer, on the calling thread; for a
  // report asked again after a lost connection. Nothing, with the reason, when it cannot be.
  std::unique_ptr<Connection> OpenFresh(size_t book, CaughtError* error) const;

 private:
  class BookThread;
  Group(std::vector<GroupBook> books, GroupSettings settings);
  // RunEach and RunAlongside: through the gate when `gated`.
  std::vector<std::string> Hand(
      const std::vector<size_t>& books,
      const std::function<void(size_t book, Dev& dev, Connection& connection)>& work, bool gated,
      const std::function<void(size_t position)>& finished, const std::function<void()>& meanwhile);

  std::vector<GroupBook> books_;
  GroupSettings settings_;
  struct Gate;  // how many books read at once
  std::unique_ptr<Gate> gate_;
  std::vector<std::unique_ptr<BookThread>> threads_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_GROUP_H_
