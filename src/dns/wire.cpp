/*
 * Exchanges DNS messages with a name server over non-blocking sockets and turns the replies into
 * plain records, with ldns doing the wire format. A socket call is tried first, and poll waits up
 * to a deadline when it would block. A transfer begins with start, which connects and sends the
 * request; next is then called until it returns nullopt, reading one length-prefixed message at a
 * time and passing it to the assembler, which keeps the state of the zone between messages. A UDP
 * query builds, sends, receives and parses in one call.
 */
#include "dns/wire.h"

#include <fcntl.h>
#include <ldns/ldns.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

namespace dnswire {

namespace {

using Steady = std::chrono::steady_clock;

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
struct MallocFree {
  void operator()(void* p) const { free(p); }
};

std::string rdfText(const ldns_rdf* rdf) {
  if (!rdf) return "";
  std::unique_ptr<char, MallocFree> text(ldns_rdf2str(rdf));
  return text ? std::string(text.get()) : std::string();
}

Record toRecord(const ldns_rr* rr) {
  Record r;
  r.owner = rdfText(ldns_rr_owner(rr));
  r.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
  // The field's type is checked before its text is taken, so a record with no fields, or with
  // another kind of field first, keeps empty data.
  const ldns_rdf* first = ldns_rr_rd_count(rr) > 0 ? ldns_rr_rdf(rr, 0) : nullptr;
  switch (r.type) {
    case kTypeA:
      if (first && ldns_rdf_get_type(first) == LDNS_RDF_TYPE_A) r.data = rdfText(first);
      break;
    case kTypeNS:
    case kTypeCNAME:
      if (first && ldns_rdf_get_type(first) == LDNS_RDF_TYPE_DNAME) r.data = rdfText(first);
      break;
  }
  return r;
}

// "60 s", or "1500 ms" for a limit that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

int remainingMs(Steady::time_point deadline) {
  // Rounded up, so that a poll that times out has reached the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
  // Zero makes poll return at once when the deadline has passed; a negative number would make it
  // wait without limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline. False on timeout.
bool waitFor(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each pass, so a wait cut short by a signal goes on with
    // the remainder and not with the full limit.
    int n = poll(&p, 1, remainingMs(deadline));
    // POLLERR and POLLHUP end the wait too; the caller learns of the failure from its next socket
    // call or from SO_ERROR.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The first address of the server for port 53.
bool lookupServer(const std::string& server, int socktype, sockaddr_storage& addr, socklen_t& len,
                  std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(server.c_str(), "53", &hints, &found);
  if (rc != 0 || !found) {
    error = gai_strerror(rc);
    return false;
  }
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  len = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

Result<void> sendAll(int fd, const uint8_t* data, size_t size, Steady::time_point deadline) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(fd, POLLOUT, deadline)) continue;
      return fail("i/o timeout");
    }
    return fail(std::strerror(errno));
  }
  return {};
}

// A non-blocking socket connected to the server within the dial limit.
Result<unique_fd> dial(const std::string& server, int socktype, std::chrono::milliseconds limit) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string error;
  if (!lookupServer(server, socktype, addr, len, error)) return fail(error);
  unique_fd sock(socket(addr.ss_family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return fail(std::strerror(errno));
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return sock;
  // EINPROGRESS is the normal answer of a non-blocking connect. The socket turns writable when the
  // attempt ends, well or badly, and SO_ERROR then tells which.
  if (errno != EINPROGRESS) return fail(std::strerror(errno));
  if (!waitFor(sock.get(), POLLOUT, Steady::now() + limit)) return fail("i/o timeout");
  int soError = 0;
  socklen_t soLen = sizeof soError;
  (void)getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soError, &soLen);
  if (soError != 0) return fail(std::strerror(soError));
  return sock;
}

}  // namespace

bool isAbsolute(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  size_t backslashes = 0;
  // Backslashes right before the last dot escape each other in pairs, so an odd one left over
  // escapes the dot: a\. is relative, while a\\. is absolute.
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

std::string absoluteName(std::string name) {
  if (!isAbsolute(name)) name += '.';
  return name;
}

std::string serverAddress(const std::string& server) {
  if (server.find(':') != std::string::npos) return "[" + server + "]:53";
  return server + ":53";
}

std::string rcodeName(uint8_t rcode) {
  const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, rcode);
  return entry ? entry->name : "RCODE" + std::to_string(rcode);
}

uint16_t randomId() {
  // One generator per thread, seeded at its first use, so callers on different threads need no
  // lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

Result<std::vector<uint8_t>> buildQuery(const std::string& name, uint16_t type, uint16_t id,
                                        bool recursionDesired) {
  ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
  if (!owner) return fail("bad domain name \"" + name + "\"");
  // The packet takes over owner and frees it with itself, so owner must not be freed separately.
  PktPtr pkt(ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN,
                                recursionDesired ? LDNS_RD : 0));
  if (!pkt) return fail("cannot build the query");
  ldns_pkt_set_id(pkt.get(), id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK || !wire)
    return fail("cannot build the query");
  // ldns allocated the buffer with malloc; this frees it once the bytes have been copied into the
  // vector.
  std::unique_ptr<uint8_t, MallocFree> owned(wire);
  return std::vector<uint8_t>(wire, wire + size);
}

Result<Reply> parseReply(const uint8_t* data, size_t size) {
  ldns_pkt* raw = nullptr;
  ldns_status status = ldns_wire2pkt(&raw, data, size);
  PktPtr pkt(raw);
  if (status != LDNS_STATUS_OK || !pkt)
    return fail(std::string("malformed message: ") + ldns_get_errorstr_by_id(status));
  Reply reply;
  reply.id = ldns_pkt_id(pkt.get());
  reply.rcode = static_cast<uint8_t>(ldns_pkt_get_rcode(pkt.get()));
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  size_t count = answers ? ldns_rr_list_rr_count(answers) : 0;
  reply.answers.reserve(count);
  for (size_t i = 0; i < count; ++i) reply.answers.push_back(toRecord(ldns_rr_list_rr(answers, i)));
  return reply;
}

// A failed check returns an error and no records. started_ and done_ last from call to call: if
// SOA and NS come in one message and A and SOA in the next, the first call sets started_ and the
// second done_.
Batch AxfrAssembler::take(const uint8_t* data, size_t size) {
  Batch batch;
  auto reply = parseReply(data, size);
  if (!reply) {
    batch.error = reply.error();
    return batch;
  }
  if (reply->id != id_) {
    batch.error = "id mismatch";
    return batch;
  }
  if (reply->rcode != LDNS_RCODE_NOERROR) {
    batch.error = "bad rcode " + rcodeName(reply->rcode);
    return batch;
  }
  for (Record& r : reply->answers) {
    if (!started_) {
      // Owners keep the letter case received, so they are lowered for the comparison; zoneKey_
      // must itself be lower-case and end in a dot.
      if (r.type != kTypeSOA || lowerAscii(r.owner) != zoneKey_) {
        batch.records.clear();
        batch.error = "reply does not start with the zone's SOA";
        return batch;
      }
      started_ = true;
    } else if (r.type == kTypeSOA) {
      done_ = true;
    }
    // The closing SOA is handed on as a record too; the loop stops only after it.
    batch.records.push_back(std::move(r));
    if (done_) break;
  }
  // A message without answers is an error before the transfer has started; later it just gives an
  // empty batch.
  if (!started_) batch.error = "reply does not start with the zone's SOA";
  return batch;
}

Result<AxfrTransfer> AxfrTransfer::start(const std::string& zoneKey, const std::string& server,
                                         const DnsLimits& limits) {
  const std::string address = serverAddress(server);
  uint16_t id = randomId();
  auto query = buildQuery(zoneKey, kTypeAXFR, id, false);
  if (!query) return fail(query.error());
  auto sock = dial(server, SOCK_STREAM, limits.dial);
  if (!sock) return fail("dial tcp " + address + ": " + sock.error());
  // Over TCP each DNS message follows its length in two bytes, high byte first: a query of 300
  // bytes is sent behind 1 and 44.
  std::vector<uint8_t> framed{static_cast<uint8_t>(query->size() >> 8),
                              static_cast<uint8_t>(query->size() & 0xff)};
  framed.insert(framed.end(), query->begin(), query->end());
  auto sent = sendAll(sock->get(), framed.data(), framed.size(), Steady::now() + limits.dial);
  if (!sent) return fail("write tcp " + address + ": " + sent.error());
  return AxfrTransfer(std::move(*sock), address, AxfrAssembler(zoneKey, id), limits.perMessage,
                      limits.transferTotal);
}

bool AxfrTransfer::readFull(uint8_t* into, size_t size, Steady::time_point deadline,
                            std::string& error) {
  while (size > 0) {
    ssize_t n = recv(fd_.get(), into, size, 0);
    if (n > 0) {
      into += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // The peer has closed its side while bytes are still wanted, so what was read so far is no
    // whole message.
    if (n == 0) {
      error = "read tcp " + address_ + ": connection closed before the transfer ended";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitFor(fd_.get(), POLLIN, deadline)) continue;
      error = "read tcp " + address_ + ": i/o timeout";
      return false;
    }
    error = "read tcp " + address_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<Batch> AxfrTransfer::next() {
  if (closed_) return std::nullopt;
  Batch batch;
  const auto began = Steady::now();
  // The shorter limit sets the deadline: with 10 s per message but 4 s left in all, this read has
  // 4 s, and running out is reported as the transfer limit.
  const bool totalBinds = totalLeft_ <= perMessage_;
  const auto deadline = began + (totalBinds ? totalLeft_ : Steady::duration(perMessage_));
  uint8_t prefix[2];
  std::vector<uint8_t> message;
  bool read = readFull(prefix, 2, deadline, batch.error);
  if (read) {
    // The prefix 1, 44 gives 1 * 256 + 44 = 300 bytes. Length and body share one deadline.
    message.resize(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
    read = readFull(message.data(), message.size(), deadline, batch.error);
  }
  totalLeft_ -= Steady::now() - began;
  if (!read) {
    // A read that failed for another reason before the deadline, such as a closed connection,
    // keeps its own text.
    if (totalBinds && Steady::now() >= deadline)
      batch.error =
          "read tcp " + address_ + ": transfer time limit of " + durationText(total_) + " reached";
    closed_ = true;
    fd_.reset();
    return batch;
  }
  batch = assembler_.take(message.data(), message.size());
  // The last batch is still returned; the socket closes now and the next call gives nullopt.
  if (!batch.error.empty() || assembler_.done()) {
    closed_ = true;
    fd_.reset();
  }
  return batch;
}

Result<Reply> queryA(const std::string& name, const std::string& server, const DnsLimits& limits) {
  auto deadline = Steady::now() + limits.query;
  uint16_t id = randomId();
  auto query = buildQuery(absoluteName(name), kTypeA, id, true);
  if (!query) return fail(query.error());
  // Connecting a UDP socket sends nothing, but from then on the kernel delivers only datagrams
  // that come from this server's address and port.
  auto sock = dial(server, SOCK_DGRAM, limits.dial);
  if (!sock) return fail(sock.error());
  const int fd = sock->get();
  if (auto sent = sendAll(fd, query->data(), query->size(), deadline); !sent)
    return fail(sent.error());
  std::vector<uint8_t> buffer(65535);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    // Zero is an empty datagram here, not a closed connection, and goes to the parser like any
    // other.
    if (n >= 0) {
      auto reply = parseReply(buffer.data(), static_cast<size_t>(n));
      if (reply && reply->id != id) return fail("id mismatch");
      return reply;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline)) continue;
    // A poll that times out leaves errno as recv set it, which is how a timeout is told from a
    // real error.
    return fail((errno == EAGAIN || errno == EWOULDBLOCK) ? "i/o timeout" : std::strerror(errno));
  }
}

}  // namespace dnswire
