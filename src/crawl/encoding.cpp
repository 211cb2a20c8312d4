// Page decoding. A page's bytes become UTF-8 the way a browser reads them: the HTML
// encoding sniff picks the encoding (BOM, Content-Type charset, meta pre-scan, a UTF-8
// check, windows-1252), and that encoding's WHATWG decoder turns the bytes into text.
// ICU's converters serve as the decoders, except where ICU's data differs from the
// WHATWG tables: iso-8859-16 is missing, x-user-defined and "replacement" are not
// encodings ICU knows, and a few bytes of four single-byte tables map differently. Whatever cannot be decoded simply disappears from the text:
// the crawler indexes words, and a U+FFFD is not one.
#include "crawl/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "core/text.h"

namespace {

constexpr size_t kSniffBytes = 1024;

bool startsWithNoCase(std::string_view text, size_t pos, std::string_view prefix) {
  if (pos > text.size() || text.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lowerAscii(text[pos + i]) != prefix[i]) return false;
  return true;
}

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
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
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
        std::find_if(s.begin() + pos, s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) -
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
    {"IBM866", "ibm-866"},           {"ISO-8859-2", "iso-8859-2"},
    {"ISO-8859-3", "iso-8859-3"},    {"ISO-8859-4", "iso-8859-4"},
    {"ISO-8859-5", "iso-8859-5"},    {"ISO-8859-6", "iso-8859-6"},
    {"ISO-8859-7", "iso-8859-7"},    {"ISO-8859-8", "iso-8859-8"},
    {"ISO-8859-8-I", "iso-8859-8"},  {"ISO-8859-10", "iso-8859-10"},
    {"ISO-8859-13", "iso-8859-13"},  {"ISO-8859-14", "iso-8859-14"},
    {"ISO-8859-15", "iso-8859-15"},  {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},            {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},  {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"GBK", "gb18030"},
    {"gb18030", "gb18030"},          {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},            {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},    {"EUC-KR", "windows-949"},
    {"UTF-16BE", "UTF-16BE"},        {"UTF-16LE", "UTF-16LE"},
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
void skipKeepingAsciiTrail(const void* keepTrail, UConverterToUnicodeArgs* args, const char* codeUnits,
                           int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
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

std::string decodeWithIcu(const char* icuName, std::string_view bytes, bool keepAsciiTrail = false) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr cnv(ucnv_open(icuName, &status));
  if (U_FAILURE(status)) return {};
  static const int kKeep = 1;
  ucnv_setToUCallBack(cnv.get(), skipKeepingAsciiTrail, keepAsciiTrail ? &kKeep : nullptr, nullptr, nullptr,
                      &status);
  // One input byte never yields more than 3 bytes of UTF-8 in any of these encodings.
  std::string out(bytes.size() * 3 + 16, '\0');
  const int32_t n = ucnv_toAlgorithmic(UCNV_UTF8, cnv.get(), out.data(), static_cast<int32_t>(out.size()),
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
    {"KOI8-U", 0xAE, 0x045E},           {"KOI8-U", 0xBE, 0x040E},
    {"windows-1253", 0xAA, kNoCharacter}, {"windows-1255", 0xCA, 0x05BA},
    {"windows-874", 0xDB, kNoCharacter},  {"windows-874", 0xDC, kNoCharacter},
    {"windows-874", 0xDD, kNoCharacter},  {"windows-874", 0xDE, kNoCharacter},
    {"windows-874", 0xFC, kNoCharacter},  {"windows-874", 0xFD, kNoCharacter},
    {"windows-874", 0xFE, kNoCharacter},  {"windows-874", 0xFF, kNoCharacter},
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
        if (n.whatwg == fix.encoding && !built.count(n.whatwg)) built.emplace(n.whatwg, fixedByteTable(n.whatwg, n.icu));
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

// ---------------------------------------------------------------------------
// The sniff

struct Bom {
  std::string_view bytes;
  std::string_view encoding;
};
constexpr Bom kBoms[] = {
    {"\xEF\xBB\xBF", "UTF-8"},
    {"\xFE\xFF", "UTF-16BE"},
    {"\xFF\xFE", "UTF-16LE"},
};

const Bom* bomOf(std::string_view body) {
  for (const Bom& bom : kBoms)
    if (body.substr(0, bom.bytes.size()) == bom.bytes) return &bom;
  return nullptr;
}

// The charset parameter of a Content-Type value, unquoted; empty when absent.
std::string charsetParameter(std::string_view contentType) {
  size_t pos = contentType.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < contentType.size() && isAsciiSpace(contentType[pos])) ++pos;
    const size_t eq = contentType.find_first_of("=;", pos);
    if (eq == std::string_view::npos) return {};
    const bool isCharset = trimAscii(contentType.substr(pos, eq - pos)).size() == 7 &&
                           startsWithNoCase(contentType, pos, "charset");
    if (contentType[eq] == ';') {
      pos = eq;
      continue;
    }
    std::string value;
    size_t end = eq + 1;
    if (end < contentType.size() && contentType[end] == '"') {
      for (++end; end < contentType.size() && contentType[end] != '"'; ++end) {
        if (contentType[end] == '\\' && end + 1 < contentType.size()) ++end;
        value += contentType[end];
      }
    } else {
      const size_t stop = std::min(contentType.find(';', end), contentType.size());
      value = trimAscii(contentType.substr(end, stop - end));
      end = stop;
    }
    if (isCharset) return value;
    pos = contentType.find(';', end);
  }
  return {};
}

// True when the bytes are valid UTF-8 and hold at least one non-ASCII byte. A
// character cut off at the end counts as valid when `truncated` says the bytes were cut.
bool looksLikeUTF8(std::string_view head, bool truncated) {
  bool nonAscii = false;
  for (size_t pos = 0; pos < head.size();) {
    if (static_cast<unsigned char>(head[pos]) < 0x80) {
      ++pos;
      continue;
    }
    nonAscii = true;
    bool cut = false;
    const size_t len = utf8SequenceAt(head, pos, &cut);
    if (len == 0) return cut && truncated;
    pos += len;
  }
  return nonAscii;
}

// ---------------------------------------------------------------------------
// The meta pre-scan of the HTML standard

class Prescan {
 public:
  explicit Prescan(std::string_view in) : in_(in) {}

  std::string_view run() {
    for (; pos_ < in_.size(); ++pos_) {
      if (at("<!--")) {
        const size_t end = in_.find("-->", pos_ + 2);
        if (end == std::string_view::npos) return {};
        pos_ = end + 2;
      } else if (startsWithNoCase(in_, pos_, "<meta") && pos_ + 5 < in_.size() &&
                 (isAsciiSpace(in_[pos_ + 5]) || in_[pos_ + 5] == '/')) {
        pos_ += 5;
        std::string_view found;
        if (!meta(found)) return {};
        if (!found.empty()) return found;
      } else if (tagStart()) {
        pos_ = in_.find_first_of("\t\n\f\r >", pos_);
        if (pos_ == std::string_view::npos) return {};
        Attribute a;
        for (;;) {
          const Got got = attribute(a);
          if (got == Got::End) return {};
          if (got == Got::None) break;
        }
      } else if (at("<!") || at("</") || at("<?")) {
        pos_ = in_.find('>', pos_ + 1);
        if (pos_ == std::string_view::npos) return {};
      }
    }
    return {};
  }

 private:
  struct Attribute {
    std::string name, value;
  };
  enum class Got { One, None, End };

  bool at(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
  bool more() const { return pos_ < in_.size(); }
  unsigned char cur() const { return in_[pos_]; }
  static bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  bool tagStart() const {
    if (in_[pos_] != '<') return false;
    size_t p = pos_ + 1;
    if (p < in_.size() && in_[p] == '/') ++p;
    return p < in_.size() && isLetter(in_[p]);
  }

  // A meta element's attributes; false when the input ended inside it. `found` is the
  // encoding it declares, if any.
  bool meta(std::string_view& found) {
    std::vector<std::string> seen;
    bool gotPragma = false;
    enum { Null, False, True } needPragma = Null;
    std::string_view charset;
    Attribute a;
    for (;;) {
      const Got got = attribute(a);
      if (got == Got::End) return false;
      if (got == Got::None) break;
      if (std::find(seen.begin(), seen.end(), a.name) != seen.end()) continue;
      seen.push_back(a.name);
      if (a.name == "http-equiv") {
        if (a.value == "content-type") gotPragma = true;
      } else if (a.name == "content") {
        const std::string_view declared = charsetFromMetaContent(a.value);
        if (!declared.empty() && charset.empty()) {
          charset = declared;
          needPragma = True;
        }
      } else if (a.name == "charset") {
        charset = encodingForLabel(a.value);
        needPragma = False;
      }
    }
    if (needPragma == Null || (needPragma == True && !gotPragma) || charset.empty()) return true;
    if (charset == "UTF-16BE" || charset == "UTF-16LE") charset = "UTF-8";
    if (charset == "x-user-defined") charset = "windows-1252";
    found = charset;
    return true;
  }

  // "Get an attribute": names and values come back lower-cased, as the standard reads them.
  Got attribute(Attribute& a) {
    a.name.clear();
    a.value.clear();
    while (more() && (isAsciiSpace(cur()) || cur() == '/')) ++pos_;
    if (!more()) return Got::End;
    if (cur() == '>') return Got::None;
    for (;; ++pos_) {
      if (!more()) return Got::End;
      const unsigned char c = cur();
      if (c == '=' && !a.name.empty()) {
        ++pos_;
        return value(a);
      }
      if (isAsciiSpace(c)) break;
      if (c == '/' || c == '>') return Got::One;
      a.name += lowerAscii(static_cast<char>(c));
    }
    while (more() && isAsciiSpace(cur())) ++pos_;
    if (!more()) return Got::End;
    if (cur() != '=') return Got::One;
    ++pos_;
    return value(a);
  }

  Got value(Attribute& a) {
    while (more() && isAsciiSpace(cur())) ++pos_;
    if (!more()) return Got::End;
    const unsigned char first = cur();
    if (first == '"' || first == '\'') {
      for (++pos_; more(); ++pos_) {
        if (cur() == first) {
          ++pos_;
          return Got::One;
        }
        a.value += lowerAscii(static_cast<char>(cur()));
      }
      return Got::End;
    }
    if (first == '>') return Got::One;
    for (; more(); ++pos_) {
      if (isAsciiSpace(cur()) || cur() == '>') return Got::One;
      a.value += lowerAscii(static_cast<char>(cur()));
    }
    return Got::End;
  }

  // "Extract a character encoding from a meta element" (the content attribute).
  static std::string_view charsetFromMetaContent(std::string_view s) {
    size_t pos = 0;
    for (;;) {
      const size_t hit = s.find("charset", pos);  // the value is lower-cased already
      if (hit == std::string_view::npos) return {};
      pos = hit + 7;
      while (pos < s.size() && isAsciiSpace(s[pos])) ++pos;
      if (pos < s.size() && s[pos] == '=') break;
    }
    ++pos;
    while (pos < s.size() && isAsciiSpace(s[pos])) ++pos;
    if (pos >= s.size()) return {};
    if (s[pos] == '"' || s[pos] == '\'') {
      const size_t close = s.find(s[pos], pos + 1);
      if (close == std::string_view::npos) return {};
      return encodingForLabel(s.substr(pos + 1, close - pos - 1));
    }
    const size_t end = std::min(s.find_first_of("\t\n\f\r ;", pos), s.size());
    return encodingForLabel(s.substr(pos, end - pos));
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

std::string_view encodingForLabel(std::string_view label) {
  label = trimAscii(label);
  std::string lower(label.size(), '\0');
  std::transform(label.begin(), label.end(), lower.begin(), [](char c) { return lowerAscii(c); });
  const EncodingLabel* end = kEncodingLabels + kEncodingLabelCount;
  const EncodingLabel* hit = std::lower_bound(kEncodingLabels, end, lower,
                                              [](const EncodingLabel& e, const std::string& l) { return e.label < l; });
  if (hit == end || hit->label != lower) return {};
  return hit->name;
}

std::string_view prescanForEncoding(std::string_view head) { return Prescan(head).run(); }

std::string_view sniffEncoding(std::string_view body, std::string_view contentType) {
  if (const Bom* bom = bomOf(body)) return bom->encoding;
  if (const std::string_view declared = encodingForLabel(charsetParameter(contentType)); !declared.empty())
    return declared;
  const std::string_view head = body.substr(0, kSniffBytes);
  if (const std::string_view meta = prescanForEncoding(head); !meta.empty()) return meta;
  if (looksLikeUTF8(head, body.size() > kSniffBytes)) return "UTF-8";
  return "windows-1252";
}

std::string decodeToUTF8(std::string_view body, std::string_view contentType) {
  const std::string_view encoding = sniffEncoding(body, contentType);
  // The decoder drops a byte-order mark of its own encoding.
  for (const Bom& bom : kBoms)
    if (bom.encoding == encoding && body.substr(0, bom.bytes.size()) == bom.bytes) body.remove_prefix(bom.bytes.size());
  return decodeWith(encoding, body);
}

bool decodesToItself(std::string_view body, std::string_view contentType) {
  const std::string_view encoding = sniffEncoding(body, contentType);
  // windows-1252, where the sniff ends for a page that declares nothing, keeps ASCII.
  if (encoding == "windows-1252")
    return std::none_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (encoding != "UTF-8" || body.starts_with("\xEF\xBB\xBF")) return false;
  for (size_t pos = 0; pos < body.size();) {
    pos = std::find_if(body.begin() + pos, body.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) -
          body.begin();
    if (pos >= body.size()) break;
    const size_t len = utf8SequenceAt(body, pos);
    if (len == 0 || !stripInvalidRunes(utf8Value(body, pos, len))) return false;
    pos += len;
  }
  return true;
}

std::optional<char32_t> stripInvalidRunes(char32_t c) {
  if (c == 0xFFFD || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  return c;
}
