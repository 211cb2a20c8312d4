// The provider's reply on arbitrary bytes: first JSON value, the response text, the
// cut from the first "{" to the last "}", and the decode into an analysis.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "classify/classify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  std::optional<AIAnalysis> analysis = analysisFromReply(reply);
  if (analysis && analysis->Category.empty()) std::abort();
  return 0;
}
