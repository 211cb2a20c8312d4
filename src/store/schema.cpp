// Schema versions. A migration file and the row that records its number are sent as
// one text, so a file without a transaction of its own is applied and recorded
// together or not at all; one with BEGIN and COMMIT of its own (0001) is recorded just
// after it, and a crash between the two only means it runs again, which every file
// allows. Files that ran before schema_version existed (on a database older than
// 0007) are recorded as soon as it does.
#include "store/schema.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/file.h"
#include "store/store.h"

namespace schema {

namespace {

// Notices ("already exists, skipping") of files applied again are of no interest.
constexpr const char* kQuiet = "SET client_min_messages = warning;\n";

// The answer of a one-value yes-or-no query.
Result<bool> isTrue(const Result<std::vector<Row>>& rows) {
  if (!rows) return fail(rows.error());
  return !rows->empty() && !(*rows)[0].empty() && (*rows)[0][0].value_or("") == "t";
}

Result<std::string> readText(const std::string& path) {
  std::string text;
  if (int error = readWholeFile(path, text); error != 0)
    return fail(path + ": cannot be read: " + std::strerror(error));
  return text;
}

// Records `versions` once schema_version exists; before that, nothing. Numbers only,
// written by this program, so the text needs no parameters.
std::string recordVersions(const std::vector<int>& versions) {
  std::string values;
  for (int v : versions) values += (values.empty() ? "(" : ", (") + std::to_string(v) + ")";
  return "DO $$ BEGIN IF to_regclass('public.schema_version') IS NOT NULL THEN "
         "INSERT INTO schema_version (version) VALUES " +
         values + " ON CONFLICT DO NOTHING; END IF; END $$;\n";
}

// The number of a file named NNNN-name.sql; 0 for any other name.
int numberOf(const std::string& name) {
  size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  if (digits == 0 || digits > 6 || digits >= name.size() || name[digits] != '-' ||
      !name.ends_with(".sql"))
    return 0;
  return std::stoi(name.substr(0, digits));
}

}  // namespace

const std::vector<int>& knownVersions() {
  static const std::vector<int> known{ZV_SCHEMA_VERSIONS};
  return known;
}

Result<std::vector<int>> appliedVersions(Pool& pool) {
  auto exists = isTrue(pool.query(sql::kSchemaVersionsExist));
  if (!exists) return fail(exists.error());
  std::vector<int> versions;
  if (!*exists) return versions;
  auto rows = pool.query(sql::kSelectSchemaVersions);
  if (!rows) return fail(rows.error());
  for (const Row& row : *rows) versions.push_back(std::stoi(row[0].value_or("0")));
  return versions;
}

Result<std::vector<int>> missingVersions(Pool& pool) {
  auto applied = appliedVersions(pool);
  if (!applied) return fail(applied.error());
  std::vector<int> missing;
  for (int v : knownVersions())
    if (!std::binary_search(applied->begin(), applied->end(), v)) missing.push_back(v);
  return missing;
}

Result<std::vector<Migration>> migrationsIn(const std::string& folder) {
  std::vector<Migration> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (int version = numberOf(name); version > 0 && it->is_regular_file())
      found.push_back({version, it->path().string()});
  }
  if (error) return fail(folder + ": " + error.message());
  std::sort(found.begin(), found.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (size_t i = 1; i < found.size(); ++i)
    if (found[i].version == found[i - 1].version)
      return fail("two migrations numbered " + versionList({found[i].version}) + ": " +
                  found[i - 1].path + " and " + found[i].path);
  return found;
}

Result<std::vector<int>> upgrade(Pool& pool, const std::string& folder,
                                 const std::function<void(const std::string&)>& say) {
  auto migrations = migrationsIn(folder + "/migrations");
  if (!migrations) return fail(migrations.error());
  auto hasTables = isTrue(pool.query(sql::kSchemaHasTables));
  if (!hasTables) return fail(hasTables.error());
  if (!*hasTables) {
    auto text = readText(folder + "/schema.sql");
    if (!text) return fail(text.error());
    if (auto done = pool.execScript(kQuiet + *text); !done)
      return fail("schema.sql: " + done.error());
    say("applied schema.sql");
  }
  auto applied = appliedVersions(pool);
  if (!applied) return fail(applied.error());
  const std::set<int> had(applied->begin(), applied->end());

  std::vector<int> done;
  for (const Migration& m : *migrations) {
    if (had.count(m.version)) continue;
    auto text = readText(m.path);
    if (!text) return fail(text.error());
    done.push_back(m.version);
    const std::string name = std::filesystem::path(m.path).filename().string();
    if (auto ran = pool.execScript(kQuiet + *text + "\n;\n" + recordVersions(done)); !ran)
      return fail(name + ": " + ran.error());
    say("applied " + name);
  }
  return done;
}

std::string versionList(const std::vector<int>& versions) {
  std::string out;
  for (int v : versions) {
    std::string number = std::to_string(v);
    if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
    out += (out.empty() ? "" : ", ") + number;
  }
  return out;
}

}  // namespace schema
