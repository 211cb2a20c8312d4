// What the readers' files share inside explore: the read-only pool open() made (null
// before it, or when the connection string failed).
#pragma once

#include "store/store.h"

namespace explore {

Pool* readerPool();

}  // namespace explore
