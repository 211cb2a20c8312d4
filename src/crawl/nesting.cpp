// The nesting cap. gumbo's tree builder searches the stack of open elements for many
// start tags (is a p element in scope? is this formatting element open?), so a page
// that nests elements ever deeper costs time quadratic in its depth: 100,000 nested
// div elements take gumbo half a minute, 10,000 a tenth of a second. Real pages stay
// within a few hundred levels. Before parsing, a light scan of the tags estimates the
// depth the tree builder will reach, and the page is cut where that estimate passes
// kMaxNesting. The estimate leaves out what the tree builder never nests (void
// elements, paragraphs, list items, table cells and rows, links and the like, which a
// sibling of their own kind closes) and self-closing tags inside SVG and MathML, so
// sloppy pages that never close a paragraph or a link are not cut.
#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "crawl/extract.h"

namespace {

constexpr size_t kMaxNesting = 10000;

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never stay open around another of the page's elements, or that a
// sibling of their own kind closes.
bool neverNests(std::string_view name) {
  return isOneOf(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                        "input", "keygen", "link", "meta", "param", "source", "track", "wbr", "p", "li", "dt",
                        "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot", "caption",
                        "colgroup", "rb", "rt", "rp", "rtc", "a", "nobr", "button", "form", "html", "head",
                        "body", "frameset"});
}

// Elements whose content the tokenizer reads as text up to their end tag.
bool isRawText(std::string_view name) {
  return isOneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isTagNameEnd(char c) { return isSpace(c) || c == '/' || c == '>'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Position of the '>' that ends the tag whose attributes start at `pos`; quoted
// attribute values may hold a '>'.
size_t tagEnd(std::string_view html, size_t pos) {
  char prev = 0;
  for (; pos < html.size(); ++pos) {
    const char c = html[pos];
    if (c == '>') return pos;
    if ((c == '"' || c == '\'') && prev == '=') {
      pos = html.find(c, pos + 1);
      if (pos == std::string_view::npos) return pos;
    }
    if (!isSpace(c)) prev = c;
  }
  return std::string_view::npos;
}

// Position of the end tag "</name" (any letter case) at or after `pos`.
size_t endTagOf(std::string_view html, size_t pos, std::string_view name) {
  for (pos = html.find("</", pos); pos != std::string_view::npos; pos = html.find("</", pos + 2)) {
    const std::string_view rest = html.substr(pos + 2, name.size() + 1);
    if (rest.size() == name.size() + 1 && isTagNameEnd(rest.back()) &&
        std::equal(name.begin(), name.end(), rest.begin(), [](char n, char c) { return n == lower(c); }))
      return pos;
  }
  return std::string_view::npos;
}

class NestingEstimate {
 public:
  // False when this start tag takes the estimate past the cap.
  bool open(const std::string& name, bool selfClosing) {
    if (neverNests(name) || (selfClosing && foreign_ > 0)) return true;
    stack_.push_back(name);
    ++counts_[name];
    if (name == "svg" || name == "math") ++foreign_;
    return stack_.size() <= kMaxNesting;
  }

  // An end tag closes its element and everything opened after it; one with no open
  // element of its name changes nothing.
  void close(const std::string& name) {
    auto it = counts_.find(name);
    if (it == counts_.end() || it->second == 0) return;
    for (;;) {
      const std::string top = std::move(stack_.back());
      stack_.pop_back();
      --counts_[top];
      if (top == "svg" || top == "math") --foreign_;
      if (top == name) return;
    }
  }

 private:
  std::vector<std::string> stack_;
  std::unordered_map<std::string, size_t> counts_;
  int foreign_ = 0;  // open svg and math elements
};

}  // namespace

size_t nestingCut(std::string_view html) {
  NestingEstimate depth;
  std::string name;
  size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos, 4) == "<!--") {
      pos = html.find("-->", pos + 4);
      if (pos == std::string_view::npos) break;
      continue;
    }
    const bool isEnd = pos + 1 < html.size() && html[pos + 1] == '/';
    const size_t nameStart = pos + 1 + isEnd;
    if (nameStart >= html.size() || !std::isalpha(static_cast<unsigned char>(html[nameStart]))) {
      ++pos;
      continue;
    }
    size_t nameEnd = nameStart;
    while (nameEnd < html.size() && !isTagNameEnd(html[nameEnd])) ++nameEnd;
    name.assign(html.substr(nameStart, nameEnd - nameStart));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    const size_t end = tagEnd(html, nameEnd);
    if (end == std::string_view::npos) break;
    if (isEnd) {
      depth.close(name);
    } else if (name == "plaintext") {
      break;  // the rest of the page is text
    } else if (isRawText(name)) {
      const size_t close = endTagOf(html, end + 1, name);
      if (close == std::string_view::npos) break;
      pos = close;
      continue;
    } else if (!depth.open(name, html[end - 1] == '/')) {
      return pos;
    }
    pos = end + 1;
  }
  return html.size();
}
