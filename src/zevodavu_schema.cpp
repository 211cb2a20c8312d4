// zevodavu-schema: shows a database's schema version and brings it up to date, with
// the database settings of config.json read as the daemon reads them.
//
//   zevodavu-schema [--config FILE] [--sql-dir DIR] version
//   zevodavu-schema [--config FILE] [--sql-dir DIR] upgrade
//
// FILE defaults to config.json in the current folder (the daemon's own), DIR to the
// installed schema.sql and migrations/. The systemd unit runs `upgrade` before every
// start of the daemon, and starts the daemon whatever its outcome; scripts/run does the
// same from the source tree. A failure is one line on standard error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/file.h"
#include "store/schema.h"
#include "store/store.h"

namespace {

constexpr const char* kUsage =
    "usage: zevodavu-schema [--config FILE] [--sql-dir DIR] version | upgrade\n";

// One line, whatever the driver's message holds, so the journal shows it whole.
int failWith(const std::string& message) {
  std::string line = message;
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  fprintf(stderr, "zevodavu-schema: %s\n", line.c_str());
  return 1;
}

// The unit sets no limit on the upgrade, so that a long migration is never cut
// (connecting already gives up after 5 s): a lock held elsewhere, by an operator's
// open transaction for example, fails it after a minute instead of holding the
// daemon's start for good.
constexpr const char* kUpgradeOptions = " options='-c lock_timeout=60s'";

// "database lumivex on 127.0.0.1:5432": never the user or password.
std::string describe(const DBConfig& db) {
  return "database " + db.DBName + " on " + db.Host + ":" + db.Port;
}

std::string versionLine(const DBConfig& db, const std::vector<int>& applied) {
  return describe(db) + ": schema version " +
         (applied.empty() ? std::string("none recorded") : std::to_string(applied.back()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = kConfigFile, sqlDir = ZV_SQL_DIR, command;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--config" || arg == "--sql-dir") && i + 1 < argc)
      (arg == "--config" ? configPath : sqlDir) = argv[++i];
    else if (command.empty() && (arg == "version" || arg == "upgrade"))
      command = arg;
    else
      return fputs(kUsage, stderr), 2;
  }
  if (command.empty()) return fputs(kUsage, stderr), 2;

  // The daemon writes config.json with its defaults when there is none: until an
  // operator names a database there, there is nothing to bring up to date.
  const std::string failed = command == "upgrade" ? "upgrade failed: " : "";
  std::string text;
  if (int error = readWholeFile(configPath, text); error == ENOENT) {
    printf("%s not found: no database configured yet, nothing to do\n", configPath.c_str());
    return 0;
  } else if (error != 0) {
    return failWith(failed + configPath + ": " + strerror(error));
  }
  AppConfig config;
  if (Result<void> decoded = decodeConfigObject(text, config, false); !decoded)
    fprintf(stderr, "zevodavu-schema: %s: %s (the daemon reads the rest as well)\n",
            configPath.c_str(), decoded.error().c_str());
  const DBConfig& db = config.Database;

  auto pool = Pool::open(db.GetConnString() + (command == "upgrade" ? kUpgradeOptions : ""));
  if (!pool) return failWith(failed + describe(db) + ": " + pool.error());
  (*pool)->setMaxOpenConns(1);

  if (command == "upgrade") {
    auto applied = schema::upgrade(**pool, sqlDir, [](const std::string& line) {
      // Each step as it is done, also into the journal (a pipe holds lines back).
      puts(line.c_str());
      fflush(stdout);
    });
    if (!applied) return failWith(failed + describe(db) + ": " + applied.error());
    if (applied->empty()) puts("nothing to apply");
  }
  auto applied = schema::appliedVersions(**pool);
  if (!applied) return failWith(failed + describe(db) + ": " + applied.error());
  puts(versionLine(db, *applied).c_str());
  if (command == "version") {
    auto files = schema::migrationsIn(sqlDir + "/migrations");
    if (!files) return failWith(files.error());
    std::vector<int> pending;
    for (const schema::Migration& m : *files)
      if (!std::binary_search(applied->begin(), applied->end(), m.version))
        pending.push_back(m.version);
    if (pending.empty())
      printf("every migration of %s/migrations is applied\n", sqlDir.c_str());
    else
      printf("not applied: %s (zevodavu-schema upgrade applies them)\n",
             schema::versionList(pending).c_str());
  }
  return 0;
}
