#include "crawl/crawl.h"

// Placeholder until the canonical form lands.
std::string cleanURLForDB(std::string_view inputURL) { return std::string(inputURL); }
