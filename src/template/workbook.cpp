// xlsx packages: libzip for the container, expat for the parts. Expat is a streaming parser that
// reports the byte span of every start and end tag, so a part is rewritten by splicing its own
// bytes at the few places filling changes; a tree parser would have to write the whole part anew
// in its own spelling.
#include "template/workbook.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace tallyweave::templates {
namespace {

constexpr std::array<std::string_view, 2> kMainNamespaces = {
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "http://purl.oclc.org/ooxml/spreadsheetml/main",
};

// Whether a namespace is SpreadsheetML's main one, transitional or strict.
bool IsMain(std::string_view uri) {
  return std::find(kMainNamespaces.begin(), kMainNamespaces.end(), uri) != kMainNamespaces.end();
}

// A relationship type is compared by its last segment, which the transitional and the strict
// schemas share ("…/relationships/worksheet").
bool HasType(std::string_view type, std::string_view last) {
  return type.size() > last.size() && type.ends_with(last) &&
         type[type.size() - last.size() - 1] == '/';
}

// Whether `text` ends with `suffix`, ASCII letters compared without case.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(suffix[i])) return false;
  }
  return true;
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

struct XmlParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using XmlParserPtr = std::unique_ptr<XML_ParserStruct, XmlParserFree>;

// ---------------------------------------------------------------------------------------------
// XML scanning

// Runs expat over one part with namespaces resolved ("uri local" names) and hands each start
// tag, end tag and run of text to the subclass, with the byte span of the tag. A document type
// declaration is refused: OOXML parts never have one, and refusing it rules out entity
// expansion attacks.
class XmlScan {
 public:
  virtual ~XmlScan() = default;

  // Parses `xml`; false with `*error` for malformed XML or when a handler stopped.
  bool Run(std::string_view xml, std::string* error) {
    XmlParserPtr parser(XML_ParserCreateNS("UTF-8", ' '));
    if (!parser) {
      *error = "out of memory";
      return false;
    }
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &OnStart, &OnEnd);
    XML_SetCharacterDataHandler(parser_, &OnText);
    XML_SetStartDoctypeDeclHandler(parser_, &OnDoctype);
    size_t done = 0;
    constexpr size_t kChunk = size_t{16} << 20;
    bool ok = true;
    do {
      const size_t n = std::min(kChunk, xml.size() - done);
      const bool last = done + n == xml.size();
      ok = XML_Parse(parser_, xml.data() + done, static_cast<int>(n), last) == XML_STATUS_OK;
      done += n;
    } while (ok && done < xml.size());
    if (!ok) {
      if (stop_message_.empty()) {
        *error =
            fmt::format("is not well-formed XML: {} at line {}, column {}",
                        XML_ErrorString(XML_GetErrorCode(parser_)),
                        XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_) + 1);
      } else {
        *error = stop_message_;
      }
    }
    parser_ = nullptr;
    return ok;
  }

 protected:
  struct Name {
    std::string_view uri;
    std::string_view local;
  };
  virtual void Start(Name, const XML_Char**, size_t /*offset*/, size_t /*length*/) {}
  virtual void End(Name, size_t /*offset*/, size_t /*length*/) {}
  virtual void Text(std::string_view) {}

  // Ends the parse with a message of the subclass's own.
  void Stop(std::string message) {
    if (stop_message_.empty()) stop_message_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }
  bool stopped() const { return !stop_message_.empty(); }

  // The value of an attribute without a namespace; empty when it is missing.
  static std::optional<std::string_view> Attr(const XML_Char** attrs, std::string_view name) {
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      if (name == attrs[i]) return std::string_view(attrs[i + 1]);
    }
    return std::nullopt;
  }
  // The value of a namespaced attribute by its local name and the last segment of its
  // namespace ("relationships" for r:id in either schema).
  static std::optional<std::string_view> NsAttr(const XML_Char** attrs, std::string_view ns_last,
                                                std::string_view local) {
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      const std::string_view full = attrs[i];
      const size_t space = full.rfind(' ');
      if (space == std::string_view::npos) continue;
      if (full.substr(space + 1) == local && HasType(full.substr(0, space), ns_last)) {
        return std::string_view(attrs[i + 1]);
      }
    }
    return std::nullopt;
  }

 private:
  // "uri local" into its two parts; a name without a namespace has no uri.
  static Name Split(const XML_Char* name) {
    const std::string_view full = name;
    const size_t space = full.rfind(' ');
    if (space == std::string_view::npos) return {{}, full};
    return {full.substr(0, space), full.substr(space + 1)};
  }
  size_t Offset() const { return static_cast<size_t>(XML_GetCurrentByteIndex(parser_)); }
  size_t Length() const { return static_cast<size_t>(XML_GetCurrentByteCount(parser_)); }

  static void OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* scan = static_cast<XmlScan*>(self);
    if (!scan->stopped()) scan->Start(Split(name), attrs, scan->Offset(), scan->Length());
  }
  static void OnEnd(void* self, const XML_Char* name) {
    auto* scan = static_cast<XmlScan*>(self);
    if (!scan->stopped()) scan->End(Split(name), scan->Offset(), scan->Length());
  }
  static void OnText(void* self, const XML_Char* text, int length) {
    auto* scan = static_cast<XmlScan*>(self);
    if (!scan->stopped()) scan->Text(std::string_view(text, static_cast<size_t>(length)));
  }
  static void OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlScan*>(self)->Stop("has a document type declaration, which OOXML forbids");
  }

  XML_Parser parser_ = nullptr;
  std::string stop_message_;
};

// One change to a part: `length` bytes at `offset` give way to `text`.
struct Edit {
  size_t offset = 0;
  size_t length = 0;
  std::string text;
};

// The part with its edits applied; the edits are in order and do not overlap.
std::string ApplyEdits(std::string_view xml, const std::vector<Edit>& edits) {
  std::string out;
  out.reserve(xml.size() + 64);
  size_t at = 0;
  for (const Edit& edit : edits) {
    out.append(xml.substr(at, edit.offset - at));
    out.append(edit.text);
    at = edit.offset + edit.length;
  }
  out.append(xml.substr(at));
  return out;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The prefix of a start tag's element name as written ("x:" for "<x:c ...>", "" for "<c>").
std::string_view TagPrefix(std::string_view tag) {
  size_t end = 1;
  while (end < tag.size() && !IsXmlSpace(tag[end]) && tag[end] != '/' && tag[end] != '>') ++end;
  const std::string_view name = tag.substr(1, end - 1);
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
}

// A start tag as written without the named attributes (each with the blanks before it); every
// other byte stays. The tag has passed the XML parser, so its attributes are well-formed.
std::string WithoutAttributes(std::string_view tag, std::initializer_list<std::string_view> names) {
  size_t i = 1;
  while (i < tag.size() && !IsXmlSpace(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
  std::string out(tag.substr(0, i));
  while (i < tag.size()) {
    const size_t blank_start = i;
    while (i < tag.size() && IsXmlSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '/' || tag[i] == '>') {
      out.append(tag.substr(blank_start));
      break;
    }
    const size_t name_start = i;
    while (i < tag.size() && !IsXmlSpace(tag[i]) && tag[i] != '=') ++i;
    const std::string_view name = tag.substr(name_start, i - name_start);
    while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
    const size_t close = i < tag.size() ? tag.find(tag[i], i + 1) : std::string_view::npos;
    i = close == std::string_view::npos ? tag.size() : close + 1;
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      out.append(tag.substr(blank_start, i - blank_start));
    }
  }
  return out;
}

// A start tag with one more attribute before its closing "/>" or ">".
std::string WithAttribute(std::string_view tag, std::string_view attribute) {
  const size_t close = tag.ends_with("/>") ? tag.size() - 2 : tag.size() - 1;
  return fmt::format("{} {}{}", tag.substr(0, close), attribute, tag.substr(close));
}

// A number as a cell value: the shortest decimal ("1234.5", "-0.25", "0").
std::string CellNumber(Money value) {
  std::string text = value.ToString();
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

uint64_t PositionKey(CellPosition at) { return (static_cast<uint64_t>(at.row) << 20) | at.column; }

// ---------------------------------------------------------------------------------------------
// The parts

// The package relationships or a part's relationships.
struct Relationship {
  std::string id;
  std::string type;
  std::string target;
  bool external = false;
  size_t begin = 0;  // byte span of the element
  size_t end = 0;
};

class RelationshipsScan : public XmlScan {
 public:
  std::vector<Relationship> relationships;

 protected:
  void Start(Name name, const XML_Char** attrs, size_t offset, size_t length) override {
    if (name.local != "Relationship") return;
    Relationship rel;
    rel.id = Attr(attrs, "Id").value_or("");
    rel.type = Attr(attrs, "Type").value_or("");
    rel.target = Attr(attrs, "Target").value_or("");
    rel.external = Attr(attrs, "TargetMode").value_or("") == "External";
    rel.begin = offset;
    rel.end = offset + length;
    relationships.push_back(std::move(rel));
  }
  void End(Name name, size_t offset, size_t length) override {
    if (name.local == "Relationship" && length > 0 && !relationships.empty()) {
      relationships.back().end = offset + length;
    }
  }
};

// The Override elements of [Content_Types].xml, by part name.
class ContentTypesScan : public XmlScan {
 public:
  struct Override {
    std::string part;
    size_t begin = 0;
    size_t end = 0;
  };
  std::vector<Override> overrides;

 protected:
  void Start(Name name, const XML_Char** attrs, size_t offset, size_t length) override {
    if (name.local != "Override") return;
    overrides.push_back(
        {std::string(Attr(attrs, "PartName").value_or("")), offset, offset + length});
  }
  void End(Name name, size_t offset, size_t length) override {
    if (name.local == "Override" && length > 0 && !overrides.empty()) {
      overrides.back().end = offset + length;
    }
  }
};

// workbook.xml: its sheets in order, and where calcPr is or would go.
class WorkbookScan : public XmlScan {
 public:
  struct SheetEntry {
    std::string name;
    std::string rel_id;
  };
  bool is_workbook = false;
  std::vector<SheetEntry> sheets;
  std::string prefix;               // of the root element as written
  std::optional<Edit> calc_pr;      // the start tag of calcPr
  bool full_calc_on_load = false;   // already set
  std::optional<size_t> insert_at;  // where a missing calcPr goes
  size_t root_offset = 0;           // the root's start tag
  size_t root_length = 0;

 protected:
  void Start(Name name, const XML_Char** attrs, size_t offset, size_t length) override {
    ++depth_;
    if (depth_ == 1) {
      is_workbook = IsMain(name.uri) && name.local == "workbook";
      if (!is_workbook) Stop("is not a workbook part");
      root_offset = offset;
      root_length = length;
      return;
    }
    if (depth_ == 2 && IsMain(name.uri)) {
      if (name.local == "calcPr") {
        calc_pr = Edit{offset, length, {}};
        const std::string_view value = Attr(attrs, "fullCalcOnLoad").value_or("");
        full_calc_on_load = value == "1" || value == "true";
      } else if (!insert_at && !calc_pr && kAfterCalcPr.contains(std::string(name.local))) {
        insert_at = offset;
      }
    }
    if (depth_ == 3 && IsMain(name.uri) && name.local == "sheet") {
      sheets.push_back({std::string(Attr(attrs, "name").value_or("")),
                        std::string(NsAttr(attrs, "relationships", "id").value_or(""))});
    }
  }
  void End(Name, size_t offset, size_t length) override {
    if (depth_ == 1) {
      if (!insert_at) insert_at = offset;
      if (length == 0) insert_at.reset();  // an empty <workbook/>: nothing to put calcPr in
    }
    --depth_;
  }

 private:
  // The elements that follow calcPr in the workbook's schema sequence.
  inline static const std::set<std::string> kAfterCalcPr = {
      "oleSize",       "customWorkbookViews", "pivotCaches",       "smartTagPr", "smartTagTypes",
      "webPublishing", "fileRecoveryPr",      "webPublishObjects", "extLst"};
  int depth_ = 0;
};

// sharedStrings.xml: the text of each string item, rich text runs joined, phonetic runs left out.
class SharedStringsScan : public XmlScan {
 public:
  std::vector<std::string> strings;

 protected:
  void Start(Name name, const XML_Char**, size_t, size_t) override {
    if (!IsMain(name.uri)) return;
    if (name.local == "si") {
      strings.emplace_back();
      in_item_ = true;
    } else if (name.local == "rPh") {
      ++in_phonetic_;
    } else if (name.local == "t" && in_item_ && in_phonetic_ == 0) {
      in_text_ = true;
    }
  }
  void End(Name name, size_t, size_t) override {
    if (!IsMain(name.uri)) return;
    if (name.local == "si") in_item_ = false;
    if (name.local == "rPh") --in_phonetic_;
    if (name.local == "t") in_text_ = false;
  }
  void Text(std::string_view text) override {
    if (in_text_) strings.back().append(text);
  }

 private:
  bool in_item_ = false;
  bool in_text_ = false;
  int in_phonetic_ = 0;
};

// One cell of a worksheet as written: its attributes, children and byte spans.
struct RawCell {
  CellPosition at;
  std::optional<uint32_t> style;
  std::string type;  // t
  bool has_formula = false;
  std::string formula;
  std::string formula_type;  // f's t
  std::string formula_ref;
  std::string formula_si;
  bool has_value = false;
  std::string value;
  size_t value_begin = 0;
  size_t value_end = 0;
  bool has_inline = false;
  std::string inline_text;
  size_t begin = 0;  // the start tag
  size_t tag_end = 0;
  size_t end = 0;  // past the end tag
};

// Where a row element of a worksheet stands, for cells added to it.
struct RowSpan {
  uint32_t row = 0;
  size_t begin = 0;  // the start tag
  size_t tag_end = 0;
  size_t end_begin = 0;  // the end tag; for <row/>, its one tag
  bool empty = false;    // written <row .../>
};

// A worksheet's cells, each handed to `on_cell` when its element closes; the rows and the
// sheetData element are kept where they stand.
class SheetScan : public XmlScan {
 public:
  explicit SheetScan(std::function<bool(const RawCell&, std::string*)> on_cell)
      : on_cell_(std::move(on_cell)) {}

  const std::vector<RowSpan>& rows() const { return rows_; }
  // sheetData: its start tag, and its end tag (for <sheetData/>, its one tag, and `data_empty`).
  size_t data_begin = 0;
  size_t data_tag_end = 0;
  size_t data_end_begin = 0;
  bool data_empty = false;
  bool has_data = false;

 protected:
  void Start(Name name, const XML_Char** attrs, size_t offset, size_t length) override {
    if (!IsMain(name.uri)) {
      if (in_cell_) ++foreign_;
      return;
    }
    const std::string_view local = name.local;
    if (!in_cell_) {
      if (local == "sheetData") {
        in_data_ = true;
        has_data = true;
        data_begin = offset;
        data_tag_end = offset + length;
      } else if (in_data_ && local == "row") {
        const std::optional<std::string_view> r = Attr(attrs, "r");
        uint64_t row = next_row_;
        if (r) {
          row = 0;
          for (char c : *r) {
            if (c < '0' || c > '9' || row > kMaxRows)
              return Stop(fmt::format("row \"{}\" is not a row number", *r));
            row = row * 10 + static_cast<uint64_t>(c - '0');
          }
          if (row == 0 || row > kMaxRows)
            return Stop(fmt::format("row \"{}\" is outside the sheet", *r));
          --row;
        }
        if (row >= kMaxRows) return Stop("a row is outside the sheet");
        row_ = static_cast<uint32_t>(row);
        next_row_ = row + 1;
        next_column_ = 0;
        rows_.push_back({row_, offset, offset + length, 0, false});
      } else if (in_data_ && local == "c") {
        StartCell(attrs, offset, length);
      }
      return;
    }
    if (foreign_ > 0) {
      ++foreign_;
      return;
    }
    if (local == "f" && depth_ == 0) {
      cell_.has_formula = true;
      cell_.formula_type = Attr(attrs, "t").value_or("");
      cell_.formula_ref = Attr(attrs, "ref").value_or("");
      cell_.formula_si = Attr(attrs, "si").value_or("");
      text_ = &cell_.formula;
    } else if (local == "v" && depth_ == 0) {
      cell_.has_value = true;
      cell_.value_begin = offset;
      cell_.value_end = offset + length;
      text_ = &cell_.value;
    } else if (local == "is" && depth_ == 0) {
      cell_.has_inline = true;
    } else if (local == "rPh") {
      ++phonetic_;
    } else if (local == "t" && cell_.has_inline && phonetic_ == 0) {
      text_ = &cell_.inline_text;
    }
    ++depth_;
  }

  void End(Name name, size_t offset, size_t length) override {
    if (!in_cell_) {
      if (IsMain(name.uri) && name.local == "sheetData") {
        in_data_ = false;
        data_empty = length == 0;
        data_end_begin = length == 0 ? data_begin : offset;
      } else if (IsMain(name.uri) && name.local == "row" && in_data_ && !rows_.empty()) {
        // An empty element's end has no bytes of its own.
        rows_.back().empty = length == 0;
        rows_.back().end_begin = length == 0 ? rows_.back().begin : offset;
      }
      return;
    }
    if (foreign_ > 0) {
      --foreign_;
      return;
    }
    if (depth_ == 0) {  // the cell itself
      cell_.end = length > 0 ? offset + length : cell_.tag_end;
      in_cell_ = false;
      std::string message;
      if (!on_cell_(cell_, &message)) Stop(std::move(message));
      return;
    }
    --depth_;
    if (name.local == "rPh") --phonetic_;
    if (name.local == "v" && depth_ == 0 && length > 0) cell_.value_end = offset + length;
    text_ = nullptr;  // text is gathered only in leaf elements
  }

  void Text(std::string_view text) override {
    if (text_ != nullptr) text_->append(text);
  }

 private:
  // A <c> opens: its address (from r, or next to the cell before it), style and type.
  void StartCell(const XML_Char** attrs, size_t offset, size_t length) {
    cell_ = RawCell();
    const std::optional<std::string_view> r = Attr(attrs, "r");
    if (r) {
      const std::optional<CellPosition> at = ParseCellName(*r);
      if (!at || r->find('$') != std::string_view::npos) {
        return Stop(fmt::format("cell \"{}\" is not a cell address", *r));
      }
      cell_.at = *at;
    } else {
      if (next_column_ >= kMaxColumns) return Stop("a cell is outside the sheet");
      cell_.at = {row_, next_column_};
    }
    next_column_ = cell_.at.column + 1;
    if (const auto s = Attr(attrs, "s")) {
      uint32_t style = 0;
      for (char c : *s) {
        if (c < '0' || c > '9' || style > 100000000)
          return Stop(fmt::format("style \"{}\" is not a number", *s));
        style = style * 10 + static_cast<uint32_t>(c - '0');
      }
      cell_.style = style;
    }
    cell_.type = Attr(attrs, "t").value_or("");
    cell_.begin = offset;
    cell_.tag_end = offset + length;
    in_cell_ = true;
    depth_ = 0;
    phonetic_ = 0;
    text_ = nullptr;
  }

  std::function<bool(const RawCell&, std::string*)> on_cell_;
  std::vector<RowSpan> rows_;
  bool in_data_ = false;
  bool in_cell_ = false;
  int depth_ = 0;    // elements open inside the cell
  int foreign_ = 0;  // elements of other namespaces open inside the cell
  int phonetic_ = 0;
  uint32_t row_ = 0;
  uint64_t next_row_ = 0;
  uint32_t next_column_ = 0;
  RawCell cell_;
  std::string* text_ = nullptr;
};

std::string XmlEscaped(std::string_view text);

// A filled cell's element from its start tag (`start`, without a type, ending in ">"): its
// number, or its text as an inline string.
std::string FilledCellXml(const std::string& start, std::string_view prefix, const CellFill& fill) {
  if (fill.formula) {
    return fmt::format("{}<{}f>{}</{}f></{}c>", start, prefix, XmlEscaped(*fill.formula), prefix,
                       prefix);
  }
  if (!fill.text) {
    return fmt::format("{}<{}v>{}</{}v></{}c>", start, prefix, CellNumber(fill.value), prefix,
                       prefix);
  }
  return fmt::format("{}<{}is><{}t xml:space=\"preserve\">{}</{}t></{}is></{}c>",
                     WithAttribute(start, "t=\"inlineStr\""), prefix, prefix,
                     XmlEscaped(*fill.text), prefix, prefix, prefix);
}

// The element of a cell the sheet does not store.
std::string AddedCellXml(std::string_view prefix, const CellFill& fill) {
  const std::string start =
      fmt::format("<{}c r=\"{}\"{}>", prefix, CellName(fill.at),
                  fill.style ? fmt::format(" s=\"{}\"", *fill.style) : std::string());
  return FilledCellXml(start, prefix, fill);
}

// The edits that add the cells `added` (in any order) to the sheet `xml` as scanned: each into its
// row before the first cell right of it (or at the row's end), a row that the sheet lacks into
// sheetData before the first row below it. False when the sheet has no sheetData.
bool AddCells(
    std::string_view xml, const SheetScan& scan,
    const std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, size_t>>>& row_cells,
    std::vector<const CellFill*> added, std::vector<Edit>* edits) {
  if (added.empty()) return true;
  if (!scan.has_data) return false;
  std::stable_sort(added.begin(), added.end(),
                   [](const CellFill* a, const CellFill* b) { return a->at < b->at; });
  const std::string_view data_tag(xml.data() + scan.data_begin,
                                  scan.data_tag_end - scan.data_begin);
  const std::string_view data_prefix = TagPrefix(data_tag);
  std::string new_rows;  // rows that go at the end of an empty sheetData
  for (size_t first = 0; first < added.size();) {
    const uint32_t row = added[first]->at.row;
    size_t last = first;
    while (last < added.size() && added[last]->at.row == row) ++last;
    const auto span = std::find_if(scan.rows().begin(), scan.rows().end(),
                                   [row](const RowSpan& r) { return r.row == row; });
    if (span != scan.rows().end()) {
      const std::string_view tag(xml.data() + span->begin, span->tag_end - span->begin);
      const std::string_view prefix = TagPrefix(tag);
      if (span->empty) {
        std::string cells;
        for (size_t k = first; k < last; ++k) cells += AddedCellXml(prefix, *added[k]);
        std::string start = WithoutAttributes(tag, {"spans"});
        if (start.ends_with("/>")) start.replace(start.size() - 2, 2, ">");
        edits->push_back(
            {span->begin, tag.size(), fmt::format("{}{}</{}row>", start, cells, prefix)});
      } else {
        // The row's spans (a reader's hint of its first and last column) go, as they may be
        // too narrow now.
        if (std::string start = WithoutAttributes(tag, {"spans"}); start.size() != tag.size()) {
          edits->push_back({span->begin, tag.size(), std::move(start)});
        }
        const auto found = row_cells.find(row);
        for (size_t k = first; k < last; ++k) {
          size_t at = span->end_begin;
          if (found != row_cells.end()) {
            for (const auto& [column, begin] : found->second) {
              if (column > added[k]->at.column && begin < at) at = begin;
            }
          }
          edits->push_back({at, 0, AddedCellXml(prefix, *added[k])});
        }
      }
    } else {
      std::string cells;
      for (size_t k = first; k < last; ++k) cells += AddedCellXml(data_prefix, *added[k]);
      const std::string element =
          fmt::format("<{}row r=\"{}\">{}</{}row>", data_prefix, row + 1, cells, data_prefix);
      if (scan.data_empty) {
        new_rows += element;
      } else {
        size_t at = scan.data_end_begin;
        for (const RowSpan& r : scan.rows()) {
          if (r.row > row && r.begin < at) at = r.begin;
        }
        edits->push_back({at, 0, element});
      }
    }
    first = last;
  }
  if (!new_rows.empty()) {
    std::string start(data_tag);
    if (start.ends_with("/>")) start.replace(start.size() - 2, 2, ">");
    edits->push_back({scan.data_begin, data_tag.size(),
                      fmt::format("{}{}</{}sheetData>", start, new_rows, data_prefix)});
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Paths inside the package

// The folder of a part ("xl/" for "xl/workbook.xml", "" for a part at the root).
std::string FolderOf(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The relationships part of a part ("xl/_rels/workbook.xml.rels").
std::string RelationshipsOf(std::string_view part) {
  const size_t slash = part.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return FolderOf(part) + "_rels/" + std::string(name) + ".rels";
}

// The part a relationship target names, relative to the folder of its source part.
std::string ResolveTarget(std::string_view folder, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(folder) + std::string(target);
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string segment = joined.substr(start, slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string part;
  for (const std::string& segment : segments) part += (part.empty() ? "" : "/") + segment;
  return part;
}

// Decodes %XX escapes of a part name; the text as it stands when it has none.
std::string PercentDecoded(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : -1;
    };
    if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// OLE compound files: .xls workbooks and encrypted OOXML packages share the container; the
// names in its directory tell them apart.

enum class OleKind { kEncrypted, kLegacyWorkbook, kOther, kUnknown };

// Little-endian integers of the compound file's header and directory.
uint32_t Le32(const unsigned char* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Walks the compound file's directory (header, allocation table, directory sectors), reading
// only the sectors it needs, and tells the kind of file from its stream names.
OleKind InspectOle(std::istream& file) {
  std::array<unsigned char, 512> header{};
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return OleKind::kUnknown;
  const uint16_t shift = Le16(&header[30]);
  if (shift != 9 && shift != 12) return OleKind::kUnknown;
  const size_t sector = size_t{1} << shift;
  const auto read_sector = [&](uint32_t index, std::vector<unsigned char>* out) {
    out->resize(sector);
    file.clear();
    file.seekg(static_cast<std::streamoff>((uint64_t{index} + 1) << shift));
    return static_cast<bool>(
        file.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(sector)));
  };
  // The allocation table sectors listed in the header (enough for the directory of any file
  // below about 7 MB with 512-byte sectors; a larger one is reported without the distinction).
  std::vector<uint32_t> fat_sectors;
  for (size_t i = 0; i < 109; ++i) {
    const uint32_t s = Le32(&header[76 + 4 * i]);
    if (s >= 0xFFFFFFFA) break;
    fat_sectors.push_back(s);
  }
  const size_t per_sector = sector / 4;
  std::vector<unsigned char> buffer;
  const auto next_in_chain = [&](uint32_t s) -> std::optional<uint32_t> {
    const size_t fat_index = s / per_sector;
    if (fat_index >= fat_sectors.size() || !read_sector(fat_sectors[fat_index], &buffer)) {
      return std::nullopt;
    }
    return Le32(&buffer[4 * (s % per_sector)]);
  };
  bool encryption_info = false, encrypted_package = false, workbook = false;
  uint32_t s = Le32(&header[48]);
  for (int guard = 0; s < 0xFFFFFFFA && guard < 4096; ++guard) {
    std::vector<unsigned char> dir;
    if (!read_sector(s, &dir)) return OleKind::kUnknown;
    for (size_t e = 0; e + 128 <= dir.size(); e += 128) {
      const size_t length = std::min<size_t>(Le16(&dir[e + 64]), 64);
      std::string name;
      for (size_t k = 0; k + 1 < length; k += 2) {
        const uint16_t ch = Le16(&dir[e + k]);
        if (ch == 0) break;
        name.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
      }
      encryption_info = encryption_info || name == "EncryptionInfo";
      encrypted_package = encrypted_package || name == "EncryptedPackage";
      workbook = workbook || name == "Workbook" || name == "Book";
    }
    const std::optional<uint32_t> next = next_in_chain(s);
    if (!next) break;
    s = *next;
  }
  if (encryption_info && encrypted_package) return OleKind::kEncrypted;
  if (workbook) return OleKind::kLegacyWorkbook;
  return OleKind::kOther;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The workbook

// The open package and what Load found in it: the main part, its relationships part, the
// calculation chain, the sheets and the shared strings.
struct Workbook::Impl {
  std::string path;   // the file, or empty for a package read from memory
  std::string name;   // how messages name it
  std::string bytes;  // the package read from memory
  PackageLimits limits;
  ZipPtr zip;
  std::string workbook_part;
  std::string workbook_rels_part;
  std::optional<std::string> calc_chain_part;
  std::optional<std::string> styles_part;
  std::optional<std::string> theme_part;
  std::vector<SheetInfo> sheets;
  std::vector<std::string> shared_strings;

  // A message about this workbook, starting with its name.
  std::string Error(std::string_view message) const { return fmt::format("{}: {}", name, message); }

  // The index of a part by name; OPC part names ignore case, and a relationship may carry
  // %-escapes that the zip entry does not.
  std::optional<zip_uint64_t> Locate(const std::string& part) const {
    for (const std::string& entry : {part, PercentDecoded(part)}) {
      zip_int64_t index = zip_name_locate(zip.get(), entry.c_str(), 0);
      if (index < 0) index = zip_name_locate(zip.get(), entry.c_str(), ZIP_FL_NOCASE);
      if (index >= 0) return static_cast<zip_uint64_t>(index);
    }
    return std::nullopt;
  }

  // Inflates one part into `out`, refusing it before inflating when its declared size or ratio
  // is out of bounds, and while inflating when it holds more than it declared.
  bool ReadPart(const std::string& part, std::string* out, std::string* error) const {
    const std::optional<zip_uint64_t> index = Locate(part);
    if (!index) {
      *error = Error(fmt::format("the package has no part {}", part));
      return false;
    }
    return ReadIndex(*index, part, out, error);
  }

  // ReadPart by the entry's index; `part` names it in messages.
  bool ReadIndex(zip_uint64_t index, const std::string& part, std::string* out,
                 std::string* error) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE)) {
      *error = Error(fmt::format("cannot read part {}: {}", part, zip_strerror(zip.get())));
      return false;
    }
    if (st.size > limits.max_part_size) {
      *error = Error(fmt::format("part {} is too large: {} bytes uncompressed, the limit is {}",
                                 part, st.size, limits.max_part_size));
      return false;
    }
    if (st.size > limits.ratio_exempt_size &&
        st.size / std::max<zip_uint64_t>(st.comp_size, 1) > limits.max_ratio) {
      *error = Error(fmt::format(
          "part {} has an absurd compression ratio ({} bytes from {}); it is not inflated", part,
          st.size, st.comp_size));
      return false;
    }
    ZipFilePtr file(zip_fopen_index(zip.get(), index, 0));
    if (!file) {
      *error = Error(fmt::format("cannot read part {}: {}", part, zip_strerror(zip.get())));
      return false;
    }
    out->clear();
    out->reserve(static_cast<size_t>(st.size));
    std::array<char, 65536> chunk;
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
      if (n < 0) {
        *error = Error(fmt::format("cannot read part {}: {}", part,
                                   zip_error_strerror(zip_file_get_error(file.get()))));
        return false;
      }
      if (n == 0) break;
      if (out->size() + static_cast<size_t>(n) > st.size) {
        *error =
            Error(fmt::format("part {} holds more than the {} bytes it declares", part, st.size));
        return false;
      }
      out->append(chunk.data(), static_cast<size_t>(n));
    }
    if (out->size() != st.size) {
      *error = Error(fmt::format("part {} holds {} bytes, not the {} it declares", part,
                                 out->size(), st.size));
      return false;
    }
    return true;
  }

  // Parses a part with `scan`, the error naming the part.
  bool Scan(const std::string& part, std::string_view xml, XmlScan& scan,
            std::string* error) const {
    std::string reason;
    if (scan.Run(xml, &reason)) return true;
    *error = Error(fmt::format("{} {}", part, reason));
    return false;
  }

  // The relationships stored in the part `part` (a .rels part).
  bool ReadRelationships(const std::string& part, std::vector<Relationship>* rels,
                         std::string* error) const {
    std::string xml;
    if (!ReadPart(part, &xml, error)) return false;
    RelationshipsScan scan;
    if (!Scan(part, xml, scan, error)) return false;
    *rels = std::move(scan.relationships);
    return true;
  }

  // Tells a workbook from the other packages, then reads its sheets and shared strings.
  bool Load(std::string* error);

  // The phases of WriteFilled, each on the parts rewritten so far (part → new content).
  using Parts = std::unordered_map<std::string, std::string>;
  using SheetFills = std::unordered_map<uint64_t, const CellFill*>;
  bool FillsBySheet(const std::vector<CellFill>& fills, std::vector<SheetFills>* by_sheet,
                    std::string* error) const;
  bool RewriteSheets(const std::vector<CellFill>& fills, const std::vector<SheetFills>& by_sheet,
                     Parts* replaced, std::string* error) const;
  bool MarkFullCalculation(Parts* replaced, std::string* error) const;
  bool DropCalculationChain(Parts* replaced, std::string* error) const;
  bool AddSheet(const AddedSheet& added, Parts* replaced, std::string* error) const;
  bool WritePackage(const std::string& out_path, const Parts& replaced,
                    const AddedSheet* sheet_added, std::string* error) const;
};

namespace {

// Tells what a file that is not an xlsx package is, from its first bytes; `name` names it.
bool CheckSignature(std::istream& file, const std::string& name, std::string* error) {
  std::array<unsigned char, 8> head{};
  file.read(reinterpret_cast<char*>(head.data()), head.size());
  const size_t got = static_cast<size_t>(file.gcount());
  constexpr std::array<unsigned char, 8> kOle = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (got == 8 && head == kOle) {
    switch (InspectOle(file)) {
      case OleKind::kEncrypted:
        *error = fmt::format(
            "{}: the workbook is encrypted: open it in the spreadsheet program, remove the "
            "password and save it as .xlsx",
            name);
        break;
      case OleKind::kLegacyWorkbook:
        *error = fmt::format(
            "{}: an Excel 97-2003 workbook (.xls) cannot be read: save it as .xlsx", name);
        break;
      case OleKind::kOther:
        *error = fmt::format("{}: an OLE compound file, not an xlsx workbook", name);
        break;
      case OleKind::kUnknown:
        *error = fmt::format(
            "{}: an OLE compound file (an .xls or an encrypted workbook), not an xlsx workbook: "
            "save it as .xlsx without a password",
            name);
        break;
    }
    return false;
  }
  if (got < 4 || head[0] != 'P' || head[1] != 'K') {
    *error = fmt::format("{}: not an xlsx workbook (the file is not a zip package)", name);
    return false;
  }
  return true;
}

// The message of a zip archive that libzip cannot open.
std::string ZipOpenError(const std::string& name, zip_error_t* ze) {
  return zip_error_code_zip(ze) == ZIP_ER_NOZIP
             ? fmt::format("{}: not an xlsx workbook (the file is not a zip package)", name)
             : fmt::format("{}: not a readable zip package: {}", name, zip_error_strerror(ze));
}

}  // namespace

bool Workbook::Impl::Load(std::string* error) {
  const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      *error = Error("the package is encrypted: save the workbook as .xlsx without a password");
      return false;
    }
  }
  if (const std::optional<zip_uint64_t> mimetype = Locate("mimetype")) {
    // An OpenDocument package names its kind in its first entry.
    std::string type, ignored;
    ReadIndex(*mimetype, "mimetype", &type, &ignored);
    *error = type.find("opendocument.spreadsheet") != std::string::npos
                 ? Error("an OpenDocument spreadsheet (.ods) cannot be read: save it as .xlsx")
                 : Error("an OpenDocument file, not an xlsx workbook");
    return false;
  }
  std::vector<Relationship> package_rels;
  if (!Locate("_rels/.rels")) {
    *error = Error(Locate("xl/workbook.bin")
                       ? "a binary workbook (.xlsb) cannot be read: save it as .xlsx"
                       : "a zip file, not an xlsx workbook (it has no package relationships)");
    return false;
  }
  if (!ReadRelationships("_rels/.rels", &package_rels, error)) return false;
  const auto main = std::find_if(package_rels.begin(), package_rels.end(), [](const auto& rel) {
    return HasType(rel.type, "officeDocument") && !rel.external;
  });
  if (main == package_rels.end()) {
    *error = Error("a zip file, not an xlsx workbook (it has no main part)");
    return false;
  }
  workbook_part = ResolveTarget("", main->target);
  if (EndsWithIgnoringCase(workbook_part, ".bin")) {
    *error = Error("a binary workbook (.xlsb) cannot be read: save it as .xlsx");
    return false;
  }
  std::string xml;
  if (!ReadPart(workbook_part, &xml, error)) return false;
  WorkbookScan scan;
  std::string reason;
  if (!scan.Run(xml, &reason)) {
    *error = scan.is_workbook || !reason.starts_with("is not a workbook")
                 ? Error(fmt::format("{} {}", workbook_part, reason))
                 : Error(fmt::format("not an xlsx workbook (its main part {} is something else)",
                                     workbook_part));
    return false;
  }
  workbook_rels_part = RelationshipsOf(workbook_part);
  std::vector<Relationship> rels;
  if (Locate(workbook_rels_part) && !ReadRelationships(workbook_rels_part, &rels, error)) {
    return false;
  }
  const std::string folder = FolderOf(workbook_part);
  for (const WorkbookScan::SheetEntry& entry : scan.sheets) {
    const auto rel = std::find_if(rels.begin(), rels.end(),
                                  [&](const Relationship& r) { return r.id == entry.rel_id; });
    if (rel == rels.end() || rel->external) {
      *error = Error(fmt::format("sheet \"{}\" has no part in the package", entry.name));
      return false;
    }
    SheetInfo sheet;
    sheet.name = entry.name;
    sheet.part = ResolveTarget(folder, rel->target);
    sheet.worksheet = HasType(rel->type, "worksheet");
    sheets.push_back(std::move(sheet));
  }
  for (const Relationship& rel : rels) {
    if (rel.external) continue;
    if (HasType(rel.type, "calcChain")) calc_chain_part = ResolveTarget(folder, rel.target);
    if (HasType(rel.type, "styles")) styles_part = ResolveTarget(folder, rel.target);
    if (HasType(rel.type, "theme")) theme_part = ResolveTarget(folder, rel.target);
    if (HasType(rel.type, "sharedStrings")) {
      const std::string part = ResolveTarget(folder, rel.target);
      std::string strings_xml;
      if (!ReadPart(part, &strings_xml, error)) return false;
      SharedStringsScan strings;
      if (!Scan(part, strings_xml, strings, error)) return false;
      shared_strings = std::move(strings.strings);
    }
  }
  return true;
}

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;

std::unique_ptr<Workbook> Workbook::Open(const std::string& path, std::string* error,
                                         const PackageLimits& limits, const std::string& name) {
  const std::string& shown = name.empty() ? path : name;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      *error = fmt::format("{}: cannot open: {}", shown, std::strerror(errno));
      return nullptr;
    }
    if (!CheckSignature(file, shown, error)) return nullptr;
  }
  int code = 0;
  ZipPtr zip(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    *error = ZipOpenError(shown, &ze);
    zip_error_fini(&ze);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->name = shown;
  impl->limits = limits;
  impl->zip = std::move(zip);
  if (!impl->Load(error)) return nullptr;
  return std::unique_ptr<Workbook>(new Workbook(std::move(impl)));
}

// The bytes are kept by the workbook, since libzip reads the package from them as it goes.
std::unique_ptr<Workbook> Workbook::FromBytes(std::string bytes, const std::string& name,
                                              std::string* error, const PackageLimits& limits) {
  {
    std::istringstream file(bytes);
    if (!CheckSignature(file, name, error)) return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->name = name;
  impl->limits = limits;
  impl->bytes = std::move(bytes);
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &ze);
  if (source != nullptr) {
    impl->zip.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &ze));
    if (!impl->zip) zip_source_free(source);
  }
  if (!impl->zip) {
    *error = ZipOpenError(name, &ze);
    zip_error_fini(&ze);
    return nullptr;
  }
  zip_error_fini(&ze);
  if (!impl->Load(error)) return nullptr;
  return std::unique_ptr<Workbook>(new Workbook(std::move(impl)));
}

const std::string& Workbook::name() const { return impl_->name; }
const std::vector<SheetInfo>& Workbook::sheets() const { return impl_->sheets; }

bool Workbook::ReadCells(size_t sheet, std::vector<WorkbookCell>* cells, std::string* error) const {
  cells->clear();
  if (sheet >= impl_->sheets.size()) {
    *error = impl_->Error(fmt::format("there is no sheet {}", sheet + 1));
    return false;
  }
  const SheetInfo& info = impl_->sheets[sheet];
  if (!info.worksheet) return true;
  std::string xml;
  if (!impl_->ReadPart(info.part, &xml, error)) return false;
  const std::string where = QuoteSheetName(info.name) + "!";
  const std::vector<std::string>& strings = impl_->shared_strings;
  std::vector<std::pair<size_t, std::string>> shared_ids;  // cells of shared formulas, with si
  SheetScan scan([&](const RawCell& raw, std::string* message) {
    WorkbookCell cell;
    cell.at = raw.at;
    cell.style = raw.style;
    cell.value = raw.value;
    const std::string_view t = raw.type;
    if (t.empty() || t == "n") {
      cell.type = CellType::kNumber;
    } else if (t == "s") {
      cell.type = CellType::kSharedString;
      size_t index = 0;
      bool digits = !raw.value.empty() && raw.value.size() < 10;
      for (char c : raw.value) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (!digits || index >= strings.size()) {
        *message = fmt::format("{}{}: shared string \"{}\" does not exist (the workbook has {})",
                               where, CellName(raw.at), raw.value, strings.size());
        return false;
      }
      cell.text = strings[index];
    } else if (t == "inlineStr") {
      cell.type = CellType::kInlineString;
      cell.text = raw.inline_text;
    } else if (t == "str") {
      cell.type = CellType::kFormulaString;
      cell.text = raw.value;
    } else if (t == "b") {
      cell.type = CellType::kBoolean;
    } else if (t == "e") {
      cell.type = CellType::kError;
    } else if (t == "d") {
      cell.type = CellType::kDate;
    } else {
      *message = fmt::format("{}{}: unknown cell type \"{}\"", where, CellName(raw.at), t);
      return false;
    }
    if (raw.has_formula) {
      cell.formula = RemoveUdfPrefixes(raw.formula);
      cell.formula_ref = raw.formula_ref;
      if (raw.formula_type == "shared") {
        cell.formula_kind = raw.formula.empty() ? FormulaKind::kShared : FormulaKind::kSharedMaster;
        shared_ids.emplace_back(cells->size(), raw.formula_si);
      } else if (raw.formula_type == "array") {
        cell.formula_kind = FormulaKind::kArray;
      } else if (raw.formula_type == "dataTable") {
        cell.formula_kind = FormulaKind::kDataTable;
      } else {
        cell.formula_kind = FormulaKind::kNormal;
      }
    }
    cells->push_back(std::move(cell));
    return true;
  });
  std::string reason;
  if (!scan.Run(xml, &reason)) {
    *error = reason.starts_with(where) ? impl_->Error(reason)
                                       : impl_->Error(fmt::format("{} {}", info.part, reason));
    return false;
  }
  // Shared formulas: each covered cell gets its master's formula moved to it. The masters are
  // found first, since a file need not write a master before the cells it covers.
  std::unordered_map<std::string, size_t> masters;  // shared index → the master's cell
  for (const auto& [index, si] : shared_ids) {
    if ((*cells)[index].formula_kind == FormulaKind::kSharedMaster) masters.emplace(si, index);
  }
  for (const auto& [index, si] : shared_ids) {
    WorkbookCell& cell = (*cells)[index];
    if (cell.formula_kind != FormulaKind::kShared) continue;
    const auto master = masters.find(si);
    if (master == masters.end()) {
      *error = impl_->Error(
          fmt::format("{}{}: shared formula {} has no master cell", where, CellName(cell.at), si));
      return false;
    }
    const WorkbookCell& from = (*cells)[master->second];
    const std::optional<std::string> moved =
        ShiftReferences(from.formula, static_cast<int64_t>(cell.at.row) - from.at.row,
                        static_cast<int64_t>(cell.at.column) - from.at.column, &reason);
    if (!moved) {
      *error = impl_->Error(fmt::format("{}{}: {}", where, CellName(cell.at), reason));
      return false;
    }
    cell.formula = *moved;
  }
  cells->shrink_to_fit();
  return true;
}

namespace {

// The part of an added sheet, its relationship id and its sheet id: names no package of a
// spreadsheet's own gives.
constexpr const char* kAddedPart = "xl/worksheets/tallyweave_lines.xml";
constexpr const char* kAddedRelationship = "rIdTallyweaveLines";
constexpr int kAddedSheetId = 32001;

// A text as XML attribute or element content.
std::string XmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Inserts `text` before the first of `closing` tags found in `xml` (searched in order); false when
// none is there.
bool InsertBefore(std::string& xml, std::initializer_list<std::string_view> closing,
                  const std::string& text, size_t from = 0) {
  for (const std::string_view tag : closing) {
    const size_t at = xml.find(tag, from);
    if (at != std::string::npos) {
      xml.insert(at, text);
      return true;
    }
  }
  return false;
}

// Adds hyperlinks to a worksheet part: inside its hyperlinks element, or in a new one where the
// schema places it (after the sheet's data, merges, conditional formats and validations, before
// its print settings and drawings).
void AddHyperlinks(std::string& xml, const std::string& links) {
  if (InsertBefore(xml, {"</hyperlinks>"}, links)) return;
  const size_t data_end = xml.find("</sheetData>");
  const size_t from = data_end == std::string::npos ? 0 : data_end;
  InsertBefore(xml,
               {"<printOptions", "<pageMargins", "<pageSetup", "<headerFooter", "<rowBreaks",
                "<colBreaks", "<customProperties", "<cellWatches", "<ignoredErrors", "<smartTags",
                "<drawing", "<legacyDrawing", "<picture", "<oleObjects", "<controls",
                "<webPublishItems", "<tableParts", "<extLst", "</worksheet>"},
               "<hyperlinks>" + links + "</hyperlinks>", from);
}

}  // namespace

bool Workbook::WriteFilled(const std::string& out_path, const std::vector<CellFill>& fills,
                           std::string* error) const {
  return WriteFilled(out_path, fills, error, nullptr);
}

// The phases, one after another; each rewrites parts on top of what the phases before rewrote.
bool Workbook::WriteFilled(const std::string& out_path, const std::vector<CellFill>& fills,
                           std::string* error, const AddedSheet* sheet_added) const {
  const Impl& impl = *impl_;
  std::error_code ec;
  if (!impl.path.empty() && std::filesystem::equivalent(out_path, impl.path, ec)) {
    *error = impl.Error("the output would replace the template itself");
    return false;
  }
  std::vector<Impl::SheetFills> by_sheet;
  Impl::Parts replaced;
  return impl.FillsBySheet(fills, &by_sheet, error) &&
         impl.RewriteSheets(fills, by_sheet, &replaced, error) &&
         impl.MarkFullCalculation(&replaced, error) &&
         impl.DropCalculationChain(&replaced, error) &&
         (sheet_added == nullptr || impl.AddSheet(*sheet_added, &replaced, error)) &&
         impl.WritePackage(out_path, replaced, sheet_added, error);
}

// The fills of each sheet, by cell; a fill of no worksheet is refused.
bool Workbook::Impl::FillsBySheet(const std::vector<CellFill>& fills,
                                  std::vector<SheetFills>* by_sheet, std::string* error) const {
  const Impl& impl = *this;
  by_sheet->assign(impl.sheets.size(), {});
  for (const CellFill& fill : fills) {
    if (fill.sheet >= impl.sheets.size() || !impl.sheets[fill.sheet].worksheet) {
      *error = impl.Error(fmt::format("there is no worksheet {} to fill", fill.sheet + 1));
      return false;
    }
    (*by_sheet)[fill.sheet][PositionKey(fill.at)] = &fill;
  }

  return true;
}

// Every worksheet rewritten: a filled cell becomes its number, every other formula cell loses its
// cached value; a fill that the sheet does not store, or that would break a shared or array
// formula, is refused.
bool Workbook::Impl::RewriteSheets(const std::vector<CellFill>& fills,
                                   const std::vector<SheetFills>& by_sheet, Parts* replaced,
                                   std::string* error) const {
  const Impl& impl = *this;
  for (size_t i = 0; i < impl.sheets.size(); ++i) {
    const SheetInfo& info = impl.sheets[i];
    if (!info.worksheet) continue;
    std::string xml;
    if (!impl.ReadPart(info.part, &xml, error)) return false;
    const std::string where = QuoteSheetName(info.name) + "!";
    const SheetFills& mine = by_sheet[i];
    std::vector<Edit> edits;
    std::unordered_set<uint64_t> seen;  // the filled cells found
    std::set<std::string> masters_filled;
    std::map<std::string, CellPosition>
        dependents_kept;  // first unfilled cell of each shared formula
    std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, size_t>>> row_cells;
    SheetScan scan([&](const RawCell& raw, std::string* message) {
      row_cells[raw.at.row].push_back({raw.at.column, raw.begin});
      const auto fill = mine.find(PositionKey(raw.at));
      const std::string_view tag(xml.data() + raw.begin, raw.tag_end - raw.begin);
      if (fill != mine.end()) {
        seen.insert(PositionKey(raw.at));
        if (raw.formula_type == "array" && !raw.formula_ref.empty() &&
            raw.formula_ref != CellName(raw.at)) {
          const size_t colon = raw.formula_ref.find(':');
          if (colon == std::string::npos ||
              raw.formula_ref.substr(0, colon) != raw.formula_ref.substr(colon + 1)) {
            *message = fmt::format("{}{}: holds an array formula over {}; a figure fills one cell",
                                   where, CellName(raw.at), raw.formula_ref);
            return false;
          }
        }
        if (raw.formula_type == "shared" && !raw.formula.empty())
          masters_filled.insert(raw.formula_si);
        std::string start = WithoutAttributes(tag, {"t", "cm", "vm"});
        if (start.ends_with("/>")) start.replace(start.size() - 2, 2, ">");
        const std::string_view prefix = TagPrefix(tag);
        edits.push_back(
            {raw.begin, raw.end - raw.begin, FilledCellXml(start, prefix, *fill->second)});
        return true;
      }
      if (!raw.has_formula) return true;
      if (raw.formula_type == "shared" && !dependents_kept.contains(raw.formula_si)) {
        dependents_kept.emplace(raw.formula_si, raw.at);
      }
      // A formula cell that stays: its cached value goes, and with it the value's type (except
      // for string cells, whose type no formula cell should carry and which stay as written).
      if (!raw.has_value || raw.type == "s" || raw.type == "inlineStr") return true;
      if (!raw.type.empty())
        edits.push_back({raw.begin, tag.size(), WithoutAttributes(tag, {"t"})});
      edits.push_back({raw.value_begin, raw.value_end - raw.value_begin, {}});
      return true;
    });
    std::string reason;
    if (!scan.Run(xml, &reason)) {
      *error = reason.starts_with(where) ? impl.Error(reason)
                                         : impl.Error(fmt::format("{} {}", info.part, reason));
      return false;
    }
    for (const std::string& si : masters_filled) {
      const auto kept = dependents_kept.find(si);
      if (kept != dependents_kept.end()) {
        *error =
            impl.Error(fmt::format("{}{}: shares its formula with the master cell that is filled, "
                                   "but is not filled itself",
                                   where, CellName(kept->second)));
        return false;
      }
    }
    if (seen.size() != mine.size()) {
      std::vector<const CellFill*> added;
      for (const CellFill& fill : fills) {
        if (fill.sheet != i || seen.contains(PositionKey(fill.at))) continue;
        if (!fill.create) {
          *error = impl.Error(
              fmt::format("{}{}: the sheet stores no such cell to fill", where, CellName(fill.at)));
          return false;
        }
        added.push_back(&fill);
      }
      if (!AddCells(xml, scan, row_cells, added, &edits)) {
        *error = impl.Error(fmt::format("{} has no sheetData to add cells to", info.part));
        return false;
      }
      // Added cells stand before or after the cells already there; edits go in order of offset,
      // an insertion before a change at the same place.
      std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length == 0 && b.length != 0;
      });
    }
    if (!edits.empty()) (*replaced)[info.part] = ApplyEdits(xml, edits);
  }

  return true;
}

// workbook.xml: calcPr fullCalcOnLoad="1", so that the spreadsheet computes what was dropped.
bool Workbook::Impl::MarkFullCalculation(Parts* replaced, std::string* error) const {
  const Impl& impl = *this;
  std::string xml;
  if (!impl.ReadPart(impl.workbook_part, &xml, error)) return false;
  WorkbookScan scan;
  if (!impl.Scan(impl.workbook_part, xml, scan, error)) return false;
  if (!scan.full_calc_on_load) {
    Edit edit;
    if (scan.calc_pr) {
      edit = *scan.calc_pr;
      const std::string_view tag(xml.data() + edit.offset, edit.length);
      edit.text = WithAttribute(WithoutAttributes(tag, {"fullCalcOnLoad"}), "fullCalcOnLoad=\"1\"");
    } else if (scan.insert_at) {
      const std::string_view root(xml.data() + scan.root_offset, scan.root_length);
      edit.offset = *scan.insert_at;
      edit.text = fmt::format("<{}calcPr fullCalcOnLoad=\"1\"/>", TagPrefix(root));
    }
    if (!edit.text.empty()) (*replaced)[impl.workbook_part] = ApplyEdits(xml, {edit});
  }
  return true;
}

// The calculation chain lists formula cells, some of which are numbers now; it goes, with its
// relationship and its content type.
bool Workbook::Impl::DropCalculationChain(Parts* replaced, std::string* error) const {
  const Impl& impl = *this;
  if (!impl.calc_chain_part) return true;
  std::string xml;
  if (!impl.ReadPart(impl.workbook_rels_part, &xml, error)) return false;
  RelationshipsScan rels;
  if (!impl.Scan(impl.workbook_rels_part, xml, rels, error)) return false;
  std::vector<Edit> edits;
  for (const Relationship& rel : rels.relationships) {
    if (HasType(rel.type, "calcChain")) edits.push_back({rel.begin, rel.end - rel.begin, {}});
  }
  (*replaced)[impl.workbook_rels_part] = ApplyEdits(xml, edits);
  const std::string types_part = "[Content_Types].xml";
  if (impl.Locate(types_part)) {
    if (!impl.ReadPart(types_part, &xml, error)) return false;
    ContentTypesScan types;
    if (!impl.Scan(types_part, xml, types, error)) return false;
    edits.clear();
    for (const ContentTypesScan::Override& o : types.overrides) {
      const std::string chain = "/" + *impl.calc_chain_part;
      if (o.part.size() == chain.size() && EndsWithIgnoringCase(o.part, chain)) {
        edits.push_back({o.begin, o.end - o.begin, {}});
      }
    }
    if (!edits.empty()) (*replaced)[types_part] = ApplyEdits(xml, edits);
  }

  return true;
}

// An added sheet: its entry in the workbook's sheets, its relationship and content type, and
// the links of the sheets that point into it. Each part is edited on top of what was rewritten
// above.
bool Workbook::Impl::AddSheet(const AddedSheet& added, Parts* replaced, std::string* error) const {
  const Impl& impl = *this;
  const auto current = [&](const std::string& part, std::string* xml) {
    const auto done = replaced->find(part);
    if (done != replaced->end()) {
      *xml = done->second;
      return true;
    }
    return impl.ReadPart(part, xml, error);
  };
  std::string xml;
  if (!current(impl.workbook_part, &xml)) return false;
  InsertBefore(xml, {"</sheets>"},
               fmt::format("<sheet xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/"
                           "2006/relationships\" name=\"{}\" sheetId=\"{}\" r:id=\"{}\"/>",
                           XmlEscaped(added.name), kAddedSheetId, kAddedRelationship));
  (*replaced)[impl.workbook_part] = xml;
  if (!current(impl.workbook_rels_part, &xml)) return false;
  InsertBefore(xml, {"</Relationships>"},
               fmt::format("<Relationship Id=\"{}\" Type=\"http://schemas.openxmlformats.org/"
                           "officeDocument/2006/relationships/worksheet\" Target=\"/{}\"/>",
                           kAddedRelationship, kAddedPart));
  (*replaced)[impl.workbook_rels_part] = xml;
  const std::string types_part = "[Content_Types].xml";
  if (!current(types_part, &xml)) return false;
  InsertBefore(xml, {"</Types>"},
               fmt::format("<Override PartName=\"/{}\" ContentType=\"application/"
                           "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
                           kAddedPart));
  (*replaced)[types_part] = xml;
  std::map<uint32_t, std::string> links;  // per sheet, its hyperlink elements
  for (const AddedSheet::Link& link : added.links) {
    if (link.sheet >= impl.sheets.size() || !impl.sheets[link.sheet].worksheet) continue;
    links[link.sheet] += fmt::format("<hyperlink ref=\"{}\" location=\"{}\"/>", CellName(link.at),
                                     XmlEscaped(link.location));
  }
  for (const auto& [sheet, elements] : links) {
    if (!current(impl.sheets[sheet].part, &xml)) return false;
    AddHyperlinks(xml, elements);
    (*replaced)[impl.sheets[sheet].part] = xml;
  }

  return true;
}

// The new package: every entry in its order, the rewritten ones from memory, the others copied
// as stored.
bool Workbook::Impl::WritePackage(const std::string& out_path, const Parts& replaced,
                                  const AddedSheet* sheet_added, std::string* error) const {
  const Impl& impl = *this;
  int code = 0;
  ZipPtr out(zip_open(out_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!out) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    *error = fmt::format("{}: cannot write: {}", out_path, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return false;
  }
  const std::optional<zip_uint64_t> calc_chain =
      impl.calc_chain_part ? impl.Locate(*impl.calc_chain_part) : std::nullopt;
  const zip_int64_t entries = zip_get_num_entries(impl.zip.get(), 0);
  const auto fail = [&](std::string_view what) {
    *error = fmt::format("{}: cannot write {}: {}", out_path, what, zip_strerror(out.get()));
    return false;
  };
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (calc_chain && index == *calc_chain) continue;
    const char* raw_name = zip_get_name(impl.zip.get(), index, 0);
    if (raw_name == nullptr) return fail("an entry");
    const std::string entry = raw_name;
    const auto changed = replaced.find(entry);
    zip_source_t* source =
        changed != replaced.end()
            ? zip_source_buffer(out.get(), changed->second.data(), changed->second.size(), 0)
            : zip_source_zip(out.get(), impl.zip.get(), index, 0, 0, -1);
    if (source == nullptr) return fail(entry);
    const zip_int64_t added = zip_file_add(out.get(), entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (added < 0) {
      zip_source_free(source);
      return fail(entry);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl.zip.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) {
      zip_file_set_mtime(out.get(), static_cast<zip_uint64_t>(added), st.mtime, 0);
    }
  }
  if (sheet_added != nullptr) {
    zip_source_t* source =
        zip_source_buffer(out.get(), sheet_added->xml.data(), sheet_added->xml.size(), 0);
    if (source == nullptr) return fail(kAddedPart);
    if (zip_file_add(out.get(), kAddedPart, source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      return fail(kAddedPart);
    }
  }
  if (zip_close(out.get()) != 0) return fail("the package");
  (void)out.release();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The layout: cell formats, column widths, row heights and merged cells

namespace {

// The spreadsheet's default palette of indexed colours (a stylesheet may give its own).
constexpr std::array<uint32_t, 64> kIndexedColors = {
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
    0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
    0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
    0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
    0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
    0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
    0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333};

// The number formats that a workbook names by id only.
const std::map<uint32_t, std::string_view>& BuiltInNumberFormats() {
  static const std::map<uint32_t, std::string_view> formats = {
      {1, "0"},
      {2, "0.00"},
      {3, "#,##0"},
      {4, "#,##0.00"},
      {9, "0%"},
      {10, "0.00%"},
      {11, "0.00E+00"},
      {37, "#,##0 ;(#,##0)"},
      {38, "#,##0 ;[Red](#,##0)"},
      {39, "#,##0.00;(#,##0.00)"},
      {40, "#,##0.00;[Red](#,##0.00)"},
      {41, R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))"},
      {43, R"(_(* #,##0.00_);_(* \(#,##0.00\);_(* "-"??_);_(@_))"},
      {49, "@"}};
  return formats;
}

// A colour as a stylesheet gives it: rgb (ARGB or RGB hex), or theme or indexed, with a tint.
struct ColorRef {
  std::optional<uint32_t> rgb;
  std::optional<uint32_t> theme;
  std::optional<uint32_t> indexed;
  double tint = 0;
};

std::optional<uint32_t> HexColor(std::string_view text) {
  if (text.size() == 8) text.remove_prefix(2);  // the alpha
  if (text.size() != 6) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

std::optional<uint32_t> Whole(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// A decimal attribute ("26", "8.43"); nothing for anything else.
std::optional<double> Decimal(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 24) return std::nullopt;
  const std::string copy(*text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !(value >= -1e9 && value <= 1e9)) return std::nullopt;
  return value;
}

// A Boolean attribute: absent is `absent`; "0" and "false" are false, anything else true.
bool Flag(std::optional<std::string_view> text, bool absent) {
  if (!text) return absent;
  return *text != "0" && *text != "false";
}

// A tint applied as the spreadsheet does, on the colour's lightness.
uint32_t Tinted(uint32_t rgb, double tint) {
  if (tint == 0) return rgb;
  double r = ((rgb >> 16) & 0xFF) / 255.0;
  double g = ((rgb >> 8) & 0xFF) / 255.0;
  double b = (rgb & 0xFF) / 255.0;
  const double high = std::max({r, g, b});
  const double low = std::min({r, g, b});
  double h = 0;
  double s = 0;
  double l = (high + low) / 2;
  if (high != low) {
    const double d = high - low;
    s = l > 0.5 ? d / (2 - high - low) : d / (high + low);
    h = high == r ? (g - b) / d + (g < b ? 6 : 0) : high == g ? (b - r) / d + 2 : (r - g) / d + 4;
    h /= 6;
  }
  l = tint < 0 ? l * (1 + tint) : l * (1 - tint) + tint;
  const auto channel = [](double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  if (s == 0) {
    r = g = b = l;
  } else {
    const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    const double p = 2 * l - q;
    r = channel(p, q, h + 1.0 / 3);
    g = channel(p, q, h);
    b = channel(p, q, h - 1.0 / 3);
  }
  const auto byte = [](double v) {
    return static_cast<uint32_t>(std::clamp(v * 255 + 0.5, 0.0, 255.0));
  };
  return (byte(r) << 16) | (byte(g) << 8) | byte(b);
}

// A theme's colour scheme, in the order a colour's theme index counts it (lt1, dk1, lt2, dk2,
// accent1 to accent6, hlink, folHlink).
class ThemeScan : public XmlScan {
 public:
  std::vector<uint32_t> colors;

 protected:
  void Start(Name name, const XML_Char** attrs, size_t, size_t) override {
    if (name.local == "clrScheme") {
      in_scheme_ = true;
    } else if (in_scheme_ && depth_ == 0) {
      depth_ = 1;
      slot_ = std::nullopt;
    } else if (in_scheme_ && depth_ == 1) {
      if (name.local == "srgbClr") slot_ = HexColor(Attr(attrs, "val").value_or(""));
      if (name.local == "sysClr") slot_ = HexColor(Attr(attrs, "lastClr").value_or(""));
      ++depth_;
    } else if (in_scheme_) {
      ++depth_;
    }
  }
  void End(Name name, size_t, size_t) override {
    if (!in_scheme_) return;
    if (depth_ == 0 && name.local == "clrScheme") {
      in_scheme_ = false;
      // The scheme lists dk1, lt1, dk2, lt2; a theme index counts lt1, dk1, lt2, dk2.
      if (ordered_.size() >= 4) {
        std::swap(ordered_[0], ordered_[1]);
        std::swap(ordered_[2], ordered_[3]);
      }
      colors = ordered_;
      return;
    }
    if (depth_ == 1) ordered_.push_back(slot_.value_or(0));
    if (depth_ > 0) --depth_;
  }

 private:
  bool in_scheme_ = false;
  int depth_ = 0;
  std::optional<uint32_t> slot_;
  std::vector<uint32_t> ordered_;
};

// styles.xml: the number formats, fonts, fills, borders and cell formats (cellXfs), and a
// palette of its own when it has one.
class StylesScan : public XmlScan {
 public:
  struct Font {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    double size = 0;
    std::optional<ColorRef> color;
  };
  struct Fill {
    bool solid = false;
    std::optional<ColorRef> color;
  };
  struct Format {
    uint32_t number_format = 0;
    uint32_t font = 0;
    uint32_t fill = 0;
    uint32_t border = 0;
    std::string horizontal;
    std::string vertical;
    uint32_t indent = 0;
    bool wrap = false;
  };
  std::map<uint32_t, std::string> number_formats;
  std::vector<Font> fonts;
  std::vector<Fill> fills;
  std::vector<std::array<bool, 4>> borders;
  std::vector<Format> formats;
  std::vector<uint32_t> palette;

 protected:
  void Start(Name name, const XML_Char** attrs, size_t, size_t) override {
    if (!IsMain(name.uri)) return;
    const std::string_view local = name.local;
    path_.push_back(std::string(local));
    const std::string_view parent =
        path_.size() >= 2 ? std::string_view(path_[path_.size() - 2]) : std::string_view();
    if (local == "numFmt" && parent == "numFmts") {
      if (const std::optional<uint32_t> id = Whole(Attr(attrs, "numFmtId"))) {
        number_formats[*id] = std::string(Attr(attrs, "formatCode").value_or(""));
      }
    } else if (local == "font" && parent == "fonts") {
      fonts.emplace_back();
    } else if (parent == "font" && In("fonts") && !fonts.empty()) {
      Font& font = fonts.back();
      if (local == "b") font.bold = Flag(Attr(attrs, "val"), true);
      if (local == "i") font.italic = Flag(Attr(attrs, "val"), true);
      if (local == "u") font.underline = Attr(attrs, "val").value_or("single") != "none";
      if (local == "sz") font.size = Decimal(Attr(attrs, "val")).value_or(0);
      if (local == "color") font.color = Color(attrs);
    } else if (local == "fill" && parent == "fills") {
      fills.emplace_back();
    } else if (local == "patternFill" && !fills.empty() && In("fills")) {
      fills.back().solid = Attr(attrs, "patternType").value_or("none") == "solid";
    } else if (local == "fgColor" && parent == "patternFill" && !fills.empty() && In("fills")) {
      fills.back().color = Color(attrs);
    } else if (local == "border" && parent == "borders") {
      borders.emplace_back();
    } else if (parent == "border" && In("borders") && !borders.empty()) {
      const std::string_view style = Attr(attrs, "style").value_or("none");
      const bool drawn = style != "none" && !style.empty();
      const std::array<std::string_view, 4> sides = {"top", "right", "bottom", "left"};
      for (size_t i = 0; i < sides.size(); ++i) {
        if (local == sides[i]) borders.back()[i] = drawn;
      }
    } else if (local == "xf" && parent == "cellXfs") {
      Format format;
      format.number_format = Whole(Attr(attrs, "numFmtId")).value_or(0);
      format.font = Whole(Attr(attrs, "fontId")).value_or(0);
      format.fill = Whole(Attr(attrs, "fillId")).value_or(0);
      format.border = Whole(Attr(attrs, "borderId")).value_or(0);
      formats.push_back(std::move(format));
    } else if (local == "alignment" && parent == "xf" && In("cellXfs") && !formats.empty()) {
      Format& format = formats.back();
      format.horizontal = std::string(Attr(attrs, "horizontal").value_or(""));
      format.vertical = std::string(Attr(attrs, "vertical").value_or(""));
      format.indent = Whole(Attr(attrs, "indent")).value_or(0);
      format.wrap = Flag(Attr(attrs, "wrapText"), false);
    } else if (local == "rgbColor" && parent == "indexedColors") {
      palette.push_back(HexColor(Attr(attrs, "rgb").value_or("")).value_or(0));
    }
  }
  void End(Name name, size_t, size_t) override {
    if (IsMain(name.uri) && !path_.empty()) path_.pop_back();
  }

 private:
  bool In(std::string_view element) const {
    return std::find(path_.begin(), path_.end(), element) != path_.end();
  }
  static ColorRef Color(const XML_Char** attrs) {
    ColorRef color;
    if (const auto rgb = Attr(attrs, "rgb")) color.rgb = HexColor(*rgb);
    color.theme = Whole(Attr(attrs, "theme"));
    color.indexed = Whole(Attr(attrs, "indexed"));
    color.tint = std::clamp(Decimal(Attr(attrs, "tint")).value_or(0), -1.0, 1.0);
    return color;
  }
  std::vector<std::string> path_;
};

// A worksheet's columns, rows and merged cells, without its cells.
class SheetLayoutScan : public XmlScan {
 public:
  SheetLayout* layout = nullptr;

 protected:
  void Start(Name name, const XML_Char** attrs, size_t, size_t) override {
    if (!IsMain(name.uri)) return;
    const std::string_view local = name.local;
    if (local == "sheetFormatPr") {
      layout->default_column_width = Decimal(Attr(attrs, "defaultColWidth")).value_or(0);
      if (layout->default_column_width == 0) {
        // The base width is in characters, without the margin the spreadsheet adds.
        if (const std::optional<double> base = Decimal(Attr(attrs, "baseColWidth"))) {
          layout->default_column_width = *base + 0.71;
        }
      }
    } else if (local == "col") {
      const std::optional<uint32_t> min = Whole(Attr(attrs, "min"));
      const std::optional<uint32_t> max = Whole(Attr(attrs, "max"));
      if (!min || !max || *min < 1 || *max < *min) return;
      // A last range of every remaining column is common; only the columns a page can show.
      const uint32_t last = std::min<uint32_t>(*max, 256);
      const double width = Decimal(Attr(attrs, "width")).value_or(0);
      const bool hidden = Flag(Attr(attrs, "hidden"), false);
      if (layout->column_widths.size() < last) layout->column_widths.resize(last, 0);
      if (layout->hidden_columns.size() < last) layout->hidden_columns.resize(last, false);
      for (uint32_t c = *min; c <= last; ++c) {
        layout->column_widths[c - 1] = width;
        layout->hidden_columns[c - 1] = hidden;
      }
    } else if (local == "row") {
      const std::optional<uint32_t> r = Whole(Attr(attrs, "r"));
      const uint32_t row = r && *r >= 1 ? *r - 1 : next_row_;
      next_row_ = row + 1;
      const std::optional<double> height = Decimal(Attr(attrs, "ht"));
      const bool hidden = Flag(Attr(attrs, "hidden"), false);
      if ((height || hidden) && row < kMaxRows) {
        if (layout->row_heights.size() <= row) layout->row_heights.resize(row + 1, 0);
        if (layout->hidden_rows.size() <= row) layout->hidden_rows.resize(row + 1, false);
        layout->row_heights[row] = height.value_or(0);
        layout->hidden_rows[row] = hidden;
      }
    } else if (local == "mergeCell") {
      const std::string_view ref = Attr(attrs, "ref").value_or("");
      const size_t colon = ref.find(':');
      if (colon == std::string_view::npos) return;
      const std::optional<CellPosition> first = ParseCellName(ref.substr(0, colon));
      const std::optional<CellPosition> last = ParseCellName(ref.substr(colon + 1));
      if (first && last && first->row <= last->row && first->column <= last->column) {
        layout->merges.emplace_back(*first, *last);
      }
    }
  }

 private:
  uint32_t next_row_ = 0;
};

}  // namespace

bool Workbook::ReadLayout(size_t sheet, SheetLayout* layout, std::string* error) const {
  *layout = SheetLayout();
  layout->looks.emplace_back();  // a workbook without styles has the default only
  if (sheet >= impl_->sheets.size()) {
    *error = impl_->Error(fmt::format("there is no sheet {}", sheet + 1));
    return false;
  }
  std::vector<uint32_t> theme;
  if (impl_->theme_part && impl_->Locate(*impl_->theme_part)) {
    std::string xml;
    ThemeScan scan;
    if (!impl_->ReadPart(*impl_->theme_part, &xml, error) ||
        !impl_->Scan(*impl_->theme_part, xml, scan, error)) {
      return false;
    }
    theme = std::move(scan.colors);
  }
  if (impl_->styles_part && impl_->Locate(*impl_->styles_part)) {
    std::string xml;
    StylesScan styles;
    if (!impl_->ReadPart(*impl_->styles_part, &xml, error) ||
        !impl_->Scan(*impl_->styles_part, xml, styles, error)) {
      return false;
    }
    const auto resolve = [&](const std::optional<ColorRef>& color) -> std::string {
      if (!color) return {};
      std::optional<uint32_t> rgb = color->rgb;
      if (!rgb && color->theme && *color->theme < theme.size()) rgb = theme[*color->theme];
      if (!rgb && color->indexed) {
        const uint32_t i = *color->indexed;
        if (i < styles.palette.size()) {
          rgb = styles.palette[i];
        } else if (i < kIndexedColors.size()) {
          rgb = kIndexedColors[i];
        }
      }
      if (!rgb) return {};  // the system's colour, or one that cannot be told
      return fmt::format("#{:06X}", Tinted(*rgb, color->tint));
    };
    if (!styles.formats.empty()) layout->looks.clear();
    for (const StylesScan::Format& format : styles.formats) {
      CellLook look;
      if (format.font < styles.fonts.size()) {
        const StylesScan::Font& font = styles.fonts[format.font];
        look.bold = font.bold;
        look.italic = font.italic;
        look.underline = font.underline;
        look.font_size = font.size;
        look.color = resolve(font.color);
      }
      if (format.fill < styles.fills.size() && styles.fills[format.fill].solid) {
        look.fill = resolve(styles.fills[format.fill].color);
      }
      if (format.border < styles.borders.size()) look.borders = styles.borders[format.border];
      look.horizontal = format.horizontal;
      look.vertical = format.vertical;
      look.indent = format.indent;
      look.wrap = format.wrap;
      if (const auto custom = styles.number_formats.find(format.number_format);
          custom != styles.number_formats.end()) {
        look.number_format = custom->second;
      } else if (const auto built_in = BuiltInNumberFormats().find(format.number_format);
                 built_in != BuiltInNumberFormats().end()) {
        look.number_format = std::string(built_in->second);
      }
      layout->looks.push_back(std::move(look));
    }
  }
  const SheetInfo& info = impl_->sheets[sheet];
  if (!info.worksheet) return true;
  std::string xml;
  if (!impl_->ReadPart(info.part, &xml, error)) return false;
  SheetLayoutScan scan;
  scan.layout = layout;
  return impl_->Scan(info.part, xml, scan, error);
}

}  // namespace tallyweave::templates
