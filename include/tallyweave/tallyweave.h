/* Tallyweave C interface: the component boundary that hosts load as libtallyweave.so.
 *
 * Usable from C99 and from C++; it names no C++ type. Link with `pkg-config --cflags --libs
 * tallyweave`, or find_package(Tallyweave) and the imported target Tallyweave::tallyweave.
 *
 * Conventions
 * -----------
 * Handles. tw_dev_t (a Dev object), tw_connection_t (a database connection), tw_request_t (a
 * request and its answer), tw_trial_balance_t (a trial balance's options and result),
 * tw_template_t (a report template), tw_fill_t (a fill of one and its result) and tw_group_t
 * (several named books read together) are opaque; so
 * is tw_line_t, a view that tw_dev_get_lines lends its callback and that the host never owns. The
 * host owns every handle it receives: a Dev is released with tw_dev_release, a connection with
 * tw_connection_close, a request with tw_request_free, a trial balance with
 * tw_trial_balance_free, a template with tw_template_free, a fill with tw_fill_free, a group with
 * tw_group_free. Releasing
 * NULL does nothing.
 *   Using a handle after its release is the host's fault, which the library catches as a best
 * effort: it keeps the addresses of the live handles and looks every handle up there before it
 * touches it, so a Dev released already (a second tw_dev_release, any call on it), a connection
 * closed already (passed to GetReportData), or a pointer the library never handed out gives
 * TW_ERROR_MISUSE and does nothing, without reading the freed memory; a second
 * tw_connection_close does nothing. The check cannot tell a stale pointer from a newer handle that
 * the allocator happened to place at the same address: such a call works on the newer handle. Do
 * not rely on the check; set a pointer to NULL when its handle goes.
 *
 * Errors. Every function that can fail returns a tw_status: TW_OK (0) on success, otherwise one
 * of the TW_ERROR_* codes below; tw_status_text gives its text. A NULL handle, a NULL required
 * pointer, a Sid buffer without its terminating NUL inside its size, an output buffer that is too
 * small, or text that is not well-formed UTF-8 is reported by its code and never crashes. No C++
 * exception leaves this interface.
 *   GetReportData itself does not fail towards the host: an unexpected error while computing a
 * figure is shown to the user as a warning through the calling thread's message-box callback
 * (tw_set_message_box) and the figure computed so far is returned with TW_OK.
 *
 * Strings. All text is NUL-terminated UTF-8. Strings passed in are only read during the call and
 * stay the caller's. Results that are text are copied into a buffer that the caller provides with
 * its size in bytes (the terminating NUL included); when the buffer is too small the call returns
 * TW_ERROR_BUFFER_TOO_SMALL and, where the function has a `needed` parameter, stores the size
 * that would have sufficed. An error message returned through a `char** errptr` (which may be
 * NULL) is a new string allocated by the library, which the caller releases with tw_free; on
 * success *errptr is left untouched.
 *
 * By-pointer parameters. GetReportData takes its parameters by pointer, as the caller's own
 * variables: it writes the trimmed Sid back into the caller's buffer and the defaulted YY, M1 and
 * M2 into the caller's integers. A NULL pointer for an optional parameter means "left out": the
 * parameter takes its default, as a fresh variable would, and nothing is written back for it.
 *
 * Yes/no values are 16-bit: TW_TRUE (-1) and TW_FALSE (0); any value other than 0 counts as yes.
 * Dates are doubles counting days since 1899-12-30, the fraction being the time of day (so
 * 0.0 is 1899-12-30 00:00 and 39083.0 is 2007-01-01). Money is a signed 64-bit count of
 * ten-thousandths (four decimals); tw_money_format writes it as text.
 *
 * Threads. A Dev belongs to the thread that created it and is used and released on that thread
 * only; a call on it from another thread returns TW_ERROR_WRONG_THREAD and does nothing. All Dev
 * objects of one thread share that thread's settings (what Create writes); releasing any of them
 * discards those settings, and the next use starts from fresh, empty ones. Threads never share
 * settings. The hooks (message box, event processing, fixed month) are per thread as well and
 * outlive the release of a Dev. A connection may be handed between threads but never used by two
 * at once. The library starts no threads but a group's (see Groups): one per book, each with its
 * own connection, Dev and settings. Its one lock guards the table of live handles and is held
 * only while an entry point looks its handle up.
 *
 * Callbacks must return normally: they must not throw a C++ exception or longjmp out of the
 * library. The message-box callback returns once the user has dismissed the warning.
 */
#ifndef TALLYWEAVE_TALLYWEAVE_H_
#define TALLYWEAVE_TALLYWEAVE_H_

#include <stddef.h>
#include <stdint.h>

#if defined(TALLYWEAVE_BUILDING_LIBRARY)
#define TALLYWEAVE_EXPORT __attribute__((visibility("default")))
#else
#define TALLYWEAVE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TALLYWEAVE_VERSION_MAJOR 1
#define TALLYWEAVE_VERSION_MINOR 0
#define TALLYWEAVE_VERSION_PATCH 0

/* The class that tw_create_instance creates: its name, its programmatic name and its class id. */
#define TALLYWEAVE_CLASS_NAME "Dev"
#define TALLYWEAVE_PROGID "TallyweaveInterface.Dev"
#define TALLYWEAVE_CLSID_DEV "{5D6C0E1A-8F3B-4B7E-9A21-3C4D7E8F9A10}"

/* Size of a buffer that holds any money text of tw_money_format ("-922337203685477.5808"). */
#define TALLYWEAVE_MONEY_TEXT_SIZE 32

#define TW_TRUE ((int16_t)-1)
#define TW_FALSE ((int16_t)0)

typedef enum tw_status {
  TW_OK = 0,
  TW_ERROR_NULL_HANDLE = 1,       /* the handle argument is NULL */
  TW_ERROR_NULL_ARGUMENT = 2,     /* a required pointer argument is NULL */
  TW_ERROR_BUFFER_TOO_SMALL = 3,  /* an output buffer, or the Sid buffer, is too small */
  TW_ERROR_INVALID_UTF8 = 4,      /* a text argument is not well-formed UTF-8 */
  TW_ERROR_INVALID_ARGUMENT = 5,  /* a value out of its range (a variant kind, a month) */
  TW_ERROR_CANNOT_OPEN = 6,       /* a connection could not be opened or wrapped */
  TW_ERROR_UNKNOWN_CLASS = 7,     /* tw_create_instance: no class of that name or id */
  TW_ERROR_WRONG_THREAD = 8,      /* a Dev used from a thread other than its own */
  TW_ERROR_OUT_OF_MEMORY = 9,     /* an allocation failed */
  TW_ERROR_INTERNAL = 10,         /* an unexpected failure inside the library */
  TW_ERROR_MISUSE = 11,           /* a handle released or closed already, or not the library's */
  TW_ERROR_UNKNOWN_NAME = 12,     /* a request parameter of that name does not exist */
  TW_ERROR_OUT_OF_RANGE = 13,     /* a number outside its parameter's range; an index too large */
  TW_ERROR_WRONG_KIND = 14,       /* a value of the wrong kind for the parameter named */
  TW_ERROR_CONNECTION_LOST = 15,  /* the connection was lost during a whole-report call */
  TW_ERROR_UNREADABLE_BOOKS = 16, /* the books lack what the call reads (a year without a chart) */
  TW_ERROR_TEMPLATE = 17          /* a template cannot be read or filled: its messages say why */
} tw_status;

typedef struct tw_dev_t tw_dev_t;
typedef struct tw_connection_t tw_connection_t;
typedef struct tw_request_t tw_request_t;
typedef struct tw_trial_balance_t tw_trial_balance_t;
typedef struct tw_template_t tw_template_t;
typedef struct tw_fill_t tw_fill_t;
typedef struct tw_group_t tw_group_t;

/* The host's own database handles (sqlite3.h, libpq-fe.h); only pointers are passed. */
struct sqlite3;
struct pg_conn;

/* ReportDataType: the kind of figure a GetReportData request asks for (32-bit). */
typedef int32_t tw_ReportDataType;
enum {
  TW_年初 = 0,      /* opening balance of the year */
  TW_期初 = 1,      /* balance at the start of the period */
  TW_本月 = 2,      /* net movement of the period (the default) */
  TW_本期 = 3,      /* the same as TW_本月 */
  TW_累计 = 4,      /* accumulated amount */
  TW_期末 = 5,      /* balance at the end of the period */
  TW_借方 = 6,      /* debit turnover */
  TW_贷方 = 7,      /* credit turnover */
  TW_流入 = 8,      /* cash inflow */
  TW_流出 = 9,      /* cash outflow */
  TW_采购 = 10,     /* purchases (no figure: 0) */
  TW_销售 = 11,     /* sales (no figure: 0) */
  TW_领用 = 12,     /* materials issued (no figure: 0) */
  TW_结存 = 13,     /* stock on hand (no figure: 0) */
  TW_库存 = 14,     /* inventory (no figure: 0) */
  TW_进库 = 15,     /* goods received (no figure: 0) */
  TW_出库 = 16,     /* goods issued (no figure: 0) */
  TW_单据 = 17,     /* documents (no figure: 0) */
  TW_工资 = 18,     /* wages (no figure: 0) */
  TW_借余 = 19,     /* sum of positive debit balances */
  TW_贷余 = 20,     /* sum of positive credit balances */
  TW_年初借余 = 21, /* the same over the opening entries */
  TW_年初贷余 = 22  /* the same over the opening entries */
};

/* StockDataType: declared for hosts; no function takes it. */
typedef int32_t tw_StockDataType;
enum {
  TW_默认 = 0,
  TW_货款 = 1,
  TW_税金 = 2,
  TW_价税 = 3,
  TW_成本 = 4,
  TW_数量 = 5,
  TW_毛利 = 6,
  TW_费用 = 7,
  TW_净货 = 8,
  TW_折前 = 9
};

/* A variant argument of Create. `text` is borrowed for the call only. */
typedef enum tw_variant_kind {
  TW_VARIANT_EMPTY = 0, /* a value that was never set */
  TW_VARIANT_NULL = 1,  /* null */
  TW_VARIANT_INTEGER = 2,
  TW_VARIANT_DOUBLE = 3,
  TW_VARIANT_TEXT = 4, /* UTF-8 */
  TW_VARIANT_DATE = 5  /* days since 1899-12-30 */
} tw_variant_kind;

typedef struct tw_variant {
  int32_t kind; /* a tw_variant_kind */
  union {
    int64_t integer;  /* TW_VARIANT_INTEGER */
    double real;      /* TW_VARIANT_DOUBLE and TW_VARIANT_DATE */
    const char* text; /* TW_VARIANT_TEXT */
  } value;
} tw_variant;

static inline tw_variant tw_variant_empty(void) {
  tw_variant v;
  v.kind = TW_VARIANT_EMPTY;
  v.value.integer = 0;
  return v;
}
static inline tw_variant tw_variant_null(void) {
  tw_variant v;
  v.kind = TW_VARIANT_NULL;
  v.value.integer = 0;
  return v;
}
static inline tw_variant tw_variant_integer(int64_t integer) {
  tw_variant v;
  v.kind = TW_VARIANT_INTEGER;
  v.value.integer = integer;
  return v;
}
static inline tw_variant tw_variant_double(double real) {
  tw_variant v;
  v.kind = TW_VARIANT_DOUBLE;
  v.value.real = real;
  return v;
}
static inline tw_variant tw_variant_text(const char* text) {
  tw_variant v;
  v.kind = TW_VARIANT_TEXT;
  v.value.text = text;
  return v;
}
static inline tw_variant tw_variant_date(double serial) {
  tw_variant v;
  v.kind = TW_VARIANT_DATE;
  v.value.real = serial;
  return v;
}

/* ---- Status, version, memory ---- */

/* A short English text for a status code (a static string; never NULL). */
TALLYWEAVE_EXPORT const char* tw_status_text(tw_status status);
/* The library's version as "major.minor.patch" (a static string). */
TALLYWEAVE_EXPORT const char* tw_version(void);
/* The library's version as major * 10000 + minor * 100 + patch. */
TALLYWEAVE_EXPORT int tw_version_number(void);
/* Releases a string that the library allocated (an *errptr). NULL does nothing. */
TALLYWEAVE_EXPORT void tw_free(void* ptr);

/* ---- The in-process server's entry points ---- */

/* The class factory: creates an object of the class named `class_name` ("Dev", the programmatic
 * name TALLYWEAVE_PROGID, or the class id TALLYWEAVE_CLSID_DEV with or without its braces, in
 * either letter case) and stores its handle in *out. TW_ERROR_UNKNOWN_CLASS for any other name. */
TALLYWEAVE_EXPORT tw_status tw_create_instance(const char* class_name, tw_dev_t** out);
/* 1 when no Dev, no connection, no request and no trial-balance handle is alive in the process
 * (the library may be unloaded), 0 otherwise. */
TALLYWEAVE_EXPORT int tw_can_unload_now(void);

/* ---- Dev ---- */

/* Creates a Dev; its five stored values are 0 (the dates read 1899-12-30). */
TALLYWEAVE_EXPORT tw_status tw_dev_create(tw_dev_t** out);
/* Releases a Dev and discards the calling thread's settings (see Threads). NULL is TW_OK and
 * does nothing. From a thread other than the Dev's own: TW_ERROR_WRONG_THREAD, and the handle
 * stays valid. A Dev released already: TW_ERROR_MISUSE (see Handles). */
TALLYWEAVE_EXPORT tw_status tw_dev_release(tw_dev_t* dev);

/* The configured password of the accounting database files, copied into `buffer` of `size`
 * bytes. `needed`, when not NULL, receives the size that holds it (its length + 1). */
TALLYWEAVE_EXPORT tw_status tw_dev_AccessDBPassword(const tw_dev_t* dev, char* buffer, size_t size,
                                                    size_t* needed);

/* The five stored values: a write stores vData, a read returns it; nothing else depends on them
 * (in particular AccYear does not change the year that Create set). */
TALLYWEAVE_EXPORT tw_status tw_dev_get_AccYear(const tw_dev_t* dev, int16_t* out);
TALLYWEAVE_EXPORT tw_status tw_dev_set_AccYear(tw_dev_t* dev, int16_t vData);
TALLYWEAVE_EXPORT tw_status tw_dev_get_DateEnd(const tw_dev_t* dev, double* out);
TALLYWEAVE_EXPORT tw_status tw_dev_set_DateEnd(tw_dev_t* dev, double vData);
TALLYWEAVE_EXPORT tw_status tw_dev_get_DateBegin(const tw_dev_t* dev, double* out);
TALLYWEAVE_EXPORT tw_status tw_dev_set_DateBegin(tw_dev_t* dev, double vData);
TALLYWEAVE_EXPORT tw_status tw_dev_get_MonthEnd(const tw_dev_t* dev, int16_t* out);
TALLYWEAVE_EXPORT tw_status tw_dev_set_MonthEnd(tw_dev_t* dev, int16_t vData);
TALLYWEAVE_EXPORT tw_status tw_dev_get_MonthBegin(const tw_dev_t* dev, int16_t* out);
TALLYWEAVE_EXPORT tw_status tw_dev_set_MonthBegin(tw_dev_t* dev, int16_t vData);

/* Whether tw_dev_get_report may answer a report again from the Dev's last evaluation of the same
 * requests on the same connection, without reading the lines, where the books are proven
 * unchanged since (1, the default), or reads the books afresh every time (0). See
 * Dev::GetReport in dev.h for what proves them unchanged. */
TALLYWEAVE_EXPORT tw_status tw_dev_set_reuse_reports(tw_dev_t* dev, int reuse);

/* Fills the calling thread's settings: the accounting year, the connection strings of the system
 * and accounting databases, the LIKE wildcard and the date delimiter. The three variants are
 * required (pass tw_variant_empty() for an empty value); likeAllChr and DateBrackets are optional
 * (NULL: "%" and "'"). A year that does not convert to a 16-bit integer, or a null connection
 * string, leaves the previous setting in place; that is not an error. DateBrackets must be "'" or
 * "#": any other text (the empty one included) keeps the previous delimiter, shows a warning
 * through the message-box hook and returns TW_ERROR_INVALID_ARGUMENT, the other settings being
 * made all the same. */
TALLYWEAVE_EXPORT tw_status tw_dev_Create(tw_dev_t* dev, const tw_variant* iYear,
                                          const tw_variant* str_SysDB, const tw_variant* str_AccDB,
                                          const char* likeAllChr, const char* DateBrackets);

/* One figure for one report cell, stored in *result as ten-thousandths.
 *
 * dCN and Sid are required. Sid is the caller's buffer of Sid_size bytes holding the subject code
 * (or codes joined by "+" and "-"), NUL-terminated within Sid_size; the code is written back
 * trimmed of its leading and trailing blanks. M1, M2 and YY, when not NULL, are written back with
 * their defaults (a year of 0 becomes the year of Create, a month outside 1 to 12 the current
 * month: a month of 0, left out, silently, any other with a warning). A period without a day (M1
 * after M2, or Dx1 after Dx2) warns once and keeps the figure its statements give. Every other
 * pointer is only read; NULL leaves the parameter out:
 *   rdt          TW_本月      Project, Department, Goods, Company, ForeignCur   ""
 *   M1, M2, YY   0            isQuantity, isIgnoreACL, isFCur2RMB               TW_FALSE
 *   Dx1, Dx2     ""
 * A dCN closed already (or a Dev released already) gives TW_ERROR_MISUSE (see Handles).
 * On any error *result is 0 (when result is not NULL) and nothing is written back. */
TALLYWEAVE_EXPORT tw_status tw_dev_GetReportData(
    tw_dev_t* dev, tw_connection_t* dCN, char* Sid, size_t Sid_size, const tw_ReportDataType* rdt,
    int16_t* M1, int16_t* M2, int16_t* YY, const char* Project, const char* Department,
    const char* Goods, const char* Company, const char* ForeignCur, const int16_t* isQuantity,
    const int16_t* isIgnoreACL, const char* Dx1, const char* Dx2, const int16_t* isFCur2RMB,
    int64_t* result);

/* ---- Request objects and the whole-report call ----
 *
 * A tw_request_t holds the parameters of one GetReportData request, set by name, and after a call
 * the answer to it. It is the interface's way to grow: a new parameter is a new name for the
 * setters, never a new positional argument. A request is plain data: it belongs to no thread and
 * may be used from any, but not by two at once. It is released with tw_request_free; a request
 * released already gives TW_ERROR_MISUSE (see Handles).
 *
 * The names, each with the setter and getter of its kind and its default:
 *   text (tw_request_set_text / tw_request_get_text), default "":
 *     "Sid", "Project", "Department", "Goods", "Company", "ForeignCur", "Dx1", "Dx2"
 *   whole numbers (tw_request_set_int / tw_request_get_int), default 0 but rdt:
 *     "M1", "M2", "YY"   16-bit: -32768 to 32767
 *     "rdt"              32-bit, default TW_本月 (2); also settable as text, by member name
 *                        ("期末") or decimal number ("5")
 *   yes/no (tw_request_set_bool / tw_request_get_bool), default TW_FALSE:
 *     "isQuantity", "isIgnoreACL", "isFCur2RMB"
 *   "Books" (tw_request_set_text / tw_request_get_text), default "": the books of a group the
 *     request is read from (see Groups): a name, or names joined by "+" and "-"; "" is every book
 *     of the group. A call on one Dev refuses a request that names Books with
 *     TW_ERROR_INVALID_ARGUMENT, and touches no request.
 * Names are matched exactly (letter case included). An unknown name gives TW_ERROR_UNKNOWN_NAME, a
 * setter or getter of another kind than the name's TW_ERROR_WRONG_KIND, a number outside the
 * parameter's range TW_ERROR_OUT_OF_RANGE, text that is not well-formed UTF-8
 * TW_ERROR_INVALID_UTF8, an rdt text that is neither a member name nor a number
 * TW_ERROR_INVALID_ARGUMENT; on any error the request is left unchanged.
 *
 * A call (tw_dev_get_report, tw_dev_get_report_data) writes back into the request what
 * GetReportData writes into the caller's variables: the trimmed Sid and the defaulted YY, M1 and
 * M2, which the getters then read. It also leaves the answer: the figure
 * (tw_request_get_value), the warnings the request raised (tw_request_get_warning_count,
 * tw_request_get_warning: each text exactly as the message box is given it) and whether the figure
 * failed, that is raised a warning (tw_request_get_failed; the value is then what was computed
 * before the error). A fresh request has the answer 0, no warnings, not failed. Each call
 * replaces the answer; setting a parameter does not clear it. */

/* Creates a request with every parameter at its default. */
TALLYWEAVE_EXPORT tw_status tw_request_create(tw_request_t** out);
/* Releases a request. NULL is TW_OK and does nothing; a request released already gives
 * TW_ERROR_MISUSE. A request released while a call that was given it is under way (from the
 * event callback) is not touched by that call any more. */
TALLYWEAVE_EXPORT tw_status tw_request_free(tw_request_t* request);

/* Sets the text parameter `name` (or "rdt" by member name or number) to `value`. */
TALLYWEAVE_EXPORT tw_status tw_request_set_text(tw_request_t* request, const char* name,
                                                const char* value);
/* Sets the whole-number parameter `name` ("M1", "M2", "YY", "rdt") to `value`, which must lie in
 * its range (TW_ERROR_OUT_OF_RANGE otherwise). */
TALLYWEAVE_EXPORT tw_status tw_request_set_int(tw_request_t* request, const char* name,
                                               int64_t value);
/* Sets the yes/no parameter `name`; any value other than 0 counts as yes. */
TALLYWEAVE_EXPORT tw_status tw_request_set_bool(tw_request_t* request, const char* name,
                                                int16_t value);

/* Copies the text parameter `name` into `buffer` of `size` bytes; `needed`, when not NULL,
 * receives the size that holds it. */
TALLYWEAVE_EXPORT tw_status tw_request_get_text(const tw_request_t* request, const char* name,
                                                char* buffer, size_t size, size_t* needed);
/* The whole-number parameter `name` ("M1", "M2", "YY", "rdt"). */
TALLYWEAVE_EXPORT tw_status tw_request_get_int(const tw_request_t* request, const char* name,
                                               int64_t* out);
/* The yes/no parameter `name`, as TW_TRUE or TW_FALSE. */
TALLYWEAVE_EXPORT tw_status tw_request_get_bool(const tw_request_t* request, const char* name,
                                                int16_t* out);
/* The figure of the last call, as ten-thousandths. */
TALLYWEAVE_EXPORT tw_status tw_request_get_value(const tw_request_t* request, int64_t* out);
/* TW_TRUE when the figure of the last call failed (raised a warning), else TW_FALSE. */
TALLYWEAVE_EXPORT tw_status tw_request_get_failed(const tw_request_t* request, int16_t* out);
/* The number of warnings the last call raised for this request. */
TALLYWEAVE_EXPORT tw_status tw_request_get_warning_count(const tw_request_t* request, size_t* out);
/* Copies warning `index` (from 0) into `buffer` of `size` bytes (lines separated by CR LF);
 * TW_ERROR_OUT_OF_RANGE when there are not that many. */
TALLYWEAVE_EXPORT tw_status tw_request_get_warning(const tw_request_t* request, size_t index,
                                                   char* buffer, size_t size, size_t* needed);

/* A whole report in one call: evaluates the `count` requests on `connection`, in order, reading
 * one snapshot of the books for the whole call, and leaves each answer in its request. Each
 * figure and its warnings are exactly those that GetReportData gives the request alone on the
 * same snapshot. The warnings are NOT shown through the message-box callback (a report of many
 * cells would show a box per failed cell): they are in the requests, for the host to show. The
 * event callback is called at least once per request and may call the library again as it may
 * during GetReportData (once per call where the report is answered again from the Dev's memory,
 * see tw_dev_set_reuse_reports).
 *   `requests` may be NULL when `count` is 0. Every element is checked before anything runs: a
 * NULL element gives TW_ERROR_NULL_ARGUMENT, a request released already TW_ERROR_MISUSE, and then
 * no request is touched. A request listed twice is evaluated twice and keeps the later answer.
 * When the snapshot cannot be taken (a lost connection), no statement runs and every request
 * fails with that error's warning; the call still returns TW_OK, as GetReportData does.
 *   A connection that fails during the call (the server goes away or shuts down, the network
 * cuts the session) fails it as a whole: TW_ERROR_CONNECTION_LOST, and every request is left 0
 * and failed with the one warning of the call's error (-2147014842, 0x80072746), which names the
 * cause; none of the figures stands. The host may ask again, on the same connection when the
 * library opened it (it is opened again on the next statement) or on a fresh one. */
TALLYWEAVE_EXPORT tw_status tw_dev_get_report(tw_dev_t* dev, tw_connection_t* connection,
                                              tw_request_t* const* requests, size_t count);
/* One request through the request object: GetReportData exactly (its own read of the books per
 * statement, warnings shown through the message-box callback), with the answer and the warnings
 * also left in the request. */
TALLYWEAVE_EXPORT tw_status tw_dev_get_report_data(tw_dev_t* dev, tw_connection_t* connection,
                                                   tw_request_t* request);

/* ---- The lines behind a figure ----
 *
 * tw_dev_get_lines walks the voucher lines that the figure of `request` adds up: the same
 * evaluation as tw_dev_get_report_data (the same composite-code parts, defaults and statements),
 * handing each line to `callback` with `context`, one at a time, as the database's cursor gives
 * them. Types 0 to 7 give the lines of the figure statements, types 8 and 9 those of the
 * cash-flow statement, types 19 to 22 one group row per sub-subject (and counterparty company),
 * other types none. The lines come in voucher date order, then by voucher number, then in the
 * order the voucher-line table stores them, statement by statement (for a balance of quantities
 * or foreign amounts the debit side first). The exact amounts of all rows add up to the figure
 * exactly: where a statement's lines add up to more than four decimals (books that keep more),
 * a rounding row after them carries what rounding its sum changed.
 *   The callback returns 0 to go on and any other value to stop the walk: no further line comes
 * and no further statement runs. It must not use `connection` (its cursor is open), nor call
 * tw_dev_get_lines or the figure calls on the same connection; the event callback may be called
 * between statements as during GetReportData.
 *   The request receives what tw_dev_get_report_data leaves in it: the written-back Sid, YY, M1
 * and M2, as value the figure (for a walk the callback stopped, the total of the amounts handed
 * to it), and the warnings, which are also shown through the message-box callback. A figure
 * that is 0 because of a warning (a missing year, a refused code) has no lines.
 *
 * A tw_line_t is a view of one line that is valid during the callback only; its fields are read by
 * name:
 *   text (tw_line_get_text, a pointer to NUL-terminated UTF-8 valid during the callback):
 *     "credence_id", "credence_no", "credence_date" (yyyy-mm-dd), "摘要" (the voucher's summary,
 *     "" when the books keep none), "subject_id", "subject_name", "debit" and "credit" (the
 *     amounts as stored, exactly, with four decimals at least: "1200.0000"), "project",
 *     "department", "company", "goods", "currency", "part" (the part of a composite request the
 *     line came from: its sign, subject code and dimension codes, "+1002 project=P1"), and
 *     "exact_amount" (the line's signed contribution exactly, "-0.00005", "12.5000")
 *   money (tw_line_get_money, ten-thousandths): "amount" (the line's signed contribution rounded
 *     to four decimals), "balance" (a group row's balance; 0 for a line)
 *   yes/no (tw_line_get_bool): "group" (a group row of types 19 to 22), "counts" (a group row whose
 *     balance is positive and so counts), "rounding" (the rounding row of a statement, which has
 *     only its part and amounts)
 *   and for the lines of a group (tw_group_get_lines) the text "book": the name of the book the
 *     line is in ("" for one book's lines)
 * An unknown name gives TW_ERROR_UNKNOWN_NAME, a getter of another kind TW_ERROR_WRONG_KIND. */
typedef struct tw_line_t tw_line_t;
typedef int (*tw_line_fn)(void* context, const tw_line_t* line);

/* Walks the lines of `request`'s figure (see above). A NULL callback gives TW_ERROR_NULL_ARGUMENT
 * and runs nothing; the handles are checked as tw_dev_get_report_data checks them. */
TALLYWEAVE_EXPORT tw_status tw_dev_get_lines(tw_dev_t* dev, tw_connection_t* connection,
                                             tw_request_t* request, tw_line_fn callback,
                                             void* context);
/* The text field `name` of a line: `*out` points to its text, valid during the callback. */
TALLYWEAVE_EXPORT tw_status tw_line_get_text(const tw_line_t* line, const char* name,
                                             const char** out);
/* The money field `name` ("amount", "balance") as ten-thousandths. */
TALLYWEAVE_EXPORT tw_status tw_line_get_money(const tw_line_t* line, const char* name,
                                              int64_t* out);
/* The yes/no field `name` ("group", "counts") as TW_TRUE or TW_FALSE. */
TALLYWEAVE_EXPORT tw_status tw_line_get_bool(const tw_line_t* line, const char* name, int16_t* out);

/* ---- The trial balance ----
 *
 * A tw_trial_balance_t holds the options of a trial balance (科目余额表), set by name, and after
 * tw_dev_get_trial_balance its result: every subject of the year's chart, in code order with each
 * subject right before the subjects below it, with its code, name, balance side, level in the code
 * tree (a subject's code begins with the code of the subject above it) and, per period, its
 * opening balance (期初), debit (借方) and credit (贷方) turnover and closing balance (期末), each
 * exactly the figure GetReportData gives the subject's code with that type. The chart is read with
 * one statement and the figures are asked for in one whole-report call, all of it inside one
 * snapshot of the books. Like a request, it is plain data that belongs to no thread and may be
 * used from any, but not by two at once.
 *
 * The options, with their setters and getters as for a request:
 *   text (tw_trial_balance_set_text / tw_trial_balance_get_text), default "":
 *     "Project", "Department", "Goods", "Company", "ForeignCur"   the filters of GetReportData
 *     "columns"   the periods: "none" (M1 to M2, the default), "month" (each month), "quarter"
 *                 (each calendar quarter, cut to M1 to M2)
 *     "months"    "M" or "M1-M2", read as tallyweave fill --months reads it: sets M1 and M2
 *                 (TW_ERROR_INVALID_ARGUMENT for a text of another form); read back as "M1-M2"
 *     "Books"     for tw_group_get_trial_balance: the books of the group it adds up (see
 *                 Groups); tw_dev_get_trial_balance refuses one that names any
 *                 (TW_ERROR_INVALID_ARGUMENT)
 *   whole numbers (tw_trial_balance_set_int / tw_trial_balance_get_int), default 0:
 *     "YY", "M1", "M2"   16-bit, as for a request: 0 is the Create year, a month outside 1 to 12
 *                        the current month; a call writes back the year and months it evaluated
 *     "depth"            0 to 2147483647: the deepest level listed (1: top-level subjects); 0 all
 *   yes/no (tw_trial_balance_set_bool / tw_trial_balance_get_bool), default TW_FALSE:
 *     "isQuantity", "isFCur2RMB"   as for a request
 *     "nonzero"                    leave out the rows whose every figure is 0 and that have no
 *                                  such row below them (a row that failed is always listed)
 * Names, kinds, ranges and text are refused as a request's setters refuse them; "columns" takes
 * only the three texts above (TW_ERROR_INVALID_ARGUMENT otherwise).
 *
 * The result of the last call (none before the first, or after a call that made none):
 *   tw_trial_balance_get_count: "rows", "periods", "differences" (the sentences naming the pairs
 *     of totals that do not tie), "warnings" (the call's own: a total beyond the range of money);
 *   tw_trial_balance_get_message: difference or warning `index` as text;
 *   tw_trial_balance_get_bool also reads "ties" (no difference) and "failed" (a row failed, or
 *     the call warned);
 *   periods (from 0): tw_trial_balance_period_get_int, "M1" and "M2";
 *   the footer of a period, the totals of the top-level rows: tw_trial_balance_total_get_money,
 *     "opening_debit", "opening_credit" (the opening balances as they fall on the debit and the
 *     credit column), "debit", "credit" (the turnover), "closing_debit", "closing_credit";
 *   rows (from 0): tw_trial_balance_row_get_text: "code", "name", "side" ("借" or "贷"), "parent"
 *     (the code of the subject above, "" at level 1); tw_trial_balance_row_get_int: "level" (1 at
 *     the top); tw_trial_balance_row_get_bool: "has_children" (the chart has subjects below it),
 *     "failed" (a figure of the row raised a warning); tw_trial_balance_row_get_money of a row and
 *     a period: "opening", "debit", "credit", "closing" (the figures; the balances signed on the
 *     subject's own side, positive on its balance side), "opening_debit", "opening_credit",
 *     "closing_debit", "closing_credit" (the balances on the two columns); the row's warnings
 *     (each once) with tw_trial_balance_row_get_warning_count and tw_trial_balance_row_get_warning.
 * An index past the end gives TW_ERROR_OUT_OF_RANGE, a name of another getter's kind
 * TW_ERROR_WRONG_KIND, an unknown name TW_ERROR_UNKNOWN_NAME. */

/* Creates a trial balance with every option at its default and no result. */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_create(tw_trial_balance_t** out);
/* Releases a trial balance. NULL is TW_OK and does nothing; one released already gives
 * TW_ERROR_MISUSE. */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_free(tw_trial_balance_t* trial_balance);

TALLYWEAVE_EXPORT tw_status tw_trial_balance_set_text(tw_trial_balance_t* trial_balance,
                                                      const char* name, const char* value);
TALLYWEAVE_EXPORT tw_status tw_trial_balance_set_int(tw_trial_balance_t* trial_balance,
                                                     const char* name, int64_t value);
TALLYWEAVE_EXPORT tw_status tw_trial_balance_set_bool(tw_trial_balance_t* trial_balance,
                                                      const char* name, int16_t value);
TALLYWEAVE_EXPORT tw_status tw_trial_balance_get_text(const tw_trial_balance_t* trial_balance,
                                                      const char* name, char* buffer, size_t size,
                                                      size_t* needed);
TALLYWEAVE_EXPORT tw_status tw_trial_balance_get_int(const tw_trial_balance_t* trial_balance,
                                                     const char* name, int64_t* out);
/* An option, or "ties" and "failed" of the result. */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_get_bool(const tw_trial_balance_t* trial_balance,
                                                      const char* name, int16_t* out);

/* Makes the trial balance of `trial_balance`'s options on `connection` and leaves the result in
 * it, writing back YY, M1 and M2. TW_OK when it was made (rows whose figures failed say so; no
 * warning is shown through the message-box callback). When none can be made the result is
 * emptied and tw_trial_balance_get_error tells why: TW_ERROR_INVALID_ARGUMENT for options that
 * name none (a year below 0, M1 after M2 once the defaults are taken), TW_ERROR_UNREADABLE_BOOKS
 * when the year has no chart or the books cannot be read, TW_ERROR_CONNECTION_LOST when the
 * connection was lost during the call (as for tw_dev_get_report). The event callback is called as
 * during tw_dev_get_report. */
TALLYWEAVE_EXPORT tw_status tw_dev_get_trial_balance(tw_dev_t* dev, tw_connection_t* connection,
                                                     tw_trial_balance_t* trial_balance);
/* Why the last call made no trial balance, as "<number> <description>"; "" when it made one. */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_get_error(const tw_trial_balance_t* trial_balance,
                                                       char* buffer, size_t size, size_t* needed);

/* "rows", "periods", "differences" or "warnings" of the result. */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_get_count(const tw_trial_balance_t* trial_balance,
                                                       const char* name, size_t* out);
/* Text `index` of "differences" or "warnings" (named so, in the plural). */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_get_message(const tw_trial_balance_t* trial_balance,
                                                         const char* name, size_t index,
                                                         char* buffer, size_t size, size_t* needed);
/* "M1" or "M2" of period `period`. */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_period_get_int(const tw_trial_balance_t* trial_balance,
                                                            size_t period, const char* name,
                                                            int64_t* out);
/* A total of period `period`, as ten-thousandths. */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_total_get_money(
    const tw_trial_balance_t* trial_balance, size_t period, const char* name, int64_t* out);
TALLYWEAVE_EXPORT tw_status tw_trial_balance_row_get_text(const tw_trial_balance_t* trial_balance,
                                                          size_t row, const char* name,
                                                          char* buffer, size_t size,
                                                          size_t* needed);
TALLYWEAVE_EXPORT tw_status tw_trial_balance_row_get_int(const tw_trial_balance_t* trial_balance,
                                                         size_t row, const char* name,
                                                         int64_t* out);
TALLYWEAVE_EXPORT tw_status tw_trial_balance_row_get_bool(const tw_trial_balance_t* trial_balance,
                                                          size_t row, const char* name,
                                                          int16_t* out);
/* A figure of row `row` in period `period`, as ten-thousandths. */
TALLYWEAVE_EXPORT tw_status tw_trial_balance_row_get_money(const tw_trial_balance_t* trial_balance,
                                                           size_t row, size_t period,
                                                           const char* name, int64_t* out);
TALLYWEAVE_EXPORT tw_status tw_trial_balance_row_get_warning_count(
    const tw_trial_balance_t* trial_balance, size_t row, size_t* out);
/* Warning `index` of row `row` (lines separated by CR LF). */
TALLYWEAVE_EXPORT tw_status
tw_trial_balance_row_get_warning(const tw_trial_balance_t* trial_balance, size_t row, size_t index,
                                 char* buffer, size_t size, size_t* needed);

/* Writes a money value of `units` ten-thousandths with exactly four decimals ("-1234.5000") into
 * `buffer` of `size` bytes; TALLYWEAVE_MONEY_TEXT_SIZE bytes always suffice. */
TALLYWEAVE_EXPORT tw_status tw_money_format(int64_t units, char* buffer, size_t size);

/* ---- Report templates ----
 *
 * A tw_template_t is a report template read from a file or from its bytes, as `tallyweave fill`
 * reads one: a CSV text (UTF-8, RFC 4180 quoting) whose cells beginning with "=" are formulas, or
 * an xlsx or xlsm workbook whose formulas that call a figure type are ours. It holds its cells, its
 * formula cells and the distinct requests they make, and it is not changed by a fill, so one
 * template serves any number of fills. Every message about it starts with its name (the path, or
 * the name given with the bytes): "bs.csv:B7: division by zero".
 *   A tw_fill_t is one fill of a template: its options, set by name before the fill, and then its
 * result (the figures, the failed cells, the messages, the filled grid) and its writers. Options:
 *   "months" (tw_fill_set_text): "M" or "M1-M2", the months for the figure calls that name none
 *   any request parameter ("M1", "M2", "YY" with tw_fill_set_int, "Project" ... "Dx2" with
 *     tw_fill_set_text, "isQuantity", "isIgnoreACL", "isFCur2RMB" with tw_fill_set_bool): given
 *     to the figure calls that do not name it
 *   "check" (tw_fill_set_bool, default TW_TRUE): check the requests against the books first, as
 *     `tallyweave check` does; "strict" (default TW_FALSE): refuse the fill when that finds
 *     anything
 *   "with_lines" (tw_fill_set_bool): xlsx written with the sheet of lines (明细)
 *   "sheet" (tw_fill_set_text): the worksheet of a workbook template that the grid getters and the
 *     csv, json and table forms show (default: the first)
 * An unknown name gives TW_ERROR_UNKNOWN_NAME, a setter of another kind TW_ERROR_WRONG_KIND, a
 * months text of another form TW_ERROR_INVALID_ARGUMENT.
 *   The result's texts are read by kind with tw_fill_get_count and tw_fill_get_text:
 *   "messages"  what the command would say: the reasons a fill stopped, or that figures failed
 *               ("3 figures failed: bs.csv:C7, C9, D12")
 *   "findings"  the check's findings ("bs.csv:B7: subject 9999 is not in the chart of 2024 ...")
 *   "warnings"  the warnings of the requests, in request order (not shown through the message box)
 *   "failed"    the formula cells that depend on a figure that failed ("C7", "资产负债表!C7")
 * and the grid: tw_fill_get_count "rows", then tw_fill_get_columns, tw_fill_get_cell_text and
 * tw_fill_get_cell_figure per cell.
 *   A template or a fill may be handed between threads but not used by two at once; the Dev and the
 * connection of a call are used on the Dev's thread as always. */

/* Reads the template at `path` (a workbook when its content or name says so, else a CSV text).
 * TW_ERROR_TEMPLATE when it cannot be read or holds a malformed formula: *errptr (when not NULL)
 * receives every message, one a line. */
TALLYWEAVE_EXPORT tw_status tw_template_open(const char* path, tw_template_t** out, char** errptr);
/* The same from the `size` bytes of a template file, copied; `name` names it in messages and, by
 * its extension, tells a workbook when the content does not. */
TALLYWEAVE_EXPORT tw_status tw_template_open_bytes(const char* name, const void* bytes, size_t size,
                                                   tw_template_t** out, char** errptr);
/* Releases a template (a fill of it keeps what it needs). NULL does nothing. */
TALLYWEAVE_EXPORT tw_status tw_template_free(tw_template_t* tmpl);
/* The number of distinct requests the template makes, each once however many cells make it. */
TALLYWEAVE_EXPORT tw_status tw_template_get_request_count(const tw_template_t* tmpl, size_t* out);
/* Sets every parameter of `request` to request `index`'s as the template writes it (no month
 * given by a fill applied), its "Books" included; TW_ERROR_OUT_OF_RANGE past the count. */
TALLYWEAVE_EXPORT tw_status tw_template_get_request(const tw_template_t* tmpl, size_t index,
                                                    tw_request_t* request);

/* Creates a fill with every option at its default. */
TALLYWEAVE_EXPORT tw_status tw_fill_create(tw_fill_t** out);
/* Releases a fill. NULL does nothing. */
TALLYWEAVE_EXPORT tw_status tw_fill_free(tw_fill_t* fill);
/* Sets the option `name` (see above). */
TALLYWEAVE_EXPORT tw_status tw_fill_set_text(tw_fill_t* fill, const char* name, const char* value);
TALLYWEAVE_EXPORT tw_status tw_fill_set_int(tw_fill_t* fill, const char* name, int64_t value);
TALLYWEAVE_EXPORT tw_status tw_fill_set_bool(tw_fill_t* fill, const char* name, int16_t value);

/* Checks the template's requests (with the fill's defaults) against the books of `connection`,
 * without computing a figure: the findings go to the fill ("findings"), in place of the result of
 * the check or fill before. TW_ERROR_TEMPLATE, with the reason in "messages", when the books
 * cannot be read. */
TALLYWEAVE_EXPORT tw_status tw_template_check(const tw_template_t* tmpl, tw_fill_t* fill,
                                              tw_dev_t* dev, tw_connection_t* connection);
/* Fills the template into `fill`: the check (unless "check" is off), every request's figure in one
 * whole-report call on `connection` (one snapshot of the books, as tw_dev_get_report), and the
 * formula cells computed exactly from them. TW_OK when every cell is computed, figures that failed
 * included ("failed" lists the cells, "messages" says so); TW_ERROR_TEMPLATE when the fill stopped
 * ("strict" and a finding, a cell that cannot be computed, books that cannot be read), with the
 * reasons in "messages"; TW_ERROR_CONNECTION_LOST when the connection was lost under the call. A
 * fill replaces the result of the one before. */
TALLYWEAVE_EXPORT tw_status tw_template_fill(const tw_template_t* tmpl, tw_fill_t* fill,
                                             tw_dev_t* dev, tw_connection_t* connection);

/* The number of texts of kind `name` ("messages", "findings", "warnings", "failed"), of the
 * grid's "rows" or of the template's "checks". */
TALLYWEAVE_EXPORT tw_status tw_fill_get_count(const tw_fill_t* fill, const char* name, size_t* out);
/* Copies text `index` of kind `name` into `buffer` of `size` bytes. */
TALLYWEAVE_EXPORT tw_status tw_fill_get_text(const tw_fill_t* fill, const char* name, size_t index,
                                             char* buffer, size_t size, size_t* needed);
/* The template's check formulas (审核: =审核(C25 = G25, "...")), counted by tw_fill_get_count
 * "checks", each after a check or a fill: text fields (tw_fill_check_get_text) "cell" (where it
 * stands: "C47", "资产负债表!C47"), "text" (what it means, its quoted text; "" when it has none),
 * "statement" (the comparison as written: "C25 = G25"), and after a fill "message" (when it does
 * not hold: the cell, what it means, both sides with their values and the difference; "" when it
 * holds) and "shown" (what its cell shows: "通过", "不通过：差额 100.00"); yes/no fields
 * (tw_fill_check_get_bool) "ok" (it holds) and "evaluated" (a fill computed it: TW_FALSE after
 * tw_template_check). A check that does not hold fails no call: tw_template_fill gives TW_OK, as
 * the figures are filled; the host decides what it means. */
TALLYWEAVE_EXPORT tw_status tw_fill_check_get_text(const tw_fill_t* fill, size_t index,
                                                   const char* name, char* buffer, size_t size,
                                                   size_t* needed);
TALLYWEAVE_EXPORT tw_status tw_fill_check_get_bool(const tw_fill_t* fill, size_t index,
                                                   const char* name, int16_t* out);
/* The cells of grid row `row`; rows may have different numbers of cells. */
TALLYWEAVE_EXPORT tw_status tw_fill_get_columns(const tw_fill_t* fill, size_t row, size_t* out);
/* The text of a cell as the template holds it (a formula cell: its formula); a cell past the end
 * of its row is "". */
TALLYWEAVE_EXPORT tw_status tw_fill_get_cell_text(const tw_fill_t* fill, size_t row, size_t column,
                                                  char* buffer, size_t size, size_t* needed);
/* The figure of a formula cell as ten-thousandths, and (when `failed` is not NULL) TW_TRUE when it
 * depends on a figure that failed; TW_ERROR_WRONG_KIND for a cell that holds no figure. */
TALLYWEAVE_EXPORT tw_status tw_fill_get_cell_figure(const tw_fill_t* fill, size_t row,
                                                    size_t column, int64_t* units, int16_t* failed);

/* Writes the filled template in `format` ("csv", "json", "table" or "xlsx": a CSV template as a
 * fresh workbook, a workbook template filled in place, keeping its kind) to the file `path`, by
 * the rules of `tallyweave fill -o` (a regular file replaced whole or not at all). `dev` and
 * `connection` walk the lines of "with_lines" and may be NULL without it. TW_ERROR_TEMPLATE, with
 * the reason in "messages", when it cannot be written; TW_ERROR_MISUSE before a fill. */
TALLYWEAVE_EXPORT tw_status tw_fill_write(tw_fill_t* fill, tw_dev_t* dev,
                                          tw_connection_t* connection, const char* format,
                                          const char* path);
/* The same into a buffer the library allocates: *bytes (release it with tw_free) of *size bytes. */
TALLYWEAVE_EXPORT tw_status tw_fill_write_buffer(tw_fill_t* fill, tw_dev_t* dev,
                                                 tw_connection_t* connection, const char* format,
                                                 char** bytes, size_t* size);

/* ---- Groups: several named books read together ----
 *
 * A group's accountant fills one report from several companies' books: each company keeps its own
 * (an SQLite file or a PostgreSQL database), and a tw_group_t names them. Each book is read by a
 * thread of its own that the library starts, with its own connection, Dev and settings (those of
 * Create: the group's "year", "like" and "brackets"), opened the first time it is read and kept
 * until tw_group_free; up to "jobs" books are read at once.
 *   A request's "Books" (tw_request_set_text) chooses the books it is read from: "总公司", or a
 * sum and difference of names, "总公司+华东子公司-华南子公司"; "" (the default) is the sum over
 * every book of the group. Its figure is the sum and difference of the figures its books give it,
 * each exactly what tw_dev_get_report gives the request on that book; each warning is the book's
 * with the book's name before it ("华东子公司: ..."). A Books that names a book the group does not
 * have fails its request with a warning saying so.
 *   A group report is one result: when a book cannot be opened, or its connection is lost during
 * its call and asking again ("retries" times, each after a second, on a fresh connection) does
 * not help, the call fails as a whole and every request is 0 and failed with the one warning that
 * names the book.
 *   Options, set before the first call (afterwards TW_ERROR_MISUSE):
 *   tw_group_add_books(group, name, connection): one book, in order; a name is any UTF-8 text
 *     without "=", "+", "-" or '"', not empty and without a blank at either end
 *     (TW_ERROR_INVALID_ARGUMENT otherwise, or when given twice)
 *   "year", "jobs" (default 0: every book at once), "retries" (default 1): tw_group_set_int
 *   "like" (default "%"), "brackets" (default "'"; "'" or "#"): tw_group_set_text
 * A group may be handed between threads but not used by two at once; its books' threads are its
 * own, and the callbacks of tw_group_get_lines run on them while the caller waits. The calling
 * thread's message box is not called: the warnings are in the requests. */

/* Creates a group with no book. */
TALLYWEAVE_EXPORT tw_status tw_group_create(tw_group_t** out);
/* Releases a group: its books' threads end and their connections are closed (a fill made on it
 * keeps what it needs). NULL does nothing. */
TALLYWEAVE_EXPORT tw_status tw_group_free(tw_group_t* group);
/* Adds the book `name` with its connection string (see above). */
TALLYWEAVE_EXPORT tw_status tw_group_add_books(tw_group_t* group, const char* name,
                                               const char* connection_string);
/* Sets the option `name` (see above). */
TALLYWEAVE_EXPORT tw_status tw_group_set_text(tw_group_t* group, const char* name,
                                              const char* value);
TALLYWEAVE_EXPORT tw_status tw_group_set_int(tw_group_t* group, const char* name, int64_t value);
/* Opens every book now (the first call does otherwise). TW_ERROR_CANNOT_OPEN, with the reason
 * naming the book in *errptr (release it with tw_free), when one cannot be opened; TW_ERROR_MISUSE
 * for a group of no book. */
TALLYWEAVE_EXPORT tw_status tw_group_open(tw_group_t* group, char** errptr);
/* A whole report over the books: each request read from its Books, each book asked for its
 * requests in one whole-report call of its own (one snapshot of it), and each answer left in its
 * request as tw_dev_get_report leaves it. The requests are checked as tw_dev_get_report checks
 * them. TW_ERROR_CONNECTION_LOST when a book's connection was lost, TW_ERROR_CANNOT_OPEN when a
 * book could not be opened: the report failed as a whole (see above). */
TALLYWEAVE_EXPORT tw_status tw_group_get_report(tw_group_t* group, tw_request_t* const* requests,
                                                size_t count);
/* Walks the lines of `request`'s figure across its Books, as tw_dev_get_lines walks one book's,
 * in voucher date order across the books: the lines of equal days in the order of the Books,
 * each book's lines in their own order. Every book walks at once on its own thread, and
 * `callback` is called one line at a time on the calling thread. A Books that names a book more
 * than once walks its books one after another instead (one book cannot walk twice at once), the
 * callback then called on each book's thread in turn while the caller waits, as it is for a Books
 * of one book. Each line's "book" names its book; the lines of a book that
 * is subtracted have their amounts negated and the sign of their "part" turned, so that every
 * line's amount adds up to the figure left in the request. Each book's figure and lines are read
 * in one snapshot of it. TW_ERROR_CANNOT_OPEN (the request failed with the reason) when a book
 * cannot be read, TW_ERROR_INVALID_ARGUMENT when Books names no book of the group. */
TALLYWEAVE_EXPORT tw_status tw_group_get_lines(tw_group_t* group, tw_request_t* request,
                                               tw_line_fn callback, void* context);
/* The trial balance of the books that the trial balance's "Books" names (every book when ""),
 * each book's made as tw_dev_get_trial_balance makes it and added up subject by subject over the
 * union of their charts; the warnings name their book. The statuses of tw_dev_get_trial_balance,
 * and TW_ERROR_CANNOT_OPEN when a book cannot be opened. */
TALLYWEAVE_EXPORT tw_status tw_group_get_trial_balance(tw_group_t* group,
                                                       tw_trial_balance_t* trial_balance);
/* tw_template_check and tw_template_fill on a group: each figure call read from its Books (every
 * book when it names none), each book checked, and asked for its figures in one whole-report
 * call, at once; the findings and warnings name their book, a failed cell in "messages" the
 * books that failed it ("C7 (华东子公司)"). TW_ERROR_CONNECTION_LOST as tw_group_get_report;
 * TW_ERROR_TEMPLATE, with the reason naming the book in "messages", when a book cannot be
 * opened. tw_fill_write of such a fill with "with_lines" walks the lines on the group (its dev
 * and connection may be NULL). */
TALLYWEAVE_EXPORT tw_status tw_template_check_group(const tw_template_t* tmpl, tw_fill_t* fill,
                                                    tw_group_t* group);
TALLYWEAVE_EXPORT tw_status tw_template_fill_group(const tw_template_t* tmpl, tw_fill_t* fill,
                                                   tw_group_t* group);

/* ---- Connections ---- */

/* Opens the database named by a connection string ("sqlite:PATH", a path to a database file,
 * "postgresql://...", a libpq keyword string). On failure returns TW_ERROR_CANNOT_OPEN and, when
 * errptr is not NULL, stores the reason ("<number> <description>") in *errptr (release it with
 * tw_free). A PostgreSQL session opened here that is lost (a server restart, a failover, a cut
 * network) is opened again by the library on a later statement, after a delay that grows from
 * 100 ms to 5 s while attempts fail; statements in between fail with the last attempt's error. */
TALLYWEAVE_EXPORT tw_status tw_connection_open(const char* connection_string, tw_connection_t** out,
                                               char** errptr);
/* Wraps the host's open SQLite handle without taking ownership: closing the wrapper leaves `db`
 * open. `db` must outlive the wrapper. */
TALLYWEAVE_EXPORT tw_status tw_connection_wrap_sqlite(struct sqlite3* db, tw_connection_t** out,
                                                      char** errptr);
/* Wraps the host's open libpq connection (PGconn*) without taking ownership. TW_ERROR_CANNOT_OPEN
 * when the library was built without PostgreSQL. The library never opens a wrapped connection
 * again: once it is lost, every statement on it fails until the host reopens it (PQreset) or
 * wraps a new one. */
TALLYWEAVE_EXPORT tw_status tw_connection_wrap_postgres(struct pg_conn* conn, tw_connection_t** out,
                                                        char** errptr);
/* Closes the connection and releases the handle (a wrapped handle is only let go of). NULL, and
 * a handle closed already, do nothing (see Handles). */
TALLYWEAVE_EXPORT void tw_connection_close(tw_connection_t* connection);

/* Snapshots: between tw_connection_begin_snapshot and tw_connection_end_snapshot every figure
 * read on the connection reads the books as they were when the begin returned, however much is
 * posted meanwhile, so that the cells of one report agree (a balance sheet balances). Outside a
 * snapshot each figure reads the books as they are at that moment. Begins nest: each successful
 * begin is matched by one end, and only the outermost pair begins and ends the snapshot.
 * Closing the connection ends an open snapshot.
 *   SQLite: a read transaction held until the end; in rollback-journal mode a writer's commit
 * waits for it (up to the writer's busy timeout). A wrapped handle inside a transaction of the
 * host's: that transaction is the snapshot.
 *   PostgreSQL: a REPEATABLE READ READ ONLY transaction; a failing figure (a missing year's
 * tables) leaves it usable. A wrapped connection inside a transaction of the host's: that
 * transaction is used as it is. A connection lost inside a snapshot is not opened again before
 * the end: figures fail until then.
 *
 * Begins a snapshot. TW_ERROR_NULL_HANDLE for NULL, TW_ERROR_MISUSE for a connection closed
 * already, TW_ERROR_CANNOT_OPEN when the snapshot cannot be begun (the database cannot be read,
 * the server is gone); nothing is begun then and no end is due. */
TALLYWEAVE_EXPORT tw_status tw_connection_begin_snapshot(tw_connection_t* connection);
/* Ends one begin. TW_ERROR_NULL_HANDLE for NULL; TW_ERROR_MISUSE for a connection closed already
 * and for one with no snapshot open (an end without its begin), which does nothing. */
TALLYWEAVE_EXPORT tw_status tw_connection_end_snapshot(tw_connection_t* connection);

/* ---- Hooks of the calling thread ---- */

/* Called with the text of each warning (UTF-8, lines separated by CR LF); returns when the user
 * has dismissed it. */
typedef void (*tw_message_box_fn)(void* user_data, const char* message);
/* Called once at the start of each evaluation to let the host dispatch its pending events. */
typedef void (*tw_process_events_fn)(void* user_data);

/* Installs the calling thread's message-box callback; NULL restores the default (warnings go to
 * standard error). */
TALLYWEAVE_EXPORT tw_status tw_set_message_box(tw_message_box_fn callback, void* user_data);
/* Installs the calling thread's event-processing callback; NULL restores the default (none). */
TALLYWEAVE_EXPORT tw_status tw_set_process_events(tw_process_events_fn callback, void* user_data);
/* Fixes the current month (1 to 12) that the calling thread's month defaults read; 0 returns to
 * the system clock. TW_ERROR_INVALID_ARGUMENT for any other value. */
TALLYWEAVE_EXPORT tw_status tw_set_current_month(int month);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TALLYWEAVE_TALLYWEAVE_H_ */
