// Fuzz target: encoding sniff, decoding and extraction of arbitrary bytes (no database).
// The first byte picks the Content-Type the page arrives with. The page read skimmed
// and whole must give the same facts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "page/encoding.h"
#include "page/page.h"

namespace {

constexpr std::string_view kContentTypes[] = {
    "text/html",
    "",
    "text/html; charset=utf-8",
    "text/html; charset=windows-1253",
    "text/html; charset=utf-16le",
    "text/html; charset=shift_jis",
    "text/html; charset=iso-2022-jp",
    "text/html; charset=x-user-defined",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view contentType = kContentTypes[data[0] % std::size(kContentTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The one-sniff decoding gives what the decoder gives.
  std::string storage;
  if (bodyAsUTF8(body, contentType, storage) != decodeToUTF8(body, contentType)) __builtin_trap();
  const std::optional<PageFacts> facts = readPageBody(body, contentType);
  if (facts) {
    isAlive(*facts);
    previewOf(facts->bodyText);
  }
  // The skimmed page the parser reads gives the facts of the whole page.
  const std::optional<PageFacts> whole = readPageBody(body, contentType, ParseInput::Whole);
  if (facts.has_value() != whole.has_value()) __builtin_trap();
  if (facts) {
    const auto sameImages = [](const PageImage& a, const PageImage& b) {
      return a.src == b.src && a.alt == b.alt;
    };
    if (facts->title != whole->title || facts->metaDescription != whole->metaDescription ||
        facts->bodyText != whole->bodyText || facts->links != whole->links ||
        facts->baseHref != whole->baseHref ||
        !std::equal(facts->images.begin(), facts->images.end(), whole->images.begin(),
                    whole->images.end(), sameImages))
      __builtin_trap();
  }
  return 0;
}
