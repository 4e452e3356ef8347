// Text as a terminal shows it: how many columns it takes, and a form of it that cannot steer the
// terminal.
#ifndef TALLYWEAVE_TEMPLATE_TERMINAL_TEXT_H_
#define TALLYWEAVE_TEMPLATE_TERMINAL_TEXT_H_

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tallyweave::templates {

// The columns a text takes on a terminal: East Asian wide and fullwidth characters count 2,
// combining marks 0, everything else 1.
size_t DisplayWidth(std::string_view text);

// `text` with every control character written out, so that what it holds is seen and never acted
// on (an ANSI escape sequence, a carriage return that would overwrite the line): tab, line feed
// and carriage return as \t, \n and \r, the other C0 controls and DEL as \xHH (ESC is \x1b), the
// C1 controls as \u0080 to \u009f, and bytes that are not UTF-8 as \xHH. With
// `keep_line_breaks`, a line feed stays a line feed.
std::string EscapeControls(std::string_view text, bool keep_line_breaks = false);

// One warning as a block on standard error: "warning: " before the first line, the others
// indented to match. With `escape_controls` (standard error is a terminal) its control
// characters are written out (EscapeControls), line breaks aside.
void WriteWarning(std::ostream& out, std::string_view message, bool escape_controls = false);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_TERMINAL_TEXT_H_
