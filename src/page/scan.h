// Inside page reading: the HTML tokenizer's view of a page, as far as the scans that run
// before the parser need it (the nesting cut and the noscript ranges in nesting.cpp, the
// skim in skim.cpp). It reads what a '<' starts (a tag with its attributes, a comment, a
// markup declaration, or nothing), and where the content of a raw-text, RCDATA or
// script element ends. It follows the tokenizer's states: a quote opens a quoted value
// only where a value may start, so `<p =">">` ends at the first '>' (the '"' is part of
// the attribute's name), as in a browser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.h"

namespace scan {

inline bool isAsciiAlpha(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// Reads the attributes of a tag as the tokenizer does, from `pos` (just past the tag's
// name) on, calling `attribute(name, value)` for each (as written; the value without its
// quotes, empty when it has none). Returns the position of the '>' that ends the tag, or
// npos when the page ends first. `selfClosing` tells whether the tag ends with "/>".
template <typename F>
size_t readAttributes(std::string_view s, size_t pos, bool& selfClosing, F&& attribute) {
  enum { BeforeName, Name, AfterName, BeforeValue, Unquoted, AfterQuoted, Solidus } state;
  const size_t n = s.size();
  size_t nameAt = 0, nameEnd = 0, valueAt = 0;
  const auto emit = [&](size_t valueEnd) {
    attribute(s.substr(nameAt, nameEnd - nameAt), s.substr(valueAt, valueEnd - valueAt));
  };
  const auto emitNameOnly = [&] { attribute(s.substr(nameAt, nameEnd - nameAt), s.substr(0, 0)); };
  selfClosing = false;
  state = BeforeName;
  if (pos < n && s[pos] == '/') {
    state = Solidus;
    ++pos;
  }
  while (pos < n) {
    const char c = s[pos];
    switch (state) {
      case BeforeName:
        if (isAsciiSpace(c)) {
          ++pos;
        } else if (c == '/' || c == '>') {
          state = AfterName;
        } else {
          state = Name;
          nameAt = pos;
          if (c == '=') ++pos;  // a name may start with '='
        }
        break;
      case Name:
        if (isAsciiSpace(c) || c == '/' || c == '>') {
          nameEnd = pos;
          state = AfterName;
        } else if (c == '=') {
          nameEnd = pos;
          state = BeforeValue;
          ++pos;
        } else {
          ++pos;  // quotes and '<' too are part of a name
        }
        break;
      case AfterName:
        if (isAsciiSpace(c)) {
          ++pos;
        } else if (c == '=' && nameEnd > nameAt) {
          state = BeforeValue;
          ++pos;
        } else {
          if (nameEnd > nameAt) emitNameOnly();
          nameAt = nameEnd = 0;
          if (c == '/') {
            state = Solidus;
            ++pos;
          } else if (c == '>') {
            return pos;
          } else {
            state = Name;
            nameAt = pos;
          }
        }
        break;
      case BeforeValue:
        if (isAsciiSpace(c)) {
          ++pos;
        } else if (c == '"' || c == '\'') {
          const size_t close = s.find(c, pos + 1);
          if (close == std::string_view::npos) return close;
          valueAt = pos + 1;
          emit(close);
          nameAt = nameEnd = 0;
          pos = close + 1;
          state = AfterQuoted;
        } else if (c == '>') {
          valueAt = pos;
          emit(pos);
          return pos;
        } else {
          valueAt = pos;
          state = Unquoted;
        }
        break;
      case Unquoted:
        if (isAsciiSpace(c) || c == '>') {
          emit(pos);
          nameAt = nameEnd = 0;
          if (c == '>') return pos;
          state = BeforeName;
        }
        ++pos;
        break;
      case AfterQuoted:
        if (isAsciiSpace(c)) {
          state = BeforeName;
          ++pos;
        } else if (c == '/') {
          state = Solidus;
          ++pos;
        } else if (c == '>') {
          return pos;
        } else {
          state = BeforeName;
        }
        break;
      case Solidus:
        if (c == '>') {
          selfClosing = true;
          return pos;
        }
        state = BeforeName;
        break;
    }
  }
  return std::string_view::npos;
}

// What a '<' starts.
enum class Kind {
  Text,      // nothing: the '<' is text
  Markup,    // a comment, a CDATA section, a doctype or a bogus comment: no tag
  StartTag,  // a start tag
  EndTag,    // an end tag
};

struct Token {
  Kind kind = Kind::Text;
  // Past the token: past its '>' (or the comment's end); the page's end when the page
  // ends inside the token (a tag cut off is no tag: the tokenizer drops it).
  size_t end = 0;
  bool complete = true;     // false when the page ended inside the token
  std::string name;         // of a tag, lower-cased
  size_t attributesAt = 0;  // just past the tag's name
  size_t close = 0;         // the tag's '>'
  size_t attributes = 0;    // as the tokenizer reads them, a repeated name each time
  bool selfClosing = false;
};

// Reads what the '<' at `pos` starts. `foreign`: inside svg or math, where "<![CDATA["
// opens a section that ends at "]]>" (elsewhere it is a bogus comment).
inline void readToken(std::string_view s, size_t pos, bool foreign, Token& token) {
  const size_t n = s.size();
  const auto past = [&](std::string_view end, size_t from) {
    const size_t at = s.find(end, from);
    token.complete = at != std::string_view::npos;
    return token.complete ? at + end.size() : n;
  };
  token.complete = true;
  token.kind = Kind::Markup;
  if (pos + 1 >= n) {
    token.kind = Kind::Text;
    token.end = pos + 1;
    return;
  }
  const std::string_view rest = s.substr(pos);
  const char next = rest[1];
  if (rest.starts_with("<!--")) {
    if (rest.substr(4, 1) == ">") {
      token.end = pos + 5;
    } else if (rest.substr(4, 2) == "->") {
      token.end = pos + 6;
    } else {
      const size_t a = s.find("-->", pos + 4), b = s.find("--!>", pos + 4);
      token.complete = a != std::string_view::npos || b != std::string_view::npos;
      token.end = !token.complete ? n : a < b ? a + 3 : b + 4;
    }
    return;
  }
  if (foreign && rest.starts_with("<![CDATA[")) {
    token.end = past("]]>", pos + 9);
    return;
  }
  if (next == '!' || next == '?') {
    token.end = past(">", pos + 2);
    return;
  }
  const bool isEnd = next == '/';
  if (isEnd) {
    if (pos + 2 >= n) {  // "</" at the very end is text
      token.kind = Kind::Text;
      token.end = pos + 1;
      return;
    }
    if (rest[2] == '>') {  // "</>" is dropped
      token.end = pos + 3;
      return;
    }
    if (!isAsciiAlpha(rest[2])) {  // a bogus comment
      token.end = past(">", pos + 2);
      return;
    }
  } else if (!isAsciiAlpha(next)) {
    token.kind = Kind::Text;
    token.end = pos + 1;
    return;
  }
  token.kind = isEnd ? Kind::EndTag : Kind::StartTag;
  const size_t nameAt = pos + 1 + isEnd;
  size_t p = nameAt;
  while (p < n && !isAsciiSpace(s[p]) && s[p] != '/' && s[p] != '>') ++p;
  token.name.assign(s.substr(nameAt, p - nameAt));
  for (char& c : token.name) c = lowerAscii(c);
  token.attributesAt = p;
  token.attributes = 0;
  token.close = readAttributes(s, p, token.selfClosing,
                               [&](std::string_view, std::string_view) { ++token.attributes; });
  token.complete = token.close != std::string_view::npos;
  token.end = token.complete ? token.close + 1 : n;
}

// How the tokenizer reads an HTML element's content.
enum class Content { Markup, RawText, ScriptData, Plaintext };

// For the HTML elements whose content is not markup: RCDATA (title, textarea) and
// RAWTEXT (style, xmp, iframe, noembed, noframes) read up to their end tag, script data
// with its escapes, plaintext to the end. With scripting off, as the parser runs,
// noscript holds markup.
inline Content contentOf(std::string_view name) {
  if (name == "script") return Content::ScriptData;
  if (name == "style" || name == "title" || name == "textarea" || name == "xmp" ||
      name == "iframe" || name == "noembed" || name == "noframes")
    return Content::RawText;
  if (name == "plaintext") return Content::Plaintext;
  return Content::Markup;
}

// Whether "</name" followed by white space, '/' or '>' starts at `pos`: the end tag that
// closes a raw-text element (anything else inside it is text).
inline bool endTagAt(std::string_view s, size_t pos, std::string_view name) {
  const size_t after = pos + 2 + name.size();
  return after < s.size() && s[pos] == '<' && s[pos + 1] == '/' &&
         equalFold(s.substr(pos + 2, name.size()), name) &&
         (isAsciiSpace(s[after]) || s[after] == '/' || s[after] == '>');
}

// Where the RCDATA or RAWTEXT content that starts at `pos` ends: at its end tag, or
// at the page's end.
size_t rawTextEnd(std::string_view s, size_t pos, std::string_view name);

// Where the script data that starts at `pos` ends: the "</script" that closes it, or
// the page's end. "<!--" escapes, and inside that a "<script" double-escapes, in which
// a "</script" does not close the element.
size_t scriptEnd(std::string_view s, size_t pos);

// Where the content of the element `name` (of `content`, not Markup) that starts at
// `pos` ends.
inline size_t contentEnd(std::string_view s, size_t pos, std::string_view name, Content content) {
  switch (content) {
    case Content::ScriptData:
      return scriptEnd(s, pos);
    case Content::RawText:
      return rawTextEnd(s, pos, name);
    default:
      return s.size();
  }
}

}  // namespace scan
