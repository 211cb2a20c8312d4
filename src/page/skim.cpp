// The scan that makes a page lighter for the parser (see skim.h). It follows the HTML
// tokenizer: data state, tags with their attributes, comments, markup declarations,
// RCDATA and RAWTEXT elements up to their end tag, and script data with its escaped
// and double-escaped states. Where it is unsure it leaves the page as it is: a byte it
// does not replace is always parsed as it would have been.
#include "page/skim.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.h"

namespace {

// Shorter runs are not worth a placeholder and the lookup behind it. The parser's cost
// is per character (a few hundred instructions each), a placeholder is one.
constexpr size_t kMinRun = 4;
// Run numbers U+F0000 + 0 .. U+F0000 + 0xFFFD: U+FFFFE and U+FFFFF are noncharacters.
constexpr size_t kMaxRuns = 0xFFFE;

bool isAlpha(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool isAlnum(unsigned char c) {
  return isAlpha(c) || (c >= '0' && c <= '9');
}

// The length of the character at `pos` when it may stand inside a run, else 0: one the
// tokenizer's data state passes on unchanged and the tree builder inserts as it is.
// Not '<' or '&', not NUL or CR, no control character or noncharacter (the parser puts
// U+FFFD in their place), no malformed sequence, nothing beyond three bytes.
constexpr std::array<bool, 128> kAsciiInRun = [] {
  std::array<bool, 128> in{};
  for (int c = 0x20; c < 0x7F; ++c) in[c] = c != '<' && c != '&';
  in['\t'] = in['\n'] = in['\f'] = true;
  return in;
}();

size_t runChar(std::string_view s, size_t pos) {
  const unsigned char c = s[pos];
  if (c < 0x80) return kAsciiInRun[c];
  const auto byte = [&](size_t i) {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0;
  };
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!continuation(byte(1))) return 0;
    return c == 0xC2 && byte(1) < 0xA0 ? 0 : 2;  // C1 controls
  }
  if (c >= 0xE0 && c <= 0xEE) {  // U+0800-U+EFFF: U+FDD0-U+FDEF and U+FFFE/U+FFFF lie beyond
    if (!continuation(byte(1)) || !continuation(byte(2))) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  return 0;
}

// Whether "</name" followed by white space, '/' or '>' starts at `pos`: the end tag
// that closes a raw text element (anything else inside it is text).
bool endTagAt(std::string_view s, size_t pos, std::string_view name) {
  const size_t after = pos + 2 + name.size();
  return after < s.size() && s[pos] == '<' && s[pos + 1] == '/' &&
         equalFold(s.substr(pos + 2, name.size()), name) &&
         (isAsciiSpace(s[after]) || s[after] == '/' || s[after] == '>');
}

// Where the RCDATA or RAWTEXT content that starts at `pos` ends: its end tag, or the end.
size_t rawTextEnd(std::string_view s, size_t pos, std::string_view name) {
  while ((pos = s.find('<', pos)) != std::string_view::npos) {
    if (endTagAt(s, pos, name)) return pos;
    ++pos;
  }
  return s.size();
}

// Where the script data that starts at `pos` ends: the "</script" that closes it, or
// the end. "<!--" escapes, and inside that a "<script" double-escapes, in which a
// "</script" does not close the element.
size_t scriptEnd(std::string_view s, size_t pos) {
  enum State {
    Data,
    Escaped,
    EscapedDash,
    EscapedDashDash,
    Double,
    DoubleDash,
    DoubleDashDash
  } state = Data;
  const size_t n = s.size();
  // After "<" or "</" inside an escape: the letters of a tag name, compared with "script".
  const auto nameIsScript = [&](size_t at, size_t* next) {
    size_t end = at;
    while (end < n && isAlpha(s[end])) ++end;
    *next = end;
    return end < n && (isAsciiSpace(s[end]) || s[end] == '/' || s[end] == '>') &&
           equalFold(s.substr(at, end - at), "script");
  };
  while (pos < n) {
    const char c = s[pos];
    if (state == Data) {
      if (c == '<') {
        if (endTagAt(s, pos, "script")) return pos;
        if (s.compare(pos, 4, "<!--") == 0) {
          state = EscapedDashDash;
          pos += 4;
          continue;
        }
      }
      ++pos;
      continue;
    }
    if (state == Escaped || state == EscapedDash || state == EscapedDashDash) {
      if (c == '-') {
        state = state == Escaped ? EscapedDash : EscapedDashDash;
        ++pos;
      } else if (c == '>' && state == EscapedDashDash) {
        state = Data;
        ++pos;
      } else if (c == '<') {
        if (endTagAt(s, pos, "script")) return pos;
        state = Escaped;
        ++pos;
        if (pos < n && isAlpha(s[pos])) {
          size_t next;
          if (nameIsScript(pos, &next)) {
            state = Double;
            pos = next + 1;  // the character after the name is taken with it
          } else {
            pos = next;  // reconsumed as escaped script data
          }
        }
      } else {
        state = Escaped;
        ++pos;
      }
      continue;
    }
    // Double-escaped.
    if (c == '-') {
      state = state == Double ? DoubleDash : DoubleDashDash;
      ++pos;
    } else if (c == '>' && state == DoubleDashDash) {
      state = Data;
      ++pos;
    } else if (c == '<') {
      state = Double;
      ++pos;
      if (pos < n && s[pos] == '/') {
        ++pos;
        size_t next;
        if (nameIsScript(pos, &next)) {
          state = Escaped;
          pos = next + 1;
        } else {
          pos = next;
        }
      }
    } else {
      state = Double;
      ++pos;
    }
  }
  return n;
}

// The '>' that ends the tag whose name starts at `pos`, or npos when the page ends
// first. `name` gets the tag name in lower case. Follows the tokenizer's attribute
// states: a quoted value starts only where a value may start, and may hold '>'.
size_t tagClose(std::string_view s, size_t pos, std::string& name) {
  const size_t n = s.size();
  size_t p = pos;
  while (p < n && !isAsciiSpace(s[p]) && s[p] != '/' && s[p] != '>') ++p;
  name.assign(s.substr(pos, p - pos));
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return lowerAscii(c); });
  enum {
    BeforeName,
    Name,
    AfterName,
    BeforeValue,
    Unquoted,
    AfterQuoted,
    SelfClosing
  } state = BeforeName;
  if (p < n && s[p] == '>') return p;
  if (p < n && s[p] == '/') {
    state = SelfClosing;
    ++p;
  }
  while (p < n) {
    const char c = s[p];
    switch (state) {
      case BeforeName:
        if (isAsciiSpace(c)) {
          ++p;
        } else if (c == '/' || c == '>') {
          state = AfterName;
        } else {
          state = Name;
          if (c == '=') ++p;  // a name may start with '='
        }
        break;
      case Name:
        if (isAsciiSpace(c) || c == '/' || c == '>') {
          state = AfterName;
        } else if (c == '=') {
          state = BeforeValue;
          ++p;
        } else {
          ++p;
        }
        break;
      case AfterName:
        if (isAsciiSpace(c)) {
          ++p;
        } else if (c == '/') {
          state = SelfClosing;
          ++p;
        } else if (c == '=') {
          state = BeforeValue;
          ++p;
        } else if (c == '>') {
          return p;
        } else {
          state = Name;
        }
        break;
      case BeforeValue:
        if (isAsciiSpace(c)) {
          ++p;
        } else if (c == '"' || c == '\'') {
          const size_t close = s.find(c, p + 1);
          if (close == std::string_view::npos) return close;
          p = close + 1;
          state = AfterQuoted;
        } else if (c == '>') {
          return p;
        } else {
          state = Unquoted;
        }
        break;
      case Unquoted:
        if (isAsciiSpace(c)) {
          state = BeforeName;
          ++p;
        } else if (c == '>') {
          return p;
        } else {
          ++p;
        }
        break;
      case AfterQuoted:
        if (isAsciiSpace(c)) {
          state = BeforeName;
          ++p;
        } else if (c == '/') {
          state = SelfClosing;
          ++p;
        } else if (c == '>') {
          return p;
        } else {
          state = BeforeName;
        }
        break;
      case SelfClosing:
        if (c == '>') return p;
        state = BeforeName;
        break;
    }
  }
  return std::string_view::npos;
}

// Whether the tree builder may put the tokenizer into a state the scan does not
// follow: foreign content (svg, math, with CDATA sections and no raw text), a select
// (which ignores style), a frameset (which ignores script), a template (whose column
// groups ignore script and style). Any '<' followed by one of the names counts, even
// inside a comment or a script.
bool hasUnfollowedElements(std::string_view s) {
  static constexpr std::string_view kNames[] = {"svg", "math", "select", "frameset", "template"};
  for (size_t pos = 0; (pos = s.find('<', pos)) != std::string_view::npos; ++pos)
    for (std::string_view name : kNames)
      if (equalFold(s.substr(pos + 1, name.size()), name)) return true;
  return false;
}

// Whether the parser could itself produce a placeholder character: one in the page, or
// a numeric character reference to U+F0000 or above.
bool mayHoldMarks(std::string_view s) {
  if (s.find(SkimmedPage::kMarkLead) != std::string_view::npos) return true;
  for (size_t pos = 0; (pos = s.find("&#", pos)) != std::string_view::npos;) {
    pos += 2;
    const bool hex = pos < s.size() && (s[pos] == 'x' || s[pos] == 'X');
    pos += hex;
    while (pos < s.size() && s[pos] == '0') ++pos;
    uint32_t value = 0;
    size_t digits = 0;
    for (; pos < s.size(); ++pos, ++digits) {
      const char c = lowerAscii(s[pos]);
      const int d = c >= '0' && c <= '9'          ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                  : -1;
      if (d < 0) break;
      if (digits < 8) value = value * (hex ? 16 : 10) + d;
    }
    if (digits >= 8 || value >= 0xF0000) return true;
  }
  return false;
}

}  // namespace

SkimmedPage::SkimmedPage(std::string_view html) : source_(html) {
  if (hasUnfollowedElements(html)) return;
  scan();
  finish();
}

void SkimmedPage::replace(size_t begin, size_t end, std::string_view with) {
  if (text_.empty()) text_.reserve(source_.size());
  text_.append(source_, copied_, begin - copied_);
  edits_.push_back({text_.size(), with.size(), begin, end - begin});
  text_.append(with);
  copied_ = end;
}

void SkimmedPage::finish() {
  if (!edits_.empty()) text_.append(source_, copied_);
}

void SkimmedPage::scan() {
  const std::string_view s = source_;
  const size_t n = s.size();
  const bool marks = !mayHoldMarks(s);
  std::string name;
  size_t pos = 0;
  while (pos < n) {
    const unsigned char c = s[pos];
    if (c == '&') {
      // A character reference: what follows it is part of it or plain text, never the
      // start of a run, since the reference takes the longest name it can.
      ++pos;
      while (pos < n && (isAlnum(s[pos]) || s[pos] == '#' || s[pos] == ';')) ++pos;
      continue;
    }
    if (c != '<') {
      // A run starts at a character the tokenizer reads from its first byte (the one
      // before is ASCII) and that is not white space.
      if (marks && !isAsciiSpace(c) && runs_.size() < kMaxRuns &&
          (pos == 0 || static_cast<unsigned char>(s[pos - 1]) < 0x80)) {
        size_t end = pos;
        while (end < n) {
          const unsigned char b = s[end];
          if (b < 0x80) {
            if (!kAsciiInRun[b]) break;
            ++end;
          } else if (b >= 0xC3 && b <= 0xDF && end + 1 < n &&
                     (static_cast<unsigned char>(s[end + 1]) & 0xC0) == 0x80) {
            end += 2;  // most letters beyond ASCII (Greek, Cyrillic, accented Latin)
          } else if (const size_t length = runChar(s, end)) {
            end += length;
          } else {
            break;
          }
        }
        if (end - pos >= kMinRun) {
          const uint32_t k = static_cast<uint32_t>(runs_.size());
          const char mark[4] = {kMarkLead, static_cast<char>(0xB0 | (k >> 12)),
                                static_cast<char>(0x80 | ((k >> 6) & 0x3F)),
                                static_cast<char>(0x80 | (k & 0x3F))};
          runs_.push_back({pos, end - pos});
          replace(pos, end, std::string_view(mark, 4));
        }
        pos = std::max(end, pos + 1);
      } else {
        ++pos;
      }
      continue;
    }
    // Tag open.
    if (pos + 1 >= n) return;
    const char next = s[pos + 1];
    if (next == '!') {
      if (s.compare(pos + 2, 2, "--") == 0) {
        const size_t body = pos + 4;
        if (body < n && s[body] == '>') {
          pos = body + 1;
        } else if (s.compare(body, 2, "->") == 0) {
          pos = body + 2;
        } else {
          const size_t a = s.find("-->", body), b = s.find("--!>", body);
          if (a == std::string_view::npos && b == std::string_view::npos) return;
          pos = a < b ? a + 3 : b + 4;
        }
      } else {
        const size_t close = s.find('>', pos + 2);  // doctype, bogus comment
        if (close == std::string_view::npos) return;
        pos = close + 1;
      }
      continue;
    }
    if (next == '?') {
      const size_t close = s.find('>', pos + 2);
      if (close == std::string_view::npos) return;
      pos = close + 1;
      continue;
    }
    if (next == '/') {
      if (pos + 2 >= n) return;
      if (s[pos + 2] == '>') {
        pos += 3;
        continue;
      }
      if (!isAlpha(s[pos + 2])) {
        const size_t close = s.find('>', pos + 2);  // bogus comment
        if (close == std::string_view::npos) return;
        pos = close + 1;
        continue;
      }
      const size_t close = tagClose(s, pos + 2, name);
      if (close == std::string_view::npos) return;
      pos = close + 1;
      continue;
    }
    if (!isAlpha(next)) {
      ++pos;  // a '<' that is text
      continue;
    }
    const size_t close = tagClose(s, pos + 1, name);
    if (close == std::string_view::npos) return;
    pos = close + 1;
    if (name == "script" || name == "style") {
      // Never read: the element stays, empty.
      const size_t end = name == "script" ? scriptEnd(s, pos) : rawTextEnd(s, pos, name);
      if (end > pos) replace(pos, end, {});
      pos = end;
    } else if (name == "title" || name == "textarea" || name == "xmp" || name == "iframe" ||
               name == "noembed" || name == "noframes") {
      pos = rawTextEnd(s, pos, name);
    } else if (name == "plaintext") {
      return;  // the rest is text
    }
  }
}

size_t SkimmedPage::sourceOffset(size_t offset) const {
  auto it = std::upper_bound(edits_.begin(), edits_.end(), offset,
                             [](size_t o, const Edit& e) { return o < e.outPos; });
  if (it == edits_.begin()) return offset;
  const Edit& e = *std::prev(it);
  if (offset < e.outPos + e.outLength) return e.inPos + (offset - e.outPos);
  return offset - (e.outPos + e.outLength) + e.inPos + e.inLength;
}
