// xlsx workbooks as templates: an Office Open XML package is opened with bounded memory, its
// sheets and cells are read, and a copy is written with chosen cells turned into numbers and
// everything else kept.
//
// Reading follows the package's relationships (the main part, its sheets in workbook order, the
// shared strings), never file names. Each part that is read is checked before it is inflated:
// its declared size against PackageLimits, its compression ratio, and while inflating, the bytes
// it really holds against what it declared. A file that is not an xlsx workbook is named as what
// it is (.xls, an encrypted workbook, .xlsb, .ods, another zip file, no zip at all).
//
// Writing (WriteFilled) changes only what filling needs. A filled cell keeps its address and
// style index and becomes a plain number (or an inline string): its formula, type, value and
// inline string go; a cell the sheet does not store is added where its row and column put it. Every
// other formula cell of every worksheet loses its cached value (and a cached value's type), so
// that nothing stale is shown; workbook.xml gets calcPr fullCalcOnLoad="1" so that the
// spreadsheet computes them when it opens the file; the calculation chain goes with its
// relationship and content type. Each rewritten part is changed by splicing its original bytes:
// every element and attribute not named here stays as it was written. Every other part is copied
// as it is stored, without inflating it. Shared strings that only the filled cells used stay in
// sharedStrings.xml; unused strings are harmless, and renumbering would touch every other cell.
//
// Shared formulas: a spreadsheet stores a formula filled across cells once, in its master cell,
// and the other cells refer to it. ReadCells gives each such cell the formula it stands for (the
// master's with relative references moved), so a figure formula is seen in every cell it covers.
// Filling a master whose shared formula still covers an unfilled cell is refused, since that cell
// would lose its formula. An array formula over more than one cell cannot be filled either.
#ifndef TALLYWEAVE_TEMPLATE_WORKBOOK_H_
#define TALLYWEAVE_TEMPLATE_WORKBOOK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyweave/money.h"
#include "template/expression.h"
#include "template/sheet_layout.h"

namespace tallyweave::templates {

// Bounds on each part that is inflated (the workbook, relationships, shared strings, sheets).
struct PackageLimits {
  uint64_t max_part_size = uint64_t{64} << 20;     // bytes, uncompressed
  uint64_t max_ratio = 250;                        // uncompressed : compressed
  uint64_t ratio_exempt_size = uint64_t{1} << 20;  // smaller parts may have any ratio
};

// The type a cell is stored with (its t attribute).
enum class CellType : uint8_t {
  kNumber,         // n, or no t
  kSharedString,   // s: `text` is the string
  kInlineString,   // inlineStr: `text` is the string
  kFormulaString,  // str: a formula's cached text in `text`
  kBoolean,        // b
  kError,          // e: `value` is the error, e.g. "#N/A"
  kDate,           // d: `value` is an ISO 8601 date
};

enum class FormulaKind : uint8_t {
  kNone,
  kNormal,
  kSharedMaster,  // holds a shared formula's text and the range it covers
  kShared,        // covered by a shared formula; `formula` is its text for this cell
  kArray,         // an array formula's master; `formula_ref` is its range
  kDataTable,     // a what-if data table
};

struct WorkbookCell {
  CellPosition at;
  std::optional<uint32_t> style;  // the style index (s), when given
  CellType type = CellType::kNumber;
  FormulaKind formula_kind = FormulaKind::kNone;
  std::string formula;      // without "=" and without "_xludf." before function names
  std::string formula_ref;  // the range of an array formula or a shared formula's master
  std::string text;         // the string of a string cell
  std::string value;        // the stored value (v) as written
};

struct SheetInfo {
  std::string name;
  std::string part;       // the zip entry, e.g. "xl/worksheets/sheet1.xml"
  bool worksheet = true;  // false for chart, dialog and macro sheets, which have no cells here
};

// One cell to fill with a number, or with a text (a check's result, a period's name).
struct CellFill {
  uint32_t sheet = 0;  // index in sheets()
  CellPosition at;
  Money value;
  std::optional<std::string> text = std::nullopt;  // a text instead of the number
  // A formula of the spreadsheet's instead (without "="), for the spreadsheet to compute.
  std::optional<std::string> formula = std::nullopt;
  // The sheet need not store the cell: when it does not, the cell is added to its row (the row
  // too, when the sheet has none), with the style `style`.
  bool create = false;
  std::optional<uint32_t> style = std::nullopt;
};

// A worksheet added to a filled package after its own sheets, and internal links from cells of
// the package's sheets to it.
struct AddedSheet {
  std::string name;  // the sheet's name as the workbook lists it
  std::string xml;   // the whole worksheet part, its strings inline
  struct Link {
    uint32_t sheet = 0;    // index in sheets()
    CellPosition at;       // a cell the sheet stores
    std::string location;  // where the link goes: "'明细'!A5"
  };
  std::vector<Link> links;
};

// An opened package. Reading and writing do not change it; the template file is only read.
// Owns the open zip archive; not thread-safe (one thread at a time may use it).
class Workbook {
 public:
  // Opens the workbook at `path`; `name` names it in messages (the path when empty). On failure
  // returns null and sets `*error` to a message that starts with the name.
  static std::unique_ptr<Workbook> Open(const std::string& path, std::string* error,
                                        const PackageLimits& limits = {},
                                        const std::string& name = {});
  // The same for a package held in memory, which the workbook keeps.
  static std::unique_ptr<Workbook> FromBytes(std::string bytes, const std::string& name,
                                             std::string* error, const PackageLimits& limits = {});
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // How messages name the workbook: the path as given, or the name it was opened with.
  const std::string& name() const;
  // Every sheet, in the workbook's order.
  const std::vector<SheetInfo>& sheets() const;

  // Reads the cells that the sheet stores, in row order. Nothing for a sheet that is not a
  // worksheet. On failure returns false and sets `*error` (starting with the name).
  bool ReadCells(size_t sheet, std::vector<WorkbookCell>* cells, std::string* error) const;

  // Reads how the sheet looks (sheet_layout.h): the workbook's cell formats, resolved, and the
  // sheet's column widths, row heights and merged cells. A workbook without a styles part has
  // only the default format. On failure returns false and sets `*error` (starting with the name).
  bool ReadLayout(size_t sheet, SheetLayout* layout, std::string* error) const;

  // Writes the filled package to `out_path` (which must not be this workbook's own file), as
  // described at the top of this file. Each fill must name a cell that the sheet stores. The
  // package is written to a temporary file beside `out_path` and renamed into place. On failure
  // returns false, sets `*error` and leaves `out_path` as it was.
  bool WriteFilled(const std::string& out_path, const std::vector<CellFill>& fills,
                   std::string* error) const;
  // The same with a sheet added (see AddedSheet): its part, its relationship, its content type
  // and its entry in the workbook's sheets, and the links in the sheets' hyperlinks.
  bool WriteFilled(const std::string& out_path, const std::vector<CellFill>& fills,
                   std::string* error, const AddedSheet* added) const;

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyweave::templates

#endif  // TALLYWEAVE_TEMPLATE_WORKBOOK_H_
