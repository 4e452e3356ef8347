// RecentTexts: statement texts with a value each, the least recently used given up first. The
// drivers keep what they know of the statements a connection ran in one: the SQLite driver its
// idle compiled statements, the PostgreSQL driver the texts it has seen once and the names of
// those it has prepared.
//
// At most `limit` texts are kept; adding one more pushes out the one least recently found or
// added, and gives its value back to the caller (a value that owns a resource frees it when it
// goes). Finding a text makes it the most recently used; taking it out removes it. Not
// thread-safe: it belongs to its connection, as the connection belongs to one thread.
#ifndef TALLYWEAVE_DATA_RECENT_TEXTS_H_
#define TALLYWEAVE_DATA_RECENT_TEXTS_H_

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tallyweave::data {

template <typename Value>
class RecentTexts {
 public:
  explicit RecentTexts(size_t limit) : limit_(limit) {}
  RecentTexts(const RecentTexts&) = delete;
  RecentTexts& operator=(const RecentTexts&) = delete;

  // The value of `text`, now the most recently used, or nullptr when it is not kept.
  Value* Find(std::string_view text) {
    const auto at = index_.find(text);
    if (at == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, at->second);
    return &at->second->second;
  }

  // Whether `text` is kept; unlike Find, this does not count as a use.
  bool Contains(std::string_view text) const { return index_.count(text) != 0; }

  // Keeps `text` as the most recently used, in place of any value it had; gives the value of the
  // text that had to leave to make room, if one did.
  std::optional<Value> Add(std::string text, Value value) {
    Remove(text);
    std::optional<Value> evicted;
    if (entries_.size() >= limit_ && !entries_.empty()) {
      index_.erase(entries_.back().first);
      evicted = std::move(entries_.back().second);
      entries_.pop_back();
    }
    entries_.emplace_front(std::move(text), std::move(value));
    index_.emplace(entries_.front().first, entries_.begin());
    return evicted;
  }

  // Forgets `text`; gives its value when it was kept.
  std::optional<Value> Remove(std::string_view text) {
    const auto at = index_.find(text);
    if (at == index_.end()) return std::nullopt;
    std::optional<Value> value = std::move(at->second->second);
    entries_.erase(at->second);
    index_.erase(at);
    return value;
  }

  void Clear() {
    index_.clear();
    entries_.clear();
  }

  size_t size() const { return entries_.size(); }

 private:
  using Entries = std::list<std::pair<std::string, Value>>;
  size_t limit_;
  Entries entries_;  // most recently used first; the index's keys view these strings
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_RECENT_TEXTS_H_
