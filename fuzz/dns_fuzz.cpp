// Feeds arbitrary bytes through the path a zone transfer's messages take: split into
// length-prefixed messages, parsed, checked and turned into batches of records.
#include <cstddef>
#include <cstdint>

#include "core/text.h"
#include "dns/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)dnswire::parseReply(data, size);

  // The first two bytes after the first prefix are taken as the expected id, so that
  // most inputs get past the id check.
  uint16_t id = size >= 4 ? static_cast<uint16_t>(data[2] << 8 | data[3]) : 0;
  dnswire::AxfrAssembler assembler("example.", id);
  size_t at = 0;
  while (at + 2 <= size && !assembler.done()) {
    size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (length > size - at) length = size - at;
    dnswire::Batch batch = assembler.take(data + at, length);
    at += length;
    if (!batch.error.empty()) break;
    for (const dnswire::Record& r : batch.records) {
      std::string owner = lowerAscii(r.owner);
      if (!dnswire::isAbsolute(owner)) __builtin_trap();  // names come back absolute
    }
  }
  return 0;
}
