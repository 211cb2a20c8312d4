// Fuzz target: the nesting cut against the parser it stands in for. For any page, a
// page the cut leaves whole never nests deeper than the limit once the parser has
// built its tree, and a page it cuts really would have nested deeper.
//
// The limit is small here, so that short inputs reach it; the rules that decide what
// closes what do not depend on it. The cut follows the parser's stack of open
// elements, and the tree shows that stack's depth but where the parser moved
// elements. An element moved out of a table (foster parenting) stands beside the table
// in the tree, but above it and up to two of its parts (tbody, tr) on the stack: so
// the tree's depth is a floor of the stack's, and the floor plus three for every such
// element on the way down is its ceiling. The adoption agency's moves and clones
// around misnested formatting elements reorder the stack in ways the tree does not
// keep, and the cut follows them only roughly: pages where the parser used it are
// left out. The cut for reopened formatting elements is switched off: it cuts pages
// for the parser's work, not their depth.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "page/page.h"

namespace {

constexpr size_t kLimit = 48;
constexpr size_t kSlack = 2;

struct Depth {
  size_t floor = 0;        // the tree's deepest element, in elements from the root (html is 1)
  size_t ceiling = 0;      // the stack's deepest at most
  bool reordered = false;  // the adoption agency moved or cloned elements
};

Depth treeDepth(const GumboNode* root) {
  Depth deepest;
  struct Visit {
    const GumboNode* node;
    size_t floor, ceiling;
  };
  std::vector<Visit> stack{{root, 0, 0}};
  while (!stack.empty()) {
    auto [node, floor, ceiling] = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE &&
        node->type != GUMBO_NODE_DOCUMENT)
      continue;
    if (node->type != GUMBO_NODE_DOCUMENT) {
      ++floor;
      ceiling += node->parse_flags & GUMBO_INSERTION_FOSTER_PARENTED ? 4 : 1;
      deepest.floor = std::max(deepest.floor, floor);
      deepest.ceiling = std::max(deepest.ceiling, ceiling);
      if (node->parse_flags &
          (GUMBO_INSERTION_ADOPTION_AGENCY_MOVED | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED))
        deepest.reordered = true;
    }
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
      stack.push_back({static_cast<const GumboNode*>(children.data[i]), floor, ceiling});
  }
  return deepest;
}

Depth parsedDepth(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) __builtin_trap();
  const Depth depth = treeDepth(output->document);
  gumbo_destroy_output(&options, output);
  return depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  // Only the depth is judged here: the other limits (reopened elements, nodes,
  // attributes of a tag) are off.
  constexpr size_t kOff = std::numeric_limits<size_t>::max() / 2;
  const NestingLimits limits{kLimit, kOff, kOff, kOff};
  const size_t cut = nestingCut(html, limits);
  const Depth depth = parsedDepth(html);
  if (depth.reordered) return 0;
  if (cut == html.size() && depth.floor > kLimit + kSlack) __builtin_trap();
  if (cut < html.size() && depth.ceiling + kSlack <= kLimit) __builtin_trap();
  return 0;
}
