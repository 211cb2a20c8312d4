// Schema versions: the numbered files of migrations/ (NNNN-name.sql) and the
// schema_version table, which records the numbers a database has had. The daemon only
// reads it; zevodavu-schema brings a database up to date.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

class Pool;

namespace schema {

// The migration numbers this build was made with (the files of migrations/), in order.
const std::vector<int>& knownVersions();

// The numbers a database records, in order; none when it has no schema_version table.
Result<std::vector<int>> appliedVersions(Pool& pool);

// The known numbers a database lacks: what the daemon warns about at start.
Result<std::vector<int>> missingVersions(Pool& pool);

struct Migration {
  int version = 0;
  std::string path;
};

// The files NNNN-name.sql of a folder, by number. An error when the folder cannot be
// read or two files share a number.
Result<std::vector<Migration>> migrationsIn(const std::string& folder);

// Brings a database up to date from `folder` (schema.sql and migrations/): a database
// with none of the daemon's tables gets schema.sql; then every migration whose number
// it does not record is applied, in order, and recorded. `say` hears one line per
// file applied. Returns the numbers applied.
Result<std::vector<int>> upgrade(Pool& pool, const std::string& folder,
                                 const std::function<void(const std::string&)>& say);

// "0001, 0002": numbers as the files write them.
std::string versionList(const std::vector<int>& versions);

}  // namespace schema
