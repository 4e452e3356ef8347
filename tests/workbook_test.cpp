// xlsx packages: reading sheets and cells, writing a filled copy that changes only what filling
// needs, and refusing each kind of bad input with a message that names the file. Every package
// here is made by the test itself with libzip.
#include "template/workbook.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "books/demo_books.h"
#include "support/numbers.h"
#include "test_support.h"

namespace tallyweave::tool {

using namespace tallyweave::templates;
namespace {

using testing::ReadFile;
using testing::WriteFile;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes a zip file with the given entries in order (deflated); `encrypt` names one to store
// with AES encryption.
void WriteZip(const std::string& path, const Entries& entries, const std::string& encrypt = "") {
  int code = 0;
  // ZIP_TRUNCATE drops what an earlier package at this path held, so a test can write the same
  // path again. The ASSERTs in here end only this function, not the test that called it, so a
  // caller goes on after a failed write.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << code;
  for (const auto& [name, content] : entries) {
    // A name ending in "/" becomes a folder entry without data. The sample has one, customXml/, to
    // see that it survives a fill.
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The last argument, 0, leaves the buffer with the caller, and libzip does not copy it. The
    // data is read when the archive is closed, so `entries` must stay alive and unchanged until
    // zip_close returns.
    zip_source_t* source = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(z);
    if (name == encrypt) {
      ASSERT_EQ(
          zip_file_set_encryption(z, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret"),
          0);
    }
  }
  // The archive is written to disk only here; before this call the entries are just queued.
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Every entry of a zip file, inflated, in order.
Entries ReadZip(const std::string& path) {
  Entries entries;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(z, nullptr) << code;
  // This function returns a value and so cannot use ASSERT. It records the failure and gives back
  // no entries, which makes the comparisons of the caller fail rather than crash.
  if (z == nullptr) return entries;
  // Entries are taken by index, so the result keeps the archive's own order, which the tests
  // compare along with the names.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(f, content.data(), content.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    entries.emplace_back(st.name, content);
  }
  // Nothing was changed, so the archive is discarded rather than closed for writing.
  zip_discard(z);
  return entries;
}

// The override for the calculation chain matters here: when a fill drops that part, its entry must
// leave this list as well, while the workbook's entry stays.
const char* const kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/>)"
    R"(</Types>)";

// The main part is found through this relationship and not by a fixed path; several of the bad
// inputs below change only its target.
const char* const kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// The sheets are listed in the other order than their part names, and one is a chart sheet.
const char* const kWorkbook =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    "\n"
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="资产负债表" sheetId="2" r:id="rId2"/>)"
    R"(<sheet name="Sheet 1" sheetId="1" r:id="rId1"/>)"
    R"(<sheet name="Chart" sheetId="3" r:id="rId5"/></sheets>)"
    R"(<definedNames><definedName name="Rate">0.5</definedName></definedNames>)"
    R"(<calcPr calcId="191029"/>)"
    R"(<extLst><ext uri="{x}"/></extLst></workbook>)";

// Targets come in both forms: "worksheets/sheet1.xml" is relative to the folder xl, and
// "/xl/worksheets/sheet2.xml" starts at the package root. The line breaks on both sides of rId4
// let the fill test see exactly which characters are removed with it. No relationship leads to the
// stylesheet; the layout test adds one.
const char* const kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
    "\n"
    R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/>)"
    "\n"
    R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet" Target="chartsheets/sheet1.xml"/>)"
    R"(</Relationships>)";

// Cells refer to these by position from 0. String 1 is a figure formula kept as text, and string 2
// joins its two runs to "A & B ", trailing space included, and leaves out the phonetic text.
const char* const kSharedStrings =
    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3">)"
    R"(<si><t>项目</t></si>)"
    R"(<si><t>=期末("1002")</t></si>)"
    R"(<si><r><t>A &amp; </t></r><r><rPr><b/></rPr><t xml:space="preserve">B </t></r>)"
    R"(<rPh sb="0" eb="1"><t>ignored</t></rPh></si>)"
    R"(</sst>)";

// The first sheet in the workbook's order: figure formulas as formula cells (one with the
// "_xludf." prefix a spreadsheet adds) and as a text cell, a shared formula, a SUM and cells
// of every type.
const char* const kSheet2 =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    "\n"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<dimension ref="A1:C6"/><cols><col min="1" max="1" width="20" customWidth="1"/></cols>)"
    R"(<sheetData>)"
    R"(<row r="1" ht="30" customHeight="1"><c r="A1" s="1" t="s"><v>0</v></c><c r="B1" t="s"><v>2</v></c></row>)"
    R"(<row r="2"><c r="A2" t="inlineStr"><is><t>货币资金</t><rPh sb="0" eb="1"><t>huobi</t></rPh></is></c>)"
    R"(<c r="B2" s="3"><f>_xludf.期末("1001")</f><v>0</v></c>)"
    R"(<c r="C2" s="3" t="s"><v>1</v></c></row>)"
    R"(<row r="3"><c r="B3" s="3"><f t="shared" ref="B3:B4" si="0">B2*2</f><v>0</v></c>)"
    R"(<c r="C3" t="str"><f>"a"&amp;"b"</f><v>ab</v></c></row>)"
    R"(<row r="4"><c r="B4" s="3"><f t="shared" si="0"/><v>0</v></c><c r="C4" t="b"><v>1</v></c></row>)"
    R"(<row><c t="e"><v>#N/A</v></c><c><v>2.5</v></c></row>)"
    R"(<row r="6"><c r="B6" s="4"><f>SUM(B2:B5)</f><v>7</v></c>)"
    R"(<c r="C6" s="3" t="str" cm="1"><f t="array" ref="C6">期末("2202")*1</f><v>x</v></c></row>)"
    R"(</sheetData><mergeCells count="1"><mergeCell ref="A1:C1"/></mergeCells>)"
    R"(<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>)"
    R"(</worksheet>)";

// The second sheet writes its elements with a prefix.
const char* const kSheet1 =
    R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<x:sheetData><x:row r="1"><x:c r="A1"><x:v>7</x:v></x:c>)"
    R"(<x:c r="B1" s="2"><x:f>'资产负债表'!B2+期末("2202")</x:f><x:v>1</x:v></x:c></x:row>)"
    R"(</x:sheetData></x:worksheet>)";

// The chain names formula cells that a fill turns into numbers, B2 among them, so it would no
// longer match the filled copy.
const char* const kCalcChain =
    R"(<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<c r="B2" i="2"/><c r="B6"/></calcChain>)";

// The order is relied upon: tests replace entries[2], the workbook part, and entries[6], the part
// of the first listed sheet, by position. A new entry put in front of these would make them change
// the wrong part.
Entries SamplePackage() {
  return {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kPackageRels},
      {"xl/workbook.xml", kWorkbook},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
      {"xl/styles.xml",
       "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/"
       "2006/main\"><numFmts count=\"0\"/></styleSheet>"},
      {"xl/worksheets/sheet1.xml", kSheet1},
      {"xl/worksheets/sheet2.xml", kSheet2},
      {"xl/sharedStrings.xml", kSharedStrings},
      {"xl/calcChain.xml", kCalcChain},
      {"xl/chartsheets/sheet1.xml", "<chartsheet/>"},
      {"xl/vbaProject.bin", std::string("\x00\x01", 2) + "binary\xff"},
      {"docProps/app.xml", "<Properties/>"},
      {"customXml/", ""},
  };
}

// Dereferences without a check, so it must be given only text that reads as a number.
Money M(const char* text) { return *Money::TryFromDecimalText(text); }

class WorkbookTest : public ::testing::Test {
 protected:
  // Each call writes the package anew to the same path, so one test can open several variants in
  // turn. A failed open is recorded but null is still returned.
  std::unique_ptr<Workbook> OpenSample(const Entries& entries = SamplePackage()) {
    WriteZip(path_, entries);
    std::string error;
    std::unique_ptr<Workbook> book = Workbook::Open(path_, &error);
    EXPECT_NE(book, nullptr) << error;
    return book;
  }
  testing::TempDir dir_;
  // Declared after `dir_` because members are initialized in order of declaration and this one
  // needs the folder to exist.
  std::string path_ = dir_.File("template.xlsx");
};

TEST_F(WorkbookTest, ReadsSheetsInWorkbookOrderAndEveryKindOfCell) {
  const auto book = OpenSample();
  ASSERT_NE(book, nullptr);
  // The chart sheet is counted too and only marked as no worksheet. Sheet indexes thus follow the
  // workbook's own list, and the reads and fills below use the same numbers.
  ASSERT_EQ(book->sheets().size(), 3u);
  EXPECT_EQ(book->sheets()[0].name, "资产负债表");
  EXPECT_EQ(book->sheets()[0].part, "xl/worksheets/sheet2.xml");
  EXPECT_EQ(book->sheets()[1].name, "Sheet 1");
  EXPECT_EQ(book->sheets()[1].part, "xl/worksheets/sheet1.xml");
  EXPECT_FALSE(book->sheets()[2].worksheet);

  std::vector<WorkbookCell> cells;
  std::string error;
  ASSERT_TRUE(book->ReadCells(0, &cells, &error)) << error;
  std::map<std::string, WorkbookCell> by_name;
  // Looking up a name that was not read adds a default cell instead of failing, so a missing cell
  // shows up as a wrong value in the expectations. The count of 13, taken from the vector, is not
  // affected by that.
  for (const WorkbookCell& cell : cells) by_name[CellName(cell.at)] = cell;
  ASSERT_EQ(cells.size(), 13u);
  EXPECT_EQ(by_name["A1"].text, "项目");
  EXPECT_EQ(by_name["A1"].style, 1u);
  EXPECT_EQ(by_name["B1"].text, "A & B ");  // rich text runs, without the phonetic run
  EXPECT_EQ(by_name["A2"].type, CellType::kInlineString);
  EXPECT_EQ(by_name["A2"].text, "货币资金");
  // The sheet stores this formula with the prefix "_xludf."; it must be gone here, or the call
  // would not match a figure call as a user writes it.
  EXPECT_EQ(by_name["B2"].formula, "期末(\"1001\")");
  EXPECT_EQ(by_name["B2"].formula_kind, FormulaKind::kNormal);
  EXPECT_EQ(by_name["C2"].type, CellType::kSharedString);
  EXPECT_EQ(by_name["C2"].text, "=期末(\"1002\")");
  EXPECT_EQ(by_name["B3"].formula_kind, FormulaKind::kSharedMaster);
  EXPECT_EQ(by_name["B3"].formula, "B2*2");
  EXPECT_EQ(by_name["B4"].formula_kind, FormulaKind::kShared);
  // B4 stores no formula text of its own, only the number of the shared group. Its formula is the
  // master's, B2*2 in B3, moved down by one row, which gives B3*2.
  EXPECT_EQ(by_name["B4"].formula, "B3*2");
  EXPECT_EQ(by_name["C3"].type, CellType::kFormulaString);
  EXPECT_EQ(by_name["C3"].formula, "\"a\"&\"b\"");
  EXPECT_EQ(by_name["C3"].text, "ab");
  EXPECT_EQ(by_name["C4"].type, CellType::kBoolean);
  // A row and cells without addresses follow the ones before them.
  EXPECT_EQ(by_name["A5"].type, CellType::kError);
  // The fifth row has no number and its cells no address. The row follows row 4, and its cells are
  // counted from column A, which makes them A5 and B5.
  EXPECT_EQ(by_name["A5"].value, "#N/A");
  EXPECT_EQ(by_name["B5"].value, "2.5");
  EXPECT_EQ(by_name["C6"].formula_kind, FormulaKind::kArray);
  EXPECT_EQ(by_name["C6"].formula_ref, "C6");

  // The same vector is used again after 13 cells were read into it, and must then hold 2: a read
  // replaces what was there and does not add to it.
  ASSERT_TRUE(book->ReadCells(1, &cells, &error)) << error;
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[1].formula, "'资产负债表'!B2+期末(\"2202\")");
  // Reading a chart sheet succeeds and gives no cells, so a loop over all sheets needs no special
  // case for it.
  ASSERT_TRUE(book->ReadCells(2, &cells, &error)) << error;
  EXPECT_TRUE(cells.empty());
}

// A stylesheet's formats as the page draws them: the font, fill, border and number format each
// format points to, colours given as ARGB, by theme (with a tint) and by index; and the sheet's
// column widths, row heights and merged cells.
TEST_F(WorkbookTest, LayoutResolvesFormatsAndReadsTheSheetsGeometry) {
  Entries entries = SamplePackage();
  const std::string rels_end = "</Relationships>";
  for (auto& [name, content] : entries) {
    if (name == "xl/_rels/workbook.xml.rels") {
      // The new relationships go in just before the closing tag. Without them the reader has no
      // way from the workbook to the stylesheet and the theme.
      content.insert(
          content.find(rels_end),
          R"(<Relationship Id="rId6" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
          R"(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme/theme1.xml"/>)");
    }
    if (name == "xl/styles.xml") {
      // The stylesheet mixes cases on purpose: attributes that switch a property off, a built-in
      // number format next to a declared one, and a last format whose font, fill and border
      // numbers point past the lists. The raw string with the delimiter x is needed because the
      // format code contains a parenthesis followed by a quote, which would end a plain raw
      // string.
      content =
          R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
          R"x(<numFmts count="1"><numFmt numFmtId="164" formatCode="#,##0.00;[Red]\(#,##0.00\)"/></numFmts>)x"
          R"(<fonts count="3"><font><sz val="11"/><color theme="1"/></font>)"
          R"(<font><b/><i val="0"/><sz val="16"/><color theme="4" tint="0.5"/></font>)"
          R"(<font><b val="0"/><u/><color rgb="FFFF0000"/></font></fonts>)"
          R"(<fills count="4"><fill><patternFill patternType="none"/></fill>)"
          R"(<fill><patternFill patternType="gray125"/></fill>)"
          R"(<fill><patternFill patternType="solid"><fgColor rgb="FFD9E1F2"/></patternFill></fill>)"
          R"(<fill><patternFill patternType="solid"><fgColor indexed="22"/></patternFill></fill></fills>)"
          R"(<borders count="2"><border/><border><left style="thin"/><top style="medium"/><bottom/></border></borders>)"
          R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="1" fillId="2"/></cellStyleXfs>)"
          R"(<cellXfs count="5"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/>)"
          R"(<xf numFmtId="0" fontId="1" fillId="2" borderId="1"><alignment horizontal="center" wrapText="1"/></xf>)"
          R"(<xf numFmtId="4" fontId="2" fillId="1"/>)"
          R"(<xf numFmtId="164" fontId="0" fillId="3"><alignment horizontal="left" indent="2"/></xf>)"
          R"(<xf numFmtId="10" fontId="9" fillId="9" borderId="9"/></cellXfs></styleSheet>)";
    }
  }
  entries.push_back(
      {"xl/theme/theme1.xml",
       R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:themeElements>)"
       R"(<a:clrScheme name="t"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
       R"(<a:lt1><a:srgbClr val="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="44546A"/></a:dk2>)"
       R"(<a:lt2><a:srgbClr val="E7E6E6"/></a:lt2><a:accent1><a:srgbClr val="4472C4"/></a:accent1>)"
       R"(</a:clrScheme></a:themeElements></a:theme>)"});
  const auto book = OpenSample(entries);
  SheetLayout layout;
  std::string error;
  ASSERT_TRUE(book->ReadLayout(0, &layout, &error)) << error;
  // One look for each entry of cellXfs, in order, so that a cell's style number is the index. The
  // single entry of cellStyleXfs must not be counted.
  ASSERT_EQ(layout.looks.size(), 5u);
  // The theme lists dk1 before lt1, yet index 1 means dk1 and not the second colour listed: the
  // first two are swapped when a theme colour is looked up by number.
  EXPECT_EQ(layout.looks[0].color, "#000000");  // theme 1 is dk1
  EXPECT_EQ(layout.looks[0].font_size, 11);
  const CellLook& heading = layout.looks[1];
  EXPECT_TRUE(heading.bold);
  EXPECT_FALSE(heading.italic);
  EXPECT_EQ(heading.font_size, 16);
  // The tint moves the lightness towards white and keeps hue and saturation: 4472C4 has a
  // lightness of about 0.518, and 0.518 × 0.5 + 0.5 = 0.759 gives A2B8E2. Mixing each channel
  // halfway with white would give a different colour.
  EXPECT_EQ(heading.color, "#A2B8E2");  // accent1 lightened by half (its lightness)
  EXPECT_EQ(heading.fill, "#D9E1F2");
  EXPECT_EQ(heading.horizontal, "center");
  EXPECT_TRUE(heading.wrap);
  // Only the left and top sides name a line style. The empty bottom element counts as no border,
  // just like the right side, which is not mentioned at all.
  EXPECT_EQ(heading.borders, (std::array<bool, 4>{true, false, false, true}));
  // The element for bold is present but its value is 0, so its presence alone must not switch bold
  // on. The underline element has no value and does count.
  EXPECT_FALSE(layout.looks[2].bold);
  EXPECT_TRUE(layout.looks[2].underline);
  EXPECT_EQ(layout.looks[2].color, "#FF0000");
  EXPECT_EQ(layout.looks[2].fill, "");  // a pattern that is not solid
  // Format 4 is built in and not declared in the stylesheet, so its code has to come from the
  // reader's own table; 164 below is declared and taken from the file.
  EXPECT_EQ(layout.looks[2].number_format, "#,##0.00");
  EXPECT_EQ(layout.looks[3].number_format, "#,##0.00;[Red]\\(#,##0.00\\)");
  EXPECT_EQ(layout.looks[3].fill, "#C0C0C0");  // indexed 22
  EXPECT_EQ(layout.looks[3].indent, 2u);
  // Format 10 is built in as well and still resolves, although the font, fill and border numbers
  // of the same entry, all 9, point at nothing. A bad reference costs only its own property.
  EXPECT_EQ(layout.looks[4].number_format, "0.00%");  // ids of nothing: the defaults
  EXPECT_EQ(layout.looks[4].color, "");
  EXPECT_EQ(layout.column_widths, std::vector<double>{20});
  ASSERT_EQ(layout.row_heights.size(), 1u);
  // Only the first row states a height, so the list ends there and is not stretched to the six
  // rows of the sheet.
  EXPECT_EQ(layout.row_heights[0], 30);
  ASSERT_EQ(layout.merges.size(), 1u);
  EXPECT_EQ(layout.merges[0].first, (CellPosition{0, 0}));
  // Both corners count from 0 and belong to the merged area: A1:C1 runs from row 0, column 0 to
  // row 0, column 2.
  EXPECT_EQ(layout.merges[0].second, (CellPosition{0, 2}));

  // Without a styles part there is the default format only.
  SheetLayout plain;
  // The sample does have an xl/styles.xml entry, but no relationship leads to it and it lists no
  // cell formats. One default look must still be there for cells to refer to.
  ASSERT_TRUE(OpenSample()->ReadLayout(0, &plain, &error)) << error;
  EXPECT_EQ(plain.looks.size(), 1u);
  EXPECT_EQ(plain.merges.size(), 1u);
}

TEST_F(WorkbookTest, FilledCopyChangesOnlyWhatFillingNeeds) {
  const auto book = OpenSample();
  ASSERT_NE(book, nullptr);
  const std::string out = dir_.File("out.xlsx");
  std::string error;
  // Positions are sheet, then row and column, from 0: {0, {1, 1}} is B2 of the first sheet. B3 and
  // B4 share one formula and are filled together, because filling the master alone would leave B4
  // without a formula. C6 can be filled because its array formula covers just that cell.
  ASSERT_TRUE(book->WriteFilled(out,
                                {{0, {1, 1}, M("1234.5678")},
                                 {0, {1, 2}, M("-0.1")},
                                 {0, {2, 1}, M("2469.1356")},
                                 {0, {3, 1}, M("4938.2712")},
                                 {0, {5, 2}, M("-500")},
                                 {1, {0, 1}, M("734.5678")}},
                                &error))
      << error;

  const Entries before = SamplePackage();
  const Entries after = ReadZip(out);
  std::map<std::string, std::string> changed;
  std::vector<std::string> names;
  for (const auto& [name, content] : after) {
    names.push_back(name);
    const auto original = std::find_if(before.begin(), before.end(),
                                       [&](const auto& entry) { return entry.first == name; });
    // An ASSERT, because the iterator is dereferenced right after it: an entry that the template
    // did not have must stop the test here.
    ASSERT_NE(original, before.end()) << name;
    if (original->second != content) changed[name] = content;
  }
  // Every part but the calculation chain, in the same order.
  EXPECT_EQ(names,
            (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                      "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                      "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                                      "xl/sharedStrings.xml", "xl/chartsheets/sheet1.xml",
                                      "xl/vbaProject.bin", "docProps/app.xml", "customXml/"}));
  // The five are the two filled sheets, the workbook part, its relationships and the content
  // types. The shared strings stay as they were, although C2 no longer uses one of them.
  ASSERT_EQ(changed.size(), 5u);

  // Filled cells are numbers with their style; the SUM keeps its formula without its cached
  // value; everything else in the part is as written.
  EXPECT_EQ(
      changed["xl/worksheets/sheet2.xml"],
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      "\n"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<dimension ref="A1:C6"/><cols><col min="1" max="1" width="20" customWidth="1"/></cols>)"
      R"(<sheetData>)"
      R"(<row r="1" ht="30" customHeight="1"><c r="A1" s="1" t="s"><v>0</v></c><c r="B1" t="s"><v>2</v></c></row>)"
      R"(<row r="2"><c r="A2" t="inlineStr"><is><t>货币资金</t><rPh sb="0" eb="1"><t>huobi</t></rPh></is></c>)"
      R"(<c r="B2" s="3"><v>1234.5678</v></c>)"
      R"(<c r="C2" s="3"><v>-0.1</v></c></row>)"
      R"(<row r="3"><c r="B3" s="3"><v>2469.1356</v></c>)"
      R"(<c r="C3"><f>"a"&amp;"b"</f></c></row>)"
      R"(<row r="4"><c r="B4" s="3"><v>4938.2712</v></c><c r="C4" t="b"><v>1</v></c></row>)"
      R"(<row><c t="e"><v>#N/A</v></c><c><v>2.5</v></c></row>)"
      R"(<row r="6"><c r="B6" s="4"><f>SUM(B2:B5)</f></c>)"
      R"(<c r="C6" s="3"><v>-500</v></c></row>)"
      R"(</sheetData><mergeCells count="1"><mergeCell ref="A1:C1"/></mergeCells>)"
      R"(<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>)"
      R"(</worksheet>)");
  // The new value element carries the prefix of the part, x:v. An element without it would lie
  // outside the spreadsheet namespace, since this part declares no default one.
  EXPECT_EQ(changed["xl/worksheets/sheet1.xml"],
            R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
            R"(<x:sheetData><x:row r="1"><x:c r="A1"><x:v>7</x:v></x:c>)"
            R"(<x:c r="B1" s="2"><x:v>734.5678</x:v></x:c></x:row>)"
            R"(</x:sheetData></x:worksheet>)");
  // Cached results of formulas such as the SUM were taken out, so the workbook asks for a full
  // calculation on load. The attribute is added to the existing element, which keeps its calcId
  // and its place before extLst.
  EXPECT_NE(
      changed["xl/workbook.xml"].find(R"(<calcPr calcId="191029" fullCalcOnLoad="1"/><extLst>)"),
      std::string::npos);
  const std::string rels = changed["xl/_rels/workbook.xml.rels"];
  EXPECT_EQ(rels.find("calcChain"), std::string::npos);
  // The difference of the two positions is the length of the rId4 element alone, without the line
  // break on either side. The sum matches only if that element was cut out and not one character
  // more.
  EXPECT_EQ(rels.size() + std::string(kWorkbookRels).find("\n<Relationship Id=\"rId5\"") -
                std::string(kWorkbookRels).find("<Relationship Id=\"rId4\""),
            std::string(kWorkbookRels).size());
  EXPECT_EQ(changed["[Content_Types].xml"].find("calcChain"), std::string::npos);
  EXPECT_NE(changed["[Content_Types].xml"].find("/xl/workbook.xml"), std::string::npos);

  // The copy opens and reads back as filled.
  const auto reopened = Workbook::Open(out, &error);
  ASSERT_NE(reopened, nullptr) << error;
  std::vector<WorkbookCell> cells;
  ASSERT_TRUE(reopened->ReadCells(0, &cells, &error)) << error;
  // Cells come in the order stored, A1, B1, A2, B2, so index 3 is B2. Its formula kind must be
  // none: a filled cell is a plain number afterwards.
  EXPECT_EQ(cells[3].value, "1234.5678");
  EXPECT_EQ(cells[3].formula_kind, FormulaKind::kNone);
}

TEST_F(WorkbookTest, CalcPrIsAddedInItsSchemaPlaceWithTheRootsPrefix) {
  struct Case {
    std::string workbook;
    std::string expected;  // the rewritten workbook part
  };
  const std::string open =
      R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<x:sheets><x:sheet name="资产负债表" sheetId="2" r:id="rId2"/></x:sheets>)";
  // Four situations: other elements follow, so the new one goes after definedNames and before
  // pivotCaches; nothing follows, so it goes before the closing tag; the attribute is there with
  // 0, so it is removed and written again at the end of the tag; it is already 1, so the part
  // stays as it is.
  const Case cases[] = {
      {open + "<x:definedNames/><x:pivotCaches/></x:workbook>",
       open + R"(<x:definedNames/><x:calcPr fullCalcOnLoad="1"/><x:pivotCaches/></x:workbook>)"},
      {open + "</x:workbook>", open + R"(<x:calcPr fullCalcOnLoad="1"/></x:workbook>)"},
      {open + R"(<x:calcPr fullCalcOnLoad="0" calcId="1"></x:calcPr></x:workbook>)",
       open + R"(<x:calcPr calcId="1" fullCalcOnLoad="1"></x:calcPr></x:workbook>)"},
      {open + R"(<x:calcPr fullCalcOnLoad="1"/></x:workbook>)",
       open + R"(<x:calcPr fullCalcOnLoad="1"/></x:workbook>)"},
  };
  for (const Case& c : cases) {
    Entries entries = SamplePackage();
    // Entry 2 is the workbook part. The chain comes later in the package, so dropping it does not
    // move this index in the output read back below.
    entries[2].second = c.workbook;
    const auto book = OpenSample(entries);
    ASSERT_NE(book, nullptr);
    const std::string out = dir_.File("out.xlsx");
    std::string error;
    // With no cells to fill the workbook part is rewritten all the same, so the request to
    // calculate on load does not depend on the list of fills.
    ASSERT_TRUE(book->WriteFilled(out, {}, &error)) << error;
    EXPECT_EQ(ReadZip(out)[2].second, c.expected);
  }
}

TEST_F(WorkbookTest, RefusesFillsThatWouldBreakTheWorkbook) {
  const auto book = OpenSample();
  ASSERT_NE(book, nullptr);
  const std::string out = dir_.File("out.xlsx");
  // Something must stand at the output path already, so that a refused fill can be seen to leave
  // it untouched instead of emptying it first.
  WriteFile(out, "earlier output");
  struct Case {
    std::vector<CellFill> fills;
    const char* message;
  };
  // The first fill is at B3, the master of the shared formula, but the message names B4, the cell
  // that would lose its formula. Position {9, 9} is J10, which the sheet does not store, and a
  // fill does not create cells. Sheet index 2 is the chart sheet, reported as worksheet 3 because
  // messages count from 1.
  const Case cases[] = {
      {{{0, {2, 1}, M("1")}}, "资产负债表!B4: shares its formula with the master cell"},
      {{{0, {9, 9}, M("1")}}, "资产负债表!J10: the sheet stores no such cell to fill"},
      {{{2, {0, 0}, M("1")}}, "there is no worksheet 3 to fill"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(book->WriteFilled(out, c.fills, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(error.starts_with(path_)) << error;
    EXPECT_EQ(ReadFile(out), "earlier output");
  }
  // An array formula over more than one cell.
  Entries entries = SamplePackage();
  std::string& sheet = entries[6].second;
  // The text replaced, ref="C6", is exactly 8 characters long. With two cells under one array
  // formula, a number in C6 would take away the formula that C7 depends on.
  sheet.replace(sheet.find(R"(ref="C6")"), 8, R"(ref="C6:C7")");
  const auto array_book = OpenSample(entries);
  ASSERT_NE(array_book, nullptr);
  std::string error;
  EXPECT_FALSE(array_book->WriteFilled(out, {{0, {5, 2}, M("1")}}, &error));
  EXPECT_NE(error.find("C6: holds an array formula over C6:C7"), std::string::npos) << error;
  // The template itself, also through another name.
  EXPECT_FALSE(array_book->WriteFilled(path_, {}, &error));
  EXPECT_NE(error.find("would replace the template"), std::string::npos) << error;
  // The path differs from the template's but leads to the same file, so comparing the two names as
  // text would not be enough.
  std::filesystem::create_symlink(path_, dir_.File("link.xlsx"));
  EXPECT_FALSE(array_book->WriteFilled(dir_.File("link.xlsx"), {}, &error));
}

// A minimal OLE compound file whose directory holds the given stream names.
std::string OleFile(const std::vector<std::u16string>& names) {
  // Three blocks of 512 bytes: the header at 0, the allocation table at 512 and the directory at
  // 1024. The names in the directory are all that tells these files apart; the streams have no
  // content.
  std::string file(512 * 3, '\0');
  // Numbers are stored with the lowest byte first, whatever the machine running the test uses.
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(v >> (8 * i));
  };
  const auto put16 = [&](size_t at, uint16_t v) {
    file[at] = static_cast<char>(v);
    file[at + 1] = static_cast<char>(v >> 8);
  };
  file.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  put16(24, 0x3E);
  put16(26, 3);
  put16(28, 0xFFFE);
  put16(30, 9);
  put16(32, 6);
  put32(44, 1);  // one allocation table sector
  put32(48, 1);  // the directory starts at sector 1
  put32(56, 4096);
  put32(60, 0xFFFFFFFE);
  put32(68, 0xFFFFFFFE);
  // The list of allocation table sectors fills the rest of the header exactly: 76 + 4 × 109 = 512.
  // Its first entry names sector 0, the block right after the header, and the others are marked
  // unused.
  for (size_t i = 0; i < 109; ++i) put32(76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  for (size_t i = 0; i < 128; ++i)
    put32(512 + 4 * i, i == 0 ? 0xFFFFFFFD : i == 1 ? 0xFFFFFFFE : 0xFFFFFFFF);
  std::vector<std::u16string> all = {u"Root Entry"};
  all.insert(all.end(), names.begin(), names.end());
  // One directory block has room for four entries of 128 bytes, and the root takes the first. At
  // most three names fit, and further ones are dropped silently.
  for (size_t e = 0; e < all.size() && e < 4; ++e) {
    const size_t at = 1024 + 128 * e;
    for (size_t k = 0; k < all[e].size(); ++k) put16(at + 2 * k, all[e][k]);
    // The length is in bytes and includes the closing zero: "Workbook" has 8 characters, so 2 × 9
    // = 18. It is stored 64 bytes into the entry, so a name may have at most 31 characters before
    // it would run into this field.
    put16(at + 64, static_cast<uint16_t>(2 * (all[e].size() + 1)));
  }
  return file;
}

// Sets the uncompressed size of the zip's only entry, in its local and central headers.
void PatchDeclaredSize(const std::string& path, uint32_t size) {
  std::string zip = ReadFile(path);
  const auto put32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(size >> (8 * i));
  };
  // The size is found by the signature of each header, and the first match is taken, which is why
  // the archive must have just one entry. Both places get the same number, so the headers agree
  // with each other and only the data contradicts them.
  put32(zip.find("PK\x03\x04") + 22);
  put32(zip.find("PK\x01\x02") + 24);
  WriteFile(path, zip);
}

// A file that is not a workbook to fill, the way to make it and what its message says.
struct BadInput {
  const char* name;
  // Called with the full path the file should have. It may also create nothing, which is how the
  // case of a missing file is added further down.
  std::function<void(const std::string&)> make;
  const char* message;
};

// Two tests share this list, one calling the library and one running the command, so each message
// here is expected in the same wording from both.
std::vector<BadInput> BadInputs() {
  // The returned function captures copies, because it runs long after this function and its local
  // entries are gone.
  const auto zip_of = [](Entries entries, std::string encrypt = "") {
    return [entries, encrypt](const std::string& path) { WriteZip(path, entries, encrypt); };
  };
  // Swaps the content of one part of the sample. A name that the sample does not have changes
  // nothing and gives a good workbook, so the name must match an entry exactly.
  const auto with_part = [](const std::string& name, const std::string& content) {
    Entries entries = SamplePackage();
    for (auto& entry : entries) {
      if (entry.first == name) entry.second = content;
    }
    return entries;
  };
  // Some cases differ only in which limit they meet. 65 << 20 is 68157440 bytes, just over 64 MiB
  // (67108864), and is refused by size even though spaces also compress extremely well. 3 << 20
  // zeros stay far below that limit and are refused for the compression ratio. In the last case
  // string 3 is one past the end, since the three strings are numbered 0 to 2.
  return {
      {"text.xlsx", [](const std::string& p) { WriteFile(p, "项目,期末\n"); },
       "not an xlsx workbook (the file is not a zip package)"},
      {"empty.xlsx", [](const std::string& p) { WriteFile(p, ""); }, "not a zip package"},
      {"cut.xlsx", [](const std::string& p) { WriteFile(p, std::string("PK\x03\x04", 4) + "cut"); },
       "not"},
      {"old.xls", [](const std::string& p) { WriteFile(p, OleFile({u"Workbook"})); },
       "an Excel 97-2003 workbook (.xls) cannot be read: save it as .xlsx"},
      {"locked.xlsx",
       [](const std::string& p) {
         WriteFile(p, OleFile({u"EncryptionInfo", u"EncryptedPackage"}));
       },
       "the workbook is encrypted"},
      {"other.doc", [](const std::string& p) { WriteFile(p, OleFile({u"WordDocument"})); },
       "an OLE compound file, not an xlsx workbook"},
      {"sheet.ods",
       zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
               {"content.xml", "<x/>"}}),
       "an OpenDocument spreadsheet (.ods) cannot be read: save it as .xlsx"},
      {"binary.xlsb",
       zip_of(
           {{"_rels/.rels",
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)"},
            {"xl/workbook.bin", "\x83\x01"}}),
       "a binary workbook (.xlsb) cannot be read: save it as .xlsx"},
      {"plain.zip", zip_of({{"readme.txt", "hello"}}),
       "a zip file, not an xlsx workbook (it has no package relationships)"},
      {"letter.docx",
       zip_of(
           {{"_rels/.rels",
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
            {"word/document.xml",
             R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"/>)"}}),
       "not an xlsx workbook (its main part word/document.xml is something else)"},
      {"aes.xlsx", zip_of(SamplePackage(), "xl/worksheets/sheet2.xml"), "the package is encrypted"},
      {"huge.xlsx", zip_of(with_part("xl/sharedStrings.xml", std::string(65 << 20, ' '))),
       "part xl/sharedStrings.xml is too large: 68157440 bytes uncompressed, the limit is "
       "67108864"},
      {"bomb.xlsx", zip_of(with_part("xl/sharedStrings.xml", std::string(3 << 20, '0'))),
       "part xl/sharedStrings.xml has an absurd compression ratio"},
      {"lying.xlsx",
       [](const std::string& p) {
         // The relationships are padded with 100000 spaces, which XML allows after the root
         // element, and the headers then claim 1000 bytes. The content is well formed, so it is
         // the false size that must be noticed, when more data comes out than was announced.
         WriteZip(p, {{"_rels/.rels", std::string(kPackageRels) + std::string(100000, ' ')}});
         PatchDeclaredSize(p, 1000);
       },
       "_rels/.rels"},
      {"malformed.xlsx",
       zip_of(with_part("xl/workbook.xml",
                        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/)"
                        R"(2006/main"><sheets></workbook>)")),
       "xl/workbook.xml is not well-formed XML: mismatched tag at line 1, column 87"},
      {"doctype.xlsx",
       zip_of(with_part("xl/sharedStrings.xml",
                        "<!DOCTYPE sst [<!ENTITY a \"aaaa\">]><sst>&a;</sst>")),
       "xl/sharedStrings.xml has a document type declaration"},
      {"nosheet.xlsx", zip_of(with_part("xl/_rels/workbook.xml.rels", "<Relationships/>")),
       "sheet \"资产负债表\" has no part in the package"},
      {"badstring.xlsx",
       zip_of(with_part("xl/worksheets/sheet2.xml",
                        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/)"
                        R"(2006/main"><sheetData><row r="1"><c r="B1" t="s"><v>3</v></c></row>)"
                        R"(</sheetData></worksheet>)")),
       "资产负债表!B1: shared string \"3\" does not exist (the workbook has 3)"},
  };
}

TEST_F(WorkbookTest, BadInputsAreNamedWithTheFile) {
  for (const BadInput& c : BadInputs()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    c.make(path);
    std::string error;
    std::unique_ptr<Workbook> book = Workbook::Open(path, &error);
    // A bad sheet is found when its cells are read.
    std::vector<WorkbookCell> cells;
    // Faults show up at two stages, on opening or on reading the first sheet. Dropping the book in
    // the second case lets one set of expectations cover both.
    if (book != nullptr && !book->ReadCells(0, &cells, &error)) book.reset();
    EXPECT_EQ(book, nullptr);
    // The message must begin with the path, so that a user who fills several workbooks knows which
    // one is meant.
    EXPECT_TRUE(error.starts_with(path + ": ")) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(Workbook::Open(dir_.File("missing.xlsx"), &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST_F(WorkbookTest, BadSheetsAreNamedWithTheFileAndTheCell) {
  struct Case {
    std::string sheet;
    const char* message;
  };
  const std::string head =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  // The last case has its master in A2 with the formula A1. Moved to A1, one row up, the reference
  // would point to row 0. The master is stored before the cell that uses it, although its row
  // number is higher.
  const Case cases[] = {
      {head + R"(<row r="1"><c r="B1"><v>1</c></row></sheetData></worksheet>)",
       "xl/worksheets/sheet2.xml is not well-formed XML: mismatched tag"},
      {head + R"(<row r="1"><c r="B0"/></row></sheetData></worksheet>)",
       "xl/worksheets/sheet2.xml cell \"B0\" is not a cell address"},
      {head + R"(<row r="1"><c r="B1"><f t="shared" si="4"/></c></row></sheetData></worksheet>)",
       "资产负债表!B1: shared formula 4 has no master cell"},
      {head + R"(<row r="2"><c r="A2"><f t="shared" si="0" ref="A2:A3">A1</f></c></row>)"
              R"(<row r="1"><c r="A1"><f t="shared" si="0"/></c></row></sheetData></worksheet>)",
       "资产负债表!A1: A1 moved by the shared formula leaves the sheet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet);
    Entries entries = SamplePackage();
    entries[6].second = c.sheet;
    const auto book = OpenSample(entries);
    // The workbook opens although its sheet is broken, even where the XML is not well formed: a
    // sheet is parsed only when its cells are read.
    ASSERT_NE(book, nullptr);
    std::vector<WorkbookCell> cells;
    std::string error;
    EXPECT_FALSE(book->ReadCells(0, &cells, &error));
    EXPECT_TRUE(error.starts_with(path_ + ": ")) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// ---- through the command ---------------------------------------------------------------------

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// `tallyweave fill` of workbooks made here, on small demo books.
class WorkbookCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Making the books is the slow step, so they are made once and shared by the tests of the
    // suite. A test that needs other data must change a copy. The folder is held by pointer so
    // that it can be removed when the suite ends.
    books_dir_ = new testing::TempDir;
    books_ = books_dir_->File("books.db");
    DemoOptions options;
    options.lines = 400;
    GenerateDemoBooks(options, *MakeSqliteSink(books_, false));
  }
  static void TearDownTestSuite() { delete books_dir_; }

  // Runs `tallyweave ARGUMENTS` on the demo books of 2024.
  Result Run(const std::string& arguments, const std::string& books = books_) const {
    // The database and the year are added after the arguments of each command. Paths are put in
    // single quotes for the shell, so none of them may contain one. Input comes from /dev/null, so
    // that a command that reads it sees the end at once instead of waiting.
    const std::string command = std::string(TW_TALLYWEAVE_BIN) + " " + arguments + " --db '" +
                                books + "' --year 2024 >'" + dir_.File("stdout") + "' 2>'" +
                                dir_.File("stderr") + "' </dev/null";
    const int status = std::system(command.c_str());
    // system() returns a wait status and not the exit code. A command ended by a signal has no
    // exit code and gives -1, which equals none of the expected statuses.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir_.File("stdout")),
            ReadFile(dir_.File("stderr"))};
  }
  // The figure that `tallyweave value` gives.
  std::string Value(const std::string& subject, const std::string& type = "期末") const {
    const Result value = Run("value --subject " + subject + " --type " + type + " --months 12");
    EXPECT_EQ(value.status, 0) << value.err;
    // Only the first line is the figure. If there is no line break the whole output is kept, since
    // the search then gives npos.
    return value.out.substr(0, value.out.find('\n'));
  }
  std::string Sample() const {
    const std::string path = dir_.File("template.xlsx");
    WriteZip(path, SamplePackage());
    return path;
  }

  static inline testing::TempDir* books_dir_ = nullptr;
  // Static because it is the default argument of Run, which cannot be an ordinary member. The
  // default is evaluated at each call, so it sees the path set when the suite starts.
  static inline std::string books_;
  testing::TempDir dir_;
};

// Each bad input exits 1 with the file named, and the output that was there stays.
TEST_F(WorkbookCommandTest, BadInputsExitOneAndLeaveTheOutputAlone) {
  const std::string out = dir_.File("out.xlsx");
  std::vector<BadInput> inputs = BadInputs();
  // Nothing is created for this one. Reading the missing file gives "" before and after the run,
  // so the comparison that guards the inputs holds for it too.
  inputs.push_back({"missing.xlsx", [](const std::string&) {}, "cannot open"});
  for (const BadInput& c : inputs) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    c.make(path);
    // Written anew for each input, so that an output replaced by one case is not blamed on the
    // next.
    WriteFile(out, "earlier output");
    const std::string before = ReadFile(path);
    const Result result = Run("fill '" + path + "' -o '" + out + "'");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("tallyweave: " + path + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(out), "earlier output");
    EXPECT_EQ(ReadFile(path), before);
  }
  // Nothing was left beside the output.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // None of the files made by this test starts with a dot, so such a name could only come from
    // the command, as a temporary output that was not removed after a failure.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(WorkbookCommandTest, TheTemplateIsNeverTheOutput) {
  const std::string path = Sample();
  const std::string before = ReadFile(path);
  std::filesystem::create_symlink(path, dir_.File("link.xlsx"));
  // A hard link has a path of its own that resolves to nothing else, so following links is not
  // enough to recognize it: the files themselves must be compared. The message repeats the name
  // given with -o, not the resolved one.
  std::filesystem::create_hard_link(path, dir_.File("hard.xlsx"));
  for (const std::string& out : {path, dir_.File("link.xlsx"), dir_.File("hard.xlsx")}) {
    SCOPED_TRACE(out);
    const Result result = Run("fill '" + path + "' -o '" + out + "'");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("-o " + out + " names the template itself"), std::string::npos)
        << result.err;
    EXPECT_EQ(ReadFile(path), before);
  }
  // A CSV template neither.
  const std::string csv = dir_.File("t.csv");
  WriteFile(csv, "\"=期末(\"\"1001\"\")\"\n");
  EXPECT_EQ(Run("fill '" + csv + "' -o '" + csv + "'").status, 1);
  EXPECT_EQ(ReadFile(csv), "\"=期末(\"\"1001\"\")\"\n");
}

// One sheet printed: figures, the spreadsheet's arithmetic computed, every other cell as stored.
TEST_F(WorkbookCommandTest, SheetChoosesTheSheetPrinted) {
  const std::string path = Sample();
  // The expected figures come from the value command on the same books, so the test holds for
  // whatever amounts the demo books contain.
  const Money cash = *Money::TryFromDecimalText(Value("1001"));
  const Money bank = *Money::TryFromDecimalText(Value("1002"));
  const Money payable = *Money::TryFromDecimalText(Value("2202"));
  const Result first = Run("fill '" + path + "' --months 12 --format json");
  ASSERT_EQ(first.status, 0) << first.err;
  const Money twice = *cash.TryAdd(cash);
  const Money four = *twice.TryAdd(twice);
  // B6 is SUM(B2:B5): the figure, its double in B3, four times it in B4, and the 2.5 in B5, the
  // cell stored without an address.
  const Money sum = *cash.TryAdd(twice)->TryAdd(four)->TryAdd(*Money::TryFromDecimalText("2.5"));
  const auto number = [](Money m) { return fmt::format("{}", m.ToDouble()); };
  // Computed cells are bare JSON numbers, while stored ones are texts, even "2.5". C3 joins two
  // texts, which is not computed here, so its formula is shown, and the cells missing from column
  // A come out as "".
  EXPECT_EQ(first.out, fmt::format("[[\"项目\",\"A & B \"],[\"货币资金\",{},{}],"
                                   "[\"\",{},\"=\\\"a\\\"&\\\"b\\\"\"],[\"\",{},\"TRUE\"],"
                                   "[\"#N/A\",\"2.5\"],[\"\",{},{}]]\n",
                                   number(cash), number(bank), number(twice), number(four),
                                   number(sum), number(payable)));
  const Result second = Run("fill '" + path + "' --months 12 --format csv --sheet 'Sheet 1'");
  ASSERT_EQ(second.status, 0) << second.err;
  // The formula adds B2 of the other sheet to a figure of its own, so this is a sum. A reference
  // across sheets is computed even though only one sheet is printed.
  Money difference = *cash.TryAdd(payable);
  EXPECT_EQ(second.out, fmt::format("7,\"{}\"\r\n", support::FormatNumber(difference)));

  const Result unknown = Run("fill '" + path + "' --sheet Chart");
  // Status 2 marks a command that asks for something impossible, as against 1 for a bad input. The
  // chart sheet exists but cannot be printed, so it is missing from the names offered.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("has no worksheet named \"Chart\"; its worksheets are 资产负债表, "
                             "Sheet 1"),
            std::string::npos)
      << unknown.err;
  // The three refusals from here on are also of the command itself: --sheet together with an
  // output workbook, --sheet on a CSV template, and an output ending in .xlsm for a template
  // ending in .xlsx.
  EXPECT_EQ(Run("fill '" + path + "' --sheet 'Sheet 1' -o '" + dir_.File("o.xlsx") + "'").status,
            2);
  const std::string csv = dir_.File("t.csv");
  WriteFile(csv, "a\n");
  EXPECT_EQ(Run("fill '" + csv + "' --sheet 'Sheet 1'").status, 2);
  EXPECT_EQ(Run("fill '" + path + "' -o '" + dir_.File("o.xlsm") + "'").status, 2);
}

// A figure formula that cannot be computed is an error on its cell; nothing is written.
TEST_F(WorkbookCommandTest, FigureFormulasThatCannotBeComputedNameTheirCell) {
  struct Case {
    std::string cells;  // the cells of row 1 of the first sheet
    const char* message;
  };
  // A formula such as ROUND(B1,2) is no error by itself, since it is left to the spreadsheet; it
  // becomes one when a figure formula needs its value, and the cell named is then the one with the
  // figure. Positions count a leading "=" even where the cell stores none: in 期末("1001", M1=x) the
  // x is character 15 as stored and is reported as 16.
  const Case cases[] = {
      {R"(<c r="A1"><f>期末("1001")/0</f></c>)", "资产负债表!A1: division by zero"},
      {R"(<c r="A1" t="s"><v>0</v></c><c r="B1"><f>期末("1001")+A1</f></c>)",
       "资产负债表!B1: A1 holds text, not a number"},
      {R"(<c r="A1"><f>期末("1001")+A1</f></c>)", "资产负债表!A1: reference cycle A1 → A1"},
      {R"(<c r="A1"><f>期末("1001")+Other!A1</f></c>)",
       "资产负债表!A1: no sheet is named \"Other\""},
      {R"(<c r="A1" t="e"><v>#DIV/0!</v></c><c r="B1"><f>A1+期末("1001")</f></c>)",
       "资产负债表!B1: A1 holds the error value #DIV/0!"},
      {R"(<c r="A1"><f>ROUND(B1,2)</f></c><c r="B1"><f>A1+期末("1001")</f></c>)",
       "资产负债表!B1: A1 holds a formula that only the spreadsheet computes"},
      {R"(<c r="A1"><f>ROUND(期末("1001"),2)</f></c>)",
       "资产负债表!A1: the figure formula calls ROUND, which only the spreadsheet computes"},
      {R"(<c r="A1"><f>期末("1001", M1=x)</f></c>)",
       "资产负债表!A1: M1 takes a whole number from -32768 to 32767 at character 16"},
      {R"(<c r="A1" t="inlineStr"><is><t>=期末("1001"</t></is></c>)",
       "资产负债表!A1: expected \",\" or \")\" at character 11"},
  };
  const std::string out = dir_.File("out.xlsx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cells);
    Entries entries = SamplePackage();
    // Entry 6 is the part of the first listed sheet, so the faulty cells are read under its name.
    // The rest of the sample stays valid, which leaves them as the only reason to fail.
    entries[6].second =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<sheetData><row r="1">)" +
        c.cells + "</row></sheetData></worksheet>";
    const std::string path = dir_.File("bad.xlsx");
    WriteZip(path, entries);
    const Result result = Run("fill '" + path + "' -o '" + out + "'");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("tallyweave: " + path + ":" + c.message), std::string::npos)
        << result.err;
    // The same output path serves all cases and is never created beforehand, so a file left by one
    // case would also fail the ones after it.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A figure that fails names every figure cell whose value depends on it, through references and
// on other sheets; the workbook is written all the same.
TEST_F(WorkbookCommandTest, FailedFiguresNameTheCellsThatDependOnThem) {
  const std::string books = dir_.File("damaged.db");
  // The books are shared by the suite, so the damage is done to a copy.
  std::filesystem::copy_file(books_, books);
  testing::RunSqlite(books, "update D2024Subject set 余额方向 = null where 科目代码 = '1001'");
  const std::string path = Sample();
  const std::string out = dir_.File("out.xlsx");
  const Result result = Run("fill '" + path + "' --jobs 1 -o '" + out + "'", books);
  EXPECT_EQ(result.status, 1);
  // B2 asks for the damaged subject itself, and B1 of the other sheet is named because it adds B2
  // to a figure of its own. B3, B4 and the SUM depend on B2 as well but contain no figure call, so
  // they are not listed.
  EXPECT_NE(result.err.find("tallyweave: 2 figures failed: " + path +
                            ":资产负债表!B2, 'Sheet "
                            "1'!B1\n"),
            std::string::npos)
      << result.err;
  std::string error;
  // Status 1 does not mean here that there is no output: the copy exists and must be a complete
  // package that opens.
  EXPECT_NE(Workbook::Open(out, &error), nullptr) << error;
}

}  // namespace
}  // namespace tallyweave::tool
