// Greeklish: Greek written in Latin letters, as ELOT 743 transliterates it and as people
// type it informally ("athina", "8alassa", "radiofwno"). A query word in Latin letters is
// read as the Greek words it may stand for, so it also finds pages written in Greek; the
// index is not changed for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// At most this many Greek readings of one word are searched, and the walk that finds
// them asks the index at most kGreeklishSteps times, so a long word of Latin letters
// cannot make a query explode.
inline constexpr size_t kGreeklishReadings = 4;
inline constexpr size_t kGreeklishSteps = 160;

struct GreeklishIndex {
  // Whether some word of the index begins with `prefix` (folded Greek).
  std::function<bool(const std::string& prefix)> begins;
  // How many pages hold `word` (or a word of its stem); 0 when none.
  std::function<size_t(const std::string& word)> pages;
};

// The Greek readings of `word` (folded, as words() gives it) that the index holds, the
// most frequent first, as folded Greek words. Empty when `word` is not Latin letters
// (digits 8 and 3 count as θ and ξ within a word that has letters), is shorter than two
// letters, or no reading is a word of the index.
std::vector<std::string> greekReadings(std::string_view word, const GreeklishIndex& index,
                                       size_t maxReadings = kGreeklishReadings,
                                       size_t maxSteps = kGreeklishSteps);

}  // namespace search
