// Fuzzes the batch line parser of the tallyweave command. Every line either gives a request or
// a reason; every answer line (for a request, or for a reason that may hold any bytes of the
// input) is one line of valid JSON; a request written back as JSON reads as the same request.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = fuzz::AsText(data, size);
  (void)ReadAnswer(tool::FormatBatchError(line));

  std::string error;
  const auto request = tool::ParseBatchRequest(line, &error);
  if (!request) {
    if (error.empty()) fuzz::Fail("a refused line gave no reason");
    (void)ReadAnswer(tool::FormatBatchError(error));
    return 0;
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
  return 0;
}
