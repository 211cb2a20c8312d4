// What the readers' files share inside explore: the read-only pool open() made (null
// before it, or when the connection string failed), and how a route reads its query.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "explore/explore.h"
#include "store/store.h"

namespace explore {

Pool* readerPool();

// Reads a query string for a route that knows the parameters `known`: each into
// `values`, or the reason it is refused (an unknown or repeated parameter). Every
// reader route reads its parameters here.
std::optional<std::string> readParams(const Params& params,
                                      std::initializer_list<std::string_view> known,
                                      std::map<std::string, std::string>& values);
// A whole number within [low, high], or nullopt.
std::optional<int> wholeNumber(const std::string& text, int low, int high);

}  // namespace explore
