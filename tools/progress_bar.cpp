// The progress bar (see progress_bar.h).
#include "progress_bar.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include <fmt/format.h>

namespace tallyweave::tool {
namespace {

constexpr auto kQuiet = std::chrono::seconds(1);          // no bar for shorter runs
constexpr auto kRedraw = std::chrono::milliseconds(200);  // at most five redraws a second
constexpr const char* kEraseLine = "\r\033[K";

// "1:05" or "1:02:05".
std::string Clock(int64_t seconds) {
  if (seconds >= 3600) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

// The time left is the time taken so far scaled by what is still to do, rounded up to a second.
std::string ProgressText(const std::string& label, uint64_t done, uint64_t total,
                         std::chrono::steady_clock::duration elapsed, int width) {
  done = std::min(done, total);
  const int filled =
      total == 0 ? width : static_cast<int>(static_cast<double>(done) / total * width);
  std::string text = fmt::format("{} [{}{}] {} of {}", label, std::string(filled, '#'),
                                 std::string(width - filled, '.'), done, total);
  if (done > 0 && done < total) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double left = seconds * static_cast<double>(total - done) / static_cast<double>(done);
    text += fmt::format(", {} left", Clock(static_cast<int64_t>(left + 0.999)));
  }
  return text;
}

ProgressBar::ProgressBar(std::ostream& out, std::string label, bool enabled)
    : out_(out),
      label_(std::move(label)),
      enabled_(enabled),
      started_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Clear(); }

// Draws nothing in the first second, and then not more often than every kRedraw.
void ProgressBar::Update(uint64_t done, uint64_t total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - started_ < kQuiet || (shown_ && now - drawn_ < kRedraw)) return;
  drawn_ = now;
  out_ << kEraseLine << ProgressText(label_, done, total, now - started_) << std::flush;
  shown_ = true;
}

void ProgressBar::Clear() {
  if (!shown_) return;
  out_ << kEraseLine << std::flush;
  shown_ = false;
}

}  // namespace tallyweave::tool
