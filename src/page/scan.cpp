// The scan of the tokenizer's raw-text and script-data states (see scan.h).
#include "page/scan.h"

namespace scan {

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
    while (end < n && isAsciiAlpha(s[end])) ++end;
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
        if (pos < n && isAsciiAlpha(s[pos])) {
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

}  // namespace scan
