// Writing a filled template.
#include "template/write.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "template/files.h"

namespace tallyweave::templates {
namespace {

// A message about the temporary file that a named writer writes, in terms of the output's name.
std::string InOutputTerms(std::string message, const std::string& temporary,
                          const std::string& output) {
  if (temporary.empty()) return message;
  for (size_t at = message.find(temporary); at != std::string::npos;
       at = message.find(temporary, at + output.size())) {
    message.replace(at, temporary.size(), output);
  }
  return message;
}

// A file removed when it goes out of scope.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Why the grid of sheet `sheet` cannot be written in table, CSV or fresh xlsx form: a figure
// that its two decimals cannot show, named with its cell. Empty when it can.
std::string NotShown(const Template& tmpl, size_t sheet, const FilledGrid& grid) {
  const std::optional<std::pair<size_t, size_t>> at = FigureNotShown(grid);
  if (!at) return {};
  return fmt::format(
      "{}:{}: the figure {} cannot be written with two decimals: rounded, it is beyond the range "
      "of money",
      tmpl.name(), tmpl.GridCellLabel(sheet, at->first, at->second),
      grid.cell(at->first, at->second).figure->ToString());
}

// Writes the grid of sheet `sheet` in one of the text forms to `sink`; nothing when a figure of
// the table or CSV form cannot be shown.
std::string WriteText(const Template& tmpl, const FilledTemplate& filled, OutputFormat format,
                      size_t sheet, const TextSink& sink) {
  std::string error;
  const std::optional<FilledGrid> grid = tmpl.Grid(sheet, filled, &error);
  if (!grid) return error;
  if (format != OutputFormat::kJson) {
    if (std::string not_shown = NotShown(tmpl, sheet, *grid); !not_shown.empty()) {
      return not_shown;
    }
  }
  if (format == OutputFormat::kTable) {
    WriteTable(*grid, sink);
  } else if (format == OutputFormat::kJson) {
    WriteJsonReport(*grid, sink);
  } else {
    WriteCsvReport(*grid, sink);
  }
  return {};
}

// A fresh workbook shows its figures as the table does, so it is refused as the table is.
std::string FreshWorkbookRefused(const Template& tmpl, const FilledTemplate& filled) {
  if (tmpl.kind() != Template::Kind::kCsv) return {};
  std::string error;
  const std::optional<FilledGrid> grid = tmpl.Grid(0, filled, &error);
  if (!grid) return error;
  return NotShown(tmpl, 0, *grid);
}

}  // namespace

std::string WriteFilled(const Template& tmpl, const FilledTemplate& filled, OutputFormat format,
                        size_t sheet, OutputFile& out, const LinesSheet* lines) {
  if (format == OutputFormat::kXlsx) {
    if (std::string refused = FreshWorkbookRefused(tmpl, filled); !refused.empty()) {
      return refused;
    }
    std::string failure = tmpl.WriteWorkbook(filled, out.temporary_path(), lines);
    if (tmpl.kind() == Template::Kind::kWorkbook) {
      failure = InOutputTerms(std::move(failure), out.temporary_path(), out.path());
    }
    return failure;
  }
  return WriteText(tmpl, filled, format, sheet,
                   [&out](std::string_view piece) { out.Write(piece); });
}

std::string WriteFilledTo(const Template& tmpl, const FilledTemplate& filled, OutputFormat format,
                          size_t sheet, const std::string& path, const LinesSheet* lines) {
  std::string failure;
  std::unique_ptr<OutputFile> out = format == OutputFormat::kXlsx
                                        ? OutputFile::OpenForNamedWriter(path, &failure)
                                    : path.empty() ? OutputFile::StandardOutput()
                                                   : OutputFile::Open(path, &failure);
  if (out) failure = WriteFilled(tmpl, filled, format, sheet, *out, lines);
  if (out && failure.empty()) failure = out->Commit();
  return failure;
}

std::string WriteFilledBytes(const Template& tmpl, const FilledTemplate& filled,
                             OutputFormat format, size_t sheet, std::string* bytes,
                             const LinesSheet* lines) {
  bytes->clear();
  if (format != OutputFormat::kXlsx) {
    return WriteText(tmpl, filled, format, sheet,
                     [bytes](std::string_view piece) { bytes->append(piece); });
  }
  // A workbook template keeps its kind, which the package's extension names.
  const std::string extension =
      tmpl.kind() == Template::Kind::kWorkbook && HasExtension(tmpl.name(), {".xlsm"}) ? ".xlsm"
                                                                                       : ".xlsx";
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("tallyweave-XXXXXX" + extension)).string();
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(extension.size()));
  if (fd < 0) return "cannot make a temporary file for the workbook";
  ::close(fd);
  const TemporaryFile file{pattern};
  if (std::string refused = FreshWorkbookRefused(tmpl, filled); !refused.empty()) return refused;
  std::string failure = tmpl.WriteWorkbook(filled, file.path, lines);
  if (!failure.empty()) return failure;
  if (!ReadWholeFile(file.path, bytes)) return "cannot read the workbook back";
  return {};
}

}  // namespace tallyweave::templates
