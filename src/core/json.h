// The JSON layer: a reader with the daemon's decoding rules on top of nlohmann-json,
// and the writer's escaping rules. Used by the configuration, the control panel and
// the classifier.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/text_list.h"

// Escapes <, >, &, U+2028 and U+2029 in an already encoded JSON text (they can only
// stand inside strings there).
std::string htmlSafeJson(std::string_view encoded);
// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string toValidUTF8(std::string_view text);
// Compact encoding followed by nothing; invalid UTF-8 becomes U+FFFD; HTML-safe.
std::string encodeCompact(const nlohmann::ordered_json& value);

namespace jsondecode {

using Json = nlohmann::ordered_json;

// The whole text must be exactly one JSON value.
Result<Json> parseDocument(std::string_view text);
// The first JSON value of the text; whatever follows it is not read.
Result<Json> parseFirstValue(std::string_view text);

// Collects the first decoding error; decoding goes on after it.
struct Errors {
  std::string first;
  void add(std::string error) {
    if (first.empty()) first = std::move(error);
  }
};

using FieldDecoder = std::function<void(const Json&, const std::string& path)>;
struct Field {
  std::string_view key;
  FieldDecoder decode;
};

// For each key of the object in document order: the field whose key matches exactly,
// else the first whose key matches without regard to ASCII case; other keys are
// ignored. Null leaves everything as it was; a value that is not an object is an error.
void decodeObject(const Json& value, const std::string& path, Errors& errors,
                  std::initializer_list<Field> fields);

// Null leaves the member as it was; a value of the wrong type is an error and leaves it.
void decodeText(const Json& value, std::string& member, const std::string& path, Errors& errors);
void decodeInt(const Json& value, int64_t& member, const std::string& path, Errors& errors);
void decodeBool(const Json& value, bool& member, const std::string& path, Errors& errors);

std::string typeError(const Json& value, const char* wanted, const std::string& path);

// Null empties the list (it becomes "never set"); an array replaces it, each element
// decoded into a fresh value by `element`.
template <typename T, typename ElementDecoder>
void decodeList(const Json& value, std::optional<std::vector<T>>& member, const std::string& path,
                Errors& errors, ElementDecoder element) {
  if (value.is_null()) {
    member.reset();
    return;
  }
  if (!value.is_array()) {
    errors.add(typeError(value, "a list", path));
    return;
  }
  std::vector<T> items(value.size());
  for (size_t i = 0; i < value.size(); ++i) element(value[i], items[i], path);
  member = std::move(items);
}

void decodeTextList(const Json& value, TextList& member, const std::string& path, Errors& errors);

}  // namespace jsondecode
