// The HTML encoding sniff: which encoding a page's bytes are decoded with. In order: a
// byte-order mark, the charset parameter of Content-Type, a meta declaration found by
// the HTML standard's pre-scan of the first 1024 bytes, UTF-8 when those bytes are
// valid UTF-8 holding a non-ASCII byte, and windows-1252 for everything else.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "page/encoding.h"

namespace {

// Both the meta pre-scan and the UTF-8 check see only this much, so a declaration or a non-ASCII
// byte further on has no effect.
constexpr size_t kSniffBytes = 1024;

// Only `text` is folded, so `prefix` must be given in lower case. Testing `pos` first keeps the
// subtraction from wrapping.
bool startsWithNoCase(std::string_view text, size_t pos, std::string_view prefix) {
  if (pos > text.size() || text.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lowerAscii(text[pos + i]) != prefix[i]) return false;
  return true;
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

// The pointer returned points into kBoms. A body shorter than a mark compares unequal, because
// substr clamps.
const Bom* bomOf(std::string_view body) {
  for (const Bom& bom : kBoms)
    if (body.substr(0, bom.bytes.size()) == bom.bytes) return &bom;
  return nullptr;
}

// The charset parameter of a Content-Type value, unquoted; empty when absent.
std::string charsetParameter(std::string_view contentType) {
  size_t pos = contentType.find(';');
  // At the top of each round `pos` is on the ';' before a parameter, so the media type itself is
  // never examined.
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < contentType.size() && isAsciiSpace(contentType[pos])) ++pos;
    // Stopping at ';' as well as '=' keeps a parameter without a value from taking the '=' of the
    // next one.
    const size_t eq = contentType.find_first_of("=;", pos);
    if (eq == std::string_view::npos) return {};
    // The length and the prefix together make an exact match of the name: "charsets" has 8
    // characters and fails.
    const bool isCharset = trimAscii(contentType.substr(pos, eq - pos)).size() == 7 &&
                           startsWithNoCase(contentType, pos, "charset");
    if (contentType[eq] == ';') {
      pos = eq;
      continue;
    }
    std::string value;
    size_t end = eq + 1;
    if (end < contentType.size() && contentType[end] == '"') {
      // A quoted value is read to its closing quote, so a ';' inside does not split it: in
      // `text/html; a="x;charset=b"; charset=utf-8` the result is utf-8. A backslash makes the
      // next character literal, and a missing closing quote takes the rest.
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
    // Reached only after a non-ASCII byte, so a character cut by the 1024-byte limit still leaves
    // the answer true; any other malformed sequence makes it false.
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
    // Each branch leaves `pos_` on the last byte it consumed, usually a '>', and the loop's
    // increment steps past it. The comment test has to precede the "<!" one, which would stop at
    // the first '>' inside a comment.
    for (; pos_ < in_.size(); ++pos_) {
      if (at("<!--")) {
        // Searching from `pos_ + 2` lets the opening dashes also serve as the closing ones, so
        // "<!-->" is a whole comment.
        const size_t end = in_.find("-->", pos_ + 2);
        if (end == std::string_view::npos) return {};
        pos_ = end + 2;
      } else if (startsWithNoCase(in_, pos_, "<meta") && pos_ + 5 < in_.size() &&
                 (isAsciiSpace(in_[pos_ + 5]) || in_[pos_ + 5] == '/')) {
        // Lands on the space or '/' after the name, which attribute() skips.
        pos_ += 5;
        std::string_view found;
        if (!meta(found)) return {};
        if (!found.empty()) return found;
      } else if (tagStart()) {
        // Other tags have their attributes read too, so that a '>' or a "<meta" inside a quoted
        // value is not taken for markup.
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
  // One: an attribute was read, perhaps with an empty value. None: `pos_` is on the tag's '>'.
  // End: the input ran out, which ends the whole pre-scan without a result.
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
    // Null: nothing has offered an encoding. True: it came from `content` and counts only with
    // http-equiv="content-type". False: it came from `charset`, which needs no such partner.
    enum { Null, False, True } needPragma = Null;
    std::string_view charset;
    Attribute a;
    for (;;) {
      const Got got = attribute(a);
      if (got == Got::End) return false;
      if (got == Got::None) break;
      // The first attribute of a name wins; repeats are dropped.
      if (std::find(seen.begin(), seen.end(), a.name) != seen.end()) continue;
      seen.push_back(a.name);
      if (a.name == "http-equiv") {
        if (a.value == "content-type") gotPragma = true;
      } else if (a.name == "content") {
        const std::string_view declared = charsetFromMetaContent(a.value);
        // `content` never displaces an encoding already found, whereas a `charset` attribute
        // replaces one taken from `content`, even with an empty result for an unknown label.
        if (!declared.empty() && charset.empty()) {
          charset = declared;
          needPragma = True;
        }
      } else if (a.name == "charset") {
        charset = encodingForLabel(a.value);
        needPragma = False;
      }
    }
    // Decided after the loop because http-equiv may follow `content`. Returning true with `found`
    // empty lets run() go on to later tags.
    if (needPragma == Null || (needPragma == True && !gotPragma) || charset.empty()) return true;
    // The tag was just read as single ASCII bytes, so the page cannot really be UTF-16.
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
      // A leading '=' belongs to the name: "=a=b" gives the name "=a" and the value "b".
      if (c == '=' && !a.name.empty()) {
        ++pos_;
        return value(a);
      }
      if (isAsciiSpace(c)) break;
      // The '/' or '>' stays unread; the next call skips the one or reports None on the other.
      if (c == '/' || c == '>') return Got::One;
      a.name += lowerAscii(static_cast<char>(c));
    }
    while (more() && isAsciiSpace(cur())) ++pos_;
    if (!more()) return Got::End;
    // After spaces without '=', `pos_` is already at the next attribute or the '>', and this one
    // keeps an empty value.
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
    // For "a=>" the value is empty and the '>' is left for the next call to report as None.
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
      // Repeats until a "charset" is followed by '='. In "text/html; charset=utf-8" the hit is at
      // 11, the '=' at 18, and the label runs from 19 to 24.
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
      // An opening quote without its partner declares nothing.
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

size_t byteOrderMarkLength(std::string_view body) {
  const Bom* bom = bomOf(body);
  return bom ? bom->bytes.size() : 0;
}

std::string_view encodingForLabel(std::string_view label) {
  label = trimAscii(label);
  std::string lower(label.size(), '\0');
  std::transform(label.begin(), label.end(), lower.begin(), [](char c) { return lowerAscii(c); });
  const EncodingLabel* end = kEncodingLabels + kEncodingLabelCount;
  // The binary search relies on kEncodingLabels being sorted by label, with labels in lower case.
  // The result comes from the table entry rather than from `label`, so callers may pass a
  // temporary string, as sniffEncoding does.
  const EncodingLabel* hit =
      std::lower_bound(kEncodingLabels, end, lower,
                       [](const EncodingLabel& e, const std::string& l) { return e.label < l; });
  if (hit == end || hit->label != lower) return {};
  return hit->name;
}

std::string_view prescanForEncoding(std::string_view head) {
  return Prescan(head).run();
}

std::string_view sniffEncoding(std::string_view body, std::string_view contentType) {
  if (const Bom* bom = bomOf(body)) return bom->encoding;
  // A missing or unknown charset yields an empty name and falls through to the page's own
  // declaration.
  if (const std::string_view declared = encodingForLabel(charsetParameter(contentType));
      !declared.empty())
    return declared;
  const std::string_view head = body.substr(0, kSniffBytes);
  if (const std::string_view meta = prescanForEncoding(head); !meta.empty()) return meta;
  if (looksLikeUTF8(head, body.size() > kSniffBytes)) return "UTF-8";
  // Pure ASCII heads without a declaration end here too, since looksLikeUTF8 wants a non-ASCII
  // byte.
  return "windows-1252";
}
