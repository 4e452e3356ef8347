// Fuzzes the batch line parser of the tallyweave command. Every line either gives a request or
// a reason; every answer line (for a request, or for a reason that may hold any bytes of the
// input) is one line of valid JSON; a request written back as JSON reads as the same request;
// a reason echoes no more than a bounded part of the line.
//
// Each input is handled on a thread with a small stack, so that recursion that follows the
// input's nesting overflows it within the fuzzer's input size (a few thousand levels), as it
// would the main thread's with the hundred thousand levels a real line may hold.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "batch.h"
#include "support.h"

using namespace tallyweave;
using Json = nlohmann::json;

namespace {

// The answer must be one line of JSON that reads back.
Json ReadAnswer(const std::string& line) {
  if (line.find('\n') != std::string::npos) fuzz::Fail("an answer spans lines");
  try {
    return Json::parse(line);
  } catch (const Json::exception& e) {
    fuzz::Fail(std::string("an answer is no JSON: ") + e.what());
  }
}

bool Same(const ReportRequest& x, const ReportRequest& y) {
  return x.Sid == y.Sid && x.rdt == y.rdt && x.M1 == y.M1 && x.M2 == y.M2 && x.YY == y.YY &&
         x.Project == y.Project && x.Department == y.Department && x.Goods == y.Goods &&
         x.Company == y.Company && x.ForeignCur == y.ForeignCur && x.Dx1 == y.Dx1 &&
         x.Dx2 == y.Dx2 && x.isQuantity == y.isQuantity && x.isIgnoreACL == y.isIgnoreACL &&
         x.isFCur2RMB == y.isFCur2RMB;
}

// The most a reason may hold: its own words and the echoed parts of the line, each cut short.
constexpr size_t kMaxReasonBytes = 3 * tool::kMaxEchoBytes + 200;

void CheckLine(std::string_view line) {
  (void)ReadAnswer(tool::FormatBatchError(line));

  std::string error;
  const auto request = tool::ParseBatchRequest(line, &error);
  if (!request) {
    if (error.empty()) fuzz::Fail("a refused line gave no reason");
    if (error.size() > kMaxReasonBytes) fuzz::Fail("a reason echoes too much of the line");
    (void)ReadAnswer(tool::FormatBatchError(error));
    return;
  }
  const Json answer = ReadAnswer(
      tool::FormatBatchResult(*request, Money::FromUnits(-12345), {std::string(line), error}));
  if (answer.at("Sid").get<std::string>() != request->Sid) fuzz::Fail("answer Sid differs");

  Json back = {{"Sid", request->Sid},
               {"rdt", static_cast<int32_t>(request->rdt)},
               {"M1", request->M1},
               {"M2", request->M2},
               {"YY", request->YY},
               {"Project", request->Project},
               {"Department", request->Department},
               {"Goods", request->Goods},
               {"Company", request->Company},
               {"ForeignCur", request->ForeignCur},
               {"Dx1", request->Dx1},
               {"Dx2", request->Dx2},
               {"isQuantity", request->isQuantity},
               {"isIgnoreACL", request->isIgnoreACL},
               {"isFCur2RMB", request->isFCur2RMB}};
  const auto again = tool::ParseBatchRequest(back.dump(), &error);
  if (!again) fuzz::Fail("a request written back is refused: " + error);
  if (!Same(*request, *again)) fuzz::Fail("a request written back reads differently");
}

constexpr size_t kStackBytes = 256 * 1024;

struct Input {
  std::string_view line;
};

void* CheckOnThread(void* input) {
  CheckLine(static_cast<Input*>(input)->line);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input{fuzz::AsText(data, size)};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, CheckOnThread, &input) != 0) {
    fuzz::Fail("no thread for the input");
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  return 0;
}
