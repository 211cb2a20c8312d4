// The word splitter behind words(), with each word's place in the text, for the
// indexer's positions and the snippets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace search {

// Longer words (base64, hashes, run-together junk) are not indexed: they are never
// typed into a search, and a term has a size limit.
inline constexpr size_t kMaxWordBytes = 64;

// Calls `each` with every word of `text`, folded, and the byte range it came from, until
// it returns false.
void forEachWord(std::string_view text,
                 const std::function<bool(size_t begin, size_t end, std::string&& word)>& each);

}  // namespace search
