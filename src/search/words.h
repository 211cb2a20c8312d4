// The word splitter behind words(), with each word's place in the text, for the
// indexer's positions and the snippets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// Longer words (base64, hashes, run-together junk) are not indexed: they are never
// typed into a search, and a term has a size limit.
inline constexpr size_t kMaxWordBytes = 64;

// Calls `each` with every word of `text`, folded, and the byte range it came from, until
// it returns false.
void forEachWord(std::string_view text,
                 const std::function<bool(size_t begin, size_t end, std::string&& word)>& each);

// Signs that join words into one name: `pg_stat_activity`, `node-12`, `v2.1`,
// `peers.Peer`. A name is two or more words, each pair of them joined by exactly one
// of these.
inline constexpr std::string_view kJoiningSigns = "_-.";

// Whether the word of `text` that begins at `begin` is joined by a sign to the word
// before it, which ended at `previousEnd`.
inline bool joinedByASign(std::string_view text, size_t previousEnd, size_t begin) {
  return begin == previousEnd + 1 &&
         kJoiningSigns.find(text[previousEnd]) != std::string_view::npos;
}

}  // namespace search
