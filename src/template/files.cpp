// The rules for template files.
#include "template/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tallyweave::templates {
namespace {

// Changes ASCII capitals only, independent of the locale, so the bytes of a UTF-8 name pass
// through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* content, size_t max_bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // Refuses a large file before any of it is read.
  if (!ec && size > max_bytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The size is tested again on what was read, since the file may have grown or its size may have
  // been unavailable. `*content` has been replaced by then, even when the result is false.
  return !in.bad() && content->size() <= max_bytes;
}

bool HasExtension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  // Only the part from the last dot counts: "a.b.XLSX" gives ".xlsx". A name that is nothing but
  // ".csv" has no extension by the rules of std::filesystem and so matches none. The extensions
  // passed in must be in lower case.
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
  // A file shorter than eight bytes leaves padding behind, which is cut off; one that cannot be
  // opened gives an empty head and is judged by its name.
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
  // When the folder cannot be opened the iterator starts at its end, and the list is empty rather
  // than an error.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (IsTemplateName(name)) names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the list repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tallyweave::templates
