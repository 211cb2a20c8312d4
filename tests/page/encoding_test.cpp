/*
 * Checks which encoding is chosen for a page body and its Content-Type, and what text comes out
 * when the body is decoded with it. The sniffing and label tests compare encoding names; the later
 * ones compare decoded bytes and single code points. Bytes that cannot be decoded are expected to
 * vanish without leaving a replacement character. The larger tests loop over tables and print a
 * row's name on failure, so a new case needs just a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "page/encoding.h"

namespace {

// "Καλημέρα" in windows-1253.
const std::string kGreek1253 = "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1";

// Cuts a string longer than size as well as filling a shorter one. Rows use it to place bytes
// around the 1024-byte limit: padTo("<p>", 1024) makes the meta after it start at byte 1025, just
// out of reach.
std::string padTo(std::string s, size_t size) {
  s.resize(size, ' ');
  return s;
}

struct SniffCase {
  const char* name;
  std::string contentType;
  std::string body;
  // A view, so it must point at text that outlives the table: string literals do, a temporary
  // std::string would not.
  std::string_view expected;
};

TEST(EncodingSniff, FollowsTheOrderBomHeaderMetaUtf8Fallback) {
  const std::string greekUtf8 = "<p>Καλημέρα</p>";
  // A two-byte letter whose second byte is byte 1025.
  const std::string cutAtLimit = padTo("<p>", 1023) + "α more text";
  // The first usable source wins, so a row about a later source leaves the earlier ones absent or
  // unusable. In the last row 0xCA needs a continuation byte and 0xE1 is not one, so the Greek
  // text fails as UTF-8 and gets the fallback.
  const SniffCase cases[] = {
      {"UTF-8 BOM beats the header", "text/html; charset=windows-1253", "\xEF\xBB\xBFhi", "UTF-8"},
      {"UTF-16LE BOM", "text/html", "\xFF\xFEh\0i", "UTF-16LE"},
      {"UTF-16BE BOM", "", "\xFE\xFF\0h", "UTF-16BE"},
      {"header beats meta", "text/html; charset=windows-1253", "<meta charset=utf-8>",
       "windows-1253"},
      {"quoted header charset", "text/html; Charset=\"ISO-8859-7\"", "x", "ISO-8859-7"},
      {"header label with case and blanks", "text/html;charset= Greek ", "x", "ISO-8859-7"},
      {"unknown header label ignored", "text/html; charset=klingon", "<meta charset=windows-1253>",
       "windows-1253"},
      {"meta charset", "text/html", "<html><head><meta charset=\"windows-1253\">", "windows-1253"},
      {"meta http-equiv", "",
       "<meta http-equiv=Content-Type content='text/html; charset=windows-1253'>", "windows-1253"},
      {"content without http-equiv ignored", "", "<meta content='text/html; charset=windows-1253'>",
       "windows-1252"},
      {"unknown meta label ignored", "", "<meta charset=klingon><meta charset=koi8-r>", "KOI8-R"},
      {"meta in a comment ignored", "", "<!-- <meta charset=koi8-r> -->", "windows-1252"},
      {"meta inside another tag's attribute ignored", "", "<div title='<meta charset=koi8-r>'>",
       "windows-1252"},
      {"meta beyond 1024 bytes ignored", "", padTo("<p>", 1024) + "<meta charset=koi8-r>",
       "windows-1252"},
      {"meta UTF-16 means UTF-8", "", "<meta charset=utf-16le>", "UTF-8"},
      {"meta x-user-defined means windows-1252", "", "<meta charset=x-user-defined>",
       "windows-1252"},
      {"valid UTF-8 with non-ASCII", "text/html", greekUtf8, "UTF-8"},
      {"UTF-8 letter cut at byte 1024", "", cutAtLimit, "UTF-8"},
      {"cut letter at the real end is invalid", "", "<p>ok \xCE", "windows-1252"},
      {"ASCII only", "text/html", "<p>hello</p>", "windows-1252"},
      {"invalid UTF-8", "text/html", "<p>" + kGreek1253 + "</p>", "windows-1252"},
  };
  // The body goes first in the call although contentType comes first in the row; both are strings
  // here, so a swap would still compile.
  for (const SniffCase& c : cases)
    EXPECT_EQ(sniffEncoding(c.body, c.contentType), c.expected) << c.name;
}

TEST(EncodingSniff, LabelsAreLookedUpTrimmedAndWithoutCase) {
  EXPECT_EQ(encodingForLabel(" UTF8\n"), "UTF-8");
  EXPECT_EQ(encodingForLabel("latin1"), "windows-1252");
  EXPECT_EQ(encodingForLabel("GBK"), "GBK");
  // A known label may map to an encoding that yields no text: the decode table below expects an
  // empty result for this one.
  EXPECT_EQ(encodingForLabel("iso-2022-kr"), "replacement");
  // The empty name means no match, which keeps an unknown label apart from one mapped to
  // replacement.
  EXPECT_EQ(encodingForLabel("utf-7"), "");
  EXPECT_EQ(encodingForLabel(""), "");
}

struct DecodeCase {
  const char* name;
  std::string contentType;
  // Rows with NUL bytes give std::string an explicit length, because a plain literal would end at
  // its first NUL.
  std::string body;
  std::string expected;
};

TEST(DecodeToUTF8, DecodesWithTheSniffedEncodingAndDropsWhatCannotBeDecoded) {
  // Literals are split where a letter from a to f follows a hex escape, which would otherwise
  // swallow it. For x-user-defined, byte 0x80 becomes U+F780, written EF 9E 80. Where 0x85 is
  // followed by '@', only the lead byte is lost and '@' stays as text.
  const DecodeCase cases[] = {
      {"meta windows-1253", "text/html", "<meta charset=windows-1253>" + kGreek1253,
       "<meta charset=windows-1253>Καλημέρα"},
      {"header windows-1253", "text/html; charset=windows-1253", kGreek1253, "Καλημέρα"},
      {"header says UTF-8 over windows-1253 bytes", "text/html; charset=utf-8",
       "ab " + kGreek1253 + " cd", "ab  cd"},
      {"U+FFFD removed", "text/html; charset=utf-8",
       "a\xEF\xBF\xBD"
       "b",
       "ab"},
      {"overlong, surrogate and out-of-range bytes removed", "text/html; charset=utf-8",
       "a\xC0\xAF"
       "b\xED\xA0\x80"
       "c\xF4\x90\x80\x80"
       "d\xFF",
       "abcd"},
      {"UTF-8 BOM dropped", "", "\xEF\xBB\xBFok", "ok"},
      {"UTF-16LE with BOM", "", std::string("\xFF\xFEh\0\xB1\x03", 6), "hα"},
      {"unpaired surrogate in UTF-16 removed", "text/html; charset=utf-16be",
       std::string("\0a\xD8\x00\0b", 6), "ab"},
      {"windows-1252 fallback", "", "caf\xE9", "café"},
      {"iso-8859-16", "text/html; charset=iso-8859-16", "\xAA\xA4", "Ș€"},
      {"x-user-defined", "text/html; charset=x-user-defined", "a\x80\xFF",
       "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"koi8-u where ICU's table differs", "text/html; charset=koi8-u", "\xAE\xBE\xC1", "ўЎа"},
      {"windows-1255 where ICU's table differs", "text/html; charset=windows-1255", "\xCA\xE0",
       "\u05BAא"},
      {"windows-1253 byte without a character", "text/html; charset=windows-1253", "\xAA\xE1", "α"},
      {"windows-874 bytes without a character", "text/html; charset=windows-874", "\xDB\xA1\xFF",
       "ก"},
      {"euc-kr", "text/html; charset=euc-kr", "\xB0\xA1", "가"},
      {"gbk", "text/html; charset=gbk", "\xC4\xE3\xBA\xC3", "你好"},
      {"shift_jis", "text/html; charset=shift_jis", "\x82\xA0", "あ"},
      {"big5", "text/html; charset=big5", "\xA4\xA4", "中"},
      {"ASCII byte after a lead byte is read again", "text/html; charset=shift_jis",
       "\x85@x\x82\xA0", "@xあ"},
      {"... in euc-kr too", "text/html; charset=euc-kr", "\x81@\xB0\xA1", "@가"},
      {"replacement encoding gives no text", "text/html; charset=iso-2022-kr", "anything", ""},
      {"empty body", "text/html", "", ""},
  };
  for (const DecodeCase& c : cases)
    EXPECT_EQ(decodeToUTF8(c.body, c.contentType), c.expected) << c.name;
}

TEST(StripInvalidRunes, DropsReplacementCharacterAndNonScalarValues) {
  EXPECT_EQ(stripInvalidRunes(U'a'), U'a');
  EXPECT_EQ(stripInvalidRunes(U'α'), U'α');
  // U+FFFD is a valid scalar value, yet it is dropped like the invalid ones.
  EXPECT_EQ(stripInvalidRunes(0xFFFD), std::nullopt);
  EXPECT_EQ(stripInvalidRunes(0xD800), std::nullopt);
  // One past U+10FFFF, the last code point.
  EXPECT_EQ(stripInvalidRunes(0x110000), std::nullopt);
}

}  // namespace
