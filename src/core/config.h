// The configuration: its fields, the live copy every task reads under cfgMutex, and
// its JSON forms (the file and the control panel's reply).
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// A list that was never set (absent at start-up, or null in the file) is written as null.
using TextList = std::optional<std::vector<std::string>>;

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
};

extern const std::string defaultPrompt;
AppConfig defaultConfig();

extern AppConfig cfg;               // the live configuration
extern std::shared_mutex cfgMutex;  // guards cfg
inline constexpr const char* kConfigFile = "config.json";

void loadConfig();          // takes the write side of cfgMutex itself
void saveConfigInternal();  // caller holds the write side of cfgMutex

// JSON forms of the configuration.
//  - the file: two-space indentation, no newline at the end;
//  - the control panel's reply: compact, secrets emptied, db_conn never written.
std::string encodeConfigFile(const AppConfig& c);
std::string encodeConfigReply(const AppConfig& c);

// Decodes one JSON object into `into`, member by member: exact key match first, then
// without regard to case; null leaves a scalar and empties a list; a value of the wrong
// type leaves its member and the rest is still taken. Returns the first error
// (empty when none). A document that does not parse changes nothing.
std::string decodeConfigObject(std::string_view json, AppConfig& into, bool firstValueOnly);
