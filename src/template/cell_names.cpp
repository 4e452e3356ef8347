// Cell names.
#include "template/cell_names.h"

namespace tallyweave::templates {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsNameChar(char c) {
  // Plain char may be signed, and then a byte of 0x80 or more is negative and would fail the last
  // test below.
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || u >= 0x80;
}

std::string ColumnName(size_t column) {
  std::string name;
  // Counted from 1, because the letters are digits 1 to 26 with no zero. Column 27 gives n = 28:
  // 27 % 26 is "B", n becomes 1, which puts "A" in front: "AB".
  uint64_t n = static_cast<uint64_t>(column) + 1;
  while (n > 0) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return name;
}

std::string CellName(CellPosition at) { return CellName(at.row, at.column); }

std::string CellName(size_t row, size_t column) {
  return ColumnName(column) + std::to_string(row + 1);
}

std::optional<CellNameParts> ReadCellName(std::string_view text) {
  CellNameParts name;
  size_t i = 0;
  if (i < text.size() && text[i] == '$') {
    name.fixed_column = true;
    ++i;
  }
  uint64_t column = 0;
  const size_t letters_start = i;
  // Four letters are enough to refuse a name: even "AAAA" is 18279, past kMaxColumns. The cap also
  // keeps long text from overflowing `column`.
  for (; i < text.size() && i - letters_start < 4; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<uint64_t>(c - 'A' + 1);
  }
  if (i == letters_start || column > kMaxColumns) return std::nullopt;
  if (i < text.size() && text[i] == '$') {
    name.fixed_row = true;
    ++i;
  }
  uint64_t row = 0;
  const size_t digits_start = i;
  // A ninth digit stays unread, so the end-of-text test below refuses it. Leading zeros within the
  // eight are accepted.
  for (; i < text.size() && IsDigit(text[i]) && i - digits_start < 8; ++i) {
    row = row * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // Row 0 is refused here, so the subtraction below cannot wrap.
  if (i == digits_start || i != text.size() || row == 0 || row > kMaxRows) return std::nullopt;
  name.at = {static_cast<uint32_t>(row - 1), static_cast<uint32_t>(column - 1)};
  return name;
}

std::optional<CellPosition> ParseCellName(std::string_view text) {
  const std::optional<CellNameParts> name = ReadCellName(text);
  if (!name) return std::nullopt;
  return name->at;
}

std::string QuoteSheetName(std::string_view sheet) {
  // A sheet called "Q1" also reads as a cell, so it is quoted to stay distinct from one. An empty
  // name becomes two quotes.
  bool bare = !sheet.empty() && !IsDigit(sheet.front()) && !ReadCellName(sheet);
  for (char c : sheet) bare = bare && IsNameChar(c);
  if (bare) return std::string(sheet);
  std::string quoted = "'";
  for (char c : sheet) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace tallyweave::templates
