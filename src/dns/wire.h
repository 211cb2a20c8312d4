// DNS wire helpers of the DNS subsystem: names, message building and parsing (ldns
// does the encoding), and the two exchanges we run over our own sockets: an AXFR over
// TCP and a single A query over UDP. Internal to src/dns/ (and its tests and fuzzer).
//
// A DNS server is outside input. Every reply is checked (id, answer code, the SOA
// that opens a transfer) and every failure is a value with an error text, never an
// exception or a crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "dns/dns.h"

namespace dnswire {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeAXFR = 252;

// One answer record. `owner` is absolute and in the letter case received; `data` is
// the address as dotted-decimal text for A, the target (or host) name for CNAME and
// NS, and empty for every other type.
struct Record {
  std::string owner;
  uint16_t type = 0;
  std::string data;
};

// A name is absolute when it ends in a dot that no backslash escapes.
bool isAbsolute(std::string_view name);
std::string absoluteName(std::string name);
// "server:53", or "[server]:53" when the server text holds a colon (IPv6 literal).
std::string serverAddress(const std::string& server);

// A one-question message in wire form; an error when the name is not a valid domain
// name.
Result<std::vector<uint8_t>> buildQuery(const std::string& name, uint16_t type, uint16_t id,
                                        bool recursionDesired);

struct Reply {
  uint16_t id = 0;
  uint8_t rcode = 0;
  std::vector<Record> answers;
};
Result<Reply> parseReply(const uint8_t* data, size_t size);
std::string rcodeName(uint8_t rcode);

// What one message of a transfer yields: records, or an error that ends the stream.
struct Batch {
  std::vector<Record> records;
  std::string error;  // non-empty for an error batch
};

// Turns the messages of one AXFR, in order, into batches: checks the id and the
// answer code of each, that the first record is the zone's SOA, and ends at the SOA
// that closes the zone (records after it in the same message are dropped).
class AxfrAssembler {
 public:
  AxfrAssembler(std::string zoneKey, uint16_t id) : zoneKey_(std::move(zoneKey)), id_(id) {}
  Batch take(const uint8_t* data, size_t size);
  bool done() const { return done_; }

 private:
  std::string zoneKey_;
  uint16_t id_;
  bool started_ = false;
  bool done_ = false;
};

uint16_t randomId();

// An inbound zone transfer over TCP port 53. Abandoning it (destroying the object)
// closes the connection; nothing reads behind the caller's back.
class AxfrTransfer {
 public:
  // Connects and sends the request within limits.dial; an error when that fails. Each
  // message then has limits.perMessage, and the waits for all of them together have
  // limits.transferTotal, so a server that trickles cannot hold the harvest.
  static Result<AxfrTransfer> start(const std::string& zoneKey, const std::string& server,
                                    const DnsLimits& limits = {});

  // The next batch; nullopt once the stream has closed (after the closing SOA or an
  // error batch).
  std::optional<Batch> next();

 private:
  AxfrTransfer(unique_fd fd, std::string address, AxfrAssembler assembler,
               std::chrono::milliseconds perMessage, std::chrono::milliseconds total)
      : fd_(std::move(fd)),
        address_(std::move(address)),
        assembler_(std::move(assembler)),
        perMessage_(perMessage),
        totalLeft_(total),
        total_(total) {}
  bool readFull(uint8_t* into, size_t size, std::chrono::steady_clock::time_point deadline,
                std::string& error);

  unique_fd fd_;
  std::string address_;
  AxfrAssembler assembler_;
  std::chrono::milliseconds perMessage_;
  std::chrono::steady_clock::duration totalLeft_;  // of the waits for messages
  std::chrono::milliseconds total_;
  bool closed_ = false;
};

// An A query for `name` (made absolute) over UDP port 53 with recursion desired: one
// time limit (limits.query) for the whole exchange, the reply's id checked.
Result<Reply> queryA(const std::string& name, const std::string& server,
                     const DnsLimits& limits = {});

}  // namespace dnswire
