// The text toolkit every subsystem folds, trims and checks text with.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "support/support.h"

namespace {

TEST(Text, AsciiLetterCaseOnly) {
  struct Case {
    std::string in, lower;
  } cases[] = {
      {"", ""},
      {"WWW.Athens.OVRA", "www.athens.ovra"},
      {"@[`{", "@[`{"},                    // the bytes around A-Z and a-z stay
      {"ΑΘΗΝΑ.ovra", "ΑΘΗΝΑ.ovra"},        // UTF-8 is not ASCII: untouched
      {"\xC3\x80-\xFF", "\xC3\x80-\xFF"},  // nor are bytes above 0x7F
  };
  for (const Case& c : cases) EXPECT_EQ(lowerAscii(c.in), c.lower) << c.in;
}

TEST(Text, HostNamesLowerCaseOverAllOfUnicode) {
  const struct {
    std::string host;
    std::string lower;
  } cases[] = {
      {"Node.EXAMPLE", "node.example"},
      {"Α.ovra", "α.ovra"},
      {"ΠΥΛΗ.Ovra", "πυλη.ovra"},
      {"ΠΥΛΗ.ΟΔΟΣ", "πυλη.οδος"},  // a final sigma where it ends the name
      {"ΟΔΟΣ.ovra", "οδοσ.ovra"},  // but not before a dot and more letters
      {"ПОРТАЛ.Ovra", "портал.ovra"},
      {"STRAẞE.ovra", "straße.ovra"},
      {"\xE2\x84\xAA.ovra", "k.ovra"},      // KELVIN SIGN
      {"\xC4\xB0.ovra", "i\xCC\x87.ovra"},  // I WITH DOT ABOVE: the full mapping, two code points
      {"A\xFF"
       "B.\xCE\x91",
       "a\xFF"
       "b.\xCE\xB1"},  // a byte that is not UTF-8 stays
      {"\xCE", "\xCE"},
      {"fe80::1", "fe80::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerHostName(c.host), c.lower) << c.host;
}

TEST(Text, Utf8CutsAndCountsNeverSplitACharacter) {
  const std::string text = "a\xCE\xB1\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a α € 😀 z
  const size_t cuts[][2] = {{0, 0}, {1, 1}, {2, 1},   {3, 3},   {4, 3},  {5, 3},
                            {6, 6}, {9, 6}, {10, 10}, {11, 11}, {99, 11}};
  for (const auto& [limit, kept] : cuts) EXPECT_EQ(cutUtf8(text, limit).size(), kept) << limit;
  EXPECT_EQ(firstCodePoints(text, 3), "a\xCE\xB1\xE2\x82\xAC");
  EXPECT_EQ(firstCodePoints(text, 9), text);
  EXPECT_EQ(codePoints(text), 5u);
  EXPECT_EQ(codePoints("\xFF\xCE"), 2u);  // stray bytes count one each
}

TEST(Text, HostKeyIsLowerCaseWithoutTheRootsDot) {
  struct Case {
    const char* host;
    const char* key;
  } cases[] = {
      {"WWW.Ovra.", "www.ovra"},
      {"www.ovra", "www.ovra"},
      {"ΠΥΛΗ.ovra..", "πυλη.ovra"},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostKey(c.host), c.key) << c.host;
}

TEST(Text, EqualFoldIgnoresAsciiCaseOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Max_Depth", "max_depth", true},
      {"MAX_DEPTH", "max_depth", true},
      {"max_depth", "max_depth_", false},
      {"Ä", "ä", false},  // no Unicode folding
      {"@", "`", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, TrimAsciiRemovesHtmlWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\f\r", ""},
      {"\r\n text/html; charset=x \r\n", "text/html; charset=x"},
      {"a b", "a b"},
      {"\va\v", "\va\v"},                          // vertical tab is not HTML white space
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // nor is the no-break space
  };
  for (const Case& c : cases) EXPECT_EQ(trimAscii(c.in), c.out) << c.in;
}

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\xC2\xA0\xE3\x80\x80 \v", ""},
      {"\xE2\x80\x80Title\xE2\x80\xAF", "Title"},  // U+2000 and U+202F
      {"\xC2\x85x\xE2\x81\x9F", "x"},              // U+0085 and U+205F
      {"\xE1\x9A\x80 a \xE2\x80\xA8", "a"},        // U+1680 and U+2028
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},                             // inside stays
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"x\xE2\x80\x81", "x"},  // the end of "x" is not taken as space
      {"Καλημέρα ", "Καλημέρα"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Text, Utf8SequenceAtChecksWellFormedness) {
  struct Case {
    std::string text;
    size_t length;
    bool cut;
  } cases[] = {
      {"a", 1, false},
      {"\xCE\xB1", 2, false},          // α
      {"\xE2\x82\xAC", 3, false},      // €
      {"\xF0\x9F\x98\x80", 4, false},  // 😀
      {"\xC0\xAF", 0, false},          // overlong
      {"\xE0\x80\xAF", 0, false},      // overlong, three bytes
      {"\xED\xA0\x80", 0, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, false},  // above U+10FFFF
      {"\x80", 0, false},              // a lone continuation byte
      {"\xCE", 0, true},               // cut short
      {"\xF0\x9F\x98", 0, true},
      {"\xE2\x28\xA1", 0, false},  // a bad second byte is not a cut
  };
  for (const Case& c : cases) {
    bool cut = false;
    EXPECT_EQ(utf8SequenceAt(c.text, 0, &cut), c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(cut, c.cut) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(utf8SequenceAt("x\xCE\xB1", 1), 2u);
}

}  // namespace
