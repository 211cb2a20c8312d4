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
#include "page/scan.h"

namespace {

// Shorter runs are not worth a placeholder and the lookup behind it. The parser's cost
// is per character (a few hundred instructions each), a placeholder is one.
constexpr size_t kMinRun = 4;
// Run numbers U+F0000 + 0 .. U+F0000 + 0xFFFD: U+FFFFE and U+FFFFF are noncharacters.
constexpr size_t kMaxRuns = 0xFFFE;

bool isAlnum(unsigned char c) {
  return scan::isAsciiAlpha(c) || (c >= '0' && c <= '9');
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
  scan::Token token;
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
    scan::readToken(s, pos, false, token);
    pos = token.end;
    if (token.kind != scan::Kind::StartTag || !token.complete) continue;
    const scan::Content content = scan::contentOf(token.name);
    if (content == scan::Content::Plaintext) return;  // the rest is text
    if (content == scan::Content::Markup) continue;
    const size_t end = scan::contentEnd(s, pos, token.name, content);
    // The bodies of script and style are never read: the element stays, empty.
    if ((token.name == "script" || token.name == "style") && end > pos) replace(pos, end, {});
    pos = end;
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
