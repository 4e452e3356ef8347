// Reading a template: which reader a file goes to.
#include "template/template.h"

#include <fmt/format.h>

#include "template/files.h"
#include "template/workbook.h"
#include "template/workbook_template.h"

namespace tallyweave::templates {

// Both ways in sort their input between two readers, and give back a template, or null with the
// reasons appended to `*errors`. A workbook is opened first and its ownership then moves into
// WorkbookTemplate::Read; anything else goes to FromCsv as text. Open asks IsWorkbookFile about
// the path, while FromBytes looks at the content and then at the name.
std::unique_ptr<Template> Template::Open(const std::string& path, std::vector<std::string>* errors,
                                         const std::string& name) {
  const std::string& shown = name.empty() ? path : name;
  if (IsWorkbookFile(path)) {
    std::string error;
    std::unique_ptr<Workbook> book = Workbook::Open(path, &error, {}, shown);
    if (!book) {
      errors->push_back(std::move(error));
      return nullptr;
    }
    return WorkbookTemplate::Read(std::move(book), errors);
  }
  // The template's text is let go once the template holds what it needs.
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    errors->push_back(fmt::format("cannot read the template {}", shown));
    return nullptr;
  }
  return FromCsv(text, shown, errors);
}

std::unique_ptr<Template> Template::FromBytes(std::string bytes, const std::string& name,
                                              std::vector<std::string>* errors) {
  // Input shorter than 8 bytes is fine, as substr stops at the end. Bytes not recognised under the
  // name "a.xlsx" still go to the workbook reader, not to FromCsv.
  if (IsWorkbookContent(std::string_view(bytes).substr(0, 8)) ||
      HasExtension(name, {".xlsx", ".xlsm", ".xltx", ".xltm", ".xls", ".xlsb", ".ods"})) {
    std::string error;
    std::unique_ptr<Workbook> book = Workbook::FromBytes(std::move(bytes), name, &error);
    if (!book) {
      errors->push_back(std::move(error));
      return nullptr;
    }
    return WorkbookTemplate::Read(std::move(book), errors);
  }
  return FromCsv(bytes, name, errors);
}

}  // namespace tallyweave::templates
