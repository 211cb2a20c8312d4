// The nesting cap. gumbo's tree builder searches the stack of open elements for many
// start tags (is a p element in scope? is this formatting element open?), so a page
// that nests elements ever deeper costs time quadratic in its depth: 100,000 nested
// div elements take gumbo half a minute, 10,000 a tenth of a second. Real pages stay
// within a few hundred levels. Before parsing, a light scan of the tags follows the
// depth of the tree builder's stack of open elements, and the page is cut where it
// passes the limit (NestingLimits in page.h).
//
// The scan must never cut a page the tree builder keeps shallow, so it follows the
// tree builder's own rules for what closes what: an li closes the open li, a block
// closes an open p, a cell or row closes the open cell or row, an end tag that meets a
// special element first is ignored, formatting elements closed by a paragraph's end
// are reopened in the next one (at most three alike), and so on. Where the rules move
// elements about (misnested formatting end tags), it keeps the depth the stack keeps.
// Its bookkeeping answers every "is it in scope" question in constant time, so the
// scan stays linear however deep the page goes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <gumbo.h>

#include "core/text.h"
#include "page/page.h"
#include "page/scan.h"

namespace {

// Formatting elements reopened beyond the limits' maxReopened: kReopenPerTag for each
// tag read.
constexpr size_t kReopenPerTag = 8;

// Elements the estimate refers to by name, interned first in this order.
enum Tag : int {
  kHtml,
  kBody,
  kHead,
  kP,
  kLi,
  kDd,
  kDt,
  kTable,
  kTbody,
  kThead,
  kTfoot,
  kTr,
  kTd,
  kTh,
  kCaption,
  kColgroup,
  kCol,
  kSelect,
  kOption,
  kOptgroup,
  kButton,
  kA,
  kNobr,
  kTemplate,
  kRuby,
  kRtc,
  kForm,
  kInput,
  kKeygen,
  kTextarea,
  kSvg,
  kMath,
  kFont,
  kHr,
  kFrameset,
  kFrame,
  kPlaintext,
  kKnownTags
};
constexpr std::array<std::string_view, kKnownTags> kTagNames = {
    "html",  "body",   "head",     "p",        "li",       "dd",       "dt",      "table",
    "tbody", "thead",  "tfoot",    "tr",       "td",       "th",       "caption", "colgroup",
    "col",   "select", "option",   "optgroup", "button",   "a",        "nobr",    "template",
    "ruby",  "rtc",    "form",     "input",    "keygen",   "textarea", "svg",     "math",
    "font",  "hr",     "frameset", "frame",    "plaintext"};

// What an element is, as bits.
enum : uint32_t {
  kSpecial = 1u << 0,      // the parsing rules' "special" elements
  kScopeEdge = 1u << 1,    // bounds "in scope"
  kListEdge = 1u << 2,     // bounds "in list item scope"
  kButtonEdge = 1u << 3,   // bounds "in button scope"
  kTableEdge = 1u << 4,    // bounds "in table scope"
  kLiStop = 1u << 5,       // special, but not address, div, p or li
  kDdStop = 1u << 6,       // special, but not address, div, p, dd or dt
  kModeElement = 1u << 7,  // decides the insertion mode when it is the topmost such
  kHeading = 1u << 8,
  kClosesP = 1u << 9,  // its start tag closes an open p
  kFormatting = 1u << 10,
  kImpliedEnd = 1u << 11,    // popped by "generate implied end tags"
  kMarker = 1u << 12,        // puts a marker on the list of active formatting elements
  kVoid = 1u << 13,          // never stays open
  kReconstructs = 1u << 14,  // its start tag reopens closed formatting elements first
  kRawText = 1u << 15,       // the tokenizer reads its content as text
  kBreakout = 1u << 16,      // leaves SVG and MathML content
  kIntegration = 1u << 17,   // inside SVG, its content is HTML again
  kMathText = 1u << 19,      // inside MathML, its content is HTML again
  kUnknown = 1u << 18,       // a name the parser has no tag of its own for
};
constexpr uint32_t kCategoryBits = kSpecial | kScopeEdge | kListEdge | kButtonEdge | kTableEdge |
                                   kLiStop | kDdStop | kModeElement | kHeading;
constexpr int kCategories = 9;  // the bits of kCategoryBits, which are the lowest nine
static_assert(kCategoryBits == (1u << kCategories) - 1);

uint32_t flagsOf(std::string_view name) {
  static const std::unordered_map<std::string_view, uint32_t> table = [] {
    std::unordered_map<std::string_view, uint32_t> t;
    auto add = [&](std::initializer_list<std::string_view> names, uint32_t bits) {
      for (std::string_view n : names) t[n] |= bits;
    };
    add({"address",
         "applet",
         "area",
         "article",
         "aside",
         "base",
         "basefont",
         "bgsound",
         "blockquote",
         "body",
         "br",
         "button",
         "caption",
         "center",
         "col",
         "colgroup",
         "dd",
         "details",
         "dir",
         "div",
         "dl",
         "dt",
         "embed",
         "fieldset",
         "figcaption",
         "figure",
         "footer",
         "form",
         "frame",
         "frameset",
         "h1",
         "h2",
         "h3",
         "h4",
         "h5",
         "h6",
         "head",
         "header",
         "hgroup",
         "hr",
         "html",
         "iframe",
         "img",
         "input",
         "keygen",
         "li",
         "link",
         "listing",
         "main",
         "marquee",
         "menu",
         "meta",
         "nav",
         "noembed",
         "noframes",
         "object",
         "ol",
         "p",
         "param",
         "plaintext",
         "pre",
         "script",
         "search",
         "section",
         "select",
         "source",
         "style",
         "summary",
         "table",
         "tbody",
         "td",
         "template",
         "textarea",
         "tfoot",
         "th",
         "thead",
         "title",
         "tr",
         "track",
         "ul",
         "wbr",
         "xmp",
         "mi",
         "mo",
         "mn",
         "ms",
         "mtext",
         "annotation-xml",
         "foreignobject",
         "desc"},
        kSpecial);
    add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi",
         "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"},
        kScopeEdge | kListEdge | kButtonEdge);
    add({"ol", "ul"}, kListEdge);
    add({"button"}, kButtonEdge);
    add({"html", "table", "template"}, kTableEdge);
    add({"html", "table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption", "colgroup",
         "select", "template"},
        kModeElement);
    add({"h1", "h2", "h3", "h4", "h5", "h6"}, kHeading | kClosesP);
    add({"address",   "article", "aside",   "blockquote", "center",     "details", "dialog",
         "dir",       "div",     "dl",      "fieldset",   "figcaption", "figure",  "footer",
         "header",    "hgroup",  "main",    "menu",       "nav",        "ol",      "p",
         "search",    "section", "summary", "ul",         "pre",        "listing", "form",
         "plaintext", "hr",      "table",   "xmp",        "li",         "dd",      "dt"},
        kClosesP);
    add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
         "u"},
        kFormatting | kReconstructs);
    add({"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc"}, kImpliedEnd);
    add({"applet", "marquee", "object", "td", "th", "caption", "template"}, kMarker);
    add({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
         "input", "keygen", "link", "meta", "param", "source", "track", "wbr"},
        kVoid);
    add({"applet", "marquee", "object",   "area",   "br",     "embed",   "image",
         "img",    "input",   "keygen",   "wbr",    "iframe", "noembed", "xmp",
         "select", "option",  "optgroup", "button", "math",   "svg"},
        kReconstructs);
    add({"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"}, kRawText);
    add({"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
         "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
         "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
         "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
         "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"},
        kBreakout);
    add({"foreignobject", "desc", "title"}, kIntegration);
    add({"mi", "mo", "mn", "ms", "mtext"}, kMathText);
    return t;
  }();
  const auto it = table.find(name);
  uint32_t bits = it == table.end() ? 0 : it->second;
  // The names without rules of their own ("any other start tag") reopen formatting
  // elements too.
  if (!(bits & (kSpecial | kFormatting | kImpliedEnd | kVoid | kRawText))) bits |= kReconstructs;
  if (bits & kSpecial) {
    if (name != "address" && name != "div" && name != "p") {
      if (name != "li") bits |= kLiStop;
      if (name != "dd" && name != "dt") bits |= kDdStop;
    }
  }
  return bits;
}

// A tag's attributes in a form two tags compare equal in when they have the same
// attributes: names lower-cased, the first of a repeated name, sorted. `attrs` runs from
// the end of the tag's name to its '>'.
std::string attributeKey(std::string_view attrs) {
  std::vector<std::pair<std::string, std::string>> list;
  bool selfClosing = false;
  scan::readAttributes(attrs, 0, selfClosing, [&](std::string_view n, std::string_view value) {
    std::string name = lowerAscii(n);
    if (std::none_of(list.begin(), list.end(), [&](const auto& a) { return a.first == name; }))
      list.emplace_back(std::move(name), std::string(value));
  });
  std::sort(list.begin(), list.end());
  std::string key;
  for (const auto& [name, value] : list) key += name + '\0' + value + '\0';
  return key;
}

// The tree builder's stack of open elements and list of active formatting elements,
// as far as depth goes.
class NestingEstimate {
 public:
  // `quirks`: the page is read in quirks mode, where a table does not close an open p.
  NestingEstimate(const NestingLimits& limits, bool quirks) : limits_(limits), quirks_(quirks) {
    for (std::string_view name : kTagNames) intern(name);
    push(kHtml, false);
    push(kBody, false);
  }

  size_t depth() const { return stack_.size(); }
  // Whether the tree builder's work so far has outgrown the tags read.
  bool overworked(size_t tags) const {
    return reopened_ > limits_.maxReopened + kReopenPerTag * tags;
  }
  // Whether the page has passed a limit and is cut here.
  bool passedALimit(size_t tags) const { return depth() > limits_.maxDepth || overworked(tags); }
  // Formatting elements reopened so far: each is a node of the tree without a tag.
  size_t reopened() const { return reopened_; }

  int intern(const std::string& name) {
    const auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    return intern(std::string_view(name));
  }

  bool inForeignContent() const {
    const Open& top = stack_.back();
    return top.foreign && !isIntegrationPoint(top);
  }

  // A start tag; `attrs` is the text between its name and its '>'. False when the
  // element is HTML (so the tokenizer reads a raw-text element's content as text).
  bool start(int id, std::string_view attrs, bool selfClosing) {
    if (inForeignContent()) {
      const bool breaks =
          (flags_[id] & kBreakout) ||
          (id == kFont && (hasAttribute(attrs, "color") || hasAttribute(attrs, "face") ||
                           hasAttribute(attrs, "size")));
      if (!breaks) {
        if (!selfClosing) push(id, true);
        return true;
      }
      while (stack_.size() > 2 && inForeignContent()) pop();
    }
    for (int round = 0; round < 4 && !startInMode(id, attrs, selfClosing); ++round) {
    }
    return false;
  }

  void end(int id) {
    if (stack_.back().foreign) {
      // Foreign elements close by name, up to the nearest HTML element.
      if (!positions_[id].empty() && positions_[id].back() > stack_.back().lastHtml) {
        popUntil(id);
        return;
      }
    }
    for (int round = 0; round < 4 && !endInMode(id); ++round) {
    }
  }

  // Text that is not only white space.
  void text() {
    if (mode() != Mode::kSelect && !inForeignContent()) reconstruct();
  }

 private:
  enum class Mode { kBody, kTable, kTableBody, kRow, kCell, kCaption, kColumnGroup, kSelect };

  struct Open {
    int id;
    bool foreign;
    bool math;          // of a foreign element: MathML, not SVG
    uint32_t lastHtml;  // index of the topmost HTML element at or below this one
    uint64_t serial;
  };

  struct Formatting {
    int id;  // -1 for a marker
    uint64_t serial;
    uint32_t index;  // where it is (or was) on the stack
    std::string attrs;
  };

  int intern(std::string_view name) {
    const int id = static_cast<int>(flags_.size());
    ids_.emplace(std::string(name), id);
    uint32_t bits = flagsOf(name);
    if (gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) == GUMBO_TAG_UNKNOWN)
      bits |= kUnknown;
    flags_.push_back(bits);
    positions_.emplace_back();
    return id;
  }

  static bool hasAttribute(std::string_view attrs, std::string_view name) {
    const std::string key = attributeKey(attrs);
    for (size_t pos = 0; pos < key.size();) {
      const size_t nameEnd = key.find('\0', pos);
      if (std::string_view(key).substr(pos, nameEnd - pos) == name) return true;
      pos = key.find('\0', nameEnd + 1) + 1;
    }
    return false;
  }

  // --- the stack

  void push(int id, bool foreign) {
    const auto index = static_cast<uint32_t>(stack_.size());
    // A foreign element is of its parent's namespace, but for the roots of each.
    const bool math =
        foreign &&
        (id == kMath || (id != kSvg && index > 0 && stack_.back().foreign && stack_.back().math));
    stack_.push_back(
        {id, foreign, math, foreign && index > 0 ? stack_.back().lastHtml : index, ++serial_});
    positions_[id].push_back(index);
    const uint32_t categories = categoriesOf(stack_.back());
    for (int c = 0; c < kCategories; ++c)
      if (categories & categoryBit(c)) categories_[c].push_back(index);
    if ((flags_[id] & kUnknown) && !foreign) unknownHtml_.push_back(index);
  }

  void pop() {
    const Open top = stack_.back();
    stack_.pop_back();
    positions_[top.id].pop_back();
    const uint32_t bits = flags_[top.id];
    const uint32_t categories = categoriesOf(top);
    for (int c = 0; c < kCategories; ++c)
      if (categories & categoryBit(c)) categories_[c].pop_back();
    if ((bits & kUnknown) && !top.foreign) unknownHtml_.pop_back();
    if ((bits & kMarker) && !top.foreign) clearToMarker();
  }

  // The categories an open element counts in. An SVG or MathML element takes an HTML
  // element's name without its rules (a frame inside svg is not special), but for the
  // integration points, which are special and bound scopes.
  uint32_t categoriesOf(const Open& open) const {
    return open.foreign && !isIntegrationPoint(open) ? 0 : flags_[open.id] & kCategoryBits;
  }

  // An SVG foreignObject, desc or title, a MathML mi, mo, mn, ms or mtext.
  bool isIntegrationPoint(const Open& open) const {
    return open.foreign && (flags_[open.id] & (open.math ? kMathText : kIntegration));
  }

  // Pops until an element of `id` has been popped (it must be open); never the body.
  void popUntil(int id) {
    if (positions_[id].empty()) return;
    popTo(positions_[id].back());
  }
  void popTo(uint32_t index) {
    while (stack_.size() > std::max<size_t>(index, 2)) pop();
  }

  // The category bits are the lowest kCategories bits.
  static uint32_t categoryBit(int c) { return 1u << c; }
  static int categoryOf(uint32_t bit) { return __builtin_ctz(bit); }

  long topOf(uint32_t category) const {
    const auto& list = categories_[categoryOf(category)];
    return list.empty() ? -1 : static_cast<long>(list.back());
  }
  long topOfId(int id) const {
    return positions_[id].empty() ? -1 : static_cast<long>(positions_[id].back());
  }

  // "id is in X scope": its topmost element lies at or above the topmost edge of X.
  bool inScope(int id, uint32_t edge) const {
    const long at = topOfId(id);
    return at >= 0 && at >= topOf(edge);
  }

  int top() const { return stack_.back().id; }

  void generateImpliedEndTags(int except = -1) {
    while (stack_.size() > 2 && (flags_[top()] & kImpliedEnd) && top() != except) pop();
  }

  void closeP() {
    if (inScope(kP, kButtonEdge)) popUntil(kP);
  }

  // Pops until the top is one of `ids`, the html element or a template.
  void clearTo(std::initializer_list<int> ids) {
    while (stack_.size() > 2 && top() != kTemplate &&
           std::find(ids.begin(), ids.end(), top()) == ids.end())
      pop();
  }

  Mode mode() const {
    const long at = topOf(kModeElement);
    switch (at < 0 ? kHtml : stack_[at].id) {
      case kTable:
        return Mode::kTable;
      case kTbody:
      case kThead:
      case kTfoot:
        return Mode::kTableBody;
      case kTr:
        return Mode::kRow;
      case kTd:
      case kTh:
        return Mode::kCell;
      case kCaption:
        return Mode::kCaption;
      case kColgroup:
        return Mode::kColumnGroup;
      case kSelect:
        return Mode::kSelect;
      default:
        return Mode::kBody;
    }
  }

  // --- active formatting elements

  bool onStack(const Formatting& f) const {
    return f.index < stack_.size() && stack_[f.index].serial == f.serial;
  }

  void clearToMarker() {
    while (!formatting_.empty()) {
      const bool marker = formatting_.back().id < 0;
      formatting_.pop_back();
      if (marker) return;
    }
  }

  size_t afterLastMarker() const {
    size_t i = formatting_.size();
    while (i > 0 && formatting_[i - 1].id >= 0) --i;
    return i;
  }

  // Whether the element opened as `serial` has an entry in the list.
  bool isListed(uint64_t serial) const {
    return std::any_of(formatting_.begin(), formatting_.end(),
                       [&](const Formatting& f) { return f.id >= 0 && f.serial == serial; });
  }

  // The last entry of `id` after the last marker, or -1.
  long lastFormatting(int id) const {
    for (size_t i = formatting_.size(); i > 0 && formatting_[i - 1].id >= 0; --i)
      if (formatting_[i - 1].id == id) return static_cast<long>(i - 1);
    return -1;
  }

  void addFormatting(int id, std::string_view attrs) {
    std::string key = attributeKey(attrs);
    // At most three alike after the last marker: the earliest goes.
    size_t alike = 0, earliest = 0;
    for (size_t i = afterLastMarker(); i < formatting_.size(); ++i)
      if (formatting_[i].id == id && formatting_[i].attrs == key && alike++ == 0) earliest = i;
    if (alike >= 3) formatting_.erase(formatting_.begin() + static_cast<long>(earliest));
    formatting_.push_back(
        {id, stack_.back().serial, static_cast<uint32_t>(stack_.size() - 1), std::move(key)});
  }

  void addMarker() { formatting_.push_back({-1, 0, 0, {}}); }

  // Reopens the formatting elements that were closed without their end tag.
  void reconstruct() {
    if (formatting_.empty()) return;
    size_t i = formatting_.size();
    if (formatting_[i - 1].id < 0 || onStack(formatting_[i - 1])) return;
    while (i > 0 && formatting_[i - 1].id >= 0 && !onStack(formatting_[i - 1])) --i;
    for (; i < formatting_.size() && stack_.size() <= limits_.maxDepth; ++i) {
      ++reopened_;
      push(formatting_[i].id, false);
      formatting_[i].serial = stack_.back().serial;
      formatting_[i].index = static_cast<uint32_t>(stack_.size() - 1);
    }
  }

  // The end of a formatting element. Where the tree builder moves elements about, the
  // stack keeps its depth; otherwise it closes up to the element.
  void closeFormatting(size_t entry) {
    const Formatting f = formatting_[entry];
    if (onStack(f)) {
      if (topOf(kScopeEdge) > static_cast<long>(f.index)) return;  // not in scope: ignored
      if (topOf(kSpecial) < static_cast<long>(f.index)) popTo(f.index);
    }
    formatting_.erase(formatting_.begin() + static_cast<long>(entry));
  }

  // --- start tags

  // False when the tag is to be handled again in the mode it left behind.
  bool startInMode(int id, std::string_view attrs, bool selfClosing) {
    switch (mode()) {
      case Mode::kSelect:
        return startInSelect(id);
      case Mode::kTable:
      case Mode::kTableBody:
      case Mode::kRow:
        return startInTable(id, attrs, selfClosing);
      case Mode::kCell:
        if (isTablePart(id) && (inScope(kTd, kTableEdge) || inScope(kTh, kTableEdge))) {
          popTo(static_cast<uint32_t>(std::max(topOfId(kTd), topOfId(kTh))));
          return false;
        }
        break;
      case Mode::kCaption:
        if (isTablePart(id)) {
          popUntil(kCaption);
          return false;
        }
        break;
      case Mode::kColumnGroup:
        if (id == kCol) return true;
        pop();
        return false;
      case Mode::kBody:
        break;
    }
    startInBody(id, attrs, selfClosing);
    return true;
  }

  static bool isTablePart(int id) {
    return id == kCaption || id == kCol || id == kColgroup || id == kTbody || id == kTd ||
           id == kTfoot || id == kTh || id == kThead || id == kTr;
  }

  bool startInSelect(int id) {
    switch (id) {
      case kOption:
        if (top() == kOption) pop();
        push(id, false);
        return true;
      case kOptgroup:
        if (top() == kOption) pop();
        if (top() == kOptgroup) pop();
        push(id, false);
        return true;
      case kSelect:
        popUntil(kSelect);
        return true;
      case kInput:
      case kKeygen:
      case kTextarea:
        popUntil(kSelect);
        return false;
      case kCaption:
      case kTable:
      case kTbody:
      case kTfoot:
      case kThead:
      case kTr:
      case kTd:
      case kTh:
        if (!selectInTable()) return true;  // ignored
        popUntil(kSelect);
        return false;
      default:
        return true;  // ignored
    }
  }

  // Whether the open select sits in a table, with no template between the two: only
  // then does a table's tag close it.
  bool selectInTable() const {
    const long select = topOfId(kSelect), table = topOfId(kTable);
    if (table < 0 || table > select) return false;
    for (uint32_t at : positions_[kTemplate])
      if (static_cast<long>(at) > table && static_cast<long>(at) < select) return false;
    return true;
  }

  bool startInTable(int id, std::string_view attrs, bool selfClosing) {
    switch (id) {
      case kCaption:
        clearTo({kTable});
        push(id, false);
        addMarker();
        return true;
      case kColgroup:
      case kCol:
        clearTo({kTable});
        push(kColgroup, false);
        return true;
      case kTbody:
      case kThead:
      case kTfoot:
        clearTo({kTable});
        push(id, false);
        return true;
      case kTr:
        clearTo({kTbody, kThead, kTfoot, kTable});
        if (top() == kTable) push(kTbody, false);
        push(id, false);
        return true;
      case kTd:
      case kTh:
        clearTo({kTr, kTbody, kThead, kTfoot, kTable});
        if (top() == kTable) push(kTbody, false);
        if (top() != kTr) push(kTr, false);
        push(id, false);
        addMarker();
        return true;
      case kTable:
        if (!inScope(kTable, kTableEdge)) return true;
        popUntil(kTable);
        return false;
      case kInput:
      case kForm:
        return true;
      default:
        startInBody(id, attrs,
                    selfClosing);  // placed before the table, but on the stack all the same
        return true;
    }
  }

  void startInBody(int id, std::string_view attrs, bool selfClosing) {
    const uint32_t bits = flags_[id];
    switch (id) {
      case kHtml:
      case kBody:
      case kHead:
      case kFrameset:
      case kFrame:
      case kForm:
        if (id == kForm) closeP();
        return;
      case kCaption:
      case kCol:
      case kColgroup:
      case kTbody:
      case kTd:
      case kTfoot:
      case kTh:
      case kThead:
      case kTr:
        return;  // ignored outside a table
      case kLi:
        if (topOfId(kLi) > topOf(kLiStop)) {
          generateImpliedEndTags(kLi);
          popUntil(kLi);
        }
        closeP();
        push(id, false);
        return;
      case kDd:
      case kDt: {
        const long at = std::max(topOfId(kDd), topOfId(kDt));
        if (at > topOf(kDdStop)) popTo(static_cast<uint32_t>(at));
        closeP();
        push(id, false);
        return;
      }
      case kButton:
        if (inScope(kButton, kScopeEdge)) popUntil(kButton);
        reconstruct();
        push(id, false);
        return;
      case kA:
      case kNobr:
        if (const long entry = lastFormatting(id);
            entry >= 0 && (id == kA || inScope(kNobr, kScopeEdge))) {
          closeFormatting(static_cast<size_t>(entry));
        }
        reconstruct();
        push(id, false);
        addFormatting(id, attrs);
        return;
      case kOption:
      case kOptgroup:
        if (top() == kOption) pop();
        reconstruct();
        push(id, false);
        return;
      case kSvg:
      case kMath:
        reconstruct();
        if (!selfClosing) push(id, true);
        return;
      default:
        break;
    }
    if (isRubyText(id)) {
      if (inScope(kRuby, kScopeEdge))
        generateImpliedEndTags(id == ruby_.rt || id == ruby_.rp ? kRtc : -1);
      push(id, false);
      return;
    }
    if ((bits & kClosesP) && !(id == kTable && quirks_)) closeP();
    if ((bits & kHeading) && (flags_[top()] & kHeading)) pop();
    if (bits & kReconstructs) reconstruct();
    if (bits & (kVoid | kRawText)) return;
    push(id, false);
    if (bits & kFormatting)
      addFormatting(id, attrs);
    else if (bits & kMarker)
      addMarker();
  }

  bool isRubyText(int id) {
    if (ruby_.rb < 0) {
      ruby_.rb = intern(std::string("rb"));
      ruby_.rp = intern(std::string("rp"));
      ruby_.rt = intern(std::string("rt"));
    }
    return id == ruby_.rb || id == ruby_.rp || id == ruby_.rt || id == kRtc;
  }

  // --- end tags

  bool endInMode(int id) {
    const Mode m = mode();
    if (m == Mode::kSelect) {
      if (id == kOption && top() == kOption) pop();
      if (id == kOptgroup) {
        if (top() == kOption && stack_.size() > 3 && stack_[stack_.size() - 2].id == kOptgroup)
          pop();
        if (top() == kOptgroup) pop();
      }
      if (id == kSelect) popUntil(kSelect);
      if ((id == kTable || id == kTbody || id == kTfoot || id == kThead || id == kTr || id == kTd ||
           id == kTh || id == kCaption) &&
          inScope(id, kTableEdge)) {
        popUntil(kSelect);
        return false;
      }
      return true;
    }
    if (m != Mode::kBody) {
      switch (id) {
        case kTable:
        case kTbody:
        case kThead:
        case kTfoot:
        case kTr:
        case kTd:
        case kTh:
        case kCaption:
          if (inScope(id, kTableEdge)) popUntil(id);
          return true;
        case kColgroup:
          if (top() == kColgroup) pop();
          return true;
        case kBody:
        case kCol:
        case kHtml:
          return true;
        default:
          break;
      }
    }
    endInBody(id);
    return true;
  }

  void endInBody(int id) {
    const uint32_t bits = flags_[id];
    if (id == kBody || id == kHtml || id == kForm || (bits & kVoid)) return;
    if (id == kP) {
      if (inScope(kP, kButtonEdge)) popUntil(kP);
      return;
    }
    if (id == kLi) {
      if (inScope(kLi, kListEdge)) popUntil(kLi);
      return;
    }
    if (bits & kHeading) {
      const long at = topOf(kHeading);
      if (at >= 0 && at >= topOf(kScopeEdge)) popTo(static_cast<uint32_t>(at));
      return;
    }
    if (bits & kFormatting) {
      // The adoption agency: the current node of the name, when it has no entry of its
      // own in the list, is popped; else the list's last entry of the name is closed.
      // Without such an entry gumbo ignores the end tag (the standard would close the
      // element as any other end tag does).
      if (top() == id && !isListed(stack_.back().serial)) {
        pop();
        return;
      }
      if (const long entry = lastFormatting(id); entry >= 0)
        closeFormatting(static_cast<size_t>(entry));
      return;
    }
    if (bits & kSpecial) {  // blocks, dd, dt, button, applet and the like
      if (inScope(id, kScopeEdge)) popUntil(id);
      return;
    }
    // Any other end tag closes its element unless a special element stands above it.
    // The parser tells apart only the names it has tags for: the end tag of any other
    // name closes the nearest HTML element of any other name.
    if (bits & kUnknown) {
      if (!unknownHtml_.empty() && unknownHtml_.back() > topOf(kSpecial))
        popTo(unknownHtml_.back());
      return;
    }
    if (topOfId(id) >= 0 && topOfId(id) > topOf(kSpecial)) popUntil(id);
  }

  std::unordered_map<std::string, int> ids_;
  std::vector<uint32_t> flags_;
  std::vector<std::vector<uint32_t>> positions_;  // per element name, where it is open
  std::vector<uint32_t> unknownHtml_;  // where HTML elements of names without a tag are open
  std::array<std::vector<uint32_t>, kCategories> categories_;
  std::vector<Open> stack_;
  std::vector<Formatting> formatting_;
  NestingLimits limits_;
  bool quirks_;
  uint64_t serial_ = 0;
  size_t reopened_ = 0;
  struct {
    int rb = -1, rp = -1, rt = -1;
  } ruby_;
};

bool hasText(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !isAsciiSpace(c); });
}

}  // namespace

namespace {

// Whether the page has no doctype before its first tag or text, which puts the parser
// in quirks mode. (Some doctypes of old do too; a page that has one is read as if in
// no-quirks mode, where the estimate may be shallower than the parser's stack, never
// deeper.)
bool withoutDoctype(std::string_view html) {
  size_t pos = 0;
  for (;;) {
    while (pos < html.size() && isAsciiSpace(html[pos])) ++pos;
    if (html.substr(pos, 4) != "<!--") break;
    const size_t end = html.find("-->", pos + 4);
    if (end == std::string_view::npos) return true;
    pos = end + 3;
  }
  return !equalFold(html.substr(pos, 9), "<!doctype");
}

// Keeps the noscript ranges within the first `length` bytes of the page.
void keepWithin(std::vector<std::pair<size_t, size_t>>& ranges, size_t length) {
  while (!ranges.empty() && ranges.back().first >= length) ranges.pop_back();
  if (!ranges.empty()) ranges.back().second = std::min(ranges.back().second, length);
}

}  // namespace

// One pass over the page's tags: the estimate follows the parser's stack of open
// elements, and the noscript ranges are read beside it as a browser with scripts reads
// them (the content as text, up to the first "</noscript"), where the parser, which
// runs with scripting off, reads the content as markup.
PageCut cutPage(std::string_view html, const NestingLimits& limits) {
  PageCut out;
  size_t& nodes = out.nodes;
  NestingEstimate estimate(limits, withoutDoctype(html));
  scan::Token token;
  size_t pos = 0;
  size_t textFrom = 0;
  size_t tags = 0;
  size_t noscriptEnd = 0;  // of the last noscript range
  const auto cutAt = [&](size_t at) {
    out.length = at;
    keepWithin(out.noscript, at);
    return std::move(out);
  };
  // Nodes of the tree: start tags and their attributes, comments and the like, runs
  // of text, and the formatting elements the parser reopens (a few more, such as the
  // head, it adds itself).
  const auto tooManyNodes = [&] { return nodes + estimate.reopened() > limits.maxNodes; };
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    scan::readToken(html, pos, estimate.inForeignContent(), token);
    if (token.kind == scan::Kind::Text) {
      ++pos;
      continue;
    }
    if (token.kind == scan::Kind::Markup) {
      if (pos > textFrom) ++nodes;
      if (++nodes; tooManyNodes()) return cutAt(textFrom);
      pos = textFrom = token.end;
      continue;
    }
    if (pos > textFrom) {
      if (++nodes; tooManyNodes()) return cutAt(textFrom);
      if (hasText(html.substr(textFrom, pos - textFrom))) {
        estimate.text();
        if (estimate.passedALimit(tags)) return cutAt(textFrom);
      }
    }
    ++tags;
    if (!token.complete) break;  // the page ends inside the tag, which is dropped
    const int id = estimate.intern(token.name);
    const size_t tagAt = pos;
    pos = textFrom = token.end;
    if (token.kind == scan::Kind::EndTag) {
      estimate.end(id);
      continue;
    }
    if (token.name == "plaintext" && !estimate.inForeignContent())
      break;  // the rest of the page is text
    nodes += 1 + token.attributes;
    if (token.attributes > limits.maxAttributes || tooManyNodes()) return cutAt(tagAt);
    const std::string_view attrs =
        html.substr(token.attributesAt, token.close + 1 - token.attributesAt);
    const bool foreign = estimate.start(id, attrs, token.selfClosing);
    if (estimate.passedALimit(tags)) return cutAt(tagAt);
    if (foreign) continue;
    if (token.name == "noscript" && pos >= noscriptEnd) {
      noscriptEnd = scan::rawTextEnd(html, pos, "noscript");
      out.noscript.emplace_back(pos, noscriptEnd);
    }
    if (const scan::Content content = scan::contentOf(token.name);
        content != scan::Content::Markup) {
      pos = scan::contentEnd(html, pos, token.name, content);
      if (pos == html.size()) break;
    }
  }
  out.length = html.size();
  return out;
}

size_t nestingCut(std::string_view html, const NestingLimits& limits, size_t* nodes) {
  const PageCut cut = cutPage(html, limits);
  if (nodes) *nodes = cut.nodes;
  return cut.length;
}
