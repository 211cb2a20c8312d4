// The configuration: its fields, the live copy every task reads under cfgMutex, and
// its JSON forms (the file and the control panel's reply).
//
// The live copy `cfg` holds its reader/writer lock, cfgMutex, inside it, so no code
// can reach the configuration without the lock: cfg.read() holds the read side,
// cfg.write() the write side, cfg.snapshot() copies under the read side. Readers copy
// what they need and let the handle go before any network or database work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "core/text_list.h"

struct DBConfig {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;

  // libpq key/value string. Every value is quoted, so an empty password or a value
  // with a blank cannot swallow the pair after it.
  std::string GetConnString() const;
};

struct CFCredential {
  std::string Comment;
  std::string AccountID;
  std::string APIToken;
  std::string Model;
};

struct AppConfig {
  DBConfig Database;
  std::string DBConnLegacy;
  TextList StartServers;
  TextList ZoneNames;
  int64_t MaxDepth = 0;
  int64_t MaxWorkers = 0;
  int64_t MaxPagesPerHost = 0;
  std::string WebUIPort;
  int64_t ScheduleHours = 0;
  int64_t ScheduleMinutes = 0;
  bool ScanOnStart = false;
  TextList CoreServices;
  std::optional<std::vector<CFCredential>> CFCredentials;
  std::string AIPrompt;
  // Optional keys, written only when set, so a configuration that never names them
  // keeps the file's original form.
  std::optional<bool> ReuseClassifications;    // reuse_classifications
  std::optional<int64_t> ReclassifyAfterDays;  // reclassify_after_days
  std::optional<int64_t> HistoryDays;          // history_days
};

inline constexpr int64_t kDefaultReclassifyAfterDays = 30;
// How many days of the network's history (host_history) are kept, and the bounds a
// value is held within.
inline constexpr int64_t kDefaultHistoryDays = 365;
inline constexpr int64_t kMaxHistoryDays = 36500;

extern const std::string defaultPrompt;
AppConfig defaultConfig();

extern SharedGuarded<AppConfig> cfg;  // the live configuration, guarded by cfgMutex
// The write side of cfgMutex, held.
using ConfigWriteHandle = SharedGuarded<AppConfig>::WriteHandle;
inline constexpr const char* kConfigFile = "config.json";

void loadConfig();  // takes the write side of cfgMutex itself

// What a save did: `replaced` once config.json holds the new text; `error` says why the
// save did not reach the disk (empty when it did). Either way the save logged it.
struct ConfigSave {
  bool replaced = false;
  std::string error;
  explicit operator bool() const { return error.empty(); }
};
// Writes the live configuration to config.json (to its target when it is a link) as a
// whole: either the file holds the new text, or it is left as it was. Takes no lock:
// the caller hands over the write side it holds.
ConfigSave saveConfigInternal(ConfigWriteHandle& live);

// JSON forms of the configuration.
//  - the file: two-space indentation, no newline at the end;
//  - the control panel's reply: compact, secrets emptied, db_conn never written.
std::string encodeConfigFile(const AppConfig& c);
std::string encodeConfigReply(const AppConfig& c);

// Decodes one JSON object into `into`, member by member: exact key match first, then
// without regard to case; null leaves a scalar and empties a list; a value of the wrong
// type leaves its member and the rest is still taken. Fails with the first error,
// the members decoded before and after it still taken. A document that does not parse
// changes nothing.
Result<void> decodeConfigObject(std::string_view json, AppConfig& into, bool firstValueOnly);
