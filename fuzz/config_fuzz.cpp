// Configuration decoding on arbitrary bytes, both as a whole file and as the first
// value of a control-panel POST body; whatever decodes must encode again, and the
// file form must decode back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool firstValueOnly : {false, true}) {
    AppConfig decoded = defaultConfig();
    if (!decodeConfigObject(text, decoded, firstValueOnly)) continue;
    std::string file = encodeConfigFile(decoded);
    encodeConfigReply(decoded);
    AppConfig again = defaultConfig();
    if (!decodeConfigObject(file, again, false)) std::abort();
    if (encodeConfigFile(again) != file) std::abort();
  }
  return 0;
}
