// The rules for template files.
#include "template/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tallyweave::templates {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The blanks of a month range: what std::regex's \s takes.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* content, size_t max_bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > max_bytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad() && content->size() <= max_bytes;
}

bool HasExtension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  std::string lower = std::filesystem::path(path).extension().string();
  for (char& c : lower) c = Lower(c);
  return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

bool IsWorkbookContent(std::string_view head) {
  return head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06") ||
         head.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
}

bool IsWorkbookFile(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // Only a regular file is looked into (opening a FIFO would wait for a writer); anything else
  // that is there is not read as a template at all.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (IsWorkbookContent(head)) return true;
  return HasExtension(path, {".xlsx", ".xlsm", ".xltx", ".xltm", ".xls", ".xlsb", ".ods"});
}

bool IsTemplateName(std::string_view name) {
  return HasExtension(name, {".csv", ".xlsx", ".xlsm", ".xltx", ".xltm"});
}

std::vector<std::string> ListTemplates(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (IsTemplateName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// By hand rather than with a regular expression, so that a number of any length is read without
// overflowing: one past the range is as out of range as a hundred digits.
std::optional<std::pair<int16_t, int16_t>> ParseMonthRange(std::string_view text,
                                                           MonthRangeFault* fault,
                                                           std::string* number) {
  size_t i = 0;
  const auto blanks = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  // One month: its digits (a "-" before them allowed), or none.
  const auto month = [&]() -> std::optional<std::string_view> {
    const size_t start = i;
    if (i < text.size() && text[i] == '-') ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
    return text.substr(start, i - start);
  };
  *fault = MonthRangeFault::kForm;
  blanks();
  const std::optional<std::string_view> first = month();
  if (!first) return std::nullopt;
  blanks();
  std::optional<std::string_view> last;
  if (i < text.size() && text[i] == '-') {
    ++i;
    blanks();
    last = month();
    if (!last) return std::nullopt;
    blanks();
  }
  if (i != text.size()) return std::nullopt;
  const auto value = [&](std::string_view digits) -> std::optional<int16_t> {
    const bool negative = digits.front() == '-';
    long long n = 0;
    for (const char c : digits.substr(negative ? 1 : 0)) {
      n = n * 10 + (c - '0');
      if (n > 32768) return std::nullopt;
    }
    if (negative) n = -n;
    if (n < -32768 || n > 32767) return std::nullopt;
    return static_cast<int16_t>(n);
  };
  const std::optional<int16_t> m1 = value(*first);
  const std::optional<int16_t> m2 = last ? value(*last) : m1;
  if (!m1 || !m2) {
    *fault = MonthRangeFault::kRange;
    if (number != nullptr) *number = std::string(!m1 ? *first : *last);
    return std::nullopt;
  }
  *fault = MonthRangeFault::kNone;
  return std::pair<int16_t, int16_t>{*m1, *m2};
}

}  // namespace tallyweave::templates
