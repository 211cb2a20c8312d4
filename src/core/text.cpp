/*
 * Folds, trims, cuts and checks text held as UTF-8 bytes. Host names take a plain ASCII path when
 * they can; otherwise their valid stretches go through ICU as UTF-16 and back, while malformed
 * bytes are copied unchanged. The trimming and cutting functions return views into the caller's
 * text, which must outlive them.
 */
#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

namespace {

// Lower-cases a run of valid UTF-8 as one string, so that context-dependent mappings
// (a final sigma) see their neighbours.
void appendUnicodeLower(std::string& out, std::string_view run) {
  if (run.empty()) return;
  // UTF-16 never needs more units than UTF-8 has bytes (four bytes become two units at most), so
  // this fits with one unit to spare.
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
  // One UTF-16 unit takes at most three bytes in UTF-8. The buffer is usually larger than the
  // result, so only utf8Length bytes are appended below.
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
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : host) out += lowerAscii(c);
    return out;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(host.data());
  const auto length = static_cast<int32_t>(host.size());
  int32_t runStart = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    // Moves `i` past the character, or past the malformed bytes, in which case `c` is negative.
    // For "A", 0xFF, "B", the run "A" is lower-cased, 0xFF is copied, and a new run starts at "B".
    U8_NEXT(bytes, i, length, c);
    if (c >= 0) continue;
    appendUnicodeLower(out, host.substr(runStart, at - runStart));
    out.append(host.substr(at, i - at));  // not UTF-8: kept as it is
    runStart = i;
  }
  appendUnicodeLower(out, host.substr(runStart));
  return out;
}

// Takes off all trailing dots, so "ovra.." becomes "ovra" and a host made only of dots becomes
// empty.
std::string hostKey(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return lowerHostName(host);
}

std::string_view cutUtf8(std::string_view text, size_t limit) {
  // Past this check text[limit] exists and is the first byte to be left out. While it continues a
  // character, the cut moves back: "aé" is three bytes, and limit 2 falls inside "é", so only "a"
  // is kept.
  if (limit >= text.size()) return text;
  while (limit > 0 && isUtf8Continuation(text[limit])) --limit;
  return text.substr(0, limit);
}

std::string_view firstCodePoints(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) {
    ++pos;
    while (pos < text.size() && isUtf8Continuation(text[pos])) ++pos;
  }
  return text.substr(0, pos);
}

size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += !isUtf8Continuation(c);
  return n;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string_view trimAscii(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

size_t unicodeSpaceAt(std::string_view s, size_t pos) {
  // Bytes past the end read as 0, which matches no pattern below, so a character cut off by the
  // end of the text is not taken for white space.
  const auto b = [&](size_t i) {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0;
  };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2) return 0;
  if (c == 0xC2) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
  if (c != 0xE2) return 0;
  // U+2000-200A, U+2028, U+2029, U+202F
  if (b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (const size_t n = unicodeSpaceAt(text, begin)) begin += n;
  // Walked forwards, so that the end of a character is never taken for white space.
  size_t end = begin;
  // `end` moves only after a character that is not white space. For " a b " it goes to 2 and then
  // 4, and the last blank leaves it there, giving "a b".
  for (size_t pos = begin; pos < text.size();) {
    if (const size_t n = unicodeSpaceAt(text, pos)) {
      pos += n;
      continue;
    }
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The lead byte alone decides the step, so a character cut short at the end could carry `pos`
    // past the text.
    end = std::min(pos, text.size());
  }
  return text.substr(begin, end - begin);
}

// `pos` must be inside the text, since the lead byte is read unchecked. `cut` is only ever set to
// true, so the caller clears it beforehand.
size_t utf8SequenceAt(std::string_view s, size_t pos, bool* cut) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // The narrowed ranges for E0 and F0 shut out overlong forms, and the one for F4 stops at
    // U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    // Reached only when the bytes so far were valid: E2 82 at the end of the text sets `cut`,
    // while E2 followed by "A" returns 0 without it.
    if (pos + i >= s.size()) {
      if (cut) *cut = true;
      return 0;
    }
    const unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return len;
}
