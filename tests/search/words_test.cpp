// How the index and the queries see words: folding, splitting and stemming.
#include <gtest/gtest.h>

#include "search/search.h"

namespace {

TEST(SearchWords, FoldCaseAccentsFinalSigmaAndCyrillic) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"ΑΘΗΝΑΣ Αθήνας αθηνας", {"αθηνασ", "αθηνασ", "αθηνασ"}},
      {"Ϊ ΐ ΰ ώ", {"ι", "ι", "υ", "ω"}},
      {"Café RÉSEAU naïve Ærø", {"cafe", "reseau", "naive", "ærø"}},
      {"Ёлка йогурт", {"елка", "иогурт"}},
      {"with peers.Peer meshes", {"with", "peers", "peer", "meshes"}},
      {"a-b_c/d 3.14 x²", {"a", "b", "c", "d", "3", "14", "x"}},  // ² is no digit
      {"<b>τ&amp;</b>", {"b", "τ", "amp", "b"}},
      {std::string(65, 'x') + " short", {"short"}},  // too long to be a word of the index
      {"\xff\xfe broken \xc3", {"broken"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search::words(c.text), c.words) << c.text;
}

// A name of words joined by single signs is one name, folded, signs kept; a blank, two
// signs or another sign end it.
TEST(SearchWords, NamesJoinedBySigns) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT * FROM pg_stat_activity;", {"pg_stat_activity"}},
      {"node-12 v2.1, peers.Peer", {"node-12", "v2.1", "peers.peer"}},
      {"www.Athens.ovra. and a.b-c_d", {"www.athens.ovra", "a.b-c_d"}},
      {"end. Next - a_ _b x..y a/b", {}},
      {std::string(40, 'x') + "_" + std::string(40, 'y'), {}},  // too long as one term
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    search::forEachJoined(c.text, [&](std::string&& name) { names.push_back(std::move(name)); });
    EXPECT_EQ(names, c.names) << c.text;
  }
  std::vector<search::Run> runs = search::runs("max_connections node");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].whole, "max_connections");
  EXPECT_EQ(runs[0].parts, (std::vector<std::string>{"max", "connections"}));
  EXPECT_EQ(runs[1].whole, "node");
  EXPECT_EQ(runs[1].parts, (std::vector<std::string>{"node"}));
}

TEST(SearchWords, InflectionsShareAStem) {
  struct Case {
    std::vector<std::string> forms;
  } cases[] = {
      {{"αθηνα", "αθηνασ"}},
      {{"κειμενα", "κειμενο", "κειμενου"}},
      {{"κομβοσ", "κομβοι", "κομβων"}},
      {{"route", "routes", "routing"}},
      {{"volunteer", "volunteers"}},
  };
  for (const auto& c : cases)
    for (const auto& form : c.forms)
      EXPECT_EQ(search::stem(form), search::stem(c.forms[0])) << form;
  EXPECT_NE(search::stem("αθηνα"), search::stem("αθλητησ"));
}

}  // namespace
