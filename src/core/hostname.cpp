#include "core/hostname.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace {

void appendAsciiLower(std::string& out, std::string_view text) {
  for (char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Lower-cases a run of valid UTF-8 as one string, so that context-dependent mappings
// (a final sigma) see their neighbours.
void appendUnicodeLower(std::string& out, std::string_view run) {
  if (run.empty()) return;
  std::vector<UChar> utf16(run.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, run.data(),
                static_cast<int32_t>(run.size()), &status);
  if (U_FAILURE(status)) {  // cannot happen for a run checked to be UTF-8
    out.append(run);
    return;
  }
  // A full mapping may lengthen the text (at most three code units per unit).
  std::vector<UChar> lowered(static_cast<size_t>(length) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t loweredLength = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                             utf16.data(), length, "", &status);
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  std::string utf8(static_cast<size_t>(loweredLength) * 3 + 1, '\0');
  int32_t utf8Length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8Length, lowered.data(),
              loweredLength, &status);
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  out.append(utf8.data(), static_cast<size_t>(utf8Length));
}

}  // namespace

std::string lowerHostName(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    appendAsciiLower(out, host);
    return out;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(host.data());
  const auto length = static_cast<int32_t>(host.size());
  int32_t runStart = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0) continue;
    appendUnicodeLower(out, host.substr(runStart, at - runStart));
    out.append(host.substr(at, i - at));  // not UTF-8: kept as it is
    runStart = i;
  }
  appendUnicodeLower(out, host.substr(runStart));
  return out;
}
