// Writing a filled template.
#include "template/write.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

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

// Writes the grid of sheet `sheet` in one of the text forms to `sink`.
std::string WriteText(const Template& tmpl, const FilledTemplate& filled, OutputFormat format,
                      size_t sheet, const TextSink& sink) {
  std::string error;
  const std::optional<FilledGrid> grid = tmpl.Grid(sheet, filled, &error);
  if (!grid) return error;
  if (format == OutputFormat::kTable) {
    WriteTable(*grid, sink);
  } else if (format == OutputFormat::kJson) {
    WriteJsonReport(*grid, sink);
  } else {
    WriteCsvReport(*grid, sink);
  }
  return {};
}

}  // namespace

std::string WriteFilled(const Template& tmpl, const FilledTemplate& filled, OutputFormat format,
                        size_t sheet, OutputFile& out, const LinesSheet* lines) {
  if (format == OutputFormat::kXlsx) {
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
  std::string failure = tmpl.WriteWorkbook(filled, file.path, lines);
  if (!failure.empty()) return failure;
  if (!ReadWholeFile(file.path, bytes)) return "cannot read the workbook back";
  return {};
}

}  // namespace tallyweave::templates
