// The exact sum aggregate for SQLite connections (see sqlite_exact_sum.h).
#include "data/sqlite_exact_sum.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "data/sqlite_decimal.h"

namespace tallyweave::data {
namespace {

// The running total of one aggregate. SQLite zero-fills it, which is the empty total; it is
// copied in and out, as its memory is only 8-byte aligned.
struct SumState {
  WideTotal total;
  bool out_of_range;     // a value itself was out of range
  int64_t count;         // non-null values added
  int64_t non_integers;  // of which not integers
};

// Adds or removes one row's value.
void StepOrInverse(sqlite3_context* context, sqlite3_value* argument, bool inverse) {
  if (sqlite3_value_type(argument) == SQLITE_NULL) return;
  void* memory = sqlite3_aggregate_context(context, sizeof(SumState));
  if (memory == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  SumState copy;
  std::memcpy(&copy, memory, sizeof copy);
  SumState* state = &copy;
  Decimal value;
  bool integral = false;
  const Parsed parsed = ReadDecimal(argument, value, integral);
  const int64_t delta = inverse ? -1 : 1;
  state->count += delta;
  if (!integral) state->non_integers += delta;
  if (parsed == Parsed::kOk) {
    state->total.Add(value, inverse);
  } else {
    state->out_of_range = true;
  }
  std::memcpy(memory, &copy, sizeof copy);
}

void Step(sqlite3_context* context, int, sqlite3_value** argv) {
  StepOrInverse(context, argv[0], false);
}

void Inverse(sqlite3_context* context, int, sqlite3_value** argv) {
  StepOrInverse(context, argv[0], true);
}

// Gives the current total as the result: NULL, INTEGER or exact decimal TEXT.
void Result(sqlite3_context* context) {
  void* memory = sqlite3_aggregate_context(context, 0);
  SumState copy{};
  if (memory != nullptr) std::memcpy(&copy, memory, sizeof copy);
  const SumState* state = &copy;
  if (state->count == 0) {
    sqlite3_result_null(context);
    return;
  }
  if (state->out_of_range) {
    sqlite3_result_error(context, "exact sum out of range", -1);
    return;
  }
  if (state->non_integers == 0) {
    const std::optional<int64_t> whole = state->total.Integer();
    if (!whole) {
      sqlite3_result_error(context, "integer overflow", -1);
      return;
    }
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(*whole));
    return;
  }
  const std::string text = state->total.Text();
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

// One call per connection; SQLite's own sum is left as it is.
int RegisterExactSum(sqlite3* db) {
  return sqlite3_create_window_function(db, kExactSumName, 1,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        nullptr, Step, Result, Result, Inverse, nullptr);
}

}  // namespace tallyweave::data
