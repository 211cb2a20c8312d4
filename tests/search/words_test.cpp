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
