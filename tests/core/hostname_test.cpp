#include <gtest/gtest.h>

#include "core/hostname.h"

namespace {

TEST(HostName, LowerCasesOverAllOfUnicode) {
  const struct {
    std::string host;
    std::string lower;
  } cases[] = {
      {"Node.EXAMPLE", "node.example"},
      {"Α.ovra", "α.ovra"},
      {"ΠΥΛΗ.Ovra", "πυλη.ovra"},
      {"ΠΥΛΗ.ΟΔΟΣ", "πυλη.οδος"},            // a final sigma where it ends the name
      {"ΟΔΟΣ.ovra", "οδοσ.ovra"},            // but not before a dot and more letters
      {"ПОРТАЛ.Ovra", "портал.ovra"},
      {"STRAẞE.ovra", "straße.ovra"},
      {"\xE2\x84\xAA.ovra", "k.ovra"},        // KELVIN SIGN
      {"\xC4\xB0.ovra", "i\xCC\x87.ovra"},     // I WITH DOT ABOVE: the full mapping, two code points
      {"A\xFF" "B.\xCE\x91", "a\xFF" "b.\xCE\xB1"},  // a byte that is not UTF-8 stays
      {"\xCE", "\xCE"},
      {"fe80::1", "fe80::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerHostName(c.host), c.lower) << c.host;
}

}  // namespace
