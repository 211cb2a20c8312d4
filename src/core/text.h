// The daemon's small text toolkit: ASCII letter case and white space, host names in
// lower case, Unicode white space, UTF-8 sequences. One copy of each, so that every subsystem
// folds, trims and checks text the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// ASCII letter case: only A-Z change; every other byte, UTF-8 included, stays.
inline char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
std::string lowerAscii(std::string_view text);
// Host names in lower case: full Unicode lower-casing (the default, locale-independent
// case mapping) of the UTF-8 in `host`; bytes that are not UTF-8 stay as they are.
// Every place that compares or files a host name (the page budget key, a crawl job's
// BaseHost, the host of a scraped or submitted record, the core-service match, the
// configured zones a link may stay in) lower-cases it with this one function, so that
// "Α.ovra" and "α.ovra" are one host to all of them.
std::string lowerHostName(std::string_view host);
// The form in which two host names are compared: lowerHostName, without the root's
// trailing dot ("WWW.Ovra." and "www.ovra" are one host).
std::string hostKey(std::string_view host);
// Equal without regard to ASCII letter case.
bool equalFold(std::string_view a, std::string_view b);

// ASCII white space as HTML and HTTP know it: tab, line feed, form feed, carriage
// return and space.
inline bool isAsciiSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
std::string_view trimAscii(std::string_view text);

// Length in bytes of the Unicode white-space character (White_Space, the no-break
// spaces included) that starts at `pos` in UTF-8 text; 0 when there is none.
size_t unicodeSpaceAt(std::string_view text, size_t pos);
// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trimSpace(std::string_view text);

// Length of the well-formed UTF-8 sequence at `pos` (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF included).
// `cut` is set when the text ends inside an otherwise well-formed sequence.
size_t utf8SequenceAt(std::string_view text, size_t pos, bool* cut = nullptr);

// Whether `c` continues a UTF-8 sequence (10xxxxxx) rather than starting a character.
inline bool isUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
// The first `limit` bytes of `text` at most, never ending inside a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, size_t limit);
// The first `count` characters of `text` (a stray byte counts as one).
std::string_view firstCodePoints(std::string_view text, size_t count);
// The characters of `text` (a stray byte counts as one).
size_t codePoints(std::string_view text);
