// A scripted DNS peer for the tests: listens on one loopback address, port 53, over
// TCP and UDP, and answers as a script says, including in ways no real server would
// (wrong ids, broken messages, stalls, letter case kept). Messages are written byte
// by byte so that a test can break them on purpose.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dnstest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// A name from raw labels (a label may hold a dot).
inline Bytes labels(const std::vector<std::string>& parts) {
  Bytes b;
  for (const auto& p : parts) {
    b.push_back(static_cast<uint8_t>(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  b.push_back(0);
  return b;
}

// A name from its text, split at every dot; letter case as written.
inline Bytes name(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string p; std::getline(in, p, '.');)
    if (!p.empty()) parts.push_back(p);
  return labels(parts);
}

inline Bytes rr(const Bytes& owner, uint16_t type, const Bytes& rdata) {
  Bytes b = owner;
  put16(b, type);
  put16(b, 1);  // IN
  put32(b, 300);
  put16(b, static_cast<uint16_t>(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
  return b;
}

inline Bytes soa(const std::string& zone) {
  Bytes rdata = name("ns." + zone);
  Bytes admin = name("admin." + zone);
  rdata.insert(rdata.end(), admin.begin(), admin.end());
  for (uint32_t v : {1u, 3600u, 600u, 86400u, 300u}) put32(rdata, v);
  return rr(name(zone), 6, rdata);
}

inline Bytes a(const Bytes& owner, const std::string& address) {
  in_addr addr{};
  inet_pton(AF_INET, address.c_str(), &addr);
  const auto* p = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  return rr(owner, 1, Bytes(p, p + 4));
}
inline Bytes a(const std::string& owner, const std::string& address) {
  return a(name(owner), address);
}
inline Bytes ns(const std::string& owner, const std::string& host) {
  return rr(name(owner), 2, name(host));
}
inline Bytes cname(const std::string& owner, const std::string& target) {
  return rr(name(owner), 5, name(target));
}

// A reply without question section; `claimed` overrides the answer count.
inline Bytes message(uint16_t id, const std::vector<Bytes>& answers, uint8_t rcode = 0,
                     std::optional<uint16_t> claimed = std::nullopt) {
  Bytes b;
  put16(b, id);
  put16(b, static_cast<uint16_t>(0x8400 | rcode));  // QR, AA
  put16(b, 0);
  put16(b, claimed.value_or(static_cast<uint16_t>(answers.size())));
  put16(b, 0);
  put16(b, 0);
  for (const auto& r : answers) b.insert(b.end(), r.begin(), r.end());
  return b;
}

inline Bytes framed(const Bytes& msg) {
  Bytes b;
  put16(b, static_cast<uint16_t>(msg.size()));
  b.insert(b.end(), msg.begin(), msg.end());
  return b;
}

inline void sendBytes(int fd, const Bytes& b) {
  (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

// Waits until the client closes the connection; false after `ms`.
inline bool waitForClose(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  while (poll(&p, 1, ms) > 0) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return true;
  }
  return false;
}

struct Query {
  uint16_t id = 0;
  std::string name;  // "Www.Example." as received
  uint16_t type = 0;
};

inline Query parseQuery(const uint8_t* d, size_t n) {
  Query q;
  if (n < 12) return q;
  q.id = static_cast<uint16_t>(d[0] << 8 | d[1]);
  size_t i = 12;
  while (i < n && d[i] != 0) {
    size_t len = d[i];
    q.name.append(reinterpret_cast<const char*>(d + i + 1), std::min(len, n - i - 1));
    q.name += '.';
    i += len + 1;
  }
  if (q.name.empty()) q.name = ".";
  if (i + 2 < n) q.type = static_cast<uint16_t>(d[i + 1] << 8 | d[i + 2]);
  return q;
}

class ScriptedPeer {
 public:
  // Writes the whole answer of one TCP connection (the query is already read).
  using TcpScript = std::function<void(int fd, const Query& q)>;
  // The reply to one UDP query; nullopt sends nothing.
  using UdpScript = std::function<std::optional<Bytes>(const Query& q)>;

  ScriptedPeer(const std::string& address, TcpScript tcp, UdpScript udp)
      : tcpScript_(std::move(tcp)), udpScript_(std::move(udp)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    tcp_ = bound(SOCK_STREAM, addr);
    udp_ = bound(SOCK_DGRAM, addr);
    if (listen(tcp_, 16) != 0) throw std::runtime_error("listen failed");
    tcpThread_ = std::thread([this] { serveTcp(); });
    udpThread_ = std::thread([this] { serveUdp(); });
  }

  ~ScriptedPeer() {
    stop_ = true;
    tcpThread_.join();
    udpThread_.join();
    close(tcp_);
    close(udp_);
  }

  std::vector<std::string> udpNames() {
    std::lock_guard lock(mu_);
    return udpNames_;
  }
  std::vector<std::string> tcpNames() {
    std::lock_guard lock(mu_);
    return tcpNames_;
  }

 private:
  static int bound(int type, const sockaddr_in& addr) {
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind the scripted DNS peer to port 53 (run as root)");
    return fd;
  }

  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }

  void serveTcp() {
    while (!stop_) {
      if (!readable(tcp_)) continue;
      int fd = accept(tcp_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      uint8_t prefix[2];
      Bytes query;
      if (recv(fd, prefix, 2, MSG_WAITALL) == 2) {
        query.resize(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
        if (recv(fd, query.data(), query.size(), MSG_WAITALL) ==
            static_cast<ssize_t>(query.size())) {
          Query q = parseQuery(query.data(), query.size());
          {
            std::lock_guard lock(mu_);
            tcpNames_.push_back(q.name);
          }
          tcpScript_(fd, q);
        }
      }
      close(fd);
    }
  }

  void serveUdp() {
    uint8_t buf[1500];
    while (!stop_) {
      if (!readable(udp_)) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Query q = parseQuery(buf, static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        udpNames_.push_back(q.name);
      }
      if (auto reply = udpScript_(q))
        sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  TcpScript tcpScript_;
  UdpScript udpScript_;
  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread tcpThread_, udpThread_;
  std::mutex mu_;
  std::vector<std::string> udpNames_, tcpNames_;
};

// The UDP answer of a server that knows none of the names asked.
inline std::optional<Bytes> emptyAnswer(const Query& q) {
  return message(q.id, {});
}

}  // namespace dnstest
