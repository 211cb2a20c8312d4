// Panel access: allowed networks, users with password hashes, API tokens, and the
// limit on failed attempts.
//
// Nothing secret is kept in the clear: passwords are crypt(3) hashes (yescrypt or
// bcrypt), tokens SHA-256 digests (a random token needs no slow hash). A slow hash
// per request would cost the dashboard's once-a-second polls tens of milliseconds
// each, so a password that verified once is remembered for a few minutes, as a keyed
// digest of the header, never as text. Every comparison of secrets takes the same
// time whatever matches.
#include "panel/access.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace panel {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxFailures = 5;                       // failed attempts per address...
constexpr std::chrono::seconds kFailureWindow{60};    // ...within this long
constexpr std::chrono::minutes kVerifiedFor{5};       // a verified password is remembered
constexpr size_t kMaxRemembered = 256;                // entries in each table...
constexpr size_t kMaxFailureEntries = 4096;           // ...but the failed attempts'
constexpr std::chrono::seconds kRefusalLogEvery{60};  // one refusal line per address
constexpr size_t kMaxRefusalEntries = 1024;           // addresses named in that time

std::mutex rulesMutex;
std::shared_ptr<const AccessRules> rulesInForce;  // guarded by rulesMutex

// ---- reading the file -------------------------------------------------------------

bool fromHex(const std::string& hex, TokenDigest& out) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (char c : {hex[2 * i], hex[2 * i + 1]}) {
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= c - '0';
      else if (c >= 'a' && c <= 'f')
        value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value |= c - 'A' + 10;
      else
        return false;
    }
    out[i] = static_cast<uint8_t>(value);
  }
  return true;
}

// Whether the hash is one of the slow methods and whole: libcrypt takes it as a
// setting, and hashing with it gives a text of its own length (a bare setting would
// never match any password).
bool usableHash(const std::string& hash) {
  if (!hash.starts_with("$y$") && !hash.starts_with("$2b$")) return false;
  crypt_data data{};
  const char* out = crypt_r("", hash.c_str(), &data);
  return out && out[0] == '$' && std::strlen(out) == hash.size();
}

using Json = nlohmann::json;

// A host name as Host headers are compared.
std::string normalName(const std::string& name) {
  return hostKey(name);
}

// Throws std::runtime_error with a message that names the key.
const Json& member(const Json& object, const char* key, Json::value_t type, const char* what) {
  const Json& value = object.at(key);
  if (value.type() != type)
    throw std::runtime_error(std::string("\"") + key + "\" must be " + what);
  return value;
}

void checkKeys(const Json& object, std::initializer_list<const char*> known,
               const std::string& where) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (const char* k : known) found = found || it.key() == k;
    if (!found) throw std::runtime_error("unknown key \"" + it.key() + "\"" + where);
  }
}

// allow_from, users and tokens, of the operator (the file's top level) or of the readers.
void decodeClientRules(const Json& doc, ClientRules& out) {
  if (doc.contains("allow_from")) {
    const Json& list =
        member(doc, "allow_from", Json::value_t::array, "a list of addresses and networks");
    if (list.empty()) throw std::runtime_error("\"allow_from\" is empty: nobody could connect");
    out.restricted = true;
    for (const Json& entry : list) {
      std::optional<Network> network;
      if (entry.is_string()) network = parseNetwork(entry.get<std::string>());
      if (!network)
        throw std::runtime_error("\"allow_from\": not an address or network: " + entry.dump());
      out.allowFrom.push_back(*network);
    }
  }
  if (doc.contains("users")) {
    for (const Json& user : member(doc, "users", Json::value_t::array, "a list of users")) {
      if (!user.is_object()) throw std::runtime_error("\"users\": every entry must be an object");
      checkKeys(user, {"name", "password_hash"}, " in a user");
      PanelUser u;
      u.name = member(user, "name", Json::value_t::string, "a text").get<std::string>();
      u.passwordHash =
          member(user, "password_hash", Json::value_t::string, "a text").get<std::string>();
      if (u.name.empty() || u.name.find(':') != std::string::npos)
        throw std::runtime_error("user \"" + u.name +
                                 "\": a name must be non-empty and hold no colon");
      if (!usableHash(u.passwordHash))
        throw std::runtime_error(
            "user \"" + u.name +
            "\": password_hash must be a yescrypt ($y$) or bcrypt ($2b$) hash");
      out.users.push_back(std::move(u));
    }
  }
  if (doc.contains("tokens")) {
    for (const Json& token : member(doc, "tokens", Json::value_t::array, "a list of tokens")) {
      if (!token.is_object()) throw std::runtime_error("\"tokens\": every entry must be an object");
      checkKeys(token, {"name", "sha256"}, " in a token");
      TokenDigest digest;
      if (!fromHex(member(token, "sha256", Json::value_t::string, "a text").get<std::string>(),
                   digest))
        throw std::runtime_error("a token's \"sha256\" must be 64 hexadecimal digits");
      out.tokens.push_back(digest);
    }
  }
}

// "readers": "open", or an object of allow_from, users and tokens.
void decodeReaders(const Json& value, AccessRules& rules) {
  if (value.is_string() && value.get<std::string>() == "open") {
    rules.readers = AccessRules::Readers::kOpen;
    return;
  }
  if (!value.is_object())
    throw std::runtime_error(
        "\"readers\" must be \"open\" or an object of allow_from, users and tokens");
  checkKeys(value, {"allow_from", "users", "tokens"}, " in \"readers\"");
  try {
    decodeClientRules(value, rules.readerRules);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("\"readers\": ") + e.what());
  }
  rules.readers = AccessRules::Readers::kOwnRules;
}

AccessRules decodeRules(const std::string& text) {
  Json doc = Json::parse(text);
  if (!doc.is_object()) throw std::runtime_error("the file must hold one JSON object");
  checkKeys(
      doc, {"allow_from", "users", "tokens", "readers", "tls_cert", "tls_key", "server_names"}, "");
  AccessRules rules;
  decodeClientRules(doc, rules);
  if (doc.contains("readers")) decodeReaders(doc.at("readers"), rules);
  if (doc.contains("tls_cert"))
    rules.tlsCert =
        member(doc, "tls_cert", Json::value_t::string, "a file name").get<std::string>();
  if (doc.contains("tls_key"))
    rules.tlsKey = member(doc, "tls_key", Json::value_t::string, "a file name").get<std::string>();
  if (rules.tlsCert.empty() != rules.tlsKey.empty())
    throw std::runtime_error("\"tls_cert\" and \"tls_key\" go together");
  if (doc.contains("server_names")) {
    for (const Json& name :
         member(doc, "server_names", Json::value_t::array, "a list of host names")) {
      std::string text = name.is_string() ? normalName(name.get<std::string>()) : "";
      if (text.empty() || text.find_first_of(":/[] \t") != std::string::npos)
        throw std::runtime_error("\"server_names\": not a host name: " + name.dump());
      rules.serverNames.push_back(std::move(text));
    }
  }
  return rules;
}

// ---- addresses ----------------------------------------------------------------------

// The address bytes and family, IPv4-mapped IPv6 taken as IPv4.
Network clientNetwork(const sockaddr* address) {
  Network n;
  if (address->sa_family == AF_INET) {
    n.family = AF_INET;
    std::memcpy(n.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    n.prefix = 32;
  } else if (address->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      n.family = AF_INET;
      std::memcpy(n.bytes.data(), a6.s6_addr + 12, 4);
      n.prefix = 32;
    } else {
      n.family = AF_INET6;
      std::memcpy(n.bytes.data(), a6.s6_addr, 16);
      n.prefix = 128;
    }
  }
  return n;
}

bool contains(const Network& network, const Network& host) {
  if (network.family != host.family) return false;
  unsigned full = network.prefix / 8, rest = network.prefix % 8;
  if (std::memcmp(network.bytes.data(), host.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (network.bytes[full] & mask) == (host.bytes[full] & mask);
}

std::string networkText(const Network& n) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(n.family, n.bytes.data(), text, sizeof text);
  return text;
}

// ---- secrets --------------------------------------------------------------------------

bool equalInConstantTime(const void* a, const void* b, size_t size) {
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t difference = 0;
  for (size_t i = 0; i < size; ++i) difference |= x[i] ^ y[i];
  return difference == 0;
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
  // The lengths of crypt outputs are not secret; their contents are.
  if (a.size() != b.size()) return false;
  return equalInConstantTime(a.data(), b.data(), a.size());
}

TokenDigest sha256(const std::string& text) {
  TokenDigest digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest.data());
  return digest;
}

std::string decodeBase64(const std::string& text) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                    static_cast<unsigned>(text.size())};
  gnutls_datum_t out{};
  if (gnutls_base64_decode2(&in, &out) != 0) return {};
  std::string decoded(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return decoded;
}

// Passwords that verified lately, as keyed digests of "what they verified for, user,
// password", so the table holds nothing an attacker could use, and a password that
// holds for readers never passes for an operator of the same name.
class VerifiedPasswords {
 public:
  VerifiedPasswords() { gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size()); }

  TokenDigest digest(const std::string& purpose, const std::string& user,
                     const std::string& password) const {
    TokenDigest out{};
    std::string text = purpose + '\0' + user + '\0' + password;
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), text.data(), text.size(),
                     out.data());
    return out;
  }
  bool remembered(const TokenDigest& d) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(d);
    if (it == entries_.end()) return false;
    if (SteadyClock::now() > it->second) {
      entries_.erase(it);
      return false;
    }
    return true;
  }
  void remember(const TokenDigest& d) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxRemembered) entries_.clear();
    entries_[d] = SteadyClock::now() + kVerifiedFor;
  }
  void forget() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::array<uint8_t, 32> key_{};
  std::mutex mu_;
  std::map<TokenDigest, SteadyClock::time_point> entries_;  // guarded by mu_
};

VerifiedPasswords verified;

// Failed attempts per address within the window. A full table forgets the entries
// that are oldest, those still refused last, so a flood of other addresses cannot
// give a refused one fresh attempts; its size stays bounded.
class Failures {
 public:
  bool blocked(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(clientKey(address));
    if (it == entries_.end()) return false;
    if (SteadyClock::now() - it->second.since > kFailureWindow) {
      entries_.erase(it);
      return false;
    }
    return it->second.count >= kMaxFailures;
  }
  void count(const std::string& address) {
    std::lock_guard lock(mu_);
    auto now = SteadyClock::now();
    std::string key = clientKey(address);
    if (entries_.size() >= kMaxFailureEntries && !entries_.contains(key)) makeRoom(now);
    Entry& e = entries_[key];
    if (e.count == 0 || now - e.since > kFailureWindow) e = Entry{0, now};
    if (++e.count == kMaxFailures)
      logMsg("[⛔ WEB-UI] %d failed logins from %s: refused for %lld s", kMaxFailures, key.c_str(),
             static_cast<long long>(kFailureWindow.count()));
  }
  void forget() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    int count = 0;
    SteadyClock::time_point since;
  };
  // Expired entries go first; when none has expired, the oldest one not refused, and
  // only when every entry is refused, the oldest of all.
  void makeRoom(SteadyClock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = now - it->second.since > kFailureWindow ? entries_.erase(it) : std::next(it);
    if (entries_.size() < kMaxFailureEntries) return;
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (victim == entries_.end()) {
        victim = it;
        continue;
      }
      bool refused = it->second.count >= kMaxFailures;
      bool victimRefused = victim->second.count >= kMaxFailures;
      if (refused != victimRefused ? victimRefused : it->second.since < victim->second.since)
        victim = it;
    }
    entries_.erase(victim);
  }
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

Failures failures;

// Refused connections: a line for an address (an IPv6 client by its /64) at most once
// a minute, and one line a minute in all for the refusals that got none. The table
// holds the addresses named within the last minute, and only those named longer ago
// are ever forgotten, so no flood of other addresses gives one a second line within
// its minute. While the table is full of addresses named within the minute, a new
// address gets no line of its own: the summary counts it.
class Refusals {
 public:
  void refused(const std::string& address) {
    std::lock_guard lock(mu_);
    auto now = SteadyClock::now();
    if (unnamed_ != 0 && now - unnamedSince_ >= kRefusalLogEvery) {
      logMsg("[⛔ WEB-UI] %llu more connections refused in the last %lld s: not in allow_from",
             static_cast<unsigned long long>(unnamed_),
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::seconds>(now - unnamedSince_).count()));
      unnamed_ = 0;
    }
    std::string key = clientKey(address);
    auto it = named_.find(key);
    if (it == named_.end() && named_.size() >= kMaxRefusalEntries) {
      forgetExpired(now);
      if (named_.size() >= kMaxRefusalEntries) return countUnnamed(now);
    }
    if (it != named_.end() && now - it->second < kRefusalLogEvery) return countUnnamed(now);
    named_[key] = now;
    logMsg("[⛔ WEB-UI] Connection from %s refused: not in allow_from", address.c_str());
  }

 private:
  void countUnnamed(SteadyClock::time_point now) {
    if (unnamed_++ == 0) unnamedSince_ = now;
  }
  // At most once a second: a full table of fresh entries is not searched again for
  // every refusal of a flood.
  void forgetExpired(SteadyClock::time_point now) {
    if (now < nextSweep_) return;
    nextSweep_ = now + std::chrono::seconds(1);
    std::erase_if(named_,
                  [&](const auto& entry) { return now - entry.second >= kRefusalLogEvery; });
  }

  std::mutex mu_;
  std::unordered_map<std::string, SteadyClock::time_point> named_;  // guarded by mu_
  SteadyClock::time_point nextSweep_;                               // guarded by mu_
  unsigned long long unnamed_ = 0;                                  // guarded by mu_
  SteadyClock::time_point unnamedSince_;                            // guarded by mu_
};

Refusals refusals;

const char* purposeOf(ClientClass asking) {
  return asking == ClientClass::kReader ? "reader" : "operator";
}

// With `remembersFailure`, a password that failed is remembered too, so asking again
// costs no hash (operatorAdmits asks on every page a reader loads).
bool passwordMatches(const ClientRules& rules, ClientClass asking, const std::string& user,
                     const std::string& password, bool remembersFailure = false) {
  TokenDigest key = verified.digest(purposeOf(asking), user, password);
  if (verified.remembered(key)) return true;
  TokenDigest failedKey = verified.digest(std::string("not ") + purposeOf(asking), user, password);
  if (remembersFailure && verified.remembered(failedKey)) return false;
  // An unknown user costs a hash too, so timing tells nothing about names.
  const std::string* hash = &rules.users.front().passwordHash;
  bool known = false;
  for (const PanelUser& u : rules.users)
    if (u.name == user) {
      hash = &u.passwordHash;
      known = true;
    }
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), hash->c_str(), &data);
  bool match = known && out && equalInConstantTime(std::string(out), *hash);
  if (match) verified.remember(key);
  if (!match && remembersFailure) verified.remember(failedKey);
  return match;
}

bool tokenMatches(const ClientRules& rules, const std::string& token) {
  TokenDigest digest = sha256(token);
  bool match = false;
  for (const TokenDigest& stored : rules.tokens)
    match |= equalInConstantTime(digest.data(), stored.data(), digest.size());
  return match;
}

// "Basic dXNlcjpwYXNz" or "Bearer TOKEN"; the scheme in any case.
bool credentialsMatch(const ClientRules& rules, ClientClass asking,
                      const std::string& authorization, bool remembersFailure = false) {
  auto blank = authorization.find(' ');
  if (blank == std::string::npos) return false;
  std::string scheme = authorization.substr(0, blank);
  std::string value =
      authorization.substr(authorization.find_first_not_of(' ', blank) == std::string::npos
                               ? authorization.size()
                               : authorization.find_first_not_of(' ', blank));
  scheme = lowerAscii(scheme);
  if (scheme == "bearer")
    return !rules.tokens.empty() && !value.empty() && tokenMatches(rules, value);
  if (scheme != "basic" || rules.users.empty()) return false;
  std::string decoded = decodeBase64(value);
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  return passwordMatches(rules, asking, decoded.substr(0, colon), decoded.substr(colon + 1),
                         remembersFailure);
}

}  // namespace

std::optional<Network> parseNetwork(const std::string& text) {
  std::string address = text;
  int prefix = -1;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    address = text.substr(0, slash);
    std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    prefix = std::stoi(bits);
  }
  Network n;
  if (inet_pton(AF_INET, address.c_str(), n.bytes.data()) == 1) {
    n.family = AF_INET;
    if (prefix > 32) return std::nullopt;
    n.prefix = prefix < 0 ? 32 : prefix;
  } else if (inet_pton(AF_INET6, address.c_str(), n.bytes.data()) == 1) {
    n.family = AF_INET6;
    if (prefix > 128) return std::nullopt;
    n.prefix = prefix < 0 ? 128 : prefix;
    in6_addr a6;
    std::memcpy(&a6, n.bytes.data(), 16);
    if (IN6_IS_ADDR_V4MAPPED(&a6) && n.prefix >= 96) {  // written as IPv6, matched as IPv4
      std::memmove(n.bytes.data(), n.bytes.data() + 12, 4);
      std::memset(n.bytes.data() + 4, 0, 12);
      n.family = AF_INET;
      n.prefix -= 96;
    }
  } else {
    return std::nullopt;
  }
  return n;
}

namespace {

// readPrivateFile, and whether it failed because there is no such file.
Result<std::string> readPrivate(const std::string& path, bool& missing) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the caller.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  missing = !fd && errno == ENOENT;
  if (!fd) return fail(path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  if (st.st_uid != ::geteuid())
    return fail(path + ": owned by uid " + std::to_string(st.st_uid) +
                ", not by the daemon's uid " + std::to_string(::geteuid()));
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(path + ": mode " + mode + " lets others read it; it must be 0600");
  }
  std::string text;
  if (int error = readAll(fd.get(), text); error != 0)
    return fail(path + ": cannot be read: " + std::strerror(error));
  return text;
}

}  // namespace

Result<std::string> readPrivateFile(const std::string& path) {
  bool missing = false;
  return readPrivate(path, missing);
}

Result<std::shared_ptr<const AccessRules>> loadAccessRules(const std::string& path) {
  bool missing = false;
  auto text = readPrivate(path, missing);
  if (missing) return std::shared_ptr<const AccessRules>();
  if (!text) return fail(text.error());
  try {
    return std::make_shared<const AccessRules>(decodeRules(*text));
  } catch (const std::exception& e) {
    return fail(path + ": " + e.what());
  }
}

std::shared_ptr<const AccessRules> accessRules() {
  std::lock_guard lock(rulesMutex);
  return rulesInForce;
}

void installAccessRules(std::shared_ptr<const AccessRules> rules) {
  {
    std::lock_guard lock(rulesMutex);
    rulesInForce = std::move(rules);
  }
  verified.forget();
}

void reloadAccessRules() {
  auto loaded = loadAccessRules(kAccessFile);
  bool hadRules = accessRules() != nullptr;
  if (!loaded) {
    logMsg("[❌ WEB-UI] %s; the access rules in force stay", loaded.error().c_str());
    return;
  }
  if (!*loaded) {
    // Deleting the file must not open the panel to whoever can reach it; a start
    // without it does, so the operator decides that with a restart.
    if (hadRules)
      logMsg("[❌ WEB-UI] %s is gone; the access rules in force stay until a restart", kAccessFile);
    return;
  }
  installAccessRules(std::move(*loaded));
  logMsg("[🔧 SYSTEM] Panel access rules reloaded from %s.", kAccessFile);
}

bool hostIsOurs(const std::string& host) {
  if (host.empty()) return true;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return true;  // unbracketed, no port
  std::string name = host;
  std::string port;
  if (name.front() == '[') {  // "[2001:db8::1]" or "[::1]:8080"
    auto close = name.find(']');
    if (close == std::string::npos) return false;
    port = name.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
    name = name.substr(1, close - 1);
    if (inet_pton(AF_INET6, name.c_str(), &a6) != 1) return false;
    name.clear();
  } else if (auto colon = name.rfind(':'); colon != std::string::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty() &&
      (port.size() < 2 || port.find_first_not_of("0123456789", 1) != std::string::npos))
    return false;
  if (name.empty()) return host.front() == '[';
  in_addr a4;
  if (inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
  name = normalName(name);
  if (name == "localhost") return true;
  char own[256] = "";
  if (::gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') {
    std::string machine = normalName(own);
    if (name == machine || name == machine.substr(0, machine.find('.'))) return true;
  }
  auto rules = accessRules();
  if (!rules) return false;
  for (const std::string& allowed : rules->serverNames)
    if (name == allowed) return true;
  return false;
}

std::string clientKey(const std::string& addressText) {
  in6_addr a6;
  if (inet_pton(AF_INET6, addressText.c_str(), &a6) != 1) return addressText;
  std::memset(a6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

std::string addressText(const sockaddr* address) {
  return networkText(clientNetwork(address));
}

namespace {

bool admits(const ClientRules& rules, const Network& client) {
  if (!rules.restricted) return true;
  for (const Network& n : rules.allowFrom)
    if (contains(n, client)) return true;
  return false;
}

}  // namespace

bool addressAllowed(const sockaddr* address) {
  return addressAllowed(address, ClientClass::kReader);
}

bool addressAllowed(const sockaddr* address, ClientClass asking) {
  auto rules = accessRules();
  if (!rules) return true;
  Network client = clientNetwork(address);
  if (admits(rules->rulesFor(ClientClass::kOperator), client) ||
      (asking == ClientClass::kReader && admits(rules->rulesFor(asking), client)))
    return true;
  refusals.refused(networkText(client));
  return false;
}

bool operatorAdmits(const sockaddr* address, const std::string& authorization) {
  auto rules = accessRules();
  if (!rules) return true;
  const ClientRules& operators = rules->rulesFor(ClientClass::kOperator);
  if (!admits(operators, clientNetwork(address))) return false;
  if (!operators.needsCredentials()) return true;
  if (failures.blocked(addressText(address))) return false;
  return credentialsMatch(operators, ClientClass::kOperator, authorization, true);
}

Verdict authorize(const std::string& clientAddress, const std::string& authorization,
                  ClientClass asking) {
  auto rules = accessRules();
  if (!rules) return Verdict::kAllowed;
  // The rules that may admit the client: for a reader's path the readers' where its
  // address is theirs, and the operator's where it is the operator's (an operator
  // reads too); for any other path the operator's alone.
  struct Candidate {
    const ClientRules* rules;
    ClientClass as;
  };
  std::vector<Candidate> candidates;
  const ClientRules& operators = rules->rulesFor(ClientClass::kOperator);
  auto client = parseNetwork(clientAddress);
  if (asking == ClientClass::kOperator || rules->readers == AccessRules::Readers::kSameRules) {
    candidates.push_back({&operators, ClientClass::kOperator});
  } else {
    if (client && admits(rules->readerRules, *client))
      candidates.push_back({&rules->readerRules, ClientClass::kReader});
    if (client && admits(operators, *client))
      candidates.push_back({&operators, ClientClass::kOperator});
  }
  for (const Candidate& c : candidates)
    if (!c.rules->needsCredentials()) return Verdict::kAllowed;
  if (failures.blocked(clientAddress)) return Verdict::kTooManyFailures;
  for (const Candidate& c : candidates)
    if (credentialsMatch(*c.rules, c.as, authorization)) return Verdict::kAllowed;
  // A request without credentials is how a browser asks for the prompt: not a failure.
  if (!authorization.empty()) failures.count(clientAddress);
  return Verdict::kUnauthorized;
}

void resetAccessStateForTesting() {
  verified.forget();
  failures.forget();
}

}  // namespace panel
