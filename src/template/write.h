// A filled template written out, one writer per form: table, CSV and JSON print one sheet's grid
// (report_writers.h); xlsx writes the workbook, fresh for a CSV template and in place for a
// workbook template, with the sheet of lines when asked (lines_sheet.h).
#ifndef TALLYWEAVE_TEMPLATE_WRITE_H_
#define TALLYWEAVE_TEMPLATE_WRITE_H_

#include <cstddef>
#include <string>

#include "template/fill.h"
#include "template/lines_sheet.h"
#include "template/output_file.h"
#include "template/report_writers.h"
#include "template/template.h"

namespace tallyweave::templates {

// Writes `filled` in `format` into `out`: the grid of sheet `sheet` (an index into
// Template::GridSheets) for table, csv and json, through Write; the workbook for xlsx, into the
// named writer's temporary file (out must be opened by OpenForNamedWriter). `lines` adds the
// sheet of lines to xlsx. Empty on success, else the reason; a workbook's message names the file
// as `out` was given, not its temporary file. `out` is not committed.
std::string WriteFilled(const Template& tmpl, const FilledTemplate& filled, OutputFormat format,
                        size_t sheet, OutputFile& out, const LinesSheet* lines = nullptr);

// The same to the file `path` by the rules of OutputFile (standard output for an empty path but
// in xlsx), committed. Empty on success, else the reason.
std::string WriteFilledTo(const Template& tmpl, const FilledTemplate& filled, OutputFormat format,
                          size_t sheet, const std::string& path, const LinesSheet* lines = nullptr);

// The same into `*bytes`. xlsx is written to a private temporary file and read back.
std::string WriteFilledBytes(const Template& tmpl, const FilledTemplate& filled,
                             OutputFormat format, size_t sheet, std::string* bytes,
                             const LinesSheet* lines = nullptr);

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_WRITE_H_
