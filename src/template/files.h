// The rules for the files a template comes from, in one place for every user: reading a whole
// file, telling a workbook from a CSV text, the names a folder of templates offers, and the month
// range that --months, the server's months= and Python's months take.
#ifndef TALLYWEAVE_TEMPLATE_FILES_H_
#define TALLYWEAVE_TEMPLATE_FILES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyweave/month_range.h"

namespace tallyweave::templates {

// The whole content of a regular file of at most `max_bytes`; false when it is anything else (a
// FIFO, whose open would wait for a writer, a folder, a device), cannot be read, or is larger.
bool ReadWholeFile(const std::string& path, std::string* content, size_t max_bytes = SIZE_MAX);

// Whether a name ends with one of the extensions, ASCII letters compared without regard to case.
bool HasExtension(std::string_view path, std::initializer_list<std::string_view> extensions);

// Whether the first bytes of a file are those of a zip package or of an OLE compound file (an .xls
// or an encrypted workbook, which the workbook reader names).
bool IsWorkbookContent(std::string_view head);
// A template is a workbook when it is a regular file whose content says so, or whose name does
// (.xlsx, .xlsm, .xltx, .xltm, .xls, .xlsb, .ods, in any case); anything else is a CSV template.
// Only a regular file is looked into; anything else that is there is not a workbook.
bool IsWorkbookFile(const std::string& path);

// Whether a folder of templates offers a file of this name: a CSV file or a workbook the reader
// fills (.csv, .xlsx, .xlsm, .xltx, .xltm, in any case).
bool IsTemplateName(std::string_view name);
// The names of the regular files in `folder` that IsTemplateName takes, sorted.
std::vector<std::string> ListTemplates(const std::string& folder);

// The one reader of a months text ("3", "1-3"), which the library's other users share.
using tallyweave::MonthRangeFault;
using tallyweave::ParseMonthRange;

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_FILES_H_
