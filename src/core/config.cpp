// The configuration store: the live record `cfg`, its file config.json, and the
// byte-exact JSON forms of both.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unique_fd.h"

const std::string defaultPrompt =
    "You are an OVRA web classifier. Return ONLY JSON. Do not include markdown.\n"
    "Categories: \"Router & Admin\", \"Network Tools & Stats\", \"Media & Streaming\", "
    "\"P2P & Torrents\", \"Storage & FTP\", \"Forums & Communities\", \"Communication & VoIP\", "
    "\"Gaming\", \"IoT & Sensors\", \"Web Services & Blogs\", \"Default Page\", \"Other\".\n"
    "Format: {\"category\": \"Exact category\", \"summary\": \"Short Greek summary, max 8 words\", "
    "\"status\": \"Active\"}";

SharedGuarded<AppConfig> cfg;

AppConfig defaultConfig() {
  AppConfig c;
  c.Database = {"127.0.0.1", "5432", "postgres", "", "lumivex", "disable"};
  c.StartServers = std::vector<std::string>{"10.0.0.1"};
  c.ZoneNames = std::vector<std::string>{"ovra."};
  c.MaxDepth = 50;
  c.MaxWorkers = 60;
  c.MaxPagesPerHost = 10000;
  c.WebUIPort = ":8080";
  c.ScheduleHours = 12;
  c.ScheduleMinutes = 0;
  c.ScanOnStart = false;
  c.CoreServices = std::vector<std::string>{};
  c.CFCredentials = std::vector<CFCredential>{};
  c.AIPrompt = defaultPrompt;
  return c;
}

std::string DBConfig::GetConnString() const {
  // libpq reads the string up to its first NUL, so a NUL inside a value (JSON allows
  // "\u0000") would cut off the closing quote and every later pair, and opening would
  // fail. The value ends there instead, as any C client would read it.
  auto quoted = [](const std::string& v) {
    std::string out = "'";
    for (char ch : v) {
      if (ch == '\0') break;
      if (ch == '\\' || ch == '\'') out += '\\';
      out += ch;
    }
    return out + "'";
  };
  return "host=" + quoted(Host) + " port=" + quoted(Port) + " user=" + quoted(User) +
         " password=" + quoted(Password) + " dbname=" + quoted(DBName) +
         " sslmode=" + quoted(SSLMode);
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

using nlohmann::ordered_json;

ordered_json textList(const TextList& list) {
  if (!list) return nullptr;
  return ordered_json(*list);
}

ordered_json configJson(const AppConfig& c, bool forFile) {
  ordered_json db = ordered_json::object();
  db["host"] = c.Database.Host;
  db["port"] = c.Database.Port;
  db["user"] = c.Database.User;
  db["password"] = forFile ? c.Database.Password : "";
  db["dbname"] = c.Database.DBName;
  db["sslmode"] = c.Database.SSLMode;

  ordered_json j = ordered_json::object();
  j["database"] = std::move(db);
  if (forFile && !c.DBConnLegacy.empty()) j["db_conn"] = c.DBConnLegacy;
  j["start_servers"] = textList(c.StartServers);
  j["zone_names"] = textList(c.ZoneNames);
  j["max_depth"] = c.MaxDepth;
  j["max_workers"] = c.MaxWorkers;
  j["max_pages_per_host"] = c.MaxPagesPerHost;
  j["web_ui_port"] = c.WebUIPort;
  j["schedule_hours"] = c.ScheduleHours;
  j["schedule_minutes"] = c.ScheduleMinutes;
  j["scan_on_start"] = c.ScanOnStart;
  j["core_services"] = textList(c.CoreServices);
  if (c.CFCredentials) {
    ordered_json creds = ordered_json::array();
    for (const auto& cred : *c.CFCredentials) {
      ordered_json one = ordered_json::object();
      one["comment"] = cred.Comment;
      one["account_id"] = cred.AccountID;
      one["api_token"] = forFile ? cred.APIToken : "";
      one["model"] = cred.Model;
      creds.push_back(std::move(one));
    }
    j["cf_credentials"] = std::move(creds);
  } else {
    j["cf_credentials"] = nullptr;
  }
  j["ai_prompt"] = c.AIPrompt;
  if (c.ReuseClassifications) j["reuse_classifications"] = *c.ReuseClassifications;
  if (c.ReclassifyAfterDays) j["reclassify_after_days"] = *c.ReclassifyAfterDays;
  if (c.HistoryDays) j["history_days"] = *c.HistoryDays;
  return j;
}

}  // namespace

std::string encodeConfigFile(const AppConfig& c) {
  return htmlSafeJson(
      configJson(c, true).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string encodeConfigReply(const AppConfig& c) {
  return htmlSafeJson(configJson(c, false).dump(-1, ' ', false,
                                                nlohmann::ordered_json::error_handler_t::replace)) +
         "\n";
}

// ---------------------------------------------------------------------------
// Decoding

Result<void> decodeConfigObject(std::string_view json, AppConfig& into, bool firstValueOnly) {
  using namespace jsondecode;
  auto parsed = firstValueOnly ? parseFirstValue(json) : parseDocument(json);
  if (!parsed) return fail(parsed.error());

  Errors errors;
  auto credential = [&](const Json& v, CFCredential& c, const std::string& path) {
    decodeObject(
        v, path, errors,
        {{"comment",
          [&](const Json& x, const std::string& p) { decodeText(x, c.Comment, p, errors); }},
         {"account_id",
          [&](const Json& x, const std::string& p) { decodeText(x, c.AccountID, p, errors); }},
         {"api_token",
          [&](const Json& x, const std::string& p) { decodeText(x, c.APIToken, p, errors); }},
         {"model",
          [&](const Json& x, const std::string& p) { decodeText(x, c.Model, p, errors); }}});
  };
  auto& db = into.Database;
  auto text = [&](std::string& member) {
    return [&](const Json& x, const std::string& p) { decodeText(x, member, p, errors); };
  };
  auto integer = [&](int64_t& member) {
    return [&](const Json& x, const std::string& p) { decodeInt(x, member, p, errors); };
  };
  // A key that may be absent: null or a value of the wrong type leaves it as it was.
  auto optional = [&](auto& member, auto decode) {
    return [&member, decode, &errors](const Json& x, const std::string& p) {
      typename std::remove_reference_t<decltype(member)>::value_type value{};
      Errors own;
      decode(x, value, p, own);
      if (!own.first.empty())
        errors.add(own.first);
      else if (!x.is_null())
        member = value;
    };
  };
  auto list = [&](TextList& member) {
    return [&](const Json& x, const std::string& p) { decodeTextList(x, member, p, errors); };
  };

  decodeObject(
      *parsed, "", errors,
      {{"database",
        [&](const Json& x, const std::string& p) {
          decodeObject(x, p, errors,
                       {{"host", text(db.Host)},
                        {"port", text(db.Port)},
                        {"user", text(db.User)},
                        {"password", text(db.Password)},
                        {"dbname", text(db.DBName)},
                        {"sslmode", text(db.SSLMode)}});
        }},
       {"db_conn", text(into.DBConnLegacy)},
       {"start_servers", list(into.StartServers)},
       {"zone_names", list(into.ZoneNames)},
       {"max_depth", integer(into.MaxDepth)},
       {"max_workers", integer(into.MaxWorkers)},
       {"max_pages_per_host", integer(into.MaxPagesPerHost)},
       {"web_ui_port", text(into.WebUIPort)},
       {"schedule_hours", integer(into.ScheduleHours)},
       {"schedule_minutes", integer(into.ScheduleMinutes)},
       {"scan_on_start",
        [&](const Json& x, const std::string& p) { decodeBool(x, into.ScanOnStart, p, errors); }},
       {"core_services", list(into.CoreServices)},
       {"cf_credentials",
        [&](const Json& x, const std::string& p) {
          decodeList<CFCredential>(x, into.CFCredentials, p, errors, credential);
        }},
       {"ai_prompt", text(into.AIPrompt)},
       {"reuse_classifications", optional(into.ReuseClassifications, decodeBool)},
       {"reclassify_after_days", optional(into.ReclassifyAfterDays, decodeInt)},
       {"history_days", optional(into.HistoryDays, decodeInt)}});
  if (!errors.first.empty()) return fail(errors.first);
  return {};
}

// ---------------------------------------------------------------------------
// File

namespace {

bool everLoaded = false;  // touched only under the write side of cfgMutex

}  // namespace

namespace {

std::string errnoText() {
  return strerror(errno);
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a save replaces: config.json itself, or what it links to (the link stays a
// link, and the temporary file goes beside its target, so the rename stays within one
// file system).
Result<std::string> saveTarget() {
  struct stat st {};
  if (::lstat(kConfigFile, &st) != 0 || !S_ISLNK(st.st_mode)) return std::string(kConfigFile);
  char* resolved = ::realpath(kConfigFile, nullptr);
  if (!resolved) return fail("config.json is a link that cannot be followed: " + errnoText());
  std::string target = resolved;
  free(resolved);
  return target;
}

}  // namespace

ConfigSave saveConfigInternal(ConfigWriteHandle& live) {
  live->DBConnLegacy.clear();
  std::string data = encodeConfigFile(*live);

  // The whole file or nothing: the new text goes to a temporary file beside it, reaches
  // the disk, and is renamed over the old one, whose folder then records the rename.
  // Until the rename the old file is untouched, so a full disk or a read-only folder
  // leaves it as it was. The temporary name is made new: a leftover, or a link someone
  // put there to have us write elsewhere, is removed (unlink takes the link, not its
  // target) and never followed.
  ConfigSave outcome;
  auto notSaved = [&](std::string why) {
    outcome.error = std::move(why);
    logMsg("[❌ SYSTEM] config.json was not saved: %s. The file is unchanged.",
           outcome.error.c_str());
    return outcome;
  };
  auto target = saveTarget();
  if (!target) return notSaved(target.error());
  std::string tmp = *target + ".tmp";
  (void)::unlink(tmp.c_str());
  unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return notSaved("cannot create " + tmp + ": " + errnoText());
  (void)::fchmod(fd.get(), 0600);
  std::string failed;
  if (!writeAll(fd.get(), data))
    failed = "cannot write " + tmp + ": " + errnoText();
  else if (::fsync(fd.get()) != 0)
    failed = "cannot flush " + tmp + " to disk: " + errnoText();
  else if (!fd.close())
    failed = "cannot close " + tmp + ": " + errnoText();
  else if (::rename(tmp.c_str(), target->c_str()) != 0)
    failed = "cannot rename " + tmp + " to " + *target + ": " + errnoText();
  if (!failed.empty()) {
    ::unlink(tmp.c_str());
    return notSaved(failed);
  }
  outcome.replaced = true;
  std::string folder = folderOf(*target);
  unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A file system that cannot flush a folder (EINVAL) records renames by itself.
  if (!dir || (::fsync(dir.get()) != 0 && errno != EINVAL)) {
    outcome.error = "cannot flush the folder " + folder + " to disk: " + errnoText();
    logMsg(
        "[⚠️ SYSTEM] config.json was replaced, but %s. After a crash it may hold the "
        "previous configuration.",
        outcome.error.c_str());
  }
  return outcome;
}

void loadConfig() {
  auto live = cfg.write();
  std::string data;
  if (int error = readWholeFile(kConfigFile, data); error == ENOENT) {
    logMsg("[⚠️ SYSTEM] config.json not found. Creating default configuration.");
    *live = defaultConfig();
    everLoaded = true;
    (void)saveConfigInternal(live);  // a failure is logged; the defaults are in force
    return;
  } else if (error != 0) {
    // The file stays as it is. A running daemon keeps its configuration; one that
    // is starting runs on the defaults rather than on nothing.
    logMsg("[⚠️ SYSTEM] config.json cannot be read (%s). The file is left untouched.",
           strerror(error));
    if (!everLoaded) *live = defaultConfig();
    everLoaded = true;
    return;
  }
  // A file that does not parse changes nothing, and says where it breaks. A member of
  // the wrong type keeps its value and the rest is still taken, as the decoder's
  // contract says; the start goes on either way.
  if (auto parsed = jsondecode::parseDocument(data); !parsed)
    logMsg("[⚠️ SYSTEM] config.json is not well-formed JSON (%s): nothing was taken from it.",
           parsed.error().c_str());
  else
    (void)decodeConfigObject(data, *live, false);
  if (live->AIPrompt.empty()) live->AIPrompt = defaultPrompt;
  everLoaded = true;
  logMsg("[🔧 SYSTEM] Configuration loaded.");
}
