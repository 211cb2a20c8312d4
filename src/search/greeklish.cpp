// Greeklish readings: a walk over the word from left to right, taking at each place
// every spelling of the table that the word continues with, and going on only while
// some word of the index begins with the Greek read so far. The index prunes the walk
// at once for a word that is no Greek (English, a host label), so the cost of a word is
// a handful of lookups, and kGreeklishSteps caps the rest.
//
// The table holds ELOT 743's spellings first, then the common informal ones: th/8 for
// θ, ch/kh/x/h for χ, x/ks for ξ, ps for ψ, i/y/h for η, ι and υ, ei and oi read as
// ει and οι, o/w for ω, u for ου, b/v for β, mp/mb/b for μπ, d/dh for δ, nt/nd/d for
// ντ, g/gh for γ, gg/ng/gk for γγ and γκ, av/af and ev/ef for αυ and ευ.
#include <algorithm>
#include <set>

#include "search/greeklish.h"

namespace search {

namespace {

struct Spelling {
  std::string_view latin;
  std::vector<std::string_view> greek;  // folded: lower case, no accents, σ for ς
};

const std::vector<Spelling>& table() {
  static const std::vector<Spelling> t = {
      // Two letters for one sound.
      {"th", {"θ"}},
      {"ch", {"χ"}},
      {"kh", {"χ"}},
      {"ph", {"φ"}},
      {"ps", {"ψ"}},
      {"ks", {"ξ"}},
      {"dh", {"δ"}},
      {"gh", {"γ"}},
      {"mb", {"μπ"}},
      {"nd", {"ντ"}},
      {"ng", {"γγ", "γκ"}},
      {"nk", {"γκ"}},
      {"nx", {"γχ"}},
      {"av", {"αυ"}},
      {"af", {"αυ"}},
      {"ev", {"ευ"}},
      {"ef", {"ευ"}},
      {"ei", {"ει"}},
      {"oi", {"οι"}},
      {"ou", {"ου"}},
      // One letter.
      {"a", {"α"}},
      {"b", {"β", "μπ"}},
      {"c", {"κ"}},
      {"d", {"δ", "ντ"}},
      {"e", {"ε", "αι", "η"}},
      {"f", {"φ"}},
      {"g", {"γ", "γκ"}},
      {"h", {"η", "χ"}},
      {"i", {"ι", "η", "υ", "ει", "οι"}},
      {"j", {"τζ"}},
      {"k", {"κ"}},
      {"l", {"λ"}},
      {"m", {"μ"}},
      {"n", {"ν"}},
      {"o", {"ο", "ω"}},
      {"p", {"π"}},
      {"q", {"κ"}},
      {"r", {"ρ"}},
      {"s", {"σ"}},
      {"t", {"τ"}},
      {"u", {"ου", "υ"}},
      {"v", {"β", "υ"}},
      {"w", {"ω"}},
      {"x", {"χ", "ξ"}},
      {"y", {"υ", "ι", "η"}},
      {"z", {"ζ"}},
      {"8", {"θ"}},
      {"3", {"ξ"}},
  };
  return t;
}

bool isLatinWord(std::string_view word) {
  size_t letters = 0;
  for (char c : word) {
    if (c >= 'a' && c <= 'z')
      ++letters;
    else if (c != '8' && c != '3')
      return false;
  }
  return letters >= 1 && word.size() >= 2;
}

struct Walk {
  std::string_view word;
  const GreeklishIndex& index;
  size_t stepsLeft;
  std::set<std::string> found;

  void from(size_t at, const std::string& read) {
    if (at == word.size()) {
      found.insert(read);
      return;
    }
    for (const Spelling& s : table()) {
      if (word.substr(at, s.latin.size()) != s.latin) continue;
      for (std::string_view greek : s.greek) {
        if (stepsLeft == 0) return;
        --stepsLeft;
        std::string next = read;
        next += greek;
        if (index.begins(next)) from(at + s.latin.size(), next);
      }
    }
  }
};

}  // namespace

std::vector<std::string> greekReadings(std::string_view word, const GreeklishIndex& index,
                                       size_t maxReadings, size_t maxSteps) {
  if (!isLatinWord(word)) return {};
  Walk walk{word, index, maxSteps, {}};
  walk.from(0, "");
  std::vector<std::pair<size_t, std::string>> held;
  for (const std::string& r : walk.found)
    if (size_t pages = index.pages(r); pages > 0) held.emplace_back(pages, r);
  std::stable_sort(held.begin(), held.end(),
                   [](const auto& a, const auto& z) { return a.first > z.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < held.size() && i < maxReadings; ++i) out.push_back(held[i].second);
  return out;
}

}  // namespace search
