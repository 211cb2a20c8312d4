// Page decoding. A page's bytes become UTF-8 the way a browser reads them: the HTML
// encoding sniff (sniff.cpp) picks the encoding, and that encoding's WHATWG decoder
// turns the bytes into text.
// ICU's converters serve as the decoders, except where ICU's data differs from the
// WHATWG tables: iso-8859-16 is missing, x-user-defined and "replacement" are not
// encodings ICU knows, and a few bytes of four single-byte tables map differently.
// Whatever cannot be decoded simply disappears from the text: the crawler indexes
// words, and a U+FFFD is not one.
#include "page/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "core/text.h"

namespace {

// ---------------------------------------------------------------------------
// UTF-8 output

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t utf8Value(std::string_view s, size_t pos, size_t len) {
  const auto b = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// UTF-8 decoding with the strip filter: every byte that is not part of a well-formed
// sequence goes, and so does every U+FFFD. Dropping one byte and going on from the next
// gives the same text as the WHATWG decoder's U+FFFD followed by the strip, because a
// byte that decoder skips over can never begin a character.
std::string keepValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t asciiEnd =
        std::find_if(s.begin() + pos, s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) -
        s.begin();
    out.append(s, pos, asciiEnd - pos);
    pos = asciiEnd;
    if (pos >= s.size()) break;
    const size_t len = utf8SequenceAt(s, pos);
    if (len == 0) {
      ++pos;
      continue;
    }
    if (stripInvalidRunes(utf8Value(s, pos, len))) out.append(s, pos, len);
    pos += len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Decoders our own code provides

// ISO-8859-16 bytes 0xA0-0xFF (0x00-0x9F map to the same code point).
constexpr char16_t kIso885916High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

std::string decodeIso885916(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (unsigned char b : bytes) appendUTF8(out, b < 0xA0 ? b : kIso885916High[b - 0xA0]);
  return out;
}

// x-user-defined: ASCII, then 0x80-0xFF into the private-use range U+F780-U+F7FF.
std::string decodeUserDefined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) appendUTF8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  return out;
}

// ---------------------------------------------------------------------------
// Decoders through ICU

// ICU converter for each WHATWG encoding that ICU decodes as the standard does.
// Measured against the standard's tables: gb18030 decodes gbk, windows-949 decodes
// euc-kr, Big5-HKSCS and windows-31j are ICU's nearest to big5 and Shift_JIS.
struct IcuName {
  std::string_view whatwg;
  const char* icu;
};
constexpr IcuName kIcuNames[] = {
    {"IBM866", "ibm-866"},
    {"ISO-8859-2", "iso-8859-2"},
    {"ISO-8859-3", "iso-8859-3"},
    {"ISO-8859-4", "iso-8859-4"},
    {"ISO-8859-5", "iso-8859-5"},
    {"ISO-8859-6", "iso-8859-6"},
    {"ISO-8859-7", "iso-8859-7"},
    {"ISO-8859-8", "iso-8859-8"},
    {"ISO-8859-8-I", "iso-8859-8"},
    {"ISO-8859-10", "iso-8859-10"},
    {"ISO-8859-13", "iso-8859-13"},
    {"ISO-8859-14", "iso-8859-14"},
    {"ISO-8859-15", "iso-8859-15"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "gb18030"},
    {"gb18030", "gb18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
};

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Bytes the converter cannot map are skipped rather than replaced: the strip would
// remove the replacement anyway, and ICU writes U+001A instead of U+FFFD for some
// single-byte tables. The WHATWG decoders of the multi-byte encodings differ from ICU in
// one more point: when a lead byte is followed by an ASCII byte that makes no
// character with it, the ASCII byte is read again on its own instead of being lost.
void skipKeepingAsciiTrail(const void* keepTrail, UConverterToUnicodeArgs* args,
                           const char* codeUnits, int32_t length, UConverterCallbackReason reason,
                           UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *err = U_ZERO_ERROR;
  if (keepTrail && length == 2 && static_cast<unsigned char>(codeUnits[1]) < 0x80) {
    const UChar ascii = static_cast<unsigned char>(codeUnits[1]);
    ucnv_cbToUWriteUChars(args, &ascii, 1, 0, err);
  }
}

bool keepsAsciiTrail(std::string_view encoding) {
  for (std::string_view e : {"GBK", "gb18030", "Big5", "EUC-JP", "Shift_JIS", "EUC-KR"})
    if (e == encoding) return true;
  return false;
}

std::string decodeWithIcu(const char* icuName, std::string_view bytes,
                          bool keepAsciiTrail = false) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr cnv(ucnv_open(icuName, &status));
  if (U_FAILURE(status)) return {};
  static const int kKeep = 1;
  ucnv_setToUCallBack(cnv.get(), skipKeepingAsciiTrail, keepAsciiTrail ? &kKeep : nullptr, nullptr,
                      nullptr, &status);
  // One input byte never yields more than 3 bytes of UTF-8 in any of these encodings.
  std::string out(bytes.size() * 3 + 16, '\0');
  const int32_t n =
      ucnv_toAlgorithmic(UCNV_UTF8, cnv.get(), out.data(), static_cast<int32_t>(out.size()),
                         bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(n);
  return keepValidUTF8(out);
}

// Bytes where ICU's single-byte tables differ from the WHATWG indexes, compared byte
// by byte; kNoCharacter means that the byte decodes to nothing.
constexpr char32_t kNoCharacter = 0xFFFFFFFF;
struct ByteFix {
  std::string_view encoding;
  unsigned char byte;
  char32_t codePoint;
};
constexpr ByteFix kByteFixes[] = {
    {"KOI8-U", 0xAE, 0x045E},
    {"KOI8-U", 0xBE, 0x040E},
    {"windows-1253", 0xAA, kNoCharacter},
    {"windows-1255", 0xCA, 0x05BA},
    {"windows-874", 0xDB, kNoCharacter},
    {"windows-874", 0xDC, kNoCharacter},
    {"windows-874", 0xDD, kNoCharacter},
    {"windows-874", 0xDE, kNoCharacter},
    {"windows-874", 0xFC, kNoCharacter},
    {"windows-874", 0xFD, kNoCharacter},
    {"windows-874", 0xFE, kNoCharacter},
    {"windows-874", 0xFF, kNoCharacter},
};

using ByteTable = std::array<char32_t, 256>;

// ICU's table for one single-byte encoding, with the fixes above applied.
ByteTable fixedByteTable(std::string_view encoding, const char* icuName) {
  ByteTable table;
  for (int b = 0; b < 256; ++b) {
    const std::string one = decodeWithIcu(icuName, std::string(1, static_cast<char>(b)));
    table[b] = one.empty() ? kNoCharacter : utf8Value(one, 0, one.size());
  }
  for (const ByteFix& fix : kByteFixes)
    if (fix.encoding == encoding) table[fix.byte] = fix.codePoint;
  return table;
}

// The fixed tables, built once, for the encodings that need one; nullptr for the rest.
const ByteTable* fixedTableFor(std::string_view encoding) {
  static const std::map<std::string_view, ByteTable> tables = [] {
    std::map<std::string_view, ByteTable> built;
    for (const ByteFix& fix : kByteFixes)
      for (const IcuName& n : kIcuNames)
        if (n.whatwg == fix.encoding && !built.count(n.whatwg))
          built.emplace(n.whatwg, fixedByteTable(n.whatwg, n.icu));
    return built;
  }();
  const auto it = tables.find(encoding);
  return it == tables.end() ? nullptr : &it->second;
}

std::string decodeWithTable(const ByteTable& table, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes)
    if (table[b] != kNoCharacter) appendUTF8(out, table[b]);
  return out;
}

std::string decodeWith(std::string_view encoding, std::string_view bytes) {
  if (encoding == "UTF-8") return keepValidUTF8(bytes);
  if (encoding == "replacement") return {};  // the whole input is one U+FFFD
  if (encoding == "ISO-8859-16") return decodeIso885916(bytes);
  if (encoding == "x-user-defined") return decodeUserDefined(bytes);
  for (const IcuName& n : kIcuNames) {
    if (n.whatwg != encoding) continue;
    if (const ByteTable* table = fixedTableFor(encoding)) return decodeWithTable(*table, bytes);
    return decodeWithIcu(n.icu, bytes, keepsAsciiTrail(encoding));
  }
  return keepValidUTF8(bytes);  // every name of the label table is listed above
}

// Whether the decoder of `encoding` gives `body` back as it is.
bool decodesToItselfWith(std::string_view encoding, std::string_view body) {
  // windows-1252, where the sniff ends for a page that declares nothing, keeps ASCII.
  if (encoding == "windows-1252")
    return std::none_of(body.begin(), body.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (encoding != "UTF-8" || body.starts_with("\xEF\xBB\xBF")) return false;
  for (size_t pos = 0; pos < body.size();) {
    pos = std::find_if(body.begin() + pos, body.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) -
          body.begin();
    if (pos >= body.size()) break;
    // Two bytes (Greek, Cyrillic, accented Latin): always a character that stays.
    const unsigned char lead = body[pos];
    if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < body.size() &&
        (static_cast<unsigned char>(body[pos + 1]) & 0xC0) == 0x80) {
      pos += 2;
      continue;
    }
    const size_t len = utf8SequenceAt(body, pos);
    if (len == 0 || !stripInvalidRunes(utf8Value(body, pos, len))) return false;
    pos += len;
  }
  return true;
}

}  // namespace

std::string decodeToUTF8(std::string_view body, std::string_view contentType) {
  const std::string_view encoding = sniffEncoding(body, contentType);
  // The decoder drops a byte-order mark of its own encoding: one that is there at all,
  // since the sniff takes the encoding from a byte-order mark before anything else.
  body.remove_prefix(byteOrderMarkLength(body));
  return decodeWith(encoding, body);
}

bool decodesToItself(std::string_view body, std::string_view contentType) {
  return decodesToItselfWith(sniffEncoding(body, contentType), body);
}

std::string_view bodyAsUTF8(std::string_view body, std::string_view contentType,
                            std::string& storage) {
  const std::string_view encoding = sniffEncoding(body, contentType);
  if (decodesToItselfWith(encoding, body)) return body;
  body.remove_prefix(byteOrderMarkLength(body));
  storage = decodeWith(encoding, body);
  return storage;
}

std::optional<char32_t> stripInvalidRunes(char32_t c) {
  if (c == 0xFFFD || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  return c;
}
