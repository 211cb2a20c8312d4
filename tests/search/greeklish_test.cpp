// Greek words read from Latin letters, against a small word list standing for the index.
#include <gtest/gtest.h>

#include <map>

#include "search/greeklish.h"
#include "search/search.h"

namespace {

// Folded words and the pages that hold them.
struct WordList {
  std::map<std::string, size_t> pages;
  size_t asked = 0;

  search::GreeklishIndex index() {
    return {[this](const std::string& prefix) {
              ++asked;
              auto it = pages.lower_bound(prefix);
              return it != pages.end() && it->first.starts_with(prefix);
            },
            [this](const std::string& word) -> size_t {
              auto it = pages.find(word);
              return it == pages.end() ? 0 : it->second;
            }};
  }
};

WordList greekWords() {
  WordList list;
  for (const char* text :
       {"Αθήνα Αθήνας ραδιόφωνο θάλασσα χαρτης ξενοδοχείο ψωμί εικόνα οικογένεια ώρα "
        "ουρανός μπάλα ντομάτα δίκτυο γκρεμός άγγελος αυτοκίνητο ευχαριστώ κόμβος "
        "κόμβοι υπολογιστής σύνδεση ήλιος το της"})
    for (const std::string& w : search::words(text)) list.pages[w] = 3;
  list.pages["αθηνα"] = 9;  // more pages hold it than its inflection
  return list;
}

TEST(Greeklish, ElotAndInformalSpellingsFindTheGreekWord) {
  struct Case {
    std::string latin;
    std::string greek;  // the first reading, folded
  } cases[] = {
      {"athina", "αθηνα"},
      {"athinas", "αθηνασ"},
      {"radiofono", "ραδιοφωνο"},
      {"radiofwno", "ραδιοφωνο"},
      {"8alassa", "θαλασσα"},
      {"thalassa", "θαλασσα"},
      {"xartis", "χαρτησ"},
      {"chartis", "χαρτησ"},
      {"harths", "χαρτησ"},
      {"ksenodoxeio", "ξενοδοχειο"},
      {"xenodoxio", "ξενοδοχειο"},
      {"3enodoxeio", "ξενοδοχειο"},
      {"psomi", "ψωμι"},
      {"eikona", "εικονα"},
      {"ikona", "εικονα"},
      {"oikogeneia", "οικογενεια"},
      {"ikogenia", "οικογενεια"},
      {"wra", "ωρα"},
      {"ora", "ωρα"},
      {"ouranos", "ουρανοσ"},
      {"uranos", "ουρανοσ"},
      {"mpala", "μπαλα"},
      {"bala", "μπαλα"},
      {"ntomata", "ντοματα"},
      {"domata", "ντοματα"},
      {"diktyo", "δικτυο"},
      {"dhiktio", "δικτυο"},
      {"gkremos", "γκρεμοσ"},
      {"ggelos", ""},
      {"aggelos", "αγγελοσ"},
      {"angelos", "αγγελοσ"},
      {"aftokinito", "αυτοκινητο"},
      {"avtokinhto", "αυτοκινητο"},
      {"efharisto", "ευχαριστω"},
      {"eyxaristw", "ευχαριστω"},
      {"kombos", "κομβοσ"},
      {"komvoi", "κομβοι"},
      {"ypologistis", "υπολογιστησ"},
      {"syndesi", "συνδεση"},
      {"sindesi", "συνδεση"},
      {"ilios", "ηλιοσ"},
      {"hlios", "ηλιοσ"},
      // Not Greeklish, or no Greek word of the index.
      {"station", ""},
      {"node1", ""},
      {"x", ""},
      {"883", ""},
      {"αθηνα", ""},
      {"athens", ""},
  };
  WordList list = greekWords();
  for (const auto& c : cases) {
    std::vector<std::string> read = search::greekReadings(c.latin, list.index());
    if (c.greek.empty()) {
      EXPECT_TRUE(read.empty()) << c.latin << " read as " << (read.empty() ? "" : read[0]);
    } else {
      ASSERT_FALSE(read.empty()) << c.latin;
      EXPECT_EQ(read[0], c.greek) << c.latin;
    }
  }
}

TEST(Greeklish, ReadingsAreTheIndexsWordsMostFrequentFirstAndBounded) {
  WordList list = greekWords();
  list.pages["τη"] = 50;
  list.pages["τι"] = 20;
  list.pages["τοι"] = 1;
  list.pages["τυ"] = 1;
  list.pages["τει"] = 1;
  // "ti" may be τη, τι, τυ, τει or τοι: the most frequent first, at most the bound.
  EXPECT_EQ(search::greekReadings("ti", list.index()),
            (std::vector<std::string>{"τη", "τι", "τει", "τοι"}));
  EXPECT_EQ(search::greekReadings("ti", list.index(), 2), (std::vector<std::string>{"τη", "τι"}));
  // "to" is the article, and the prefix of no other reading (τω-).
  EXPECT_EQ(search::greekReadings("to", list.index()), (std::vector<std::string>{"το"}));
}

TEST(Greeklish, ALongWordAsksTheIndexABoundedNumberOfTimes) {
  // An index where every prefix is some word's: nothing prunes the walk.
  search::GreeklishIndex everything{[](const std::string&) { return true; },
                                    [](const std::string&) -> size_t { return 1; }};
  size_t asked = 0;
  search::GreeklishIndex counted{
      [&](const std::string& p) { return ++asked, everything.begins(p); }, everything.pages};
  std::vector<std::string> read =
      search::greekReadings(std::string(60, 'i'), counted, search::kGreeklishReadings, 100);
  EXPECT_LE(asked, 100u);
  EXPECT_LE(read.size(), search::kGreeklishReadings);
  // An English word asks once per spelling of its first letters and stops.
  WordList list = greekWords();
  search::greekReadings("configuration", list.index());
  EXPECT_LE(list.asked, 4u);
}

}  // namespace
