// The whole-report aggregates of SQLite connections (see sqlite_report_sums.h).
//
// Each keeps its state on the heap, behind a pointer in the memory SQLite gives the aggregate;
// the final call takes it back, and SQLite makes that call for every aggregate it began, also
// when a statement is reset or ends with an error.
#include "data/sqlite_report_sums.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/sqlite_decimal.h"

namespace tallyweave::data {
namespace {

// The state behind an aggregate's pointer, made on its first row.
template <typename State>
State* StateOf(sqlite3_context* context) {
  auto** slot = static_cast<State**>(sqlite3_aggregate_context(context, sizeof(State*)));
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr) *slot = std::make_unique<State>().release();
  return *slot;
}

// Takes the state back for the final call; null when there was no row.
template <typename State>
std::unique_ptr<State> TakeState(sqlite3_context* context) {
  auto** slot = static_cast<State**>(sqlite3_aggregate_context(context, 0));
  if (slot == nullptr || *slot == nullptr) return nullptr;
  std::unique_ptr<State> state(*slot);
  *slot = nullptr;
  return state;
}

void ResultText(sqlite3_context* context, const std::string& text) {
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// ---- tallyweave_voucher_classes ----

// The most 64-bit words of the map of ids seen: 2^26 ids.
constexpr size_t kMostIdWords = size_t{1} << 20;

struct VoucherClass {
  int64_t count = 0;
  int64_t least = 0;
  int64_t greatest = 0;
  int64_t first = 0;
};

struct VoucherState {
  int64_t count = 0;
  int64_t least = 0;
  int64_t greatest = 0;
  std::string refused;  // why the ids cannot classify the lines; empty while they can
  Int128 origin = 0;    // the id of the first bit of `seen`
  std::vector<uint64_t> seen;
  std::vector<VoucherClass> classes;
  std::vector<int64_t> singles;

  // Marks an id as seen; false when it was seen before or the map would grow too large (then
  // `refused` says so). The map grows at either end by at least an eighth of its size, so that
  // ids read in either order cost amortized constant time while the map stays within an eighth of
  // what the ids need.
  bool Mark(int64_t id) {
    if (seen.empty()) {
      origin = id;
      seen.assign(1, 0);
    }
    if (id < origin) {
      const auto words = static_cast<size_t>((origin - id + 63) / 64);
      const size_t grow = std::max(words, seen.size() / 8 + 1);
      if (seen.size() + grow > kMostIdWords) return Refuse("ids spread too far");
      seen.reserve(seen.size() + grow);
      seen.insert(seen.begin(), grow, 0);
      origin -= static_cast<Int128>(grow) * 64;
    }
    const auto offset = static_cast<uint64_t>(id - origin);
    const size_t word = offset / 64;
    if (word >= seen.size()) {
      if (word >= kMostIdWords) return Refuse("ids spread too far");
      const size_t size =
          std::min(kMostIdWords, std::max(word + 1, seen.size() + seen.size() / 8 + 1));
      seen.reserve(size);
      seen.resize(size, 0);
    }
    const uint64_t bit = uint64_t{1} << (offset % 64);
    if ((seen[word] & bit) != 0) return Refuse("an id twice");
    seen[word] |= bit;
    return true;
  }

  bool Refuse(const char* reason) {
    if (refused.empty()) refused = reason;
    return false;
  }
};

void VoucherStep(sqlite3_context* context, int, sqlite3_value** argv) {
  try {
    VoucherState* state = StateOf<VoucherState>(context);
    if (state == nullptr) {
      sqlite3_result_error_nomem(context);
      return;
    }
    if (!state->refused.empty()) return;
    if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) {
      state->Refuse("an id that is no integer");
      return;
    }
    const int64_t id = sqlite3_value_int64(argv[0]);
    if (!state->Mark(id)) return;
    state->least = state->count == 0 ? id : std::min(state->least, id);
    state->greatest = state->count == 0 ? id : std::max(state->greatest, id);
    ++state->count;
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
      if (static_cast<int>(state->singles.size()) >= kMostSingleVouchers) {
        state->Refuse("too many vouchers to look at one by one");
        return;
      }
      state->singles.push_back(id);
      return;
    }
    const int64_t number = sqlite3_value_int64(argv[1]);
    if (sqlite3_value_type(argv[1]) != SQLITE_INTEGER || number < 0 ||
        number >= kMostVoucherClasses) {
      state->Refuse("a class out of range");
      return;
    }
    if (state->classes.size() <= static_cast<size_t>(number)) {
      state->classes.resize(static_cast<size_t>(number) + 1);
    }
    VoucherClass& found = state->classes[static_cast<size_t>(number)];
    if (found.count == 0) {
      found.least = found.greatest = found.first = id;
    } else {
      found.least = std::min(found.least, id);
      found.greatest = std::max(found.greatest, id);
    }
    ++found.count;
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

void VoucherFinal(sqlite3_context* context) {
  try {
    const std::unique_ptr<VoucherState> state = TakeState<VoucherState>(context);
    if (state != nullptr && !state->refused.empty()) {
      ResultText(context, "refused " + state->refused);
      return;
    }
    std::string text = "vouchers ";
    if (state == nullptr) {
      ResultText(context, text + "0 0 0\n");
      return;
    }
    text += std::to_string(state->count) + " " + std::to_string(state->least) + " " +
            std::to_string(state->greatest) + "\n";
    for (size_t c = 0; c < state->classes.size(); ++c) {
      const VoucherClass& found = state->classes[c];
      if (found.count == 0) continue;
      text += "class " + std::to_string(c) + " " + std::to_string(found.count) + " " +
              std::to_string(found.least) + " " + std::to_string(found.greatest) + " " +
              std::to_string(found.first) + "\n";
    }
    for (const int64_t id : state->singles) text += "single " + std::to_string(id) + "\n";
    ResultText(context, text);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

// ---- tallyweave_buckets ----

// The sum of one value over the lines of one bucket of one group.
struct BucketCell {
  WideTotal total;
  int64_t count = 0;
  bool out_of_range = false;
};

// One group: a subject text and, when the lines are grouped by company, a company text or NULL;
// its buckets in the order of their first line, each with the place of its cells.
struct BucketGroup {
  std::string subject;
  bool company_null = true;
  std::string company;
  std::vector<std::pair<int32_t, size_t>> buckets;
};

struct BucketState {
  bool started = false;
  std::string error;                // why the lines cannot be summed; empty while they can
  std::vector<int64_t> thresholds;  // ascending
  int values = 0;
  std::vector<BucketGroup> groups;
  std::unordered_map<std::string, size_t> group_of;  // by KeyOf
  std::unordered_map<uint64_t, size_t> cells_of;     // by group << 32 | bucket
  std::vector<BucketCell> cells;                     // `values` per bucket of a group
  // The group and bucket of the line before, and their cells: the lines of one subject come one
  // after another in the order of the subject index, and their buckets rise with the voucher id.
  size_t group = 0;
  int64_t bucket = -1;
  size_t at = 0;

  // Reads the thresholds; false when they are not ascending integers.
  bool Start(std::string_view text, int value_count) {
    started = true;
    values = value_count;
    const char* at_text = text.data();
    const char* const end = at_text + text.size();
    while (at_text < end) {
      if (*at_text == ' ') {
        ++at_text;
        continue;
      }
      int64_t threshold = 0;
      const auto [next, ec] = std::from_chars(at_text, end, threshold);
      if (ec != std::errc() || (!thresholds.empty() && threshold <= thresholds.back())) {
        return false;
      }
      thresholds.push_back(threshold);
      at_text = next;
    }
    return thresholds.size() >= 2;
  }

  static std::string KeyOf(std::string_view subject, bool company_null, std::string_view company) {
    std::string key = std::to_string(subject.size());
    key += ':';
    key += subject;
    if (!company_null) {
      key += ':';
      key += company;
    }
    return key;
  }

  // The group of a line, made when it is new.
  size_t GroupOf(std::string_view subject, bool company_null, std::string_view company) {
    if (!groups.empty()) {
      const BucketGroup& last = groups[group];
      if (last.subject == subject && last.company_null == company_null && last.company == company) {
        return group;
      }
    }
    const auto [found, added] = group_of.emplace(KeyOf(subject, company_null, company), 0);
    if (added) {
      found->second = groups.size();
      groups.push_back({std::string(subject), company_null, std::string(company), {}});
    }
    group = found->second;
    bucket = -1;
    return group;
  }

  // The cells of a bucket of the current group, made when they are new.
  size_t CellsOf(int32_t of_bucket) {
    if (of_bucket == bucket) return at;
    const size_t of_group = group;
    const uint64_t key = (static_cast<uint64_t>(of_group) << 32) | static_cast<uint32_t>(of_bucket);
    const auto [found, added] = cells_of.emplace(key, cells.size());
    if (added) {
      cells.resize(cells.size() + static_cast<size_t>(values));
      groups[of_group].buckets.emplace_back(of_bucket, found->second);
    }
    bucket = of_bucket;
    at = found->second;
    return at;
  }
};

// A text argument's bytes; false when it is not TEXT.
bool TextOf(sqlite3_value* value, std::string_view& text) {
  if (sqlite3_value_type(value) != SQLITE_TEXT) return false;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  text = std::string_view(bytes == nullptr ? "" : bytes,
                          static_cast<size_t>(sqlite3_value_bytes(value)));
  return true;
}

void BucketStep(sqlite3_context* context, int argc, sqlite3_value** argv) {
  try {
    BucketState* state = StateOf<BucketState>(context);
    if (state == nullptr) {
      sqlite3_result_error_nomem(context);
      return;
    }
    if (!state->error.empty()) return;
    if (!state->started) {
      std::string_view thresholds;
      if (argc < 4) {
        state->error = "it takes thresholds, a subject, a company and an id";
      } else if (!TextOf(argv[0], thresholds) || !state->Start(thresholds, argc - 4)) {
        state->error = "the thresholds are no ascending integers";
      }
      if (!state->error.empty()) return;
    }
    std::string_view subject;
    std::string_view company;
    const bool company_null = sqlite3_value_type(argv[2]) == SQLITE_NULL;
    if (!TextOf(argv[1], subject) || (!company_null && !TextOf(argv[2], company))) {
      state->error = "a subject or company that is no text";
      return;
    }
    state->GroupOf(subject, company_null, company);
    if (sqlite3_value_type(argv[3]) != SQLITE_INTEGER) return;
    const int64_t id = sqlite3_value_int64(argv[3]);
    const std::vector<int64_t>& thresholds = state->thresholds;
    if (id < thresholds.front() || id >= thresholds.back()) return;
    const auto bucket = static_cast<int32_t>(
        std::upper_bound(thresholds.begin(), thresholds.end(), id) - thresholds.begin() - 1);
    BucketCell* cells = &state->cells[state->CellsOf(bucket)];
    for (int v = 0; v < state->values; ++v) {
      Decimal value;
      bool integral = false;
      const Parsed parsed = ReadDecimal(argv[4 + v], value, integral);
      if (parsed == Parsed::kNotNumber) continue;  // NULL
      if (parsed == Parsed::kOutOfRange) {
        cells[v].out_of_range = true;
        continue;
      }
      cells[v].total.Add(value, false);
      ++cells[v].count;
    }
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

void AppendLengthText(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void BucketFinal(sqlite3_context* context) {
  try {
    const std::unique_ptr<BucketState> state = TakeState<BucketState>(context);
    if (state == nullptr) {
      sqlite3_result_null(context);
      return;
    }
    if (!state->error.empty()) {
      sqlite3_result_error(context, (std::string(kBucketSumsName) + ": " + state->error).c_str(),
                           -1);
      return;
    }
    std::string text;
    for (BucketGroup& group : state->groups) {
      text += "G ";
      AppendLengthText(text, group.subject);
      text += ' ';
      if (group.company_null) {
        text += '-';
      } else {
        AppendLengthText(text, group.company);
      }
      text += '\n';
      std::sort(group.buckets.begin(), group.buckets.end());
      for (const auto& [bucket, at] : group.buckets) {
        text += std::to_string(bucket);
        for (int v = 0; v < state->values; ++v) {
          const BucketCell& cell = state->cells[at + static_cast<size_t>(v)];
          text += '\t';
          if (cell.out_of_range) {
            text += '!';
          } else if (cell.count > 0) {
            text += cell.total.Text();
          }
        }
        text += '\n';
      }
    }
    ResultText(context, text);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

int RegisterReportSums(sqlite3* db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  const int rc = sqlite3_create_function(db, kVoucherClassesName, 2, kFlags, nullptr, nullptr,
                                         VoucherStep, VoucherFinal);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function(db, kBucketSumsName, -1, kFlags, nullptr, nullptr, BucketStep,
                                 BucketFinal);
}

}  // namespace tallyweave::data
