// The C interface of report templates (tallyweave.h, "Report templates"): thin wrappers over the
// template layer that check their handles as every entry point does (interface/c_handles.h),
// keep what a fill found in its handle and let no exception out. Part of libtallyweave.so.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interface/c_handles.h"
#include "tallyweave/hooks.h"
#include "template/c_group.h"
#include "template/check.h"
#include "template/check_formula.h"
#include "template/files.h"
#include "template/fill.h"
#include "template/group_report.h"
#include "template/request_fields.h"
#include "template/template.h"
#include "template/write.h"

namespace templates = tallyweave::templates;
using namespace tallyweave::c_interface;  // the handles and the checks every entry point shares

// A template handle: the template is shared with the fills made of it, which keep it.
struct tw_template_t {
  // Freeing the handle drops one owner; a fill that took this pointer can still be written
  // afterwards.
  std::shared_ptr<const templates::Template> tmpl;
};

namespace {

// What a fill handle holds: its options, and the result of the last check or fill with the texts
// its getters read.
struct FillBody {
  // Holds the default values together with a bit set, `given`, that tells a field the host set
  // from one left at its initial value.
  templates::FillDefaults defaults;
  bool check = true;
  bool strict = false;
  bool with_lines = false;
  std::string sheet;

  std::shared_ptr<const templates::Template> tmpl;  // the template of the last fill
  std::shared_ptr<GroupBody> group;                 // the group it was filled on, if any
  // Set together with `grid` at the end of Keep and dropped together in ClearResult, so code that
  // finds one may rely on the other, and on `tmpl`.
  std::optional<templates::FilledTemplate> filled;  // its result, once it computed the cells
  // An index into the template's GridSheets. ClearResult leaves it alone, because ChooseSheet sets
  // it again before a fill uses it.
  size_t sheet_index = 0;
  std::optional<templates::FilledGrid> grid;
  std::vector<std::string> messages;
  std::vector<std::string> findings;
  std::vector<std::string> warnings;
  std::vector<std::string> failed;
  // The template's check formulas, and after a fill their results.
  struct Check {
    // `message` and `shown` stay empty until a fill evaluates the check.
    std::string cell, text, statement, message, shown;
    // False also for a check that was not evaluated, so `evaluated` has to be read first.
    bool ok = false;
    bool evaluated = false;
  };
  std::vector<Check> checks;

  // Drops the result of the check or fill before, for the next one's.
  void ClearResult() {
    // The options above are kept: a host sets them once and may check and fill repeatedly. With
    // `filled` gone, writing is refused until a fill succeeds again.
    tmpl.reset();
    group.reset();
    filled.reset();
    grid.reset();
    messages.clear();
    findings.clear();
    warnings.clear();
    failed.clear();
    checks.clear();
  }

  // The checks of `t`, with the outcomes of a fill when given.
  void TakeChecks(const templates::Template& t,
                  const std::vector<templates::CheckOutcome>* outcomes) {
    const std::vector<templates::CheckFormula>& formulas = t.formulas().checks();
    // Formulas and outcomes are paired by position. With no outcomes, or fewer than there are
    // formulas, the rest are listed as not evaluated.
    for (size_t i = 0; i < formulas.size(); ++i) {
      Check made;
      made.cell = t.CellLabel(formulas[i].cell);
      made.text = formulas[i].description;
      made.statement = formulas[i].Statement();
      if (outcomes != nullptr && i < outcomes->size()) {
        const templates::CheckOutcome& outcome = (*outcomes)[i];
        made.evaluated = true;
        made.ok = outcome.holds;
        made.message = outcome.message;
        made.shown = templates::CheckCellText(outcome);
      }
      checks.push_back(std::move(made));
    }
  }
};

}  // namespace

struct tw_fill_t {
  std::shared_ptr<FillBody> body;
};

namespace {

// The live template of a handle, or the status that refuses it.
tw_status FindTemplate(const tw_template_t* handle) {
  if (handle == nullptr) return TW_ERROR_NULL_HANDLE;
  // As with groups, the address is looked up before the handle is read, so that a freed one is
  // refused and not followed.
  return Live().FindObject(handle) ? TW_OK : TW_ERROR_MISUSE;
}

tw_status FindFill(const tw_fill_t* handle) {
  if (handle == nullptr) return TW_ERROR_NULL_HANDLE;
  return Live().FindObject(handle) ? TW_OK : TW_ERROR_MISUSE;
}

// The handles of a check or a fill: a live template, fill and Dev of this thread, and a live
// connection, held for the call.
tw_status CheckFillCall(const tw_template_t* tmpl, tw_fill_t* fill, tw_dev_t* dev,
                        tw_connection_t* connection,
                        std::shared_ptr<tallyweave::Connection>* keep_connection) {
  // The first handle that fails decides the status, in the order template, fill, Dev, connection.
  // The connection comes last because finding it also takes hold of it for the caller.
  if (const tw_status status = FindTemplate(tmpl); status != TW_OK) return status;
  if (const tw_status status = FindFill(fill); status != TW_OK) return status;
  if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
  return FindCallConnection(connection, keep_connection);
}

// Hands a template just read to the host, or every message of why there is none.
tw_status AdoptTemplate(std::unique_ptr<templates::Template> tmpl,
                        const std::vector<std::string>& errors, tw_template_t** out,
                        char** errptr) {
  // A missing template is reported with all its errors in one text, one to a line, and `*out` is
  // left untouched.
  if (!tmpl) {
    SetErrorText(errptr, fmt::format("{}", fmt::join(errors, "\n")));
    return TW_ERROR_TEMPLATE;
  }
  auto handle = std::make_unique<tw_template_t>();
  handle->tmpl = std::move(tmpl);
  // Registered before release, so that an exception here still deletes the handle and, with it,
  // its hold on the template.
  Live().AddObject(handle.get());
  *out = handle.release();
  return TW_OK;
}

// The request field a fill's default names: a parameter of GetReportData that a figure call may
// name (neither Sid nor rdt, which every call gives), or null.
const templates::RequestField* DefaultField(const char* name) {
  // A name that is no request field at all also gives null, so the setters answer
  // TW_ERROR_UNKNOWN_NAME for both cases.
  const templates::RequestField* field = templates::FindRequestField(name);
  if (field == nullptr || field->kind == templates::FieldKind::kType || field->name == "Sid") {
    return nullptr;
  }
  return field;
}

void Give(templates::FillDefaults& defaults, const templates::RequestField& field) {
  // Each field owns the bit at its index: with bits 0 and 2 given (5), giving the field of index 3
  // adds 8 and makes 13. Giving a field twice changes nothing.
  defaults.given = static_cast<templates::FieldSet>(defaults.given |
                                                    (1u << templates::RequestFieldIndex(field)));
}

// The fill's grid sheet by its name; a name that is none is the fill's message.
bool ChooseSheet(FillBody& body) {
  // Reads body.tmpl, so the caller has to set that first.
  const std::vector<std::string> names = body.tmpl->GridSheets();
  if (names.empty()) {
    body.messages.push_back(fmt::format("{} has no worksheet to print", body.tmpl->name()));
    return false;
  }
  body.sheet_index = 0;
  // Without a chosen name the fill takes the first worksheet, index 0.
  if (body.sheet.empty()) return true;
  // The name has to match exactly; the message lists the names there are, so that the host can
  // correct it.
  const auto found = std::find(names.begin(), names.end(), body.sheet);
  if (found == names.end()) {
    body.messages.push_back(fmt::format("{} has no worksheet named \"{}\"; its worksheets are {}",
                                        body.tmpl->name(), body.sheet, fmt::join(names, ", ")));
    return false;
  }
  // The distance from the first name is the index that Grid and the writers take: the second of
  // three names gives 1.
  body.sheet_index = static_cast<size_t>(found - names.begin());
  return true;
}

// The result's texts of kind `name`, or null for a name that is none.
const std::vector<std::string>* TextsOf(const FillBody& body, std::string_view name) {
  // These names are part of the interface: tw_fill_get_count and tw_fill_get_text both look them
  // up here, so the two accept the same lists.
  if (name == "messages") return &body.messages;
  if (name == "findings") return &body.findings;
  if (name == "warnings") return &body.warnings;
  if (name == "failed") return &body.failed;
  return nullptr;
}

std::optional<templates::OutputFormat> FormatOf(const char* format) {
  // Null and an unknown format both come back empty; the callers look at the pointer again to
  // choose between the two statuses.
  if (format == nullptr) return std::nullopt;
  return templates::ParseOutputFormat(format);
}

// The fill's sheet of lines on the host's Dev and connection, their warnings silenced (the fill's
// answers have them).
templates::LinesSheet LinesOn(tallyweave::Dev& dev, tallyweave::Connection& connection) {
  // The returned function holds references to the Dev and the connection, so both have to outlive
  // it; WriteWith keeps a shared pointer to each while it writes.
  return {[&dev, &connection](
              const std::function<void(tallyweave::Dev&, tallyweave::Connection&)>& walk) {
    // Starts from a copy of the thread's hooks and replaces the message box alone, so that the
    // others go on working during the walk.
    tallyweave::PlatformHooks quiet = tallyweave::ThreadHooks();
    quiet.message_box = [](const std::string&) {};
    const tallyweave::ScopedHooks silenced(std::move(quiet));
    walk(dev, connection);
    return true;
  }};
}

// Writes the filled template by `write`, which is given the lines when the fill asks for them;
// a failure is the fill's last message.
template <typename Write>
tw_status WriteWith(tw_fill_t* fill, tw_dev_t* dev, tw_connection_t* connection, Write write) {
  if (const tw_status status = FindFill(fill); status != TW_OK) return status;
  FillBody& body = *fill->body;
  // `filled` is there only after a fill that ran to its end. After a check, or a fill that
  // stopped, there is nothing to write and the call is a misuse.
  if (!body.filled || !body.tmpl) return TW_ERROR_MISUSE;
  std::optional<templates::LinesSheet> lines;
  std::shared_ptr<tallyweave::Connection> keep_connection;
  std::shared_ptr<tallyweave::Dev> keep_dev;
  // Lines of a group come from its own books, so the Dev and connection are not looked at; without
  // lines they are not needed either, and the host's arguments go unchecked in both cases.
  if (body.with_lines && body.group) {
    lines.emplace();
    // A plain pointer is enough, because body.group shares the group's body and so holds the group
    // even after the host has freed its handle.
    lines->group = body.group->group.get();
  } else if (body.with_lines) {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    if (const tw_status status = FindCallConnection(connection, &keep_connection);
        status != TW_OK) {
      return status;
    }
    // The Dev is held by a second owner, as the connection is, because the lines refer to both
    // until `write` returns.
    keep_dev = dev->dev;
    lines = LinesOn(*keep_dev, *keep_connection);
  }
  // The writer answers with the text of its failure, empty when it succeeded, and gets null for
  // the lines when the fill asks for none.
  const std::string failure = write(body, lines ? &*lines : nullptr);
  if (failure.empty()) return TW_OK;
  // The message is added to those the fill left, and the result stays, so the host may write
  // again, to another path for example.
  body.messages.push_back(failure);
  return TW_ERROR_TEMPLATE;
}

// A fill's options as its handle holds them.
templates::FillOptions OptionsOf(const FillBody& body) {
  // The retries are not among the handle's options; a group fill sets them from its group
  // afterwards.
  templates::FillOptions options;
  options.defaults = body.defaults;
  options.check = body.check;
  options.strict = body.strict;
  return options;
}

// The handles of a group's check or fill: a live template, fill and group, the group made.
tw_status CheckGroupFillCall(const tw_template_t* tmpl, tw_fill_t* fill, tw_group_t* group,
                             std::shared_ptr<GroupBody>* body, templates::Group** made) {
  // Making the group comes last, so a bad template or fill handle does not fix the group's books
  // and options.
  if (const tw_status status = FindTemplate(tmpl); status != TW_OK) return status;
  if (const tw_status status = FindFill(fill); status != TW_OK) return status;
  if (group == nullptr) return TW_ERROR_NULL_HANDLE;
  if (!Live().FindObject(group)) return TW_ERROR_MISUSE;
  *body = group->body;
  std::string error;
  *made = (*body)->Made(&error);
  return *made == nullptr ? TW_ERROR_MISUSE : TW_OK;
}

// Keeps what a fill found in its handle: the messages of a fill that stopped, or the result and
// its grid.
tw_status Keep(FillBody& body, templates::FilledTemplate filled) {
  const templates::Template& t = *body.tmpl;
  // Copied before the outcome is looked at, so a refused or failed fill still shows its findings
  // and warnings. It is a copy because the message for a refusal counts filled.findings again.
  body.findings = filled.findings;
  body.warnings = filled.Warnings();
  using Outcome = templates::FilledTemplate::Outcome;
  switch (filled.outcome) {
    case Outcome::kFilled:
      break;
    case Outcome::kRefused:
      // The plural follows the count: "1 finding in" but "2 findings in".
      body.messages.push_back(fmt::format("{} finding{} in {}; nothing is filled",
                                          filled.findings.size(),
                                          filled.findings.size() == 1 ? "" : "s", t.name()));
      return TW_ERROR_TEMPLATE;
    case Outcome::kConnectionLost:
      body.messages.push_back(filled.message);
      return TW_ERROR_CONNECTION_LOST;
    case Outcome::kCannotCheck:
    case Outcome::kBooksUnopened:
      body.messages.push_back(filled.message);
      return TW_ERROR_TEMPLATE;
    case Outcome::kCannotCompute:
      // Replaces the messages where the other outcomes add one; the list was emptied before the
      // fill began, so nothing is lost.
      body.messages = filled.errors;
      return TW_ERROR_TEMPLATE;
  }
  // From here the cells are computed. The failed ones are kept as labels, in the order FailedCells
  // gives them.
  for (const size_t cell : filled.FailedCells()) body.failed.push_back(t.FormulaLabel(cell));
  body.TakeChecks(t, &filled.checks);
  const std::string failed = templates::DescribeFailed(t, filled);
  // Cells that failed do not fail the fill: it still returns TW_OK, and the host finds this
  // message and the "failed" list.
  if (!failed.empty()) body.messages.push_back(failed);
  std::string error;
  // The grid is built before the result is moved into the body, since it is made from `filled`. If
  // it cannot be built, neither is kept, and the fill cannot be written.
  std::optional<templates::FilledGrid> grid = t.Grid(body.sheet_index, filled, &error);
  if (!grid) {
    body.messages.push_back(error);
    return TW_ERROR_TEMPLATE;
  }
  body.filled = std::move(filled);
  body.grid = std::move(grid);
  return TW_OK;
}

}  // namespace

extern "C" {

tw_status tw_template_open(const char* path, tw_template_t** out, char** errptr) {
  return CatchAsStatus([&] {
    if (path == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (!IsUtf8(path)) return TW_ERROR_INVALID_UTF8;
    std::vector<std::string> errors;
    // A template that cannot be read comes back null with its errors in the list, and
    // AdoptTemplate turns that into TW_ERROR_TEMPLATE.
    std::unique_ptr<templates::Template> tmpl = templates::Template::Open(path, &errors);
    return AdoptTemplate(std::move(tmpl), errors, out, errptr);
  });
}

tw_status tw_template_open_bytes(const char* name, const void* bytes, size_t size,
                                 tw_template_t** out, char** errptr) {
  return CatchAsStatus([&] {
    // Null bytes are accepted with a size of 0, which reads as an empty file.
    if (name == nullptr || out == nullptr || (bytes == nullptr && size > 0)) {
      return TW_ERROR_NULL_ARGUMENT;
    }
    if (!IsUtf8(name)) return TW_ERROR_INVALID_UTF8;
    // The host's bytes are copied before parsing, so it may release its buffer as soon as the call
    // returns. The size counts, not a terminator, so zero bytes inside are kept.
    std::string copy(static_cast<const char*>(bytes), size);
    std::vector<std::string> errors;
    std::unique_ptr<templates::Template> tmpl =
        templates::Template::FromBytes(std::move(copy), name, &errors);
    return AdoptTemplate(std::move(tmpl), errors, out, errptr);
  });
}

tw_status tw_template_free(tw_template_t* tmpl) {
  return CatchAsStatus([&] {
    if (tmpl == nullptr) return TW_OK;
    // A pointer that is not registered is refused and not deleted; null is accepted and does
    // nothing, as with free.
    if (!Live().RemoveObject(tmpl)) return TW_ERROR_MISUSE;
    delete tmpl;
    return TW_OK;
  });
}

tw_status tw_template_get_request_count(const tw_template_t* tmpl, size_t* out) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindTemplate(tmpl); status != TW_OK) return status;
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    *out = tmpl->tmpl->formulas().requests().size();
    return TW_OK;
  });
}

tw_status tw_template_get_request(const tw_template_t* tmpl, size_t index, tw_request_t* request) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindTemplate(tmpl); status != TW_OK) return status;
    std::shared_ptr<RequestBody> body;
    if (const tw_status status = FindRequestBody(request, &body); status != TW_OK) return status;
    const templates::RequestTable& table = tmpl->tmpl->formulas().requests();
    // The index runs from 0 to one less than the count that tw_template_get_request_count gives,
    // and the request is untouched when it is outside.
    if (index >= table.size()) return TW_ERROR_OUT_OF_RANGE;
    templates::FigureCall call = table.Get(index);
    // The host's whole request is replaced, along with its Books; a value or warnings left by an
    // earlier call stay in the body.
    body->request = std::move(call.request);
    body->books = std::move(call.books);
    return TW_OK;
  });
}

tw_status tw_fill_create(tw_fill_t** out) {
  return CatchAsStatus([&] {
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    auto handle = std::make_unique<tw_fill_t>();
    handle->body = std::make_shared<FillBody>();
    // If this throws, the unique_ptr still owns the handle and deletes it together with its new
    // body.
    Live().AddObject(handle.get());
    *out = handle.release();
    return TW_OK;
  });
}

tw_status tw_fill_free(tw_fill_t* fill) {
  return CatchAsStatus([&] {
    if (fill == nullptr) return TW_OK;
    // Unregistered first, so that from here on another call with this pointer is refused by
    // FindFill.
    if (!Live().RemoveObject(fill)) return TW_ERROR_MISUSE;
    delete fill;
    return TW_OK;
  });
}

tw_status tw_fill_set_text(tw_fill_t* fill, const char* name, const char* value) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (name == nullptr || value == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (!IsUtf8(value)) return TW_ERROR_INVALID_UTF8;
    FillBody& body = *fill->body;
    const std::string_view option = name;
    if (option == "months") {
      templates::MonthRangeFault fault = templates::MonthRangeFault::kNone;
      const auto months = templates::ParseMonthRange(value, &fault);
      // A range that parses as text but goes beyond the allowed months is told apart from text
      // that is no range at all.
      if (!months) {
        return fault == templates::MonthRangeFault::kRange ? TW_ERROR_OUT_OF_RANGE
                                                           : TW_ERROR_INVALID_ARGUMENT;
      }
      const templates::FillDefaults given =
          templates::FillDefaults::Months(months->first, months->second);
      // The two months are copied one by one and their bits added to `given`, because assigning
      // the whole of the parsed defaults would lose the fields the host set before.
      body.defaults.request.M1 = given.request.M1;
      body.defaults.request.M2 = given.request.M2;
      body.defaults.given = static_cast<templates::FieldSet>(body.defaults.given | given.given);
      return TW_OK;
    }
    if (option == "sheet") {
      body.sheet = value;
      return TW_OK;
    }
    // These names are tested before the request fields, so that a switch set as text is reported
    // as the wrong kind and not as an unknown name.
    if (option == "check" || option == "strict" || option == "with_lines") {
      return TW_ERROR_WRONG_KIND;
    }
    const templates::RequestField* field = DefaultField(name);
    if (field == nullptr) return TW_ERROR_UNKNOWN_NAME;
    // The kind has to be tested before the field is written: `text` is the accessor for text
    // fields.
    if (field->kind != templates::FieldKind::kText) return TW_ERROR_WRONG_KIND;
    *field->text(body.defaults.request) = value;
    Give(body.defaults, *field);
    return TW_OK;
  });
}

tw_status tw_fill_set_int(tw_fill_t* fill, const char* name, int64_t value) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (name == nullptr) return TW_ERROR_NULL_ARGUMENT;
    FillBody& body = *fill->body;
    const std::string_view option = name;
    // The fill's own options have no integer form; they are set by tw_fill_set_text or
    // tw_fill_set_bool.
    if (option == "months" || option == "sheet" || option == "check" || option == "strict" ||
        option == "with_lines") {
      return TW_ERROR_WRONG_KIND;
    }
    const templates::RequestField* field = DefaultField(name);
    if (field == nullptr) return TW_ERROR_UNKNOWN_NAME;
    if (field->kind != templates::FieldKind::kInt16) return TW_ERROR_WRONG_KIND;
    // Refused, not cut down: 40000 would turn negative in the 16-bit field.
    if (value < INT16_MIN || value > INT16_MAX) return TW_ERROR_OUT_OF_RANGE;
    *field->int16(body.defaults.request) = static_cast<int16_t>(value);
    Give(body.defaults, *field);
    return TW_OK;
  });
}

tw_status tw_fill_set_bool(tw_fill_t* fill, const char* name, int16_t value) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (name == nullptr) return TW_ERROR_NULL_ARGUMENT;
    FillBody& body = *fill->body;
    const std::string_view option = name;
    if (option == "check") {
      // Any value other than 0 turns the switch on, so 1 and -1 mean the same.
      body.check = value != 0;
      return TW_OK;
    }
    if (option == "strict") {
      body.strict = value != 0;
      return TW_OK;
    }
    if (option == "with_lines") {
      body.with_lines = value != 0;
      return TW_OK;
    }
    // Both take text, so they belong to tw_fill_set_text.
    if (option == "months" || option == "sheet") return TW_ERROR_WRONG_KIND;
    const templates::RequestField* field = DefaultField(name);
    if (field == nullptr) return TW_ERROR_UNKNOWN_NAME;
    if (field->kind != templates::FieldKind::kBool) return TW_ERROR_WRONG_KIND;
    *field->flag(body.defaults.request) = value != 0;
    Give(body.defaults, *field);
    return TW_OK;
  });
}

tw_status tw_template_check(const tw_template_t* tmpl, tw_fill_t* fill, tw_dev_t* dev,
                            tw_connection_t* connection) {
  return CatchAsStatus([&] {
    std::shared_ptr<tallyweave::Connection> keep_connection;
    if (const tw_status status = CheckFillCall(tmpl, fill, dev, connection, &keep_connection);
        status != TW_OK) {
      return status;
    }
    FillBody& body = *fill->body;
    // Done after the handles are checked: a call refused for a bad handle leaves the former result
    // readable, while any later failure leaves the result empty but for its message.
    body.ClearResult();
    const std::shared_ptr<tallyweave::Dev> keep_dev = dev->dev;
    std::string error;
    // No list means that the check itself could not be made, and an empty list means that it found
    // nothing; findings do not change the status, so the host has to count them.
    std::optional<std::vector<std::string>> findings = templates::CheckTemplate(
        *tmpl->tmpl, templates::TemplateRequests(*tmpl->tmpl, body.defaults), *keep_dev,
        *keep_connection, &error);
    if (!findings) {
      body.messages.push_back(error);
      return TW_ERROR_TEMPLATE;
    }
    body.findings = std::move(*findings);
    // Without outcomes the check formulas are listed with their texts but as not evaluated.
    body.TakeChecks(*tmpl->tmpl, nullptr);
    return TW_OK;
  });
}

tw_status tw_template_fill(const tw_template_t* tmpl, tw_fill_t* fill, tw_dev_t* dev,
                           tw_connection_t* connection) {
  return CatchAsStatus([&] {
    std::shared_ptr<tallyweave::Connection> keep_connection;
    if (const tw_status status = CheckFillCall(tmpl, fill, dev, connection, &keep_connection);
        status != TW_OK) {
      return status;
    }
    FillBody& body = *fill->body;
    body.ClearResult();
    // The fill takes its own share of the template, so the grid, the labels and later writing do
    // not depend on the host's handle. ChooseSheet and Keep read it from here.
    body.tmpl = tmpl->tmpl;
    // A wrong worksheet name is found before any figure is computed.
    if (!ChooseSheet(body)) return TW_ERROR_TEMPLATE;
    const std::shared_ptr<tallyweave::Dev> keep_dev = dev->dev;
    return Keep(body,
                templates::FillTemplate(*body.tmpl, *keep_dev, *keep_connection, OptionsOf(body)));
  });
}

tw_status tw_template_fill_group(const tw_template_t* tmpl, tw_fill_t* fill, tw_group_t* group) {
  return CatchAsStatus([&] {
    std::shared_ptr<GroupBody> group_body;
    templates::Group* made = nullptr;
    if (const tw_status status = CheckGroupFillCall(tmpl, fill, group, &group_body, &made);
        status != TW_OK) {
      return status;
    }
    FillBody& body = *fill->body;
    body.ClearResult();
    body.tmpl = tmpl->tmpl;
    // Keeps the group for tw_fill_write, which reads the lines from it when the fill asks for
    // them. The presence of this pointer is also how WriteWith knows that the fill was made on a
    // group.
    body.group = group_body;
    if (!ChooseSheet(body)) return TW_ERROR_TEMPLATE;
    templates::FillOptions options = OptionsOf(body);
    // The retries come from the group, where the host set them with tw_group_set_int, and apply to
    // this fill.
    options.retry.retries = group_body->retries;
    return Keep(body, templates::FillTemplate(*body.tmpl, *made, options));
  });
}

tw_status tw_template_check_group(const tw_template_t* tmpl, tw_fill_t* fill, tw_group_t* group) {
  return CatchAsStatus([&] {
    std::shared_ptr<GroupBody> group_body;
    templates::Group* made = nullptr;
    if (const tw_status status = CheckGroupFillCall(tmpl, fill, group, &group_body, &made);
        status != TW_OK) {
      return status;
    }
    FillBody& body = *fill->body;
    // `tmpl` and `group` stay empty afterwards, so a check, unlike a fill, leaves nothing that can
    // be written.
    body.ClearResult();
    const templates::Template& t = *tmpl->tmpl;
    std::string error;
    const std::optional<std::vector<tallyweave::RequestFinding>> findings =
        templates::CheckGroupRequests(*made, templates::TemplateRequests(t, body.defaults),
                                      templates::TemplateBooks(t), &error);
    if (!findings) {
      body.messages.push_back(
          fmt::format("cannot check {} against the books: {}", t.name(), error));
      return TW_ERROR_TEMPLATE;
    }
    // The group's findings are about requests; they become texts in terms of the template here, so
    // that the host reads them through the same getters as those of a single-book check.
    body.findings = templates::DescribeFindings(t, *findings);
    body.TakeChecks(t, nullptr);
    return TW_OK;
  });
}

tw_status tw_fill_get_count(const tw_fill_t* fill, const char* name, size_t* out) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (name == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const FillBody& body = *fill->body;
    if (std::string_view(name) == "rows") {
      *out = body.grid ? body.grid->rows() : 0;
      return TW_OK;
    }
    if (std::string_view(name) == "checks") {
      *out = body.checks.size();
      return TW_OK;
    }
    // "rows" and "checks" were handled above because they are no lists of texts; any other name
    // has to be one of those that TextsOf knows.
    const std::vector<std::string>* texts = TextsOf(body, name);
    if (texts == nullptr) return TW_ERROR_UNKNOWN_NAME;
    *out = texts->size();
    return TW_OK;
  });
}

tw_status tw_fill_get_text(const tw_fill_t* fill, const char* name, size_t index, char* buffer,
                           size_t size, size_t* needed) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (name == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const std::vector<std::string>* texts = TextsOf(*fill->body, name);
    if (texts == nullptr) return TW_ERROR_UNKNOWN_NAME;
    // The name is settled before the index, so a misspelled name is reported as such even when the
    // lists are empty.
    if (index >= texts->size()) return TW_ERROR_OUT_OF_RANGE;
    return CopyOut((*texts)[index], buffer, size, needed);
  });
}

tw_status tw_fill_check_get_text(const tw_fill_t* fill, size_t index, const char* name,
                                 char* buffer, size_t size, size_t* needed) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (name == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const FillBody& body = *fill->body;
    const std::string_view field = name;
    // Gives the address of the field in the check it is handed, or null for an unknown name; the
    // text is copied out later, so nothing is copied to find it.
    const auto pick = [&](const FillBody::Check& check) -> const std::string* {
      if (field == "cell") return &check.cell;
      if (field == "text") return &check.text;
      if (field == "statement") return &check.statement;
      if (field == "message") return &check.message;
      if (field == "shown") return &check.shown;
      return nullptr;
    };
    if (field == "ok" || field == "evaluated") return TW_ERROR_WRONG_KIND;
    // With no check at this index the name is tried on an empty one, so that an unknown name is
    // still told from a bad index. The pointer is tested before that temporary ends and is not
    // kept.
    if (index >= body.checks.size())
      return pick(FillBody::Check()) ? TW_ERROR_OUT_OF_RANGE : TW_ERROR_UNKNOWN_NAME;
    const std::string* text = pick(body.checks[index]);
    if (text == nullptr) return TW_ERROR_UNKNOWN_NAME;
    return CopyOut(*text, buffer, size, needed);
  });
}

tw_status tw_fill_check_get_bool(const tw_fill_t* fill, size_t index, const char* name,
                                 int16_t* out) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (name == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const FillBody& body = *fill->body;
    const std::string_view field = name;
    // The name decides first: the text fields of tw_fill_check_get_text are the wrong kind here
    // whatever the index is. A field added to one getter has to be listed in the other.
    if (field != "ok" && field != "evaluated") {
      return field == "cell" || field == "text" || field == "statement" || field == "message" ||
                     field == "shown"
                 ? TW_ERROR_WRONG_KIND
                 : TW_ERROR_UNKNOWN_NAME;
    }
    if (index >= body.checks.size()) return TW_ERROR_OUT_OF_RANGE;
    const FillBody::Check& check = body.checks[index];
    *out = (field == "ok" ? check.ok : check.evaluated) ? TW_TRUE : TW_FALSE;
    return TW_OK;
  });
}

tw_status tw_fill_get_columns(const tw_fill_t* fill, size_t row, size_t* out) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const FillBody& body = *fill->body;
    // Rows count from 0. Before a successful fill there is no grid, and any row is out of range.
    if (!body.grid || row >= body.grid->rows()) return TW_ERROR_OUT_OF_RANGE;
    *out = body.grid->columns(row);
    return TW_OK;
  });
}

tw_status tw_fill_get_cell_text(const tw_fill_t* fill, size_t row, size_t column, char* buffer,
                                size_t size, size_t* needed) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    const FillBody& body = *fill->body;
    if (!body.grid || row >= body.grid->rows()) return TW_ERROR_OUT_OF_RANGE;
    return CopyOut(std::string(body.grid->cell(row, column).text), buffer, size, needed);
  });
}

tw_status tw_fill_get_cell_figure(const tw_fill_t* fill, size_t row, size_t column, int64_t* units,
                                  int16_t* failed) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindFill(fill); status != TW_OK) return status;
    if (units == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const FillBody& body = *fill->body;
    if (!body.grid || row >= body.grid->rows()) return TW_ERROR_OUT_OF_RANGE;
    const templates::FilledCell cell = body.grid->cell(row, column);
    // A cell that holds text or nothing has no figure, and `*units` is left unwritten.
    if (!cell.figure) return TW_ERROR_WRONG_KIND;
    *units = cell.figure->units();
    // `failed` is optional: a host that wants the figure alone passes null.
    if (failed != nullptr) {
      // A CSV template's figure is its formula cell; a workbook's printed figures are not traced.
      const std::optional<size_t> figure = body.grid->FigureAt(row, column);
      // The index is checked against the values before it is used below; a figure that cannot be
      // traced to a formula cell is reported as not failed.
      const bool traced = body.tmpl->kind() == templates::Template::Kind::kCsv && figure &&
                          *figure < body.filled->values.size();
      *failed = traced && body.filled->values[*figure].failed ? TW_TRUE : TW_FALSE;
    }
    return TW_OK;
  });
}

tw_status tw_fill_write(tw_fill_t* fill, tw_dev_t* dev, tw_connection_t* connection,
                        const char* format, const char* path) {
  return CatchAsStatus([&] {
    if (path == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (!IsUtf8(path)) return TW_ERROR_INVALID_UTF8;
    // The arguments are checked before the fill handle, so a wrong format is reported even when
    // there is nothing to write.
    const std::optional<templates::OutputFormat> chosen = FormatOf(format);
    if (!chosen) return format == nullptr ? TW_ERROR_NULL_ARGUMENT : TW_ERROR_INVALID_ARGUMENT;
    // The writer runs inside this call, so it may take the local `chosen` and the host's `path` by
    // reference.
    return WriteWith(fill, dev, connection,
                     [&](const FillBody& body, const templates::LinesSheet* lines) {
                       return templates::WriteFilledTo(*body.tmpl, *body.filled, *chosen,
                                                       body.sheet_index, path, lines);
                     });
  });
}

tw_status tw_fill_write_buffer(tw_fill_t* fill, tw_dev_t* dev, tw_connection_t* connection,
                               const char* format, char** bytes, size_t* size) {
  return CatchAsStatus([&] {
    if (bytes == nullptr || size == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const std::optional<templates::OutputFormat> chosen = FormatOf(format);
    if (!chosen) return format == nullptr ? TW_ERROR_NULL_ARGUMENT : TW_ERROR_INVALID_ARGUMENT;
    std::string written;
    const tw_status status = WriteWith(
        fill, dev, connection, [&](const FillBody& body, const templates::LinesSheet* lines) {
          return templates::WriteFilledBytes(*body.tmpl, *body.filled, *chosen, body.sheet_index,
                                             &written, lines);
        });
    // On failure the host's pointer and size are left as they were, and the reason is in the
    // fill's messages.
    if (status != TW_OK) return status;
    // The extra byte keeps the size above 0 for an empty result, so a null pointer can mean
    // nothing but a failed allocation. The block comes from malloc, and the host owns it from
    // here.
    char* copy = static_cast<char*>(std::malloc(written.size() + 1));
    if (copy == nullptr) return TW_ERROR_OUT_OF_MEMORY;
    std::memcpy(copy, written.data(), written.size());
    // The terminator lets a host read CSV or other text as a C string; `*size` does not count it,
    // and for binary formats the size is what holds.
    copy[written.size()] = '\0';
    *bytes = copy;
    *size = written.size();
    return TW_OK;
  });
}

}  // extern "C"
