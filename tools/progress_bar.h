// A progress bar on standard error for the command's long runs (fill, demo-db).
//
// The bar ("filling bs.csv [##########..........] 120 of 300, 0:04 left") appears only once the
// run has taken longer than a second, is redrawn in place at most five times a second, and is
// erased by Clear (before a warning is written, and at the end). It is drawn only when it is
// enabled, which the command does when standard error is a terminal: never into a file or a pipe,
// and never on standard output.
//
// Not thread-safe: a caller that reports progress from several threads makes one call at a time.
#ifndef TALLYWEAVE_TOOLS_PROGRESS_BAR_H_
#define TALLYWEAVE_TOOLS_PROGRESS_BAR_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace tallyweave::tool {

// The bar's text for `done` of `total` after `elapsed`, without the carriage return: the label,
// a bar of `width` cells, the counts and the time left (estimated from the pace so far; "" until
// something is done). `done` above `total` counts as `total`.
std::string ProgressText(const std::string& label, uint64_t done, uint64_t total,
                         std::chrono::steady_clock::duration elapsed, int width = 30);

class ProgressBar {
 public:
  ProgressBar(std::ostream& out, std::string label, bool enabled);
  // Erases the bar.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Records `done` of `total`, and redraws the bar when it is due.
  void Update(uint64_t done, uint64_t total);
  // Erases the bar if it is shown; the next due Update draws it again.
  void Clear();

 private:
  std::ostream& out_;
  std::string label_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
};

}  // namespace tallyweave::tool

#endif  // TALLYWEAVE_TOOLS_PROGRESS_BAR_H_
