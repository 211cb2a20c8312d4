// Fuzz target: encoding sniff, decoding and extraction of arbitrary bytes (no database).
// The first byte picks the Content-Type the page arrives with.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crawl/encoding.h"
#include "crawl/extract.h"

namespace {

constexpr std::string_view kContentTypes[] = {
    "text/html", "", "text/html; charset=utf-8", "text/html; charset=windows-1253", "text/html; charset=utf-16le",
    "text/html; charset=shift_jis", "text/html; charset=iso-2022-jp", "text/html; charset=x-user-defined",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view contentType = kContentTypes[data[0] % std::size(kContentTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = decodeToUTF8(body, contentType);
  if (const std::optional<PageFacts> facts = readPage(text)) {
    isAlive(*facts);
    previewOf(facts->bodyText);
  }
  return 0;
}
