#include <gtest/gtest.h>
#include <sys/stat.h>
#include <mutex>

#include "core/log.h"
#include "support/support.h"

using namespace testing_support;

namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogFilePathForTesting(dir.path() + "/daemon.log");
    clearLog();
    *cfg.write() = AppConfig{};
  }
  // The test body's locals are gone by now, so a handle on cfg held to the end of a test cannot
  // block this write.
  void TearDown() override { *cfg.write() = AppConfig{}; }
  // In the fixture tests, plain write() and read() mean the file on disk; the live record is
  // reached through cfg.write() and cfg.read().
  void write(const std::string& text) { writeFile(dir.path() + "/config.json", text); }
  std::string read() { return readFile(dir.path() + "/config.json"); }

  TempDir dir;
  // Must stay declared after dir: members are built in declaration order, so the directory exists
  // before it is entered, and cd is destroyed first.
  ChangeDir cd{dir.path()};
};

TEST_F(ConfigFile, MissingFileWritesTheDefaultsByteForByte) {
  loadConfig();
  EXPECT_EQ(read(), readFile(std::string(ZV_SOURCE_DIR) + "/config.example.json"));
  struct stat st;
  ASSERT_EQ(stat("config.json", &st), 0);
  // The mask strips the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(
      logContains("[⚠️ SYSTEM] config.json not found. Creating default configuration."));
  EXPECT_FALSE(logContains("Configuration loaded."));
  const auto live = cfg.read();
  EXPECT_EQ(live->MaxDepth, 50);
  // Pins the length in bytes as a literal, because comparing with defaultPrompt alone would still
  // pass if that constant changed.
  EXPECT_EQ(live->AIPrompt.size(), 415u);
  EXPECT_EQ(live->AIPrompt, defaultPrompt);
}

TEST_F(ConfigFile, SaveKeepsOwnerOnlyModeOfAnExistingFile) {
  write("{}");
  // Starts from a wider mode on purpose: the mode given to open() applies only to a file it
  // creates, so an existing file would otherwise stay at 0644.
  chmod("config.json", 0644);
  auto live = cfg.write();
  *live = defaultConfig();
  saveConfigInternal(live);
  struct stat st;
  ASSERT_EQ(stat("config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// One row per file content: what the members are after a start-up load.
struct DecodeCase {
  const char* name;
  const char* file;
  std::function<void(const AppConfig&)> check;
};

TEST_F(ConfigFile, DecodingRulesAtStartUp) {
  const DecodeCase cases[] = {
      {"only max_depth", R"({"max_depth": 3})",
       [](const AppConfig& c) {
         EXPECT_EQ(c.MaxDepth, 3);
         // An absent key keeps the zero of AppConfig{}; it does not pick up the 60 of
         // defaultConfig(). The prompt below is the exception, as an empty one is filled in.
         EXPECT_EQ(c.MaxWorkers, 0);
         EXPECT_EQ(c.Database.Host, "");
         EXPECT_FALSE(c.ZoneNames.has_value());
         EXPECT_EQ(c.WebUIPort, "");
         EXPECT_EQ(c.AIPrompt, defaultPrompt);
       }},
      {"wrong types leave their members, the rest is taken",
       R"({"database": {"port": 5432, "host": "db"}, "schedule_hours": 12.5, "scan_on_start": "yes", "max_workers": 7, "zone_names": "x."})",
       [](const AppConfig& c) {
         EXPECT_EQ(c.Database.Port, "");
         EXPECT_EQ(c.Database.Host, "db");
         // 12.5 is refused outright, not cut to 12.
         EXPECT_EQ(c.ScheduleHours, 0);
         EXPECT_FALSE(c.ScanOnStart);
         EXPECT_EQ(c.MaxWorkers, 7);
         EXPECT_FALSE(c.ZoneNames.has_value());
       }},
      {"mixed-case keys match when no key matches exactly",
       R"({"MAX_DEPTH": 4, "Zone_Names": ["a."], "DATABASE": {"DbName": "x"}})",
       [](const AppConfig& c) {
         EXPECT_EQ(c.MaxDepth, 4);
         ASSERT_TRUE(c.ZoneNames.has_value());
         EXPECT_EQ(*c.ZoneNames, std::vector<std::string>{"a."});
         EXPECT_EQ(c.Database.DBName, "x");
       }},
      {"unknown keys are ignored", R"({"colour": "blue", "max_depth": 2})",
       [](const AppConfig& c) { EXPECT_EQ(c.MaxDepth, 2); }},
      {"a malformed file changes nothing", R"({"max_depth": 3,)",
       [](const AppConfig& c) {
         // max_depth was readable before the syntax error, yet the 3 is not applied: a malformed
         // file has no partial effect.
         EXPECT_EQ(c.MaxDepth, 0);
         EXPECT_EQ(c.AIPrompt, defaultPrompt);
       }},
      {"text after the value makes the file malformed", R"({"max_depth": 3} x)",
       [](const AppConfig& c) { EXPECT_EQ(c.MaxDepth, 0); }},
      {"an empty prompt becomes the default in memory", R"({"ai_prompt": ""})",
       [](const AppConfig& c) { EXPECT_EQ(c.AIPrompt, defaultPrompt); }},
      {"credentials decode member by member",
       R"({"cf_credentials": [{"comment": "a", "ACCOUNT_ID": "id1", "api_token": "t", "model": "m"}, null]})",
       [](const AppConfig& c) {
         // A failed ASSERT returns from this lambda only, which avoids reading an empty optional
         // and lets the later rows still run.
         ASSERT_TRUE(c.CFCredentials.has_value());
         // The null element counts as an entry, one with empty members.
         ASSERT_EQ(c.CFCredentials->size(), 2u);
         EXPECT_EQ((*c.CFCredentials)[0].AccountID, "id1");
         EXPECT_EQ((*c.CFCredentials)[0].APIToken, "t");
         EXPECT_EQ((*c.CFCredentials)[1].AccountID, "");
       }},
      {"invalid UTF-8 and lone surrogates are replaced, not fatal",
       "{\"web_ui_port\": \"\xff:1\", \"ai_prompt\": \"a\\ud800b\"}",
       [](const AppConfig& c) {
         EXPECT_EQ(c.WebUIPort, "\xEF\xBF\xBD:1");
         // The literal is split before the b because a hex escape takes every hex digit that
         // follows, and b is one.
         EXPECT_EQ(c.AIPrompt,
                   "a\xEF\xBF\xBD"
                   "b");
       }},
  };
  // The record is reset for each row since a load keeps the members whose keys are absent; values
  // from one row would otherwise leak into the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    { *cfg.write() = AppConfig{}; }
    write(tc.file);
    clearLog();
    loadConfig();
    // Expected for every row, the malformed ones included.
    EXPECT_TRUE(logContains("[🔧 SYSTEM] Configuration loaded."));
    const auto live = cfg.read();
    tc.check(*live);
    EXPECT_EQ(read(), tc.file) << "a successful load never rewrites the file";
  }
}

// The second load decodes onto what the first left: max_depth goes from 3 to 7, the null list
// becomes unset, and the null string stays ":9".
TEST_F(ConfigFile, ReloadKeepsAbsentKeysAndNullEmptiesOnlyLists) {
  write(R"({"max_depth": 3, "zone_names": ["a."], "web_ui_port": ":9"})");
  loadConfig();
  write(R"({"max_depth": 7, "zone_names": null, "web_ui_port": null})");
  loadConfig();
  const auto live = cfg.read();
  EXPECT_EQ(live->MaxDepth, 7);
  EXPECT_FALSE(live->ZoneNames.has_value());
  EXPECT_EQ(live->WebUIPort, ":9");
}

TEST_F(ConfigFile, ReloadAfterTheFileWasDeletedRestoresDefaults) {
  write(R"({"max_depth": 3})");
  loadConfig();
  unlink("config.json");
  loadConfig();
  const auto live = cfg.read();
  // A missing file replaces the whole record, so the 3 loaded earlier does not survive as it would
  // with an absent key.
  EXPECT_EQ(live->MaxDepth, 50);
  EXPECT_EQ(read(), readFile(std::string(ZV_SOURCE_DIR) + "/config.example.json"));
}

TEST_F(ConfigFile, LegacyConnectionStringIsReadAndDroppedAtTheNextSave) {
  write(R"({"db_conn": "host=x", "zone_names": [], "core_services": null})");
  loadConfig();
  auto live = cfg.write();
  EXPECT_EQ(live->DBConnLegacy, "host=x");
  saveConfigInternal(live);
  std::string saved = read();
  EXPECT_EQ(saved.find("db_conn"), std::string::npos);
  // An empty list and an unset one stay distinct through load and save: [] is written back as [],
  // null as null.
  EXPECT_NE(saved.find("\"zone_names\": [],"), std::string::npos);
  EXPECT_NE(saved.find("\"core_services\": null,"), std::string::npos);
  EXPECT_EQ(saved.back(), '}');
}

TEST_F(ConfigFile, UnreadableFileIsLeftUntouched) {
  if (geteuid() == 0) {
    // root reads any file; a folder in the file's place is unreadable for everyone.
    ASSERT_EQ(mkdir("config.json", 0755), 0);
  } else {
    write("{}");
    chmod("config.json", 0);
  }
  loadConfig();
  struct stat st;
  ASSERT_EQ(stat("config.json", &st), 0);
  const auto live = cfg.read();
  // SetUp left 0 here, so 50 shows the defaults were put in, unlike a malformed file, which leaves
  // the record as it was.
  EXPECT_EQ(live->MaxDepth, 50) << "a starting daemon runs on the defaults";
}

TEST(ConnString, QuotesEveryValue) {
  DBConfig db{"my host", "5432", "postgres", "", "lumivex", "disable"};
  EXPECT_EQ(db.GetConnString(),
            "host='my host' port='5432' user='postgres' password='' dbname='lumivex' "
            "sslmode='disable'");
  // The quote and the backslash each gain a backslash, so it's\x comes out as it\'s\\x.
  DBConfig odd{"h", "1", "u", R"(it's\x)", "d", "s"};
  EXPECT_EQ(odd.GetConnString(),
            R"(host='h' port='1' user='u' password='it\'s\\x' dbname='d' sslmode='s')");
  // A NUL ends the value; the pairs after it stay whole.
  DBConfig nul{"h", "1", "u", std::string("pa\0ss'", 7), "d", "s"};
  // The password was built with an explicit length, since a plain literal would already end at the
  // NUL. The quote behind it is dropped along with the rest.
  EXPECT_EQ(nul.GetConnString(), "host='h' port='1' user='u' password='pa' dbname='d' sslmode='s'");
}

TEST(ConfigReply, IsCompactWithSecretsEmptiedAndNoLegacyKey) {
  AppConfig c = defaultConfig();
  c.Database.Password = "secret";
  c.DBConnLegacy = "host=x";
  c.CFCredentials = std::vector<CFCredential>{{"me", "acc", "tok", "m"}};
  c.CoreServices.reset();
  c.AIPrompt = "a<b>&c";
  std::string reply = encodeConfigReply(c);
  EXPECT_EQ(
      reply,
      R"({"database":{"host":"127.0.0.1","port":"5432","user":"postgres","password":"","dbname":"lumivex","sslmode":"disable"},"start_servers":["10.0.0.1"],"zone_names":["ovra."],"max_depth":50,"max_workers":60,"max_pages_per_host":10000,"web_ui_port":":8080","schedule_hours":12,"schedule_minutes":0,"scan_on_start":false,"core_services":null,"cf_credentials":[{"comment":"me","account_id":"acc","api_token":"","model":"m"}],"ai_prompt":"a\u003cb\u003e\u0026c"})"
      "\n");
}

TEST(ConfigPost, FirstValueIntoAFreshRecord) {
  AppConfig fresh;
  // Trailing text is accepted here, whereas the same kind of tail makes a config file malformed.
  // An empty error() means success.
  EXPECT_EQ(decodeConfigObject(R"({"max_depth": 3} trailing)", fresh, true).error(), "");
  EXPECT_EQ(fresh.MaxDepth, 3);

  AppConfig bad;
  EXPECT_NE(decodeConfigObject("", bad, true).error(), "");
  // A wrong type is an error on this path, while a start-up load skips just that member.
  EXPECT_NE(decodeConfigObject(R"({"max_depth": "3"})", bad, true).error(), "");
  EXPECT_NE(decodeConfigObject(R"({"max_depth": 1.5})", bad, true).error(), "");
  // One above the largest signed 64-bit integer, so it must be reported and not wrap.
  EXPECT_NE(decodeConfigObject(R"({"max_depth": 9223372036854775808})", bad, true).error(), "");
  AppConfig nulls;
  EXPECT_EQ(decodeConfigObject(R"({"max_depth": null})", nulls, true).error(), "");
  EXPECT_EQ(nulls.MaxDepth, 0);
}

}  // namespace

namespace {

// The reuse keys are written only when set, are read back as written, and a null or
// a value of the wrong type leaves them as they were.
TEST_F(ConfigFile, OptionalKeysAreWrittenOnlyWhenSet) {
  write(R"({"reuse_classifications": true, "reclassify_after_days": 7})");
  loadConfig();
  EXPECT_EQ(cfg.read()->ReuseClassifications, std::optional<bool>(true));
  EXPECT_EQ(cfg.read()->ReclassifyAfterDays, std::optional<int64_t>(7));
  {
    auto live = cfg.write();
    saveConfigInternal(live);
  }
  EXPECT_TRUE(
      read().ends_with("\n  \"reuse_classifications\": true,\n  \"reclassify_after_days\": 7\n}"))
      << read();

  AppConfig c = defaultConfig();
  EXPECT_FALSE(decodeConfigObject(
      R"({"reuse_classifications": null, "reclassify_after_days": "7"})", c, false));
  EXPECT_EQ(c.ReuseClassifications, std::nullopt);
  EXPECT_EQ(c.ReclassifyAfterDays, std::nullopt);
  EXPECT_EQ(encodeConfigFile(c), encodeConfigFile(defaultConfig()));
}

}  // namespace
