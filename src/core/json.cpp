/*
 * Turns JSON text into typed settings and encoded values back into text. Incoming text is first
 * repaired, then parsed into a tree, and parser exceptions become failed results rather than
 * leaving these functions. The object decoder walks that tree and hands each recognised member to
 * its field's decoder. They all share one error collector, so a bad member is noted while its
 * siblings are still decoded. Outgoing JSON is escaped as a last pass over the finished text.
 */
#include "core/json.h"

#include <cstring>
#include <sstream>

#include "core/config.h"
#include "core/text.h"

namespace {

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Needs hexadecimal digits, since stoul throws when it finds none; callers check all four with
// isHex first.
unsigned hex4(std::string_view s) {
  return static_cast<unsigned>(std::stoul(std::string(s), nullptr, 16));
}

// The reader rejects invalid UTF-8 and escaped lone surrogates; both become U+FFFD,
// as a lenient reader would make them.
std::string cleanForParse(std::string_view text) {
  std::string valid = toValidUTF8(text);
  if (valid.find("\\u") == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size());
  bool inString = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    char c = valid[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= valid.size()) {
      out += c;
      continue;
    }
    if (valid[i + 1] != 'u' || i + 5 >= valid.size() ||
        !(isHex(valid[i + 2]) && isHex(valid[i + 3]) && isHex(valid[i + 4]) &&
          isHex(valid[i + 5]))) {
      out += c;
      out += valid[i + 1];
      ++i;
      continue;
    }
    unsigned unit = hex4(std::string_view(valid).substr(i + 2, 4));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      bool paired = i + 11 < valid.size() && valid[i + 6] == '\\' && valid[i + 7] == 'u' &&
                    isHex(valid[i + 8]) && isHex(valid[i + 9]) && isHex(valid[i + 10]) &&
                    isHex(valid[i + 11]);
      if (paired) {
        unsigned low = hex4(std::string_view(valid).substr(i + 8, 4));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // A full pair spans 12 characters: 11 are skipped here and the loop's own step takes the
          // last.
          out.append(valid, i, 12);
          i += 11;
          continue;
        }
      }
      out += "\\ufffd";
      i += 5;
      continue;
    }
    // A low half that belongs to a pair was consumed with its high half above, so one met here
    // stands alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out.append(valid, i, 6);
    i += 5;
  }
  return out;
}

std::string readerMessage(const std::exception& e) {
  std::string what = e.what();
  // Drops the library's tag: "[json.exception.parse_error.101] parse error" becomes "parse error".
  if (what.rfind("[json.exception.", 0) == 0) {
    auto close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
  }
  return what;
}

const char* jsonKind(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

}  // namespace

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = utf8SequenceAt(text, 0);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing a single byte lets a valid sequence right after a bad byte survive, and
      // guarantees that the loop ends.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string htmlSafeJson(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() + 16);
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < encoded.size() && encoded[i + 1] == '\x80' &&
               (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
      // These two characters are the UTF-8 bytes E2 80 A8 and E2 80 A9; the last byte picks the
      // escape.
      out += encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string encodeCompact(const nlohmann::ordered_json& value) {
  // The replace handler matters because dump otherwise throws on invalid UTF-8.
  return htmlSafeJson(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace jsondecode {

Result<Json> parseDocument(std::string_view text) {
  try {
    return Json::parse(cleanForParse(text));
  } catch (const std::exception& e) {
    return fail(readerMessage(e));
  }
}

Result<Json> parseFirstValue(std::string_view text) {
  try {
    std::istringstream in(cleanForParse(text));
    Json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return fail(readerMessage(e));
  }
}

// A text given for max_depth yields: cannot decode a text into "max_depth", which takes a whole
// number of 64 bits.
std::string typeError(const Json& value, const char* wanted, const std::string& path) {
  return std::string("cannot decode ") + jsonKind(value) + " into " +
         (path.empty() ? std::string("the top level") : "\"" + path + "\"") + ", which takes " +
         wanted;
}

void decodeObject(const Json& value, const std::string& path, Errors& errors,
                  std::initializer_list<Field> fields) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    errors.add(typeError(value, "an object", path));
    return;
  }
  // Keys differing only in case can reach the same field, and the later one wins:
  // {"max_depth":5,"MAX_DEPTH":9} leaves 9.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Field* match = nullptr;
    for (const Field& f : fields)
      if (f.key == key) {
        match = &f;
        break;
      }
    // A separate second pass, so an exact match late in the list beats a case-insensitive one
    // earlier.
    if (!match)
      for (const Field& f : fields)
        if (equalFold(f.key, key)) {
          match = &f;
          break;
        }
    if (match)
      match->decode(it.value(),
                    path.empty() ? std::string(match->key) : path + "." + std::string(match->key));
  }
}

void decodeText(const Json& value, std::string& member, const std::string& path, Errors& errors) {
  if (value.is_null()) return;
  if (!value.is_string()) {
    errors.add(typeError(value, "a text", path));
    return;
  }
  member = value.get<std::string>();
}

void decodeInt(const Json& value, int64_t& member, const std::string& path, Errors& errors) {
  if (value.is_null()) return;
  // The parser stores non-negative integers as unsigned, so parsed negatives land here. Fractions,
  // and even 5.0, are floating point and fall through to the error.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    member = value.get<int64_t>();
    return;
  }
  // Checked before the cast: 9223372036854775807 is taken, while one more is reported and leaves
  // the member alone.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    member = static_cast<int64_t>(value.get<uint64_t>());
    return;
  }
  errors.add(typeError(value, "a whole number of 64 bits", path));
}

void decodeBool(const Json& value, bool& member, const std::string& path, Errors& errors) {
  if (value.is_null()) return;
  if (!value.is_boolean()) {
    errors.add(typeError(value, "a boolean", path));
    return;
  }
  member = value.get<bool>();
}

void decodeTextList(const Json& value, TextList& member, const std::string& path, Errors& errors) {
  decodeList<std::string>(value, member, path, errors,
                          [&](const Json& v, std::string& item, const std::string& p) {
                            // Each item starts empty and stays so on null or a wrong type:
                            // ["a",null,3] gives "a" and two empty texts, with an error for the 3
                            // under the list's own path.
                            decodeText(v, item, p, errors);
                          });
}

}  // namespace jsondecode
