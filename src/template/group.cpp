// A group's books, each on a thread of its own.
#include "template/group.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tallyweave/hooks.h"
#include "template/book_names.h"
#include "template/files.h"

namespace tallyweave::templates {

// Reads the list of a group's books, from NAME=CONNECTION options or a JSON file, and runs work on
// those books, each on a thread that keeps its connection and Dev between tasks. Make checks the
// list before any thread starts. Run and RunEach go through the gate, RunAlongside does not, and
// all three end in Hand, which posts one task per requested book, waits for them all and returns
// one error per position. A book's thread opens its connection at its first task, so a book that
// cannot be opened shows up as an error of that run, not of Make.
std::optional<GroupBook> ParseBookOption(std::string_view text, std::string* error) {
  // The first '=' splits, so a connection string may hold more of them: "hq=Server=a;Port=1" gives
  // the name "hq" and the string "Server=a;Port=1".
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    *error = fmt::format("\"{}\" is not NAME=CONNECTION", text);
    return std::nullopt;
  }
  GroupBook book{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
  if (const std::string fault = BookNameFault(book.name); !fault.empty()) {
    *error = fmt::format("\"{}\": {}", book.name, fault);
    return std::nullopt;
  }
  if (book.connection_string.empty()) {
    *error = fmt::format("the book \"{}\" has no connection string", book.name);
    return std::nullopt;
  }
  return book;
}

namespace {

// A connection string of SQLite books with a relative path ("sqlite:hq.db", "hq.db"), the path
// taken from `folder`; any other string as it is.
std::string FromFolder(const std::string& connection, const std::filesystem::path& folder) {
  constexpr std::string_view kScheme = "sqlite:";
  const bool scheme = connection.starts_with(kScheme);
  const std::string path = scheme ? connection.substr(kScheme.size()) : connection;
  // Without the scheme, a string counts as a path when it has none of "=;:". With the folder
  // "conf", "hq.db" becomes "conf/hq.db" and "sqlite:hq.db" becomes "sqlite:conf/hq.db", while
  // "Server=a" comes back unchanged.
  const bool bare = !scheme && connection.find_first_of("=;:") == std::string::npos;
  if ((!scheme && !bare) || path.empty() || path.starts_with("/") || path.starts_with("file:") ||
      path == ":memory:") {
    return connection;
  }
  const std::string joined = (folder / path).string();
  return scheme ? std::string(kScheme) + joined : joined;
}

}  // namespace

std::optional<std::vector<GroupBook>> ReadBooksFile(const std::string& path, std::string* error) {
  std::string content;
  if (!ReadWholeFile(path, &content, size_t{1} << 20)) {
    *error = fmt::format("cannot read the books file {}", path);
    return std::nullopt;
  }
  using Json = nlohmann::ordered_json;
  std::set<std::string> names;
  std::string twice;
  // The parsed object holds one entry per name, so a repeated name has to be caught while parsing.
  // Depth 1 is a key of the outermost object; keys nested deeper are not compared. The first
  // repeated name is kept for the message, and returning true keeps every value.
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        !names.insert(parsed.get<std::string>()).second && twice.empty()) {
      twice = parsed.get<std::string>();
    }
    return true;
  };
  Json object;
  try {
    object = Json::parse(content, watch);
  } catch (const Json::exception& e) {
    *error = fmt::format("the books file {} is not valid JSON: {}", path, e.what());
    return std::nullopt;
  }
  if (!twice.empty()) {
    *error = fmt::format("the books file {} gives the book \"{}\" twice", path, twice);
    return std::nullopt;
  }
  if (!object.is_object() || object.empty()) {
    *error = fmt::format(
        "the books file {} is one JSON object of names and connection strings, "
        "{{\"总公司\": \"sqlite:hq.db\", ...}}",
        path);
    return std::nullopt;
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::vector<GroupBook> books;
  // The ordered JSON type gives the books in the order of the file, and that order becomes their
  // index in the group.
  for (const auto& [name, value] : object.items()) {
    if (const std::string fault = BookNameFault(name); !fault.empty()) {
      *error = fmt::format("the books file {}: \"{}\": {}", path, name, fault);
      return std::nullopt;
    }
    if (!value.is_string() || value.get<std::string>().empty()) {
      *error =
          fmt::format("the books file {}: the book \"{}\" takes a connection string", path, name);
      return std::nullopt;
    }
    books.push_back({name, FromFolder(value.get<std::string>(), folder)});
  }
  return books;
}

// At most `limit` books read at once: a counting semaphore whose limit is known only when the
// group is made.
struct Group::Gate {
  explicit Gate(size_t limit) : free(limit) {}
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested again under the mutex after each wake, so a thread woken when
    // another has already taken the place goes on waiting.
    changed.wait(lock, [this] { return free > 0; });
    --free;
  }
  void Leave() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ++free;
    }
    changed.notify_one();
  }

  std::mutex mutex;
  std::condition_variable changed;
  size_t free;
};

// One book's thread: it takes the tasks handed to it one after another, and owns the book's
// connection and Dev, which only it touches.
class Group::BookThread {
 public:
  // Keeps references to the book and the settings, not copies, so both must stay in place until
  // the thread is joined. The thread starts in the body, once the members that Main uses at once
  // are constructed.
  BookThread(const GroupBook& book, const GroupSettings& settings, std::function<int()> clock)
      : book_(book), settings_(settings), file_(SqliteBooksFile(book.connection_string)) {
    thread_ = std::thread([this, clock = std::move(clock)] { Main(clock); });
  }

  // Tasks already posted still run before the join returns, because Main leaves its loop only once
  // the queue is empty.
  ~BookThread() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Hands `task` to the thread; it runs after the tasks handed before it.
  void Post(std::function<void()> task) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  // On the book's thread: the open connection, opened (and the thread's context made by Create)
  // when it is not, or opened again when the file at the books' path is not the one open;
  // nullptr with the reason in `*error` when it cannot be opened.
  Connection* Books(std::string* error) {
    // When there is a file path, the file is looked at before every task, even with a connection
    // open. A file that has gone drops the connection and fails the task; a later task opens the
    // books again if the file is back.
    if (file_) {
      struct stat info {};
      if (::stat(file_->c_str(), &info) != 0) {
        Drop();
        *error = fmt::format("{}: cannot open the books {}: no such file", book_.name,
                             RedactConnectionString(book_.connection_string));
        return nullptr;
      }
      const std::pair<dev_t, ino_t> now{info.st_dev, info.st_ino};
      // Device and inode tell one file from another: a new file renamed over the same path has
      // another inode, so the old connection, which would still read the replaced file, is
      // dropped. Writing into the same file changes neither and keeps the connection.
      if (connection_ && now != identity_) Drop();
      identity_ = now;
    }
    if (connection_ && connection_->IsOpen()) return connection_.get();
    Drop();
    CaughtError caught;
    connection_ = Connection::Open(book_.connection_string, &caught);
    if (!connection_) {
      *error = fmt::format("{}: cannot open the books {}: {}", book_.name,
                           RedactConnectionString(book_.connection_string), caught.Description);
      return nullptr;
    }
    // Called on the book's own thread, and by OpenFresh on its caller's, so the observer factory
    // must bear calls from several threads at once.
    if (settings_.observer) connection_->SetStatementObserver(settings_.observer(book_.name));
    dev_ = std::make_unique<Dev>();
    dev_->ReuseReports(settings_.reuse_reports);
    dev_->Create(Variant(int32_t{settings_.year}), Variant(book_.connection_string),
                 Variant(book_.connection_string), settings_.like, settings_.brackets);
    return connection_.get();
  }

  // Valid only after Books has returned a connection in the same task; before that, or after a
  // failed open, there is no Dev to refer to.
  Dev& dev() { return *dev_; }

 private:
  void Main(const std::function<int()>& clock) {
    PlatformHooks hooks;
    hooks.current_month = clock;
    hooks.message_box = [](const std::string&) {};
    // The hooks are installed before the first task and outlive the final Drop, so every Dev of
    // this thread is made, used and destroyed under them. The message box does nothing, so
    // warnings sent to it are not shown.
    const ScopedHooks scoped(std::move(hooks));
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // Waking with an empty queue means stopping; with tasks left, the loop goes on even when
        // stopping_ is set.
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the mutex released, so Post does not wait for a running task. An exception
      // leaving a task would end the process, which is why Hand catches what the work throws.
      task();
    }
    Drop();  // the Dev and its thread context go on the thread that made them
  }

  // The Dev goes before the connection that was opened for it. Both go together, so the next call
  // of Books makes both anew.
  void Drop() {
    dev_.reset();
    connection_.reset();
  }

  const GroupBook& book_;
  const GroupSettings& settings_;
  const std::optional<std::string> file_;
  std::pair<dev_t, ino_t> identity_{};
  std::unique_ptr<Dev> dev_;
  std::unique_ptr<Connection> connection_;

  std::mutex mutex_;  // guards tasks_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

Group::Group(std::vector<GroupBook> books, GroupSettings settings)
    : books_(std::move(books)), settings_(std::move(settings)) {
  // Zero jobs means no limit below the number of books. With 3 books, jobs 0 or 5 gives 3 and jobs
  // 2 gives 2. Make refuses an empty group, so the limit is at least 1 and Enter cannot wait
  // forever on a gate with no places.
  const size_t limit =
      settings_.jobs == 0 || settings_.jobs > books_.size() ? books_.size() : settings_.jobs;
  gate_ = std::make_unique<Gate>(limit);
  // Taken on the thread that makes the group and handed to each book's thread, so the books share
  // the maker's clock. It is called from several threads at once and must allow that.
  const std::function<int()> clock = ThreadHooks().current_month;
  for (const GroupBook& book : books_) {
    threads_.push_back(std::make_unique<BookThread>(book, settings_, clock));
  }
}

// Defined here because the destructors of Gate and BookThread need their full types, which this
// file defines.
Group::~Group() = default;

std::unique_ptr<Group> Group::Make(std::vector<GroupBook> books, GroupSettings settings,
                                   std::string* error) {
  if (books.empty()) {
    *error = "a group has at least one book";
    return nullptr;
  }
  std::set<std::string> names;
  for (const GroupBook& book : books) {
    if (const std::string fault = BookNameFault(book.name); !fault.empty()) {
      *error = fmt::format("\"{}\": {}", book.name, fault);
      return nullptr;
    }
    // Find returns the first book of a name, so a second one of that name could not be reached by
    // it.
    if (!names.insert(book.name).second) {
      *error = fmt::format("the book \"{}\" is given twice", book.name);
      return nullptr;
    }
  }
  return std::unique_ptr<Group>(new Group(std::move(books), std::move(settings)));
}

std::optional<size_t> Group::Find(std::string_view name) const {
  for (size_t i = 0; i < books_.size(); ++i) {
    if (books_[i].name == name) return i;
  }
  return std::nullopt;
}

std::string Group::Names() const {
  std::string names;
  for (size_t i = 0; i < books_.size(); ++i) names += (i ? ", " : "") + books_[i].name;
  return names;
}

// Runs as a list of one, so it waits at the gate like RunEach. An exception from the work is
// thrown on to the caller, and the error is written only when the books could not be opened.
bool Group::Run(size_t book, const Work& work, std::string* error) {
  const std::vector<std::string> errors =
      RunEach({book}, [&work](size_t, Dev& dev, Connection& connection) { work(dev, connection); });
  if (errors.front().empty()) return true;
  *error = errors.front();
  return false;
}

std::vector<std::string> Group::RunEach(
    const std::vector<size_t>& books,
    const std::function<void(size_t book, Dev& dev, Connection& connection)>& work) {
  return Hand(books, work, true, nullptr, nullptr);
}

// Takes no place at the gate, so the number of books working at once is not held to the jobs
// setting. `meanwhile` runs on the calling thread after every task is posted.
std::vector<std::string> Group::RunAlongside(
    const std::vector<size_t>& books,
    const std::function<void(size_t book, Dev& dev, Connection& connection)>& work,
    const std::function<void(size_t position)>& finished, const std::function<void()>& meanwhile) {
  return Hand(books, work, false, finished, meanwhile);
}

// Every task is handed out before any is waited for; through the gate, each book's thread waits
// there, so at most the gate's limit of them read at once.
std::vector<std::string> Group::Hand(
    const std::vector<size_t>& books,
    const std::function<void(size_t book, Dev& dev, Connection& connection)>& work, bool gated,
    const std::function<void(size_t position)>& finished, const std::function<void()>& meanwhile) {
  // Sized before any task is posted and never resized. Each task writes only its own position, so
  // the slots need no lock, and they are read after the waits.
  std::vector<std::string> errors(books.size());
  std::vector<std::exception_ptr> thrown(books.size());
  std::vector<std::future<void>> done;
  done.reserve(books.size());
  for (size_t i = 0; i < books.size(); ++i) {
    // Shared because std::function needs a callable it can copy, and a promise can only be moved.
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    BookThread& thread = *threads_[books[i]];
    thread.Post(
        [this, &thread, &work, &errors, &thrown, &finished, gated, i, book = books[i], promise] {
          if (gated) gate_->Enter();
          try {
            if (Connection* connection = thread.Books(&errors[i]))
              work(book, thread.dev(), *connection);
          } catch (...) {
            thrown[i] = std::current_exception();
          }
          // Reached after a failed open or an exception too, since both end inside the try; a
          // place not given back would block the books still waiting.
          if (gated) gate_->Leave();
          if (finished) finished(i);
          // Comes last because the task refers to locals of this call: once every future is ready,
          // Hand may return and those locals are gone. `finished` has therefore returned for every
          // position by then.
          promise->set_value();
        });
  }
  std::exception_ptr meanwhile_thrown;
  if (meanwhile) {
    try {
      meanwhile();
    } catch (...) {
      // Held back until the tasks are done, since leaving now would destroy the vectors they still
      // write to.
      meanwhile_thrown = std::current_exception();
    }
  }
  for (std::future<void>& one : done) one.wait();
  // One exception reaches the caller: that of `meanwhile` first, otherwise the one at the lowest
  // position, whichever came first in time.
  if (meanwhile_thrown) std::rethrow_exception(meanwhile_thrown);
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
  return errors;
}

// Opens on the calling thread, past the gate and apart from the connection the book's thread
// keeps. The caller owns the result, which is null when opening fails.
std::unique_ptr<Connection> Group::OpenFresh(size_t book, CaughtError* error) const {
  std::unique_ptr<Connection> connection = Connection::Open(books_[book].connection_string, error);
  if (connection && settings_.observer) {
    connection->SetStatementObserver(settings_.observer(books_[book].name));
  }
  return connection;
}

}  // namespace tallyweave::templates
