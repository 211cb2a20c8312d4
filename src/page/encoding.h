// Inside page reading: turning a page's bytes into UTF-8 text the way a browser would
// (the HTML encoding sniff and the decoders of the WHATWG Encoding Standard).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// One label of the WHATWG label table and the name of the encoding it stands for.
struct EncodingLabel {
  const char* label;
  const char* name;
};
extern const EncodingLabel kEncodingLabels[];  // sorted by label
extern const size_t kEncodingLabelCount;

// The encoding a label names ("get an encoding"): ASCII white space around it is
// ignored, letter case too. Empty when the label is unknown.
std::string_view encodingForLabel(std::string_view label);

// The encoding a page is decoded with: byte-order mark, then the charset parameter of
// the Content-Type value, then a meta declaration in the first 1024 bytes, then UTF-8
// when those bytes are valid UTF-8 holding a non-ASCII byte, else windows-1252.
std::string_view sniffEncoding(std::string_view body, std::string_view contentType);

// The meta pre-scan over the first bytes of a page; empty when it finds nothing.
std::string_view prescanForEncoding(std::string_view head);

// Length of the byte-order mark that starts `body`, 0 when there is none.
size_t byteOrderMarkLength(std::string_view body);

// The whole body decoded to UTF-8 with the sniffed encoding; undecodable bytes and
// U+FFFD are dropped, so the result is always valid UTF-8.
std::string decodeToUTF8(std::string_view body, std::string_view contentType);

// True when decodeToUTF8 gives the body back as it is: UTF-8 by the sniff, without a
// byte-order mark, every sequence valid and none of them U+FFFD; or windows-1252 by
// the sniff and all ASCII. Such a body is parsed as it came.
bool decodesToItself(std::string_view body, std::string_view contentType);

// The body as UTF-8, its encoding sniffed once: the body itself where decodesToItself
// holds, else what decodeToUTF8 gives, kept in `storage`.
std::string_view bodyAsUTF8(std::string_view body, std::string_view contentType,
                            std::string& storage);

// The filter of decoded text: nothing for U+FFFD and for a value that is not a
// Unicode scalar value, the character itself otherwise.
std::optional<char32_t> stripInvalidRunes(char32_t c);
