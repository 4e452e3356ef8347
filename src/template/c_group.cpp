// The C interface of groups (tallyweave.h, "Groups"): thin wrappers over the template layer's
// group and its reports (template/group_report.h) that check their handles as every entry point
// does (interface/c_handles.h) and let no exception out. Part of libtallyweave.so.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interface/c_handles.h"
#include "template/book_names.h"
#include "template/c_group.h"
#include "template/group_report.h"

namespace templates = tallyweave::templates;
using namespace tallyweave::c_interface;  // the handles and the checks every entry point shares

namespace {

// The live body of a group handle, or the status that refuses it.
tw_status FindGroup(const tw_group_t* handle) {
  if (handle == nullptr) return TW_ERROR_NULL_HANDLE;
  // The pointer is looked up among the live handles before anything reads through it, so a handle
  // that was already freed gives TW_ERROR_MISUSE instead of a read of released memory.
  return Live().FindObject(handle) ? TW_OK : TW_ERROR_MISUSE;
}

// The group of a live handle for a call, made when it is not yet; the status that refuses it.
tw_status GroupFor(tw_group_t* handle, std::shared_ptr<GroupBody>* body, templates::Group** group) {
  // The check comes first because the next step reads through the handle. The caller then shares
  // the body, and its copy keeps the group alive to the end of the call, whatever becomes of the
  // handle.
  if (const tw_status status = FindGroup(handle); status != TW_OK) return status;
  *body = handle->body;
  std::string error;
  *group = (*body)->Made(&error);
  return *group == nullptr ? TW_ERROR_MISUSE : TW_OK;
}

// The status of a group report that failed as a whole.
tw_status StatusOf(const tallyweave::CaughtError& error) {
  if (error.Number == 0) return TW_OK;
  if (error.Number == tallyweave::error_number::kConnectionLost) return TW_ERROR_CONNECTION_LOST;
  if (error.Number == tallyweave::error_number::kCannotOpen) return TW_ERROR_CANNOT_OPEN;
  if (error.Number == tallyweave::error_number::kInvalidArgument) {
    return TW_ERROR_INVALID_ARGUMENT;
  }
  if (error.Number == tallyweave::error_number::kOutOfMemory) return TW_ERROR_OUT_OF_MEMORY;
  // Any error number without a status of its own counts as books that cannot be read, so a new
  // number needs a line above to be told apart.
  return TW_ERROR_UNREADABLE_BOOKS;
}

// Leaves an answer in a request body, as the one-book calls leave it.
void Leave(RequestBody& body, tallyweave::ReportAnswer answer) {
  // The period and subject of the answer overwrite those of the request, so the host reads back
  // the values that were used, and a second call with the same request starts from them.
  body.request.Sid = std::move(answer.Sid);
  body.request.YY = answer.YY;
  body.request.M1 = answer.M1;
  body.request.M2 = answer.M2;
  body.value = answer.value;
  body.warnings = std::move(answer.warnings);
  body.failed = answer.failed;
}

}  // namespace

extern "C" {

tw_status tw_group_create(tw_group_t** out) {
  return CatchAsStatus([&] {
    if (out == nullptr) return TW_ERROR_NULL_ARGUMENT;
    auto handle = std::make_unique<tw_group_t>();
    handle->body = std::make_shared<GroupBody>();
    // The handle is registered while the unique_ptr still owns it: if registering throws, the
    // handle is deleted and the host's pointer stays as it was.
    Live().AddObject(handle.get());
    *out = handle.release();
    return TW_OK;
  });
}

tw_status tw_group_free(tw_group_t* group) {
  return CatchAsStatus([&] {
    if (group == nullptr) return TW_OK;
    // Taking the handle out of the registry comes before the delete, and a pointer not found there
    // is not deleted. The body goes with its last owner, so a fill made on this group can still
    // write its lines.
    if (!Live().RemoveObject(group)) return TW_ERROR_MISUSE;
    delete group;
    return TW_OK;
  });
}

tw_status tw_group_add_books(tw_group_t* group, const char* name, const char* connection_string) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindGroup(group); status != TW_OK) return status;
    if (name == nullptr || connection_string == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (!IsUtf8(name) || !IsUtf8(connection_string)) return TW_ERROR_INVALID_UTF8;
    GroupBody& body = *group->body;
    // GroupBody::Made reads the books and settings once, when it makes the group. A book added
    // later would have no effect, so it is refused.
    if (body.group) return TW_ERROR_MISUSE;
    if (!templates::BookNameFault(name).empty()) return TW_ERROR_INVALID_ARGUMENT;
    for (const templates::GroupBook& book : body.books) {
      // Names are compared byte for byte, so "abc" and "ABC" are two books, while a second "abc"
      // is refused.
      if (book.name == name) return TW_ERROR_INVALID_ARGUMENT;
    }
    body.books.push_back({name, connection_string});
    return TW_OK;
  });
}

tw_status tw_group_set_text(tw_group_t* group, const char* name, const char* value) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindGroup(group); status != TW_OK) return status;
    if (name == nullptr || value == nullptr) return TW_ERROR_NULL_ARGUMENT;
    if (!IsUtf8(value)) return TW_ERROR_INVALID_UTF8;
    GroupBody& body = *group->body;
    const std::string_view option = name;
    // A known option of the other type gets TW_ERROR_WRONG_KIND, which tells the host to use
    // tw_group_set_int; a name in neither list is unknown. A new option has to be entered in both
    // setters.
    if (option == "year" || option == "jobs" || option == "retries") return TW_ERROR_WRONG_KIND;
    if (option != "like" && option != "brackets") return TW_ERROR_UNKNOWN_NAME;
    if (body.group) return TW_ERROR_MISUSE;
    if (option == "brackets") {
      // The value is tested before it is stored, so a refused one leaves the former brackets in
      // place.
      if (!tallyweave::Dev::AcceptsDateBrackets(value)) return TW_ERROR_INVALID_ARGUMENT;
      body.settings.brackets = value;
    } else {
      body.settings.like = value;
    }
    return TW_OK;
  });
}

tw_status tw_group_set_int(tw_group_t* group, const char* name, int64_t value) {
  return CatchAsStatus([&] {
    if (const tw_status status = FindGroup(group); status != TW_OK) return status;
    if (name == nullptr) return TW_ERROR_NULL_ARGUMENT;
    GroupBody& body = *group->body;
    const std::string_view option = name;
    if (option == "like" || option == "brackets") return TW_ERROR_WRONG_KIND;
    if (option != "year" && option != "jobs" && option != "retries") return TW_ERROR_UNKNOWN_NAME;
    if (body.group) return TW_ERROR_MISUSE;
    if (option == "year") {
      // The range is checked on the 64-bit value, before the cast: 65536 is refused here instead
      // of being cut down to a small year.
      if (value < INT16_MIN || value > INT16_MAX) return TW_ERROR_OUT_OF_RANGE;
      body.settings.year = static_cast<int>(value);
    } else if (option == "jobs") {
      if (value < 0 || value > 1024) return TW_ERROR_OUT_OF_RANGE;
      body.settings.jobs = static_cast<size_t>(value);
    } else {
      if (value < 0 || value > 100) return TW_ERROR_OUT_OF_RANGE;
      // The retries are kept beside the settings, not in them: the group is made without them, and
      // reports and fills pass them on as an option of the call.
      body.retries = static_cast<int>(value);
    }
    return TW_OK;
  });
}

tw_status tw_group_open(tw_group_t* group, char** errptr) {
  return CatchAsStatus([&] {
    std::shared_ptr<GroupBody> body;
    templates::Group* made = nullptr;
    if (const tw_status status = GroupFor(group, &body, &made); status != TW_OK) return status;
    // Running a callback that does nothing on the indexes 0 to size - 1 makes the group reach
    // every book, so that a book that cannot be opened shows here and not in the first report.
    std::vector<size_t> all(made->size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (const std::string& error :
         made->RunEach(all, [](size_t, tallyweave::Dev&, tallyweave::Connection&) {})) {
      // Empty text means that the book opened. The first error in book order is the one the host
      // gets; further ones are not reported.
      if (error.empty()) continue;
      SetErrorText(errptr, error);
      return TW_ERROR_CANNOT_OPEN;
    }
    return TW_OK;
  });
}

tw_status tw_group_get_report(tw_group_t* group, tw_request_t* const* requests, size_t count) {
  return CatchAsStatus([&] {
    std::shared_ptr<GroupBody> body;
    templates::Group* made = nullptr;
    if (const tw_status status = GroupFor(group, &body, &made); status != TW_OK) return status;
    // A null array is allowed with a count of 0, which goes on as an empty report.
    if (requests == nullptr && count > 0) return TW_ERROR_NULL_ARGUMENT;
    // Every request is checked, and held, before any is evaluated.
    std::vector<std::shared_ptr<RequestBody>> bodies(count);
    std::vector<tallyweave::ReportRequest> list(count);
    std::vector<std::string> books(count);
    for (size_t i = 0; i < count; ++i) {
      if (requests[i] == nullptr) return TW_ERROR_NULL_ARGUMENT;
      bodies[i] = Live().FindRequest(requests[i]);
      // One bad handle ends the call here, before anything is computed, so the requests ahead of
      // it in the array keep their former answers.
      if (!bodies[i]) return TW_ERROR_MISUSE;
      // The report works on copies; the request bodies stay unchanged until the answers are left
      // in them below.
      list[i] = bodies[i]->request;
      books[i] = bodies[i]->books;
    }
    templates::GroupReportOptions options;
    options.retries = body->retries;
    tallyweave::CaughtError error;
    std::vector<tallyweave::ReportAnswer> answers =
        templates::GetGroupReport(*made, list, books, options, &error);
    // The answers are matched to the requests by position, so a list of another length cannot be
    // used and no request is touched.
    if (answers.size() != count) return TW_ERROR_OUT_OF_MEMORY;
    // The answers are left before the status is worked out, so a report that failed as a whole
    // still gives each request its own warnings and failed flag.
    for (size_t i = 0; i < count; ++i) Leave(*bodies[i], std::move(answers[i]));
    return StatusOf(error);
  });
}

// The callback runs on each book's thread in turn while this thread waits.
tw_status tw_group_get_lines(tw_group_t* group, tw_request_t* request, tw_line_fn callback,
                             void* context) {
  return CatchAsStatus([&] {
    std::shared_ptr<GroupBody> body;
    templates::Group* made = nullptr;
    if (const tw_status status = GroupFor(group, &body, &made); status != TW_OK) return status;
    std::shared_ptr<RequestBody> asked;
    if (const tw_status status = FindRequestBody(request, &asked); status != TW_OK) return status;
    if (callback == nullptr) return TW_ERROR_NULL_ARGUMENT;
    const std::string books = asked->books;
    // Leave overwrites the period and subject, so the answer starts with the request's own values;
    // on the two early returns below the request keeps them.
    tallyweave::ReportAnswer answer;
    answer.Sid = asked->request.Sid;
    answer.YY = asked->request.YY;
    answer.M1 = asked->request.M1;
    answer.M2 = asked->request.M2;
    const std::string refused = templates::RefusedBooks(*made, books);
    if (!refused.empty()) {
      answer.failed = true;
      // The warning is the error number, a space and the reason, the form that the failure to open
      // uses as well.
      answer.warnings = {fmt::format("{} {}", tallyweave::error_number::kInvalidArgument, refused)};
      Leave(*asked, std::move(answer));
      return TW_ERROR_INVALID_ARGUMENT;
    }
    templates::GroupLines lines(*made, asked->request, books);
    if (!lines.ok()) {
      answer.failed = true;
      answer.warnings = {
          fmt::format("{} {}", tallyweave::error_number::kCannotOpen, lines.error())};
      Leave(*asked, std::move(answer));
      return TW_ERROR_CANNOT_OPEN;
    }
    std::vector<std::string> warnings;
    answer.value = lines.Walk(
        [callback, context](const tallyweave::ReportLine& line) {
          // The view is a local object that points at the line being walked, so the host may use
          // it during the callback but not keep it.
          const tw_line_t view{&line};
          // A callback that returns 0 gives true to the walk, and any other value gives false.
          return callback(context, &view) == 0;
        },
        &warnings);
    // The subject and period are taken from the walked request, not from the one the host passed,
    // and so reach the host through Leave.
    answer.Sid = lines.request().Sid;
    answer.YY = lines.request().YY;
    answer.M1 = lines.request().M1;
    answer.M2 = lines.request().M2;
    // A walk with warnings still returns TW_OK; the host learns of the trouble from the failed
    // flag and the warnings.
    answer.failed = !warnings.empty();
    answer.warnings = std::move(warnings);
    Leave(*asked, std::move(answer));
    return TW_OK;
  });
}

tw_status tw_group_get_trial_balance(tw_group_t* group, tw_trial_balance_t* trial_balance) {
  return CatchAsStatus([&] {
    std::shared_ptr<GroupBody> body;
    templates::Group* made = nullptr;
    if (const tw_status status = GroupFor(group, &body, &made); status != TW_OK) return status;
    if (trial_balance == nullptr) return TW_ERROR_NULL_HANDLE;
    const std::shared_ptr<TrialBalanceBody> held = Live().FindTrialBalance(trial_balance);
    if (!held) return TW_ERROR_MISUSE;
    const tallyweave::TrialBalanceOptions options = held->options;
    const std::string books = held->books;
    tallyweave::CaughtError error;
    std::optional<tallyweave::TrialBalance> result =
        templates::GetGroupTrialBalance(*made, options, books, &error);
    if (!result) {
      // The former result is replaced by an empty one, so that figures of an earlier call cannot
      // be read as those of the failed one. The options stay as the host set them.
      held->result = tallyweave::TrialBalance();
      held->error = error;
      return StatusOf(error);
    }
    // The period that the result was computed for goes back into the options, where the next call
    // starts from it.
    held->options.YY = result->YY;
    held->options.M1 = result->M1;
    held->options.M2 = result->M2;
    held->result = std::move(*result);
    held->error = tallyweave::CaughtError();
    return TW_OK;
  });
}

}  // extern "C"
