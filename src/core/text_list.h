// TextList: a list of texts that may never have been set, as the configuration and its
// JSON forms hold one.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A list that was never set (absent at start-up, or null in the file) is written as null.
using TextList = std::optional<std::vector<std::string>>;
