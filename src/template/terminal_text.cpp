// Column widths and control characters of text shown on a terminal.
#include "template/terminal_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>

namespace tallyweave::templates {
namespace {

// Decodes one code point at `i` and moves past it; an invalid byte is taken as itself.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 1;
  // A sequence cut off by the end of the text counts as its lead byte alone, so no byte past the
  // end is read.
  if (i + length > text.size()) length = 1;
  // The mask keeps the lead's payload bits: for three bytes 0x7F >> 3 is 0x0F, so E4 BD A0 gives
  // 4, then 0x13D, then 0x4F60.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

struct Range {
  char32_t first, last;
};

// East Asian Wide and Fullwidth blocks (Unicode's EastAsianWidth W and F, in blocks).
constexpr std::array<Range, 18> kWide = {{
    {0x1100, 0x115F},
    {0x231A, 0x231B},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},
    {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
}};
// None of these ranges overlaps one in kWide, so the order of the two tests in DisplayWidth does
// not change a width.
constexpr std::array<Range, 6> kZero = {{
    {0x0300, 0x036F},
    {0x200B, 0x200F},
    {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},
}};

bool InRanges(char32_t cp, const auto& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// The length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are not one.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  char32_t least = 0;
  // C0 and C1 are left out because they could only spell values below 0x80, which take one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    least = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  char32_t cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end. E0 80 8A would decode to
  // 0x0A, below `least` 0x800, so a line feed cannot pass as a three-byte character.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

// Uses the lenient decoder, so malformed bytes still count and the loop moves on by at least one
// byte each time.
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    if (InRanges(cp, kZero)) continue;
    width += InRanges(cp, kWide) ? 2 : 1;
  }
  return width;
}

// Copies the text run by run, writing out only what must not reach the terminal as it is.
std::string EscapeControls(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = SequenceLength(text, i);
    // Only one byte is written out before trying again, so a good character right after a bad byte
    // survives: E4 41 becomes \xe4A.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", byte);
      ++i;
      continue;
    }
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      if (byte == '\n' && keep_line_breaks) {
        out.push_back('\n');
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else {
        out += fmt::format("\\x{:02x}", byte);
      }
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

void WriteWarning(std::ostream& out, std::string_view message, bool escape_controls) {
  std::string text;
  // Carriage returns go before the escaping, or a CRLF line end would show a literal \r.
  for (const char c : message) {
    if (c != '\r') text.push_back(c);
  }
  // Line breaks are kept here because the loop below needs them to indent.
  if (escape_controls) text = EscapeControls(text, true);
  out << "warning: ";
  for (const char c : text) {
    out << c;
    if (c == '\n') out << "         ";
  }
  out << '\n' << std::flush;
}

}  // namespace tallyweave::templates
