// The C interface of libtallyweave.so (include/tallyweave/tallyweave.h): thin wrappers over Dev,
// Connection and the thread hooks that check their arguments, turn them into the C++ types and
// keep every exception inside the library.
#include "tallyweave/tallyweave.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "interface/c_handles.h"
#include "support/errors.h"
#include "support/text.h"
#include "tallyweave/connection.h"
#include "tallyweave/dev.h"
#include "tallyweave/hooks.h"
#include "tallyweave/money.h"
#include "tallyweave/month_range.h"
#include "tallyweave/report_data_type.h"
#include "tallyweave/trial_balance.h"
#include "tallyweave/variant.h"

using namespace tallyweave::c_interface;  // the handles and the checks every entry point shares

namespace {

// One field of a line by its name in the interface: exactly one of the members is set.
struct LineField {
  // Matched by content and exact case against the name the host passes, so each entry's spelling
  // is part of the interface.
  const char* name;
  // Pointers to members rather than to values: one static table serves whichever ReportLine a
  // getter is reading. The getters take a null pointer here as the sign that the field belongs to
  // another getter.
  const std::string tallyweave::ReportLine::*text;
  tallyweave::Money tallyweave::ReportLine::*money;
  bool tallyweave::ReportLine::*flag;
};

// Searches the table from the top and returns the entry itself, which lives as long as the
// program, or null for a name that is not there. The caller still has to test which member is set
// before using it.
const LineField* FindLineField(std::string_view name) {
  using L = tallyweave::ReportLine;
  // Built once, on the first call. The position of the member pointer decides which getter may
  // read the field: "debit" and "credit" stand in the text column, so tw_line_get_money refuses
  // them with TW_ERROR_WRONG_KIND, while "amount" and "balance" are read as money.
  static const LineField kFields[] = {
      {"credence_id", &L::credence_id, nullptr, nullptr},
      {"credence_no", &L::credence_no, nullptr, nullptr},
      {"credence_date", &L::credence_date, nullptr, nullptr},
      {"摘要", &L::summary, nullptr, nullptr},
      {"subject_id", &L::subject_id, nullptr, nullptr},
      {"subject_name", &L::subject_name, nullptr, nullptr},
      {"debit", &L::debit, nullptr, nullptr},
      {"credit", &L::credit, nullptr, nullptr},
      {"project", &L::project, nullptr, nullptr},
      {"department", &L::department, nullptr, nullptr},
      {"company", &L::company, nullptr, nullptr},
      {"goods", &L::goods, nullptr, nullptr},
      {"currency", &L::currency, nullptr, nullptr},
      {"part", &L::part, nullptr, nullptr},
      {"exact_amount", &L::exact_amount, nullptr, nullptr},
      {"amount", nullptr, &L::amount, nullptr},
      {"balance", nullptr, &L::balance, nullptr},
      {"group", nullptr, nullptr, &L::group},
      {"counts", nullptr, nullptr, &L::counts},
      {"rounding", nullptr, nullptr, &L::rounding},
      {"book", &L::book, nullptr, nullptr},
  };
  for (const LineField& field : kFields) {
    // The string_view comparison covers content and length, so a mere prefix such as "credence"
    // finds nothing.
    if (name == field.name) return &field;
  }
  return nullptr;
}

}  // namespace

namespace {

using tallyweave::Connection;
using tallyweave::Dev;

// The header's version is the project's (the build passes the latter in).
static_assert(TALLYWEAVE_VERSION_MAJOR == TW_PROJECT_VERSION_MAJOR &&
                  TALLYWEAVE_VERSION_MINOR == TW_PROJECT_VERSION_MINOR &&
                  TALLYWEAVE_VERSION_PATCH == TW_PROJECT_VERSION_PATCH,
              "tallyweave.h and the project disagree on the version");

// The # operator does not expand its argument. Going through the second macro expands the version
// macros to their numbers first; with this one alone, the text would hold the macro names instead
// of the numbers.
#define TW_STRINGIFY2(x) #x
#define TW_STRINGIFY(x) TW_STRINGIFY2(x)
// The preprocessor yields five string literals that the compiler joins into one: major 1, minor 2
// and patch 3 would give "1.2.3". The array has static storage, so tw_version can hand out its
// address.
constexpr const char kVersion[] = TW_STRINGIFY(TALLYWEAVE_VERSION_MAJOR) "." TW_STRINGIFY(
    TALLYWEAVE_VERSION_MINOR) "." TW_STRINGIFY(TALLYWEAVE_VERSION_PATCH);

// A new handle of a plain-data object (a request, a trial balance) with a fresh body, entered in
// the table of live handles by `add`.
template <typename Body, typename Handle>
tw_status NewHandle(Handle** out, void (LiveHandles::*add)(const Handle*)) {
  // `add` runs while the unique_ptr still owns the handle. If entering it in the table throws, the
  // handle is freed on the way out and the host's `*out` keeps its old value, so no unregistered
  // handle ever reaches the host.
  return CatchAsStatus([&] {
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    auto handle = std::make_unique<Handle>();
    // The body is shared rather than held by value, so that a call already working on it can keep
    // its own reference after the host frees the handle.
    handle->body = std::make_shared<Body>();
    (Live().*add)(handle.get());
    *out = handle.release();
    return TW_OK;
  });
}

// Releases such a handle once `remove` has taken it out of the table: NULL does nothing, one
// released already is refused.
template <typename Handle>
tw_status FreeHandle(Handle* handle, bool (LiveHandles::*remove)(const Handle*)) {
  return CatchAsStatus([&] {
    if (handle == nullptr) return TW_OK;
    // The table is asked before the pointer is owned or read here. A pointer the table does not
    // know is therefore refused without being deleted, which is what makes a second release come
    // back as TW_ERROR_MISUSE.
    if (!(Live().*remove)(handle)) return TW_ERROR_MISUSE;
    // Only the handle is sure to go here. The body goes with it unless a running call still holds
    // a reference, in which case the last holder destroys it.
    const std::unique_ptr<Handle> owned(handle);  // released here
    return TW_OK;
  });
}

// An optional text argument: NULL is left out and takes `fallback`. False when the text given is
// not UTF-8.
bool OptionalText(const char* text, const char* fallback, std::string& out) {
  // Only NULL takes the fallback; an empty string counts as given. In tw_dev_Create, a NULL
  // likeAllChr becomes "%", while "" stays "".
  if (text == nullptr) {
    out = fallback;
    return true;
  }
  // Tested before the assignment, so `out` keeps its former value when the text is refused.
  if (!IsUtf8(text)) return false;
  out = text;
  return true;
}

// The variant argument of Create as the C++ Variant, or the status that rejects it.
[[nodiscard]] tw_status ToVariant(const tw_variant* in, tallyweave::Variant& out) {
  // The output is assigned only on the paths that return TW_OK, so a rejected argument leaves the
  // caller's Variant as it was.
  if (in == nullptr) return TW_ERROR_NULL_ARGUMENT;
  // The kind decides which member of `value` is read, and no other member is touched. The host
  // must therefore set the kind to match the member it filled in.
  switch (in->kind) {
    case TW_VARIANT_EMPTY:
      out = tallyweave::Variant::Empty();
      return TW_OK;
    case TW_VARIANT_NULL:
      out = tallyweave::Variant::Null();
      return TW_OK;
    case TW_VARIANT_INTEGER:
      out = tallyweave::Variant(static_cast<int64_t>(in->value.integer));
      return TW_OK;
    case TW_VARIANT_DOUBLE:
      out = tallyweave::Variant(in->value.real);
      return TW_OK;
    // A date travels as a double, in the same member as TW_VARIANT_DOUBLE. Only the kind tells
    // them apart, and it picks the Date constructor here instead of the plain number.
    case TW_VARIANT_DATE:
      out = tallyweave::Variant(tallyweave::Date(in->value.real));
      return TW_OK;
    case TW_VARIANT_TEXT:
      // A null pointer under the text kind is an error and is not read as the Null variant; a host
      // that means Null has to say TW_VARIANT_NULL.
      if (in->value.text == nullptr) return TW_ERROR_NULL_ARGUMENT;
      if (!IsUtf8(in->value.text)) return TW_ERROR_INVALID_UTF8;
      out = tallyweave::Variant(std::string(in->value.text));
      return TW_OK;
    // The kind is set by the host, in C, where the field may hold a number outside the
    // enumeration, so the default branch is reachable.
    default:
      return TW_ERROR_INVALID_ARGUMENT;
  }
}

// Hands a new connection to the host as a handle, or reports why there is none.
[[nodiscard]] tw_status AdoptConnection(std::unique_ptr<Connection> connection,
                                        const tallyweave::CaughtError& error, tw_connection_t** out,
                                        char** errptr) {
  // An empty pointer is how the callers pass on that opening failed. The text for the host is the
  // error number, a space and the description, and `*out` is left unwritten.
  if (!connection) {
    SetErrorText(errptr, std::to_string(error.Number) + " " + error.Description);
    return TW_ERROR_CANNOT_OPEN;
  }
  auto handle = std::make_unique<tw_connection_t>();
  handle->connection = std::move(connection);
  // Entered in the table before the unique_ptr lets go, as in NewHandle: should this throw, the
  // handle and the connection in it are destroyed instead of leaking.
  Live().AddConnection(handle.get());
  *out = handle.release();
  return TW_OK;
}

// Whether `name` names the Dev class: its name, its programmatic name or its class id.
bool NamesDevClass(std::string_view name) {
  // The class name and the programmatic name must match exactly, upper and lower case included;
  // the class id is compared below without regard to ASCII case.
  if (name == TALLYWEAVE_CLASS_NAME || name == TALLYWEAVE_PROGID) return true;
  std::string_view clsid = TALLYWEAVE_CLSID_DEV;
  if (tallyweave::support::EqualsAsciiNoCase(name, clsid)) return true;
  // The class id is accepted a second time without its first and last characters, so a host may
  // leave out the pair that encloses it. Both cuts only narrow the view; the constant itself is
  // not changed.
  clsid.remove_prefix(1);
  clsid.remove_suffix(1);
  return tallyweave::support::EqualsAsciiNoCase(name, clsid);
}

// The hooks that the last change on this thread replaced. A host may change its callbacks from
// inside one of them; the replaced callback is kept until the next change, so it is never
// destroyed while it runs.
thread_local tallyweave::PlatformHooks t_replaced_hooks;

// Applies `change` to the calling thread's hooks.
template <typename Change>
void ChangeThreadHooks(Change&& change) {
  // Starts from a copy of the hooks now in force, so that a setter which changes one of them
  // leaves the others standing: setting the message box keeps the event callback and the month.
  tallyweave::PlatformHooks hooks = tallyweave::ThreadHooks();
  // The change is made on the copy. If building a callback throws, SetThreadHooks has not been
  // reached and the thread goes on with its old hooks.
  change(hooks);
  t_replaced_hooks = tallyweave::SetThreadHooks(std::move(hooks));
}

// The parameters of a request object by name, with their kinds (see the header's table).
enum class ParameterKind { kText, kInt16, kType, kFlag };

// One row of the request's parameter table. At most one member pointer is set, the one that fits
// the kind. A kType row has none, because the code that handles that kind goes straight to
// `request.rdt`.
struct Parameter {
  const char* name;
  ParameterKind kind;
  // Null on a kText row means that the text is kept in the body's `books` and not in the
  // ReportRequest; TextOf makes that choice.
  std::string tallyweave::ReportRequest::*text = nullptr;
  int16_t tallyweave::ReportRequest::*int16 = nullptr;
  bool tallyweave::ReportRequest::*flag = nullptr;
};

using Request = tallyweave::ReportRequest;
// The rows are filled by position, so the nullptr entries are needed to reach the later members: a
// kInt16 row skips `text`, and a kFlag row skips `text` and `int16`. Reordering the struct's
// members means rewriting the rows.
const Parameter kParameters[] = {
    {"Sid", ParameterKind::kText, &Request::Sid},
    {"rdt", ParameterKind::kType},
    {"M1", ParameterKind::kInt16, nullptr, &Request::M1},
    {"M2", ParameterKind::kInt16, nullptr, &Request::M2},
    {"YY", ParameterKind::kInt16, nullptr, &Request::YY},
    {"Project", ParameterKind::kText, &Request::Project},
    {"Department", ParameterKind::kText, &Request::Department},
    {"Goods", ParameterKind::kText, &Request::Goods},
    {"Company", ParameterKind::kText, &Request::Company},
    {"ForeignCur", ParameterKind::kText, &Request::ForeignCur},
    {"isQuantity", ParameterKind::kFlag, nullptr, nullptr, &Request::isQuantity},
    {"isIgnoreACL", ParameterKind::kFlag, nullptr, nullptr, &Request::isIgnoreACL},
    {"Dx1", ParameterKind::kText, &Request::Dx1},
    {"Dx2", ParameterKind::kText, &Request::Dx2},
    {"isFCur2RMB", ParameterKind::kFlag, nullptr, nullptr, &Request::isFCur2RMB},
    // The books of a group a request is read from: kept beside the parameters (no text member).
    {"Books", ParameterKind::kText},
};

// The text parameter of a request body: a parameter of GetReportData, or its Books.
std::string& TextOf(RequestBody& body, const Parameter& parameter) {
  // A null `text` stands for Books alone, so it is valid only for that row. A new kText row added
  // without its member would read and write the books instead. The result is a reference into the
  // body, good only while the body is held.
  return parameter.text == nullptr ? body.books : body.request.*(parameter.text);
}

// A call on one book refuses a request that names books of a group.
bool NamesBooks(const RequestBody& body) { return !body.books.empty(); }

// The names are compared byte for byte, so "Sid" is found and "sid" is not.
const Parameter* FindParameter(const char* name) {
  for (const Parameter& parameter : kParameters) {
    if (std::strcmp(parameter.name, name) == 0) return &parameter;
  }
  return nullptr;
}

// The live body of a request handle and its parameter `name` of one of the `kinds` (the kind
// that `name` has when it is one of them), or the status that refuses the call.
template <typename Handle>
tw_status FindRequestParameter(Handle* request, const char* name,
                               std::initializer_list<ParameterKind> kinds,
                               std::shared_ptr<RequestBody>* body, const Parameter** parameter) {
  // The tests run from the handle to the name to the kind, and the first failure decides the
  // status: an unknown name on a released handle reports TW_ERROR_MISUSE, not
  // TW_ERROR_UNKNOWN_NAME.
  if (request == nullptr) return TW_ERROR_NULL_HANDLE;
  *body = Live().FindRequest(request);
  // From here on `*body` is the caller's own reference, so the parameters stay in memory until the
  // caller lets go, even if the handle is freed meanwhile.
  if (!*body) return TW_ERROR_MISUSE;
  if (name == nullptr) return TW_ERROR_NULL_ARGUMENT;
  *parameter = FindParameter(name);
  if (*parameter == nullptr) return TW_ERROR_UNKNOWN_NAME;
  // The accepted kinds come from the entry point. "rdt" is accepted by both the text and the
  // integer setter, since each of them lists kType; the flag setter does not list it and ends in
  // TW_ERROR_WRONG_KIND.
  for (const ParameterKind kind : kinds) {
    if ((*parameter)->kind == kind) return TW_OK;
  }
  return TW_ERROR_WRONG_KIND;
}

// A getter of a request's parameter `name` of one of the `kinds`: `*out` is what `read` takes
// from the live body and the parameter; refused as FindRequestParameter refuses, or for a null
// `out`.
template <typename T, typename Read>
tw_status GetParameter(const tw_request_t* request, const char* name,
                       std::initializer_list<ParameterKind> kinds, T* out, Read read) {
  return CatchAsStatus([&] {
    std::shared_ptr<RequestBody> body;
    const Parameter* parameter = nullptr;
    if (const tw_status status = FindRequestParameter(request, name, kinds, &body, &parameter);
        status != TW_OK) {
      return status;
    }
    // Tested after the handle, the name and the kind, so a call with several faults reports one of
    // those first. `read` runs only once both the body and `out` are known to be there, and `*out`
    // is written on success alone.
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    *out = read(*body, *parameter);
    return TW_OK;
  });
}

// A getter of a request's answer: `*out` is what `read` takes from the live body; refused as
// FindRequestBody refuses, or for a null `out`.
template <typename T, typename Read>
tw_status GetAnswer(const tw_request_t* request, T* out, Read read) {
  return CatchAsStatus([&] {
    std::shared_ptr<RequestBody> body;
    // The body is held in this local reference until `read` has returned, so what `read` refers to
    // cannot disappear half way.
    if (const tw_status status = FindRequestBody(request, &body); status != TW_OK) return status;
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    *out = read(*body);
    return TW_OK;
  });
}

}  // namespace

extern "C" {

// Returns string literals, which last as long as the program and must not be passed to tw_free.
const char* tw_status_text(tw_status status) {
  switch (status) {
    case TW_OK:
      return "ok";
    case TW_ERROR_NULL_HANDLE:
      return "null handle";
    case TW_ERROR_NULL_ARGUMENT:
      return "null argument";
    case TW_ERROR_BUFFER_TOO_SMALL:
      return "buffer too small";
    case TW_ERROR_INVALID_UTF8:
      return "text is not valid UTF-8";
    case TW_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case TW_ERROR_CANNOT_OPEN:
      return "cannot open connection";
    case TW_ERROR_UNKNOWN_CLASS:
      return "unknown class";
    case TW_ERROR_WRONG_THREAD:
      return "object used from another thread";
    case TW_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case TW_ERROR_INTERNAL:
      return "internal error";
    case TW_ERROR_MISUSE:
      return "handle already released, or not made by the library";
    case TW_ERROR_UNKNOWN_NAME:
      return "no request parameter of that name";
    case TW_ERROR_OUT_OF_RANGE:
      return "value out of range";
    case TW_ERROR_WRONG_KIND:
      return "value of the wrong kind for the parameter";
    case TW_ERROR_CONNECTION_LOST:
      return "the connection was lost during the report";
    case TW_ERROR_UNREADABLE_BOOKS:
      return "the books lack what the call reads";
    case TW_ERROR_TEMPLATE:
      return "the template cannot be read or filled (see its messages)";
  }
  // Reached for a number outside the listed codes. Because it stands after the switch and not in a
  // default branch, a compiler that checks enum switches can still point out a status that was
  // added without a text.
  return "unknown status";
}

const char* tw_version(void) { return kVersion; }

// Packs the version into one number that sorts like the version while minor and patch stay below
// 100: 1.2.3 gives 10000 + 200 + 3 = 10203.
int tw_version_number(void) {
  return TALLYWEAVE_VERSION_MAJOR * 10000 + TALLYWEAVE_VERSION_MINOR * 100 +
         TALLYWEAVE_VERSION_PATCH;
}

// Uses the library's own C runtime, which matters when the host is linked to another one. NULL is
// allowed, as std::free ignores it. Handles are made with new and go back through their own
// release functions, never through here.
void tw_free(void* ptr) { std::free(ptr); }

tw_status tw_create_instance(const char* class_name, tw_dev_t** out) {
  return CatchAsStatus([&] {
    if (class_name == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    // An unknown name is refused before anything is created, so `*out` is not written.
    if (!NamesDevClass(class_name)) return TW_ERROR_UNKNOWN_CLASS;
    return tw_dev_create(out);
  });
}

int tw_can_unload_now(void) {
  try {
    // Answers 1 only when the table of live handles is empty. The answer describes this moment; a
    // handle created right afterwards makes it out of date.
    return Live().Empty() ? 1 : 0;
  } catch (...) {  // the lock failed: say the library is in use
    return 0;
  }
}

tw_status tw_dev_create(tw_dev_t** out) {
  return CatchAsStatus([&] {
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    auto handle = std::make_unique<tw_dev_t>();
    // Shared, so that an evaluation can hold the Dev while the host releases the handle from one
    // of its callbacks; tw_dev_release relies on this count.
    handle->dev = std::make_shared<Dev>();
    // The id of the creating thread is stored along with the handle, which ties the Dev to that
    // thread. The handle is entered before it is released to the host, so a failure here leaves
    // nothing behind.
    Live().AddDev(handle.get(), std::this_thread::get_id());
    *out = handle.release();
    return TW_OK;
  });
}

tw_status tw_dev_release(tw_dev_t* dev) {
  return CatchAsStatus([&] {
    if (dev == nullptr) return TW_OK;
    // Taking the handle out of the table comes first, and a refusal returns before the pointer is
    // owned, so a refused handle is not deleted.
    if (const tw_status status = Live().RemoveDev(dev); status != TW_OK) return status;
    // Destroying the Dev discards the thread's context. When an evaluation on this Dev is still
    // under way (the host released it from its event callback), that evaluation holds the Dev
    // and destroys it on its return; the context is discarded now all the same, so that the
    // rest of that evaluation and every later use find a fresh one.
    std::unique_ptr<tw_dev_t> handle(dev);
    // The handle holds one reference and a running call such as tw_dev_GetReportData a second in
    // `keep_dev`, which makes the count 2. With a count of 1 the reset below destroys the Dev, and
    // the context goes with it, so no separate discard is needed.
    if (handle->dev.use_count() > 1) tallyweave::modReportDataInterface::Release();
    handle->dev.reset();
    return TW_OK;
  });
}

tw_status tw_dev_AccessDBPassword(const tw_dev_t* dev, char* buffer, size_t size, size_t* needed) {
  return CatchAsStatus([&] {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    // The password goes out through the caller's buffer, so the host has no memory to free
    // afterwards.
    return CopyOut(dev->dev->AccessDBPassword(), buffer, size, needed);
  });
}

// The read and write accessors of the five stored values.
#define TW_DEV_PROPERTY(Name, CType, FromCpp, ToCpp)                 \
  tw_status tw_dev_get_##Name(const tw_dev_t* dev, CType* out) {     \
    return CatchAsStatus([&] {                                       \
      if (const tw_status status = CheckDev(dev); status != TW_OK) { \
        return status;                                               \
      }                                                              \
      if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;             \
      *out = FromCpp(dev->dev->Name());                              \
      return TW_OK;                                                  \
    });                                                              \
  }                                                                  \
  tw_status tw_dev_set_##Name(tw_dev_t* dev, CType vData) {          \
    return CatchAsStatus([&] {                                       \
      if (const tw_status status = CheckDev(dev); status != TW_OK) { \
        return status;                                               \
      }                                                              \
      dev->dev->Name(ToCpp(vData));                                  \
      return TW_OK;                                                  \
    });                                                              \
  }

// Passes a value through unchanged, for the properties whose C and C++ types are the same; the
// macro above needs some conversion in both places.
#define TW_SAME(x) (x)
// Dates cross the interface as a double, the serial number of the Date. This macro and the next
// must remain each other's inverse, or a date read and written back would change.
#define TW_DATE_OUT(x) ((x).serial())
#define TW_DATE_IN(x) (tallyweave::Date(x))

// Each of these lines defines a pair of functions, here tw_dev_get_AccYear and tw_dev_set_AccYear.
// The Dev overloads one name for both directions: called without an argument it reads, and with
// one it writes. A line's name must therefore match the Dev's method exactly.
TW_DEV_PROPERTY(AccYear, int16_t, TW_SAME, TW_SAME)
TW_DEV_PROPERTY(DateEnd, double, TW_DATE_OUT, TW_DATE_IN)
TW_DEV_PROPERTY(DateBegin, double, TW_DATE_OUT, TW_DATE_IN)
TW_DEV_PROPERTY(MonthEnd, int16_t, TW_SAME, TW_SAME)
TW_DEV_PROPERTY(MonthBegin, int16_t, TW_SAME, TW_SAME)

#undef TW_DEV_PROPERTY
#undef TW_SAME
#undef TW_DATE_OUT
#undef TW_DATE_IN

tw_status tw_dev_set_reuse_reports(tw_dev_t* dev, int reuse) {
  return CatchAsStatus([&] {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    // Any number other than 0 turns the reuse on, so a host's -1 for true works as well as 1.
    dev->dev->ReuseReports(reuse != 0);
    return TW_OK;
  });
}

tw_status tw_dev_Create(tw_dev_t* dev, const tw_variant* iYear, const tw_variant* str_SysDB,
                        const tw_variant* str_AccDB, const char* likeAllChr,
                        const char* DateBrackets) {
  return CatchAsStatus([&] {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    // All arguments are converted into locals before the Dev is touched. A bad third variant
    // therefore leaves the Dev as it was, with nothing of the first two applied.
    tallyweave::Variant year, sys_db, acc_db;
    // The pairs are taken in parameter order, so the first unusable argument decides the status
    // that the host gets.
    for (auto [in, out] : {std::pair{iYear, &year}, {str_SysDB, &sys_db}, {str_AccDB, &acc_db}}) {
      if (const tw_status status = ToVariant(in, *out); status != TW_OK) return status;
    }
    std::string wildcard, brackets;
    // Left out, the wildcard is "%" and the date bracket a single quote. The || stops at the first
    // text that is not UTF-8.
    if (!OptionalText(likeAllChr, "%", wildcard) || !OptionalText(DateBrackets, "'", brackets)) {
      return TW_ERROR_INVALID_UTF8;
    }
    // Create can show a warning, and so run the host's message-box callback. If the host releases
    // the Dev there, this reference keeps the object alive until Create is through.
    std::shared_ptr<Dev> keep = dev->dev;
    keep->Create(year, sys_db, acc_db, wildcard, brackets);
    // Create has run its other steps and shown its warning; the host also learns it here.
    return Dev::AcceptsDateBrackets(brackets) ? TW_OK : TW_ERROR_INVALID_ARGUMENT;
  });
}

tw_status tw_dev_GetReportData(tw_dev_t* dev, tw_connection_t* dCN, char* Sid, size_t Sid_size,
                               const tw_ReportDataType* rdt, int16_t* M1, int16_t* M2, int16_t* YY,
                               const char* Project, const char* Department, const char* Goods,
                               const char* Company, const char* ForeignCur,
                               const int16_t* isQuantity, const int16_t* isIgnoreACL,
                               const char* Dx1, const char* Dx2, const int16_t* isFCur2RMB,
                               int64_t* result) {
  // Done ahead of the checks, so that each refusal below, and an exception too, leaves a defined 0
  // in place of whatever the host's variable held.
  if (result != nullptr) *result = 0;
  return CatchAsStatus([&] {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    if (dCN == nullptr) return TW_ERROR_NULL_HANDLE;
    // Our own reference to the connection: the host may close it from its event callback while
    // the evaluation runs.
    const std::shared_ptr<Connection> keep_connection = Live().FindConnection(dCN);
    // A pointer that was given but is not in the table of live handles is misuse, which is kept
    // apart from the null handle refused above.
    if (!keep_connection) return TW_ERROR_MISUSE;
    if (Sid == nullptr || result == nullptr) return TW_ERROR_NULL_ARGUMENT;
    // Looks at no more than Sid_size bytes, so a buffer without a terminator is not read past its
    // end. With Sid_size 4, "100" and its NUL give length 3 and pass, while four digits without a
    // NUL give 4 and are refused below.
    const size_t sid_length = strnlen(Sid, Sid_size);
    // A Sid_size of 0 ends here as well, since the length is then 0 too. After this line there is
    // room for the code and its terminator.
    if (sid_length == Sid_size) return TW_ERROR_BUFFER_TOO_SMALL;  // no NUL inside the buffer

    tallyweave::ReportRequest request;
    request.Sid.assign(Sid, sid_length);
    if (!tallyweave::support::IsValidUtf8(request.Sid)) return TW_ERROR_INVALID_UTF8;
    // Pairs each optional C text with the request member it fills, so that the loop below treats
    // them all alike: NULL becomes an empty string, and the first text that is not UTF-8 ends the
    // call before anything is evaluated.
    const std::pair<const char*, std::string*> texts[] = {
        {Project, &request.Project}, {Department, &request.Department}, {Goods, &request.Goods},
        {Company, &request.Company}, {ForeignCur, &request.ForeignCur}, {Dx1, &request.Dx1},
        {Dx2, &request.Dx2}};
    for (const auto& [in, out] : texts) {
      if (!OptionalText(in, "", *out)) return TW_ERROR_INVALID_UTF8;
    }
    // A NULL pointer means that the argument was left out: the request keeps the value it was
    // constructed with. The same holds for the numbers and flags that follow.
    if (rdt != nullptr) request.rdt = static_cast<tallyweave::ReportDataType>(*rdt);
    if (M1 != nullptr) request.M1 = *M1;
    if (M2 != nullptr) request.M2 = *M2;
    if (YY != nullptr) request.YY = *YY;
    // Compared with 0 rather than with TW_TRUE, so -1 and 1 both count as true.
    if (isQuantity != nullptr) request.isQuantity = *isQuantity != 0;
    if (isIgnoreACL != nullptr) request.isIgnoreACL = *isIgnoreACL != 0;
    if (isFCur2RMB != nullptr) request.isFCur2RMB = *isFCur2RMB != 0;

    // Our own reference to the Dev, which the host may release from its event callback.
    const std::shared_ptr<Dev> keep_dev = dev->dev;
    // The request carries a bare pointer, which does not keep the connection alive.
    // `keep_connection` does, and has to outlast the evaluation.
    request.dCN = keep_connection.get();
    // The evaluation may change the request's code, year and months; the lines below hand those
    // back to the host, so the same `request` object must be used throughout.
    const tallyweave::Money figure = keep_dev->GetReportData(request);

    // The trimmed code never grows, so it fits where the code was.
    if (request.Sid.size() + 1 > Sid_size) return TW_ERROR_BUFFER_TOO_SMALL;
    // The extra byte is the terminating NUL. The copy starts only after the size check, and a
    // refusal there leaves the months, the year and the zeroed result unwritten as well.
    std::memcpy(Sid, request.Sid.c_str(), request.Sid.size() + 1);
    // These three arguments work both ways: the host gets back the values the request held after
    // the evaluation, but only for the pointers it passed.
    if (M1 != nullptr) *M1 = request.M1;
    if (M2 != nullptr) *M2 = request.M2;
    if (YY != nullptr) *YY = request.YY;
    *result = figure.units();
    return TW_OK;
  });
}

tw_status tw_request_create(tw_request_t** out) {
  return NewHandle<RequestBody>(out, &LiveHandles::AddRequest);
}

tw_status tw_request_free(tw_request_t* request) {
  return FreeHandle(request, &LiveHandles::RemoveRequest);
}

tw_status tw_request_set_text(tw_request_t* request, const char* name, const char* value) {
  return CatchAsStatus([&] {
    std::shared_ptr<RequestBody> body;
    const Parameter* parameter = nullptr;
    if (const tw_status status = FindRequestParameter(
            request, name, {ParameterKind::kText, ParameterKind::kType}, &body, &parameter);
        status != TW_OK) {
      return status;
    }
    if (value == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (!IsUtf8(value)) return TW_ERROR_INVALID_UTF8;
    // "rdt" is stored as an enumeration and not as text, so its name is parsed first. A name that
    // is not recognised is refused and the former type stays in place.
    if (parameter->kind == ParameterKind::kType) {
      const std::optional<tallyweave::ReportDataType> type = tallyweave::ParseReportDataType(value);
      if (!type) return TW_ERROR_INVALID_ARGUMENT;
      body->request.rdt = *type;
      return TW_OK;
    }
    // Goes through TextOf so that "Books" ends up beside the request. Once it is not empty, the
    // calls that work on one book refuse this request; setting it back to "" makes the request
    // usable for them again.
    TextOf(*body, *parameter) = value;
    return TW_OK;
  });
}

tw_status tw_request_set_int(tw_request_t* request, const char* name, int64_t value) {
  return CatchAsStatus([&] {
    std::shared_ptr<RequestBody> body;
    const Parameter* parameter = nullptr;
    if (const tw_status status = FindRequestParameter(
            request, name, {ParameterKind::kInt16, ParameterKind::kType}, &body, &parameter);
        status != TW_OK) {
      return status;
    }
    if (parameter->kind == ParameterKind::kType) {
      // The type is stored through a 32-bit integer, so only that range is tested here. Unlike the
      // text setter, which accepts names it can parse, this way takes the number as it is.
      if (value < INT32_MIN || value > INT32_MAX) return TW_ERROR_OUT_OF_RANGE;
      body->request.rdt = static_cast<tallyweave::ReportDataType>(static_cast<int32_t>(value));
      return TW_OK;
    }
    // Tested before the value is narrowed. Without this, 40000 would be stored as 40000 - 65536 =
    // -25536 and the host would still be told TW_OK.
    if (value < INT16_MIN || value > INT16_MAX) return TW_ERROR_OUT_OF_RANGE;
    body->request.*(parameter->int16) = static_cast<int16_t>(value);
    return TW_OK;
  });
}

tw_status tw_request_set_bool(tw_request_t* request, const char* name, int16_t value) {
  return CatchAsStatus([&] {
    std::shared_ptr<RequestBody> body;
    const Parameter* parameter = nullptr;
    if (const tw_status status =
            FindRequestParameter(request, name, {ParameterKind::kFlag}, &body, &parameter);
        status != TW_OK) {
      return status;
    }
    // The number is reduced to a bool, so tw_request_get_bool later returns TW_TRUE or TW_FALSE
    // and not the number that was set.
    body->request.*(parameter->flag) = value != 0;
    return TW_OK;
  });
}

tw_status tw_request_get_text(const tw_request_t* request, const char* name, char* buffer,
                              size_t size, size_t* needed) {
  return CatchAsStatus([&] {
    std::shared_ptr<RequestBody> body;
    const Parameter* parameter = nullptr;
    // Only kText is listed, so "rdt" can be set by name through tw_request_set_text but not read
    // back as text; its number is read with tw_request_get_int.
    if (const tw_status status =
            FindRequestParameter(request, name, {ParameterKind::kText}, &body, &parameter);
        status != TW_OK) {
      return status;
    }
    return CopyOut(TextOf(*body, *parameter), buffer, size, needed);
  });
}

tw_status tw_request_get_int(const tw_request_t* request, const char* name, int64_t* out) {
  return GetParameter(request, name, {ParameterKind::kInt16, ParameterKind::kType}, out,
                      [](const RequestBody& body, const Parameter& parameter) {
                        // One getter serves both kinds. The kType row has a null `int16`, so the
                        // kind must be tested before the member pointer is used.
                        return parameter.kind == ParameterKind::kType
                                   ? static_cast<int64_t>(body.request.rdt)
                                   : body.request.*(parameter.int16);
                      });
}

tw_status tw_request_get_bool(const tw_request_t* request, const char* name, int16_t* out) {
  return GetParameter(request, name, {ParameterKind::kFlag}, out,
                      [](const RequestBody& body, const Parameter& parameter) {
                        return body.request.*(parameter.flag) ? TW_TRUE : TW_FALSE;
                      });
}

tw_status tw_request_get_value(const tw_request_t* request, int64_t* out) {
  // Money leaves the interface as its whole number of units, which avoids any rounding through a
  // double; tw_money_format turns such a number into text.
  return GetAnswer(request, out, [](const RequestBody& body) { return body.value.units(); });
}

tw_status tw_request_get_failed(const tw_request_t* request, int16_t* out) {
  return GetAnswer(request, out,
                   [](const RequestBody& body) { return body.failed ? TW_TRUE : TW_FALSE; });
}

tw_status tw_request_get_warning_count(const tw_request_t* request, size_t* out) {
  return GetAnswer(request, out, [](const RequestBody& body) { return body.warnings.size(); });
}

tw_status tw_request_get_warning(const tw_request_t* request, size_t index, char* buffer,
                                 size_t size, size_t* needed) {
  return CatchAsStatus([&] {
    std::shared_ptr<RequestBody> body;
    if (const tw_status status = FindRequestBody(request, &body); status != TW_OK) return status;
    // Valid indexes run from 0 to the warning count less one. A request without warnings refuses
    // every index, 0 included.
    if (index >= body->warnings.size()) return TW_ERROR_OUT_OF_RANGE;
    return CopyOut(body->warnings[index], buffer, size, needed);
  });
}

tw_status tw_dev_get_report(tw_dev_t* dev, tw_connection_t* connection,
                            tw_request_t* const* requests, size_t count) {
  return CatchAsStatus([&] {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    std::shared_ptr<Connection> keep_connection;
    if (const tw_status status = FindCallConnection(connection, &keep_connection);
        status != TW_OK) {
      return status;
    }
    // A null list is accepted when the count is 0: the loops then do nothing and the evaluation
    // gets an empty list.
    if (requests == nullptr && count > 0) return TW_ERROR_NULL_ARGUMENT;
    // Every request is checked, and held, before any is evaluated.
    std::vector<std::shared_ptr<RequestBody>> bodies(count);
    // The evaluation works on copies, so a host that changes a request from its callback does not
    // alter the report that is under way.
    std::vector<tallyweave::ReportRequest> list(count);
    for (size_t i = 0; i < count; ++i) {
      if (requests[i] == nullptr) return TW_ERROR_NULL_ARGUMENT;
      bodies[i] = Live().FindRequest(requests[i]);
      if (!bodies[i]) return TW_ERROR_MISUSE;
      // One request that names books refuses the whole call, not just its own answer. At this
      // point no request has been evaluated or changed.
      if (NamesBooks(*bodies[i])) return TW_ERROR_INVALID_ARGUMENT;
      list[i] = bodies[i]->request;
    }
    // Our own reference to the Dev, which the host may release from its event callback.
    const std::shared_ptr<Dev> keep_dev = dev->dev;
    tallyweave::CaughtError call_error;
    std::vector<tallyweave::ReportAnswer> answers =
        keep_dev->GetReport(*keep_connection, list, {}, &call_error);
    // The answers belong to the requests by position, so a list of another length cannot be
    // assigned to them. The call then stops before it writes to any body, and the earlier answers
    // remain.
    if (answers.size() != count) return TW_ERROR_OUT_OF_MEMORY;
    // Writes back only after the whole evaluation is done. If one handle stands in the list twice,
    // both places share one body and the later answer is the one that stays.
    for (size_t i = 0; i < count; ++i) {
      RequestBody& body = *bodies[i];
      tallyweave::ReportAnswer& answer = answers[i];
      // Only the code, the year and the two months return to the parameters, and they replace what
      // the host had set. The others, such as Project, stay as they were, so the request can be
      // evaluated again.
      body.request.Sid = std::move(answer.Sid);
      body.request.YY = answer.YY;
      body.request.M1 = answer.M1;
      body.request.M2 = answer.M2;
      body.value = answer.value;
      body.warnings = std::move(answer.warnings);
      body.failed = answer.failed;
    }
    // A lost connection is reported after the answers have been stored, so the host can still read
    // each request's value, warnings and failed flag.
    return call_error.Number == tallyweave::error_number::kConnectionLost ? TW_ERROR_CONNECTION_LOST
                                                                          : TW_OK;
  });
}

tw_status tw_dev_get_report_data(tw_dev_t* dev, tw_connection_t* connection,
                                 tw_request_t* request) {
  return CatchAsStatus([&] {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    std::shared_ptr<Connection> keep_connection;
    if (const tw_status status = FindCallConnection(connection, &keep_connection);
        status != TW_OK) {
      return status;
    }
    std::shared_ptr<RequestBody> body;
    if (const tw_status status = FindRequestBody(request, &body); status != TW_OK) return status;
    if (NamesBooks(*body)) return TW_ERROR_INVALID_ARGUMENT;
    // The call works on its own copy. Should the evaluation throw, the assignments below are
    // skipped and the body keeps the parameters and the answer it had before.
    tallyweave::ReportRequest call = body->request;
    // Set on the copy alone, so the stored request never holds a pointer to a connection that may
    // be closed later.
    call.dCN = keep_connection.get();
    std::vector<std::string> warnings;
    const std::shared_ptr<Dev> keep_dev = dev->dev;
    const tallyweave::Money value = keep_dev->GetReportData(call, &warnings);
    body->request.Sid = std::move(call.Sid);
    body->request.YY = call.YY;
    body->request.M1 = call.M1;
    body->request.M2 = call.M2;
    body->value = value;
    // Here a single warning counts as failure, whereas tw_dev_get_report takes the flag from the
    // answer. The test must come before the next line, which moves the warnings away.
    body->failed = !warnings.empty();
    body->warnings = std::move(warnings);
    return TW_OK;
  });
}

// The walk hands each line to the host's callback as a view on the stack, valid for the call.
tw_status tw_dev_get_lines(tw_dev_t* dev, tw_connection_t* connection, tw_request_t* request,
                           tw_line_fn callback, void* context) {
  return CatchAsStatus([&] {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    std::shared_ptr<Connection> keep_connection;
    if (const tw_status status = FindCallConnection(connection, &keep_connection);
        status != TW_OK) {
      return status;
    }
    std::shared_ptr<RequestBody> body;
    if (const tw_status status = FindRequestBody(request, &body); status != TW_OK) return status;
    // Refused before the walk, because the lambda below calls the pointer without testing it.
    if (callback == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (NamesBooks(*body)) return TW_ERROR_INVALID_ARGUMENT;
    // As in tw_dev_get_report_data, the evaluation runs on a copy, and the request's body receives
    // the resolved code, year, months and answer only after the last line has been handed out.
    tallyweave::ReportRequest call = body->request;
    call.dCN = keep_connection.get();
    std::vector<std::string> warnings;
    const std::shared_ptr<Dev> keep_dev = dev->dev;
    const tallyweave::Money value = keep_dev->GetLines(
        call,
        [callback, context](const tallyweave::ReportLine& line) {
          // The view only points at the line that the walk is on. A host that needs a line later
          // must copy its fields inside the callback, and must not keep the view.
          const tw_line_t view{&line};
          // The host's 0 is turned into true for the walk, and any other number into false.
          return callback(context, &view) == 0;
        },
        &warnings);
    body->request.Sid = std::move(call.Sid);
    body->request.YY = call.YY;
    body->request.M1 = call.M1;
    body->request.M2 = call.M2;
    body->value = value;
    body->failed = !warnings.empty();
    body->warnings = std::move(warnings);
    return TW_OK;
  });
}

namespace {

// The field `name` of a line for a getter that writes to `out`, or the status that refuses the
// call; whether the field is of the getter's kind is the getter's to check.
tw_status FindLineFieldFor(const tw_line_t* line, const char* name, const void* out,
                           const LineField** field) {
  // Both the view and the line it points to are tested, so a tw_line_t that the host has zeroed
  // itself is answered with a status.
  if (line == nullptr || line->line == nullptr) return TW_ERROR_NULL_HANDLE;
  if (name == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
  *field = FindLineField(name);
  return *field == nullptr ? TW_ERROR_UNKNOWN_NAME : TW_OK;
}

}  // namespace

// Hands out a pointer into the line's own string, without a copy. There is nothing to free, and
// the text is valid only as long as the line, which means during the callback.
tw_status tw_line_get_text(const tw_line_t* line, const char* name, const char** out) {
  return CatchAsStatus([&] {
    const LineField* field = nullptr;
    if (const tw_status status = FindLineFieldFor(line, name, out, &field); status != TW_OK) {
      return status;
    }
    // The table sets one member per field, so a null `text` shows that the name is known but
    // belongs to the money or the flag getter. Using the null member pointer in the next line
    // would be undefined.
    if (field->text == nullptr) return TW_ERROR_WRONG_KIND;
    *out = (line->line->*(field->text)).c_str();
    return TW_OK;
  });
}

tw_status tw_line_get_money(const tw_line_t* line, const char* name, int64_t* out) {
  return CatchAsStatus([&] {
    const LineField* field = nullptr;
    if (const tw_status status = FindLineFieldFor(line, name, out, &field); status != TW_OK) {
      return status;
    }
    // "amount" passes here, but "debit" does not: the line holds its debit and credit as text, so
    // they are read with tw_line_get_text.
    if (field->money == nullptr) return TW_ERROR_WRONG_KIND;
    *out = (line->line->*(field->money)).units();
    return TW_OK;
  });
}

tw_status tw_line_get_bool(const tw_line_t* line, const char* name, int16_t* out) {
  return CatchAsStatus([&] {
    const LineField* field = nullptr;
    if (const tw_status status = FindLineFieldFor(line, name, out, &field); status != TW_OK) {
      return status;
    }
    if (field->flag == nullptr) return TW_ERROR_WRONG_KIND;
    *out = (line->line->*(field->flag)) ? TW_TRUE : TW_FALSE;
    return TW_OK;
  });
}

tw_status tw_money_format(int64_t units, char* buffer, size_t size) {
  return CatchAsStatus([&] {
    // The null stands where the other text calls pass `needed`: this function has no parameter
    // through which to report the size.
    return CopyOut(tallyweave::Money::FromUnits(units).ToString(), buffer, size, nullptr);
  });
}

tw_status tw_connection_open(const char* connection_string, tw_connection_t** out, char** errptr) {
  return CatchAsStatus([&] {
    if (connection_string == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (!IsUtf8(connection_string)) return TW_ERROR_INVALID_UTF8;
    tallyweave::CaughtError error;
    auto connection = Connection::Open(connection_string, &error);
    // The failure is not tested here. An empty pointer goes on to AdoptConnection, which turns it
    // into the error text and TW_ERROR_CANNOT_OPEN.
    return AdoptConnection(std::move(connection), error, out, errptr);
  });
}

tw_status tw_connection_wrap_sqlite(struct sqlite3* db, tw_connection_t** out, char** errptr) {
  return CatchAsStatus([&] {
    // The host's SQLite pointer is treated like a handle, so NULL gives TW_ERROR_NULL_HANDLE here
    // and not TW_ERROR_NULL_ARGUMENT, which is kept for a missing `out`.
    if (db == nullptr) return TW_ERROR_NULL_HANDLE;
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    tallyweave::CaughtError error;
    auto connection = Connection::WrapSqlite(db, &error);
    return AdoptConnection(std::move(connection), error, out, errptr);
  });
}

tw_status tw_connection_wrap_postgres(struct pg_conn* conn, tw_connection_t** out, char** errptr) {
  return CatchAsStatus([&] {
    if (conn == nullptr) return TW_ERROR_NULL_HANDLE;
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    tallyweave::CaughtError error;
    auto connection = Connection::WrapPostgres(conn, &error);
    return AdoptConnection(std::move(connection), error, out, errptr);
  });
}

// Closing has no status to give: a failure to close is dropped.
void tw_connection_close(tw_connection_t* connection) {
  (void)CatchAsStatus([&] {
    // NULL and a handle that is no longer in the table are passed over silently, so closing twice
    // does nothing the second time. As the table is asked first, such a pointer is not used.
    if (connection == nullptr || !Live().RemoveConnection(connection)) return TW_OK;
    std::unique_ptr<tw_connection_t> handle(connection);
    // An evaluation still running on it (closed from the host's event callback) keeps the
    // connection until it returns; it closes when its last holder lets go.
    if (handle->connection.use_count() == 1) handle->connection->Close();
    // Lets go of the handle's reference. If an evaluation holds another, the count was 2 above,
    // Close was not called, and the connection object lives on until that evaluation returns.
    handle->connection.reset();
    return TW_OK;
  });
}

tw_status tw_connection_begin_snapshot(tw_connection_t* connection) {
  return CatchAsStatus([&] {
    if (connection == nullptr) return TW_ERROR_NULL_HANDLE;
    const std::shared_ptr<Connection> live = Live().FindConnection(connection);
    if (!live) return TW_ERROR_MISUSE;
    // A snapshot that could not be begun has no status of its own and is reported as
    // TW_ERROR_CANNOT_OPEN.
    return live->BeginSnapshot() ? TW_OK : TW_ERROR_CANNOT_OPEN;
  });
}

tw_status tw_connection_end_snapshot(tw_connection_t* connection) {
  return CatchAsStatus([&] {
    if (connection == nullptr) return TW_ERROR_NULL_HANDLE;
    const std::shared_ptr<Connection> live = Live().FindConnection(connection);
    // Ending a snapshot where none is open gets the same TW_ERROR_MISUSE as a released handle, so
    // begin and end calls have to be paired.
    if (!live || !live->InSnapshot()) return TW_ERROR_MISUSE;
    live->EndSnapshot();
    return TW_OK;
  });
}

tw_status tw_set_message_box(tw_message_box_fn callback, void* user_data) {
  return CatchAsStatus([&] {
    ChangeThreadHooks([&](tallyweave::PlatformHooks& hooks) {
      // NULL removes the hook, leaving an empty std::function. This needs its own branch: a lambda
      // wrapped around a null callback would look like a hook and crash when called.
      if (callback == nullptr) {
        hooks.message_box = nullptr;
      } else {
        // `user_data` is captured as a bare pointer, so what it points to must remain valid for as
        // long as this hook is in force. The message text is lent for the duration of the call and
        // has to be copied if the host keeps it.
        hooks.message_box = [callback, user_data](const std::string& message) {
          callback(user_data, message.c_str());
        };
      }
    });
    return TW_OK;
  });
}

tw_status tw_set_process_events(tw_process_events_fn callback, void* user_data) {
  return CatchAsStatus([&] {
    ChangeThreadHooks([&](tallyweave::PlatformHooks& hooks) {
      if (callback == nullptr) {
        hooks.process_events = nullptr;
      } else {
        // Captured by value, because the lambda outlives this call; the host's data behind the
        // pointer has to outlive the hook.
        hooks.process_events = [callback, user_data] { callback(user_data); };
      }
    });
    return TW_OK;
  });
}

tw_status tw_set_current_month(int month) {
  return CatchAsStatus([&] {
    // 0 is let through on purpose: it is not a month but the request, handled below, to drop a
    // month set earlier.
    if (month < 0 || month > 12) return TW_ERROR_INVALID_ARGUMENT;
    ChangeThreadHooks([&](tallyweave::PlatformHooks& hooks) {
      if (month == 0) {
        hooks.current_month = nullptr;
      } else {
        // The hook returns the number set here whatever the calendar says, until this thread sets
        // another month or 0.
        hooks.current_month = [month] { return month; };
      }
    });
    return TW_OK;
  });
}

}  // extern "C"

// ---- The trial balance ----------------------------------------------------------------------

namespace {

using tallyweave::PeriodColumns;
using tallyweave::TrialBalanceOptions;

// The options of a trial-balance object by name, with their kinds (see the header's table).
enum class OptionKind { kText, kInt16, kDepth, kColumns, kMonths, kFlag };

// One row of the option table, built like Parameter: one member pointer at most. Depth, columns
// and months have none, so code that meets those kinds has to handle them before it uses a
// pointer.
struct TrialBalanceOption {
  const char* name;
  OptionKind kind;
  std::string TrialBalanceOptions::*text = nullptr;
  int16_t TrialBalanceOptions::*int16 = nullptr;
  bool TrialBalanceOptions::*flag = nullptr;
};

using Options = TrialBalanceOptions;
// "months" has no storage of its own: it is another way to write M1 and M2. After setting
// "months", reading "M1" gives its first month, and setting "M1" afterwards changes what "months"
// reads.
const TrialBalanceOption kTrialBalanceOptions[] = {
    {"YY", OptionKind::kInt16, nullptr, &Options::YY},
    {"M1", OptionKind::kInt16, nullptr, &Options::M1},
    {"M2", OptionKind::kInt16, nullptr, &Options::M2},
    {"depth", OptionKind::kDepth},
    {"columns", OptionKind::kColumns},
    {"months", OptionKind::kMonths},
    {"Project", OptionKind::kText, &Options::Project},
    {"Department", OptionKind::kText, &Options::Department},
    {"Goods", OptionKind::kText, &Options::Goods},
    {"Company", OptionKind::kText, &Options::Company},
    {"ForeignCur", OptionKind::kText, &Options::ForeignCur},
    {"isQuantity", OptionKind::kFlag, nullptr, nullptr, &Options::isQuantity},
    {"isFCur2RMB", OptionKind::kFlag, nullptr, nullptr, &Options::isFCur2RMB},
    {"nonzero", OptionKind::kFlag, nullptr, nullptr, &Options::nonzero},
    // The books of a group it adds up: kept beside the options (no text member).
    {"Books", OptionKind::kText},
};

// The text option of a trial-balance body: one of the options, or its Books.
std::string& TextOf(TrialBalanceBody& body, const TrialBalanceOption& option) {
  // As with the request's TextOf, a missing member means Books, so that row must remain the only
  // kText one without a member.
  return option.text == nullptr ? body.books : body.options.*(option.text);
}

// Used in both directions, by the text setter to find the value and by the text getter to find the
// name. A PeriodColumns value without a row here could not be set by name, and reading it would
// end in TW_ERROR_INTERNAL.
constexpr std::pair<const char*, PeriodColumns> kColumnNames[] = {
    {"none", PeriodColumns::kNone},
    {"month", PeriodColumns::kMonth},
    {"quarter", PeriodColumns::kQuarter},
};

// The names of the result that the yes/no getter reads besides the options.
bool IsResultFlag(std::string_view name) { return name == "ties" || name == "failed"; }

// Runs `work` on the live body of a trial-balance handle, keeping every exception inside;
// refuses a null handle and one released already.
template <typename Handle, typename Work>
tw_status OnTrialBalance(Handle* handle, Work&& work) {
  return CatchAsStatus([&] {
    if (handle == nullptr) return TW_ERROR_NULL_HANDLE;
    // This reference is held until `work` has returned. A host callback that frees the trial
    // balance during an evaluation therefore leaves the body intact for the code still writing to
    // it.
    const std::shared_ptr<TrialBalanceBody> body = Live().FindTrialBalance(handle);
    if (!body) return TW_ERROR_MISUSE;
    return work(*body);
  });
}

// Runs `work` on the option `name` of a trial-balance handle when the option is of one of the
// `kinds`; refuses it as a request's parameter is refused.
template <typename Handle, typename Work>
tw_status OnTrialBalanceOption(Handle* handle, const char* name,
                               std::initializer_list<OptionKind> kinds, Work&& work) {
  // The name is looked up inside OnTrialBalance, so a null or released handle is reported before a
  // bad name.
  return OnTrialBalance(handle, [&](TrialBalanceBody& body) {
    if (name == nullptr) return TW_ERROR_NULL_ARGUMENT;
    for (const TrialBalanceOption& option : kTrialBalanceOptions) {
      if (std::strcmp(option.name, name) != 0) continue;
      for (const OptionKind kind : kinds) {
        // `work` runs only for a kind that the caller listed, which is what allows it to use the
        // matching member pointer without a null test.
        if (option.kind == kind) return work(body, option);
      }
      return TW_ERROR_WRONG_KIND;
    }
    // "ties" and "failed" are names of the result, not options. Setting one, or reading it as
    // text, is the wrong kind rather than an unknown name; a misspelt name such as "tie" is
    // unknown.
    return IsResultFlag(name) ? TW_ERROR_WRONG_KIND : TW_ERROR_UNKNOWN_NAME;
  });
}

// The fields of a row by name, with the getter that reads each.
enum class RowFieldKind { kText, kInt, kFlag, kMoney };

// Decides which getter may read a row's field, and is asked before the row is touched. The names
// are separate from those of a report line: "debit" is money here, but text there.
std::optional<RowFieldKind> RowFieldKindOf(std::string_view name) {
  for (const char* text : {"code", "name", "side", "parent"}) {
    if (name == text) return RowFieldKind::kText;
  }
  if (name == "level") return RowFieldKind::kInt;
  if (name == "has_children" || name == "failed") return RowFieldKind::kFlag;
  for (const char* money : {"opening", "debit", "credit", "closing", "opening_debit",
                            "opening_credit", "closing_debit", "closing_credit"}) {
    if (name == money) return RowFieldKind::kMoney;
  }
  return std::nullopt;
}

// Expects a name that RowFieldKindOf has already classed as money, since it has no way to refuse
// one.
tallyweave::Money FigureOf(const tallyweave::TrialBalanceFigures& figures, std::string_view name) {
  if (name == "opening") return figures.opening;
  if (name == "debit") return figures.debit;
  if (name == "credit") return figures.credit;
  if (name == "closing") return figures.closing;
  if (name == "opening_debit") return figures.opening_sides.debit;
  if (name == "opening_credit") return figures.opening_sides.credit;
  if (name == "closing_debit") return figures.closing_sides.debit;
  // Stands for "closing_credit" without testing it. A money name added to RowFieldKindOf without a
  // branch above would silently return this figure.
  return figures.closing_sides.credit;
}

// Totals exist by side only, so the row fields "opening" and "closing" have no counterpart and
// give nullopt. tw_trial_balance_total_get_money relies on that to refuse a name.
std::optional<tallyweave::Money> TotalOf(const tallyweave::TrialBalanceTotals& totals,
                                         std::string_view name) {
  if (name == "opening_debit") return totals.opening.debit;
  if (name == "opening_credit") return totals.opening.credit;
  if (name == "debit") return totals.turnover.debit;
  if (name == "credit") return totals.turnover.credit;
  if (name == "closing_debit") return totals.closing.debit;
  if (name == "closing_credit") return totals.closing.credit;
  return std::nullopt;
}

// Runs `work` on row `row` of a trial balance for a getter of field `name` of `kind` (which
// writes to `out` when it has no buffer); refuses an unknown field, one of another getter, a
// null output and a row past the end.
template <typename Work>
tw_status OnRowField(const tw_trial_balance_t* handle, size_t row, const char* name,
                     RowFieldKind kind, const void* out, Work&& work) {
  return OnTrialBalance(handle, [&](TrialBalanceBody& body) {
    // The text getter writes through a buffer and passes a null `out`, so that kind is excused
    // from the test; for the other kinds a null would be written through in `work`.
    if (name == nullptr || (kind != RowFieldKind::kText && out == nullptr)) {
      return TW_ERROR_NULL_ARGUMENT;
    }
    const std::optional<RowFieldKind> found = RowFieldKindOf(name);
    // The name and its kind are settled before the row number, so a misspelt field is reported
    // even when the trial balance has no rows yet.
    if (!found) return TW_ERROR_UNKNOWN_NAME;
    if (*found != kind) return TW_ERROR_WRONG_KIND;
    if (row >= body.result.rows.size()) return TW_ERROR_OUT_OF_RANGE;
    return work(body.result.rows[row]);
  });
}

// The texts of a result list by its name ("differences", "warnings"), or null.
const std::vector<std::string>* MessagesOf(const tallyweave::TrialBalance& result,
                                           std::string_view name) {
  // Returns a pointer into the result and not a copy. It must be used while the body is held and
  // before another evaluation replaces the result.
  if (name == "differences") return &result.differences;
  if (name == "warnings") return &result.warnings;
  return nullptr;
}

// The status of a call that made no trial balance.
tw_status StatusOfTrialBalanceError(const tallyweave::CaughtError& error) {
  switch (error.Number) {
    case tallyweave::error_number::kConnectionLost:
      return TW_ERROR_CONNECTION_LOST;
    case tallyweave::error_number::kInvalidArgument:
      return TW_ERROR_INVALID_ARGUMENT;
    case tallyweave::error_number::kOutOfMemory:
      return TW_ERROR_OUT_OF_MEMORY;
    // An error number without a case of its own is reported as books that cannot be read;
    // tw_trial_balance_get_error still gives the exact number and description.
    default:
      return TW_ERROR_UNREADABLE_BOOKS;
  }
}

}  // namespace

extern "C" {

tw_status tw_trial_balance_create(tw_trial_balance_t** out) {
  return NewHandle<TrialBalanceBody>(out, &LiveHandles::AddTrialBalance);
}

tw_status tw_trial_balance_free(tw_trial_balance_t* trial_balance) {
  return FreeHandle(trial_balance, &LiveHandles::RemoveTrialBalance);
}

tw_status tw_trial_balance_set_text(tw_trial_balance_t* trial_balance, const char* name,
                                    const char* value) {
  return OnTrialBalanceOption(trial_balance, name,
                              {OptionKind::kText, OptionKind::kColumns, OptionKind::kMonths},
                              [&](TrialBalanceBody& body, const TrialBalanceOption& option) {
                                if (value == nullptr) return TW_ERROR_NULL_ARGUMENT;
                                if (!IsUtf8(value)) return TW_ERROR_INVALID_UTF8;
                                // The three kinds share this setter and differ in where the text
                                // goes: plain text is stored as it is, months are parsed into two
                                // numbers, and anything left is a name for the columns.
                                if (option.kind == OptionKind::kText) {
                                  TextOf(body, option) = value;
                                  return TW_OK;
                                }
                                if (option.kind == OptionKind::kMonths) {
                                  // The months text as every other way in reads it; it sets
                                  // M1 and M2.
                                  tallyweave::MonthRangeFault fault;
                                  const auto months = tallyweave::ParseMonthRange(value, &fault);
                                  // Tested before either month is assigned, so an unreadable range
                                  // leaves the former pair whole instead of half replaced.
                                  if (!months) return TW_ERROR_INVALID_ARGUMENT;
                                  body.options.M1 = months->first;
                                  body.options.M2 = months->second;
                                  return TW_OK;
                                }
                                for (const auto& [text, columns] : kColumnNames) {
                                  if (std::strcmp(text, value) != 0) continue;
                                  body.options.columns = columns;
                                  return TW_OK;
                                }
                                // Reached when no row of kColumnNames matches. The comparison is
                                // exact, so "Month" ends here and the former columns stay.
                                return TW_ERROR_INVALID_ARGUMENT;
                              });
}

tw_status tw_trial_balance_set_int(tw_trial_balance_t* trial_balance, const char* name,
                                   int64_t value) {
  return OnTrialBalanceOption(trial_balance, name, {OptionKind::kInt16, OptionKind::kDepth},
                              [&](TrialBalanceBody& body, const TrialBalanceOption& option) {
                                if (option.kind == OptionKind::kDepth) {
                                  // The depth is an int and may not be negative, so it has limits
                                  // of its own; the 16-bit limits below are for the year and the
                                  // months.
                                  if (value < 0 || value > INT32_MAX) return TW_ERROR_OUT_OF_RANGE;
                                  body.options.depth = static_cast<int>(value);
                                  return TW_OK;
                                }
                                // Refuses what the 16-bit member cannot hold: 70000 would
                                // otherwise be stored as 70000 - 65536 = 4464. Whether the number
                                // makes sense as a year or month is not tested here.
                                if (value < INT16_MIN || value > INT16_MAX)
                                  return TW_ERROR_OUT_OF_RANGE;
                                body.options.*(option.int16) = static_cast<int16_t>(value);
                                return TW_OK;
                              });
}

tw_status tw_trial_balance_set_bool(tw_trial_balance_t* trial_balance, const char* name,
                                    int16_t value) {
  return OnTrialBalanceOption(trial_balance, name, {OptionKind::kFlag},
                              [&](TrialBalanceBody& body, const TrialBalanceOption& option) {
                                // Any number other than 0 is stored as true, as with a request's
                                // flags.
                                body.options.*(option.flag) = value != 0;
                                return TW_OK;
                              });
}

tw_status tw_trial_balance_get_text(const tw_trial_balance_t* trial_balance, const char* name,
                                    char* buffer, size_t size, size_t* needed) {
  return OnTrialBalanceOption(
      trial_balance, name, {OptionKind::kText, OptionKind::kColumns, OptionKind::kMonths},
      [&](TrialBalanceBody& body, const TrialBalanceOption& option) {
        if (option.kind == OptionKind::kText) {
          return CopyOut(TextOf(body, option), buffer, size, needed);
        }
        if (option.kind == OptionKind::kMonths) {
          // Written from the two stored months, not from the text once set: M1 = 1 and M2 = 12
          // read "1-12", and a single month 3 reads "3-3".
          return CopyOut(std::to_string(body.options.M1) + "-" + std::to_string(body.options.M2),
                         buffer, size, needed);
        }
        for (const auto& [text, columns] : kColumnNames) {
          if (columns == body.options.columns) return CopyOut(text, buffer, size, needed);
        }
        // Comes up only if the stored columns value has no row in kColumnNames. The setter takes
        // its values from that table, so it cannot cause this.
        return TW_ERROR_INTERNAL;
      });
}

tw_status tw_trial_balance_get_int(const tw_trial_balance_t* trial_balance, const char* name,
                                   int64_t* out) {
  return OnTrialBalanceOption(trial_balance, name, {OptionKind::kInt16, OptionKind::kDepth},
                              [&](TrialBalanceBody& body, const TrialBalanceOption& option) {
                                // Asked after the option has been found and its kind accepted, so
                                // a wrong name is reported ahead of a null `out`.
                                if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
                                *out = option.kind == OptionKind::kDepth
                                           ? body.options.depth
                                           : body.options.*(option.int16);
                                return TW_OK;
                              });
}

tw_status tw_trial_balance_get_bool(const tw_trial_balance_t* trial_balance, const char* name,
                                    int16_t* out) {
  // The result's names are caught first because they are not in the option table, where the search
  // would end in TW_ERROR_WRONG_KIND. A null name skips this branch and is refused by
  // OnTrialBalanceOption.
  if (name != nullptr && IsResultFlag(name)) {
    return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
      if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
      // IsResultFlag has let only two names through, so whatever is not "ties" is "failed".
      const bool flag = std::strcmp(name, "ties") == 0 ? body.result.ties() : body.result.failed;
      *out = flag ? TW_TRUE : TW_FALSE;
      return TW_OK;
    });
  }
  return OnTrialBalanceOption(trial_balance, name, {OptionKind::kFlag},
                              [&](TrialBalanceBody& body, const TrialBalanceOption& option) {
                                if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
                                *out = body.options.*(option.flag) ? TW_TRUE : TW_FALSE;
                                return TW_OK;
                              });
}

tw_status tw_dev_get_trial_balance(tw_dev_t* dev, tw_connection_t* connection,
                                   tw_trial_balance_t* trial_balance) {
  return CatchAsStatus([&] {
    if (const tw_status status = CheckDev(dev); status != TW_OK) return status;
    std::shared_ptr<Connection> keep_connection;
    if (const tw_status status = FindCallConnection(connection, &keep_connection);
        status != TW_OK) {
      return status;
    }
    return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
      // Books of a group cannot be read over this one connection. The call is refused before the
      // result is touched, so an earlier trial balance can still be read.
      if (!body.books.empty()) return TW_ERROR_INVALID_ARGUMENT;  // a group's
      // Our own reference to the Dev, which the host may release from its event callback (the
      // body is held by OnTrialBalance), and our own copy of the options, which it may set.
      const std::shared_ptr<Dev> keep_dev = dev->dev;
      const TrialBalanceOptions options = body.options;
      tallyweave::CaughtError error;
      std::optional<tallyweave::TrialBalance> result =
          keep_dev->GetTrialBalance(*keep_connection, options, &error);
      if (!result) {
        // Clears what an earlier evaluation left, so that after a failure the getters find no rows
        // instead of figures that belong to other options.
        body.result = tallyweave::TrialBalance();
        body.error = error;
        return StatusOfTrialBalanceError(error);
      }
      // The year and months that were really used go back into the options, where the host can
      // read them. These three lines must come before the result is moved into the body.
      body.options.YY = result->YY;
      body.options.M1 = result->M1;
      body.options.M2 = result->M2;
      body.result = std::move(*result);
      // Removes the error of an earlier failed call; otherwise tw_trial_balance_get_error would go
      // on reporting it beside a good result.
      body.error = tallyweave::CaughtError();
      return TW_OK;
    });
  });
}

tw_status tw_trial_balance_get_error(const tw_trial_balance_t* trial_balance, char* buffer,
                                     size_t size, size_t* needed) {
  return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
    const tallyweave::CaughtError& error = body.error;
    // Number 0 means that no error is stored, and it gives an empty text and TW_OK. Otherwise the
    // text has the form that AdoptConnection uses: the number, a space and the description.
    return CopyOut(
        error.Number == 0 ? std::string() : std::to_string(error.Number) + " " + error.Description,
        buffer, size, needed);
  });
}

tw_status tw_trial_balance_get_count(const tw_trial_balance_t* trial_balance, const char* name,
                                     size_t* out) {
  return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
    if (name == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const std::string_view wanted = name;
    // The two message lists are tried first; "rows" and "periods" can be counted too, but hold no
    // texts, which is why they are named separately below.
    if (const std::vector<std::string>* texts = MessagesOf(body.result, wanted)) {
      *out = texts->size();
    } else if (wanted == "rows") {
      *out = body.result.rows.size();
    } else if (wanted == "periods") {
      *out = body.result.periods.size();
    } else {
      return TW_ERROR_UNKNOWN_NAME;
    }
    return TW_OK;
  });
}

tw_status tw_trial_balance_get_message(const tw_trial_balance_t* trial_balance, const char* name,
                                       size_t index, char* buffer, size_t size, size_t* needed) {
  return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
    if (name == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const std::string_view wanted = name;
    const std::vector<std::string>* texts = MessagesOf(body.result, wanted);
    if (texts == nullptr) {
      // Lists that can be counted but have no messages are told apart from names that do not
      // exist, so the host learns that the name was right and the getter wrong.
      return wanted == "rows" || wanted == "periods" ? TW_ERROR_WRONG_KIND : TW_ERROR_UNKNOWN_NAME;
    }
    if (index >= texts->size()) return TW_ERROR_OUT_OF_RANGE;
    return CopyOut((*texts)[index], buffer, size, needed);
  });
}

tw_status tw_trial_balance_period_get_int(const tw_trial_balance_t* trial_balance, size_t period,
                                          const char* name, int64_t* out) {
  return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
    if (name == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    // Only two names exist, so one flag is enough: once the next line has refused everything else,
    // false means "M2".
    const bool first = std::strcmp(name, "M1") == 0;
    if (!first && std::strcmp(name, "M2") != 0) return TW_ERROR_UNKNOWN_NAME;
    if (period >= body.result.periods.size()) return TW_ERROR_OUT_OF_RANGE;
    const tallyweave::TrialBalancePeriod& months = body.result.periods[period];
    *out = first ? months.M1 : months.M2;
    return TW_OK;
  });
}

tw_status tw_trial_balance_total_get_money(const tw_trial_balance_t* trial_balance, size_t period,
                                           const char* name, int64_t* out) {
  return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
    if (name == nullptr || out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    // The name is tried on an empty set of totals, where only the presence of an answer matters
    // and not its value. A bad name is thus reported even if there are no periods, and the
    // dereference below is sure to find a value.
    if (!TotalOf(tallyweave::TrialBalanceTotals(), name)) return TW_ERROR_UNKNOWN_NAME;
    if (period >= body.result.totals.size()) return TW_ERROR_OUT_OF_RANGE;
    *out = TotalOf(body.result.totals[period], name)->units();
    return TW_OK;
  });
}

tw_status tw_trial_balance_row_get_text(const tw_trial_balance_t* trial_balance, size_t row,
                                        const char* name, char* buffer, size_t size,
                                        size_t* needed) {
  return OnRowField(trial_balance, row, name, RowFieldKind::kText, nullptr,
                    [&](const tallyweave::TrialBalanceRow& line) {
                      const std::string_view wanted = name;
                      if (wanted == "side") {
                        // Two sides are told apart by one test: whatever is not kDebit is written
                        // with the credit sign.
                        const bool debit = line.side == tallyweave::BalanceSide::kDebit;
                        return CopyOut(debit ? "借" : "贷", buffer, size, needed);
                      }
                      // OnRowField has let only the four text names through and "side" has
                      // returned above, so the last branch can only be "parent".
                      return CopyOut(wanted == "code"   ? line.code
                                     : wanted == "name" ? line.name
                                                        : line.parent,
                                     buffer, size, needed);
                    });
}

tw_status tw_trial_balance_row_get_int(const tw_trial_balance_t* trial_balance, size_t row,
                                       const char* name, int64_t* out) {
  // "level" is the only field of this kind, so once the kind is accepted there is nothing left to
  // choose. A second integer field would need a branch on the name here.
  return OnRowField(trial_balance, row, name, RowFieldKind::kInt, out,
                    [&](const tallyweave::TrialBalanceRow& line) {
                      *out = line.level;
                      return TW_OK;
                    });
}

tw_status tw_trial_balance_row_get_bool(const tw_trial_balance_t* trial_balance, size_t row,
                                        const char* name, int16_t* out) {
  return OnRowField(trial_balance, row, name, RowFieldKind::kFlag, out,
                    [&](const tallyweave::TrialBalanceRow& line) {
                      // Two names have the flag kind; not being "failed" therefore means
                      // "has_children".
                      const bool failed = std::strcmp(name, "failed") == 0;
                      *out = (failed ? line.failed : line.has_children) ? TW_TRUE : TW_FALSE;
                      return TW_OK;
                    });
}

tw_status tw_trial_balance_row_get_money(const tw_trial_balance_t* trial_balance, size_t row,
                                         size_t period, const char* name, int64_t* out) {
  return OnRowField(trial_balance, row, name, RowFieldKind::kMoney, out,
                    [&](const tallyweave::TrialBalanceRow& line) {
                      // Tested against this row's own figures, as the last of the checks: the
                      // name, its kind and the row number have passed by now, so
                      // TW_ERROR_OUT_OF_RANGE from this line is about the period.
                      if (period >= line.figures.size()) return TW_ERROR_OUT_OF_RANGE;
                      *out = FigureOf(line.figures[period], name).units();
                      return TW_OK;
                    });
}

// These are the warnings attached to one row; the list that belongs to the trial balance as a
// whole is read under the name "warnings" with tw_trial_balance_get_message.
tw_status tw_trial_balance_row_get_warning_count(const tw_trial_balance_t* trial_balance,
                                                 size_t row, size_t* out) {
  return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (row >= body.result.rows.size()) return TW_ERROR_OUT_OF_RANGE;
    *out = body.result.rows[row].warnings.size();
    return TW_OK;
  });
}

tw_status tw_trial_balance_row_get_warning(const tw_trial_balance_t* trial_balance, size_t row,
                                           size_t index, char* buffer, size_t size,
                                           size_t* needed) {
  return OnTrialBalance(trial_balance, [&](TrialBalanceBody& body) {
    if (row >= body.result.rows.size()) return TW_ERROR_OUT_OF_RANGE;
    // The row must be checked before this reference is taken, and the reference is good only
    // within this call, while OnTrialBalance holds the body.
    const std::vector<std::string>& warnings = body.result.rows[row].warnings;
    // A second test with the same status: the host cannot tell from it whether the row or the
    // warning index was too large, but the warning count of the row will show it.
    if (index >= warnings.size()) return TW_ERROR_OUT_OF_RANGE;
    return CopyOut(warnings[index], buffer, size, needed);
  });
}

}  // extern "C"
