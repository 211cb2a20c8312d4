// Linked into a copy of the daemon whose second crawl worker gets no thread, as when
// the process meets its thread limit during start-up.
#include "core/tasks.h"

namespace {

const bool armed = [] {
  failTaskStartsForTesting(1, "crawl/2");
  return true;
}();

}  // namespace
