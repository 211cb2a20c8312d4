// Inside the panel: who may use it. The rules come from an optional file beside
// config.json that the daemon only reads; without it the panel is open as always.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace panel {

inline constexpr const char* kAccessFile = "panel-access.json";

// An address or a network of allow_from.
struct Network {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
  unsigned prefix = 0;  // bits that must match
};

struct PanelUser {
  std::string name;
  std::string passwordHash;  // a crypt(3) setting with hash: "$y$..." or "$2b$..."
};

using TokenDigest = std::array<uint8_t, 32>;  // SHA-256 of the token

// The rules one class of clients must pass: networks, then credentials.
struct ClientRules {
  bool restricted = false;  // allow_from given: only its networks may connect
  std::vector<Network> allowFrom;
  std::vector<PanelUser> users;
  std::vector<TokenDigest> tokens;

  bool needsCredentials() const { return !users.empty() || !tokens.empty(); }
};

// Who asks: the readers use /explore and its routes (api.h, servesReaders); the
// operators everything else.
enum class ClientClass { kOperator, kReader };

// The operator's rules are the top-level keys; `readers` may give the readers rules of
// their own, or none at all.
struct AccessRules : ClientRules {
  enum class Readers {
    kSameRules,  // no "readers" key: the operator's rules hold for every path
    kOpen,       // "open": no rules for readers
    kOwnRules,   // an object: readerRules
  };
  Readers readers = Readers::kSameRules;
  ClientRules readerRules;               // kOpen leaves it empty: nothing to pass
  std::string tlsCert, tlsKey;           // file names; both empty for plain HTTP
  std::vector<std::string> serverNames;  // host names the panel answers to, lower case

  const ClientRules& rulesFor(ClientClass c) const {
    return c == ClientClass::kReader && readers != Readers::kSameRules ? readerRules : *this;
  }
};

// Reads and checks `path`: its owner and mode (no access for group or others), its
// JSON, every network, hash, token and name. The rules, or null when there is no such
// file; fails when the file is there but unusable. TLS files are only named here; the
// server reads them.
Result<std::shared_ptr<const AccessRules>> loadAccessRules(const std::string& path);

// Reads a file that holds secrets. The owner and mode are checked on the open
// descriptor, so the file checked is the file read: it must be a regular file of the
// daemon's own user that group and others cannot access. The error names the path.
Result<std::string> readPrivateFile(const std::string& path);

// Parses "192.0.2.1", "10.0.0.0/8", "2001:db8::/32"; nothing when malformed.
std::optional<Network> parseNetwork(const std::string& text);

// The rules in force; null when the panel is open. Set at start and by a reload.
std::shared_ptr<const AccessRules> accessRules();
void installAccessRules(std::shared_ptr<const AccessRules> rules);

// Re-reads the access file for "Reload Config": a broken file, or one that is gone,
// keeps the rules in force, with a log line. Only a start without the file opens the
// panel.
void reloadAccessRules();

// Whether a Host header names this panel: an IP literal, "localhost", the machine's
// own host name, or one of server_names; a port may follow. An empty value (HTTP/1.0
// without Host) passes: browsers always send one. Anything else may be a name an
// attacker's page re-resolved to the panel's address.
bool hostIsOurs(const std::string& host);

// The key a client counts under in the limits per address: an IPv4 address whole, an
// IPv6 address by its /64 (one subscriber's network), as text.
std::string clientKey(const std::string& addressText);

// Whether a client at this address may connect: at accept, when the rules of either
// class admit it; for a reader's request, too; for an operator's, when the operator's
// rules do (an operator reads too, so a reader's path takes either class). Logs a refusal once
// per address (an IPv6 client by its /64) and minute, and the refusals past that once
// a minute in all.
bool addressAllowed(const sockaddr* address);
bool addressAllowed(const sockaddr* address, ClientClass asking);

// The client's address as text, IPv4-mapped IPv6 addresses written as IPv4.
std::string addressText(const sockaddr* address);

enum class Verdict { kAllowed, kUnauthorized, kTooManyFailures };

// Checks an Authorization header against the rules in force for the class (for a
// reader's path: the readers' or the operator's, as the address is theirs). Failed
// attempts are counted per address, whatever the class; past the limit the address is
// refused for a while without a check.
Verdict authorize(const std::string& clientAddress, const std::string& authorization,
                  ClientClass asking = ClientClass::kOperator);

// Whether the operator's rules would admit this client with this header, as a reader's
// page asks before it shows a way to the controls. Nothing is counted or logged; a
// password is hashed at most once in a few minutes whatever the answer.
bool operatorAdmits(const sockaddr* address, const std::string& authorization);

// Forgets failed attempts and verified passwords (tests).
void resetAccessStateForTesting();

}  // namespace panel
