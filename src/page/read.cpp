// Reading a page: parse its UTF-8 HTML and take out the facts the crawl stores.
//
// The tree is walked with an explicit stack, never by recursion: hostile pages nest
// elements a hundred thousand deep. The elements the crawler ignores for text and
// links (scripts, navigation, headers and the like) are not detached from the tree;
// the walk marks their subtrees instead, so images and titles inside them still count
// as they did before the removal.
#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "page/arena.h"
#include "page/encoding.h"
#include "page/page.h"
#include "page/skim.h"

namespace {

constexpr size_t kPreviewCodePoints = 400;
// The trees of large pages, all workers together (ParseBudget): room for two trees at
// their limit.
constexpr size_t kLargeTreesBytes = size_t{256} << 20;
constexpr size_t kMinAliveBytes = 5;

bool isRemovedTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_CANVAS:
      return true;
    default:
      return false;
  }
}

bool isText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}

bool isElement(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (isElement(n)) return &n->v.element.children;
  return nullptr;
}

const char* attributeOf(const GumboNode* n, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

size_t utf8Length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Words separated by runs of white space, joined with single blanks, built from pieces
// of text in turn (a piece never ends inside a character): the text nodes of the body,
// as the walk meets them.
class SpaceCollapser {
 public:
  void append(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
      // A run of bytes copied in one go: no white space but single blanks between
      // characters that are not white space, which stay as they are.
      const size_t start = pos;
      while (pos < s.size()) {
        const unsigned char c = s[pos];
        if (c < 0x80) {
          if (c == ' ' || (c >= '\t' && c <= '\r')) {
            if (c == ' ' && pos > start && pos + 1 < s.size() && startsNoSpace(s[pos + 1])) {
              ++pos;
              continue;
            }
            break;
          }
          ++pos;
        } else {
          // Only these lead bytes start a white-space character beyond ASCII.
          if ((c == 0xC2 || (c >= 0xE1 && c <= 0xE3)) && unicodeSpaceAt(s, pos)) break;
          pos += utf8Length(c);
        }
      }
      pos = std::min(pos, s.size());
      if (pos > start) {
        if (pendingBlank_) put(" ");
        pendingBlank_ = false;
        put(s.substr(start, pos - start));
        if (full_) return;
      }
      while (pos < s.size()) {
        const size_t n = unicodeSpaceAt(s, pos);
        if (n == 0) break;
        pendingBlank_ = !out_.empty();
        pos += n;
      }
    }
  }
  std::string take() { return std::move(out_); }

 private:
  // Appends what still fits below kMaxTextBytes, ending at a character's end.
  void put(std::string_view piece) {
    if (full_) return;
    if (out_.size() + piece.size() <= kMaxTextBytes) {
      out_.append(piece);
      return;
    }
    size_t room = kMaxTextBytes - out_.size();
    while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80) --room;
    out_.append(piece.substr(0, room));
    full_ = true;
  }

  // Whether the character that starts with `b` is surely no white space.
  static bool startsNoSpace(char b) {
    const unsigned char c = b;
    if (c < 0x80) return c != ' ' && (c < '\t' || c > '\r');
    return c != 0xC2 && (c < 0xE1 || c > 0xE3);
  }

  std::string out_;
  bool pendingBlank_ = false;
  bool full_ = false;  // kMaxTextBytes reached: the rest is left out
};

// The first `limit` bytes of UTF-8 text at most, never ending inside a character.
std::string_view cutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

// The text of every text node below `root`, in document order.
// Appends the text of every text node below `root`, in document order, to `text`,
// while `text` holds no more than `limit` bytes.
void appendTextOf(const GumboNode* root, const SkimmedPage& page, std::string& text, size_t limit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty() && text.size() <= limit) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (isText(n))
      page.expand(n->v.text.text, [&](std::string_view piece) {
        if (text.size() <= limit) text.append(piece.substr(0, limit + 1 - text.size()));
      });
    if (const GumboVector* kids = childrenOf(n))
      for (unsigned i = kids->length; i-- > 0;)
        stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
  }
}

// What one walk over the whole tree collects.
class PageWalk {
 public:
  PageWalk(const SkimmedPage& page, std::vector<std::pair<size_t, size_t>> noscript)
      : page_(page), noscript_(std::move(noscript)) {}

  void run(const GumboNode* document) {
    stack_.push_back({document, false, false});
    while (!stack_.empty()) {
      const Item item = stack_.back();
      stack_.pop_back();
      visit(item);
    }
  }

  PageFacts facts;
  std::vector<const GumboNode*> titles;
  SpaceCollapser bodyText;

 private:
  struct Item {
    const GumboNode* node;
    bool removed;  // inside an element the crawler ignores for text and links
    bool inBody;
  };

  // Whether the source text at `offset` lies inside a noscript element. Text and
  // links are judged by where they stand in the source, not by the elements the
  // parser put around them: an element it implies (a body after a noscript in the
  // head) carries the position of the tag that made it. `offset` is the parser's.
  bool inNoscript(size_t parsedOffset) const {
    if (noscript_.empty()) return false;
    const size_t offset = page_.sourceOffset(parsedOffset);
    auto it =
        std::upper_bound(noscript_.begin(), noscript_.end(), std::make_pair(offset, SIZE_MAX));
    return it != noscript_.begin() && offset < std::prev(it)->second;
  }

  void visit(const Item& item) {
    const GumboNode* n = item.node;
    ++facts.nodes;
    if (isText(n)) {
      if (item.inBody && !item.removed && !inNoscript(n->v.text.start_pos.offset))
        page_.expand(n->v.text.text, [&](std::string_view piece) { bodyText.append(piece); });
      return;
    }
    Item child = item;
    if (isElement(n)) {
      const GumboTag tag = n->v.element.tag;
      child.removed = item.removed || isRemovedTag(tag);
      child.inBody = item.inBody || tag == GUMBO_TAG_BODY;
      element(n, tag, child.removed);
    }
    if (const GumboVector* kids = childrenOf(n))
      for (unsigned i = kids->length; i-- > 0;) {
        child.node = static_cast<const GumboNode*>(kids->data[i]);
        stack_.push_back(child);
      }
  }

  void element(const GumboNode* n, GumboTag tag, bool removed) {
    if (tag == GUMBO_TAG_IMG) {
      const char* src = attributeOf(n, "src");
      if (src && facts.images.size() < kMaxPageImages && std::strlen(src) <= kMaxLinkBytes) {
        const char* alt = attributeOf(n, "alt");
        facts.images.push_back(
            {src, std::string(cutText(trimSpace(alt ? alt : ""), kMaxLinkBytes))});
      }
    } else if (tag == GUMBO_TAG_BASE && !baseSeen_) {
      // The first base with an href is the page's, as in a browser; one longer than a
      // link may be is not taken (every relative link would be as long as it).
      if (const char* href = attributeOf(n, "href")) {
        baseSeen_ = true;
        if (std::strlen(href) <= kMaxLinkBytes) facts.baseHref = href;
      }
    } else if (tag == GUMBO_TAG_TITLE) {
      titles.push_back(n);
    } else if (tag == GUMBO_TAG_META && !metaSeen_) {
      const char* name = attributeOf(n, "name");
      if (name && std::string_view(name) == "description") {
        metaSeen_ = true;
        const char* content = attributeOf(n, "content");
        facts.metaDescription = cutText(content ? content : "", kMaxMetaDescriptionBytes);
      }
    } else if (tag == GUMBO_TAG_A && !removed && facts.links.size() < kMaxPageLinks &&
               !inNoscript(n->v.element.start_pos.offset)) {
      const char* href = attributeOf(n, "href");
      if (!href || std::strlen(href) <= kMaxLinkBytes) facts.links.emplace_back(href ? href : "");
    }
  }

  std::vector<Item> stack_;
  const SkimmedPage& page_;
  std::vector<std::pair<size_t, size_t>> noscript_;
  bool baseSeen_ = false;
  bool metaSeen_ = false;
};

}  // namespace

std::optional<PageFacts> readPage(std::string_view html, ParseInput input) {
  PageCut cut = cutPage(html);
  const size_t nodes = cut.nodes;
  html = html.substr(0, cut.length);
  // A large tree waits for its share of the memory for large trees, which it holds
  // until the tree is gone: about 200 bytes a node, and a copy of the longest texts.
  static ParseBudget budget(kLargeTreesBytes);
  const ParseBudget::Share share(budget, nodes * 200 + html.size() * 3);
  // The tree lives in the worker's arena and goes with it in one step once its facts
  // are read: no node by node allocation and freeing.
  thread_local ParseArena arena;
  struct Release {
    ParseArena& arena;
    ~Release() { arena.reset(); }
  } release{arena};
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the default copies the open-element stack for every error
  options.allocator = ParseArena::allocateFor;
  options.deallocator = ParseArena::deallocateFor;
  options.userdata = &arena;
  const SkimmedPage page(input == ParseInput::Skimmed ? html : std::string_view());
  const std::string_view parsed = input == ParseInput::Skimmed ? page.text() : html;
  const GumboOutput* output = gumbo_parse_with_options(&options, parsed.data(), parsed.size());
  if (!output || !output->document) return std::nullopt;

  PageWalk walk(page, std::move(cut.noscript));
  walk.run(output->document);
  std::string title;
  // A title of more than kMaxTitleBytes is not kept: once what was gathered is much
  // longer, the rest is left out and the title stays over the limit, blanks and all.
  constexpr size_t kGathered = 4 * kMaxTitleBytes;
  for (const GumboNode* t : walk.titles) appendTextOf(t, page, title, kGathered);
  walk.facts.title = title.size() > kGathered ? std::move(title) : std::string(trimSpace(title));
  walk.facts.bodyText = walk.bodyText.take();
  walk.facts.treeBytes = arena.peakBytes();
  return std::move(walk.facts);
}

std::optional<PageFacts> readPageBody(std::string_view body, std::string_view contentType,
                                      ParseInput input) {
  std::string decoded;
  std::optional<PageFacts> facts = readPage(bodyAsUTF8(body, contentType, decoded), input);
  if (facts) facts->decodedBytes = decoded.size();
  return facts;
}

bool isAlive(const PageFacts& facts) {
  // The title first: it is short, the text is the whole page.
  return !facts.title.empty() || trimSpace(facts.bodyText).size() >= kMinAliveBytes;
}

std::string previewOf(std::string_view text) {
  size_t pos = 0;
  for (size_t count = 0; count < kPreviewCodePoints && pos < text.size(); ++count)
    pos += utf8Length(text[pos]);
  return std::string(text.substr(0, std::min(pos, text.size())));
}
