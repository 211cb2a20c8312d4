// A fixed-rate (open-loop) HTTP client for the control API: requests are due at fixed
// times, RATE per second, whether or not earlier ones have been answered, so a slow
// answer shows as its own latency instead of delaying the requests behind it (a
// closed-loop client measures the queue it builds itself). Each request goes out on an
// idle keep-alive connection, or a new one when none is idle (at most 256); a request
// that finds no connection at all waits, and that wait counts in its latency, which
// runs from the time the request was due to the end of its answer.
//   bench_stats_load HOST PORT RATE SECONDS [PATH]     PATH defaults to /api/stats
// Prints requests=, answered=, failed=, rate=, connections=, send_lag_max_ms=, seconds=, and
// p50_ms=, p90_ms=, p99_ms=, max_ms=.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/scheduling.h"

namespace {

constexpr int kMaxConnections = 256;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Conn {
  int fd = -1;
  bool connected = false;
  bool busy = false;
  int64_t due = 0;  // when the request in flight was due
  std::string in;
};

struct Client {
  sockaddr_in addr{};
  std::string request;
  int epoll = -1;
  std::vector<Conn*> idle;
  int open = 0;
  int64_t connections = 0;      // opened so far
  std::deque<int64_t> waiting;  // due times of requests without a connection
  std::vector<double> latencies;
  int64_t failed = 0;

  Conn* connectOne() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Many clients, not one: to a loopback server, connections come from eight source
    // addresses in turn (the panel limits the connections of one address).
    if ((ntohl(addr.sin_addr.s_addr) >> 24) == 127) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(0x7f000001 + static_cast<uint32_t>(connections++ % 8));
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
      close(fd);
      return nullptr;
    }
    auto* c = new Conn;
    c->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.ptr = c;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    ++open;
    return c;
  }

  void drop(Conn* c) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    idle.erase(std::remove(idle.begin(), idle.end(), c), idle.end());
    --open;
    delete c;
  }

  void send(Conn* c, int64_t due) {
    c->busy = true;
    c->due = due;
    c->in.clear();
    if (!c->connected) return;  // sent once the connection is up
    if (::send(c->fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ++failed;
      drop(c);
    }
  }

  // A request that is due now: an idle connection, else a new one, else it waits.
  void issue(int64_t due) {
    if (!idle.empty()) {
      Conn* c = idle.back();
      idle.pop_back();
      send(c, due);
    } else if (open < kMaxConnections) {
      if (Conn* c = connectOne())
        send(c, due);
      else
        ++failed;
    } else {
      waiting.push_back(due);
    }
  }

  void free(Conn* c) {
    c->busy = false;
    if (!waiting.empty()) {
      const int64_t due = waiting.front();
      waiting.pop_front();
      send(c, due);
    } else {
      idle.push_back(c);
    }
  }

  // True when the buffer holds a whole answer.
  static bool complete(const std::string& in, bool& keepAlive) {
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    size_t length = 0;
    keepAlive = true;
    for (size_t pos = in.find("\r\n") + 2; pos < head;) {
      const size_t end = in.find("\r\n", pos);
      const std::string line = in.substr(pos, end - pos);
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0)
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (strncasecmp(line.c_str(), "connection:", 11) == 0 &&
          line.find("close") != std::string::npos)
        keepAlive = false;
      pos = end + 2;
    }
    return in.size() >= head + 4 + length;
  }

  void onEvent(Conn* c, uint32_t events) {
    if (!c->connected && (events & EPOLLOUT)) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ++failed;
        drop(c);
        return;
      }
      c->connected = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = c;
      epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &ev);
      if (c->busy)
        send(c, c->due);
      else
        free(c);
      return;
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
    char buf[16384];
    for (;;) {
      const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // closed by the server
      if (c->busy) ++failed;
      drop(c);
      return;
    }
    bool keepAlive = true;
    if (c->busy && complete(c->in, keepAlive)) {
      latencies.push_back(static_cast<double>(nowNs() - c->due) / 1e6);
      if (keepAlive)
        free(c);
      else
        drop(c);
    }
  }
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_stats_load HOST PORT RATE SECONDS [PATH]\n");
    return 2;
  }
  // The client's own delays would count in every latency: it asks the scheduler to run
  // it as soon as it wakes (the shortest time slice, Linux 6.12 and later) and, run as
  // root, at a higher priority than the daemon it measures.
  if (!askForShortTimeSlices(-10)) (void)askForShortTimeSlices(0);
  Client client;
  client.addr.sin_family = AF_INET;
  client.addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &client.addr.sin_addr) != 1) {
    std::fprintf(stderr, "bench_stats_load: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const double rate = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  const std::string path = argc > 5 ? argv[5] : "/api/stats";
  client.request = "GET " + path + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n\r\n";
  client.epoll = epoll_create1(EPOLL_CLOEXEC);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event tev{};
  tev.events = EPOLLIN;
  tev.data.ptr = nullptr;
  epoll_ctl(client.epoll, EPOLL_CTL_ADD, timer, &tev);

  const int64_t interval = static_cast<int64_t>(1e9 / rate);
  const int64_t total = static_cast<int64_t>(rate * seconds);
  const int64_t start = nowNs();
  int64_t issued = 0;
  int64_t lag = 0;  // the longest a request went out after it was due (the client's own delay)
  const int64_t drainUntil = start + static_cast<int64_t>((seconds + 5) * 1e9);
  epoll_event events[64];
  while (nowNs() < drainUntil) {
    const int64_t now = nowNs();
    while (issued < total && start + issued * interval <= now) {
      const int64_t due = start + issued++ * interval;
      lag = std::max(lag, now - due);
      client.issue(due);
    }
    if (issued == total && client.waiting.empty() &&
        static_cast<int64_t>(client.latencies.size()) + client.failed >= total)
      break;
    const int64_t next = issued < total ? start + issued * interval : drainUntil;
    itimerspec its{};
    its.it_value.tv_sec = next / 1'000'000'000;
    its.it_value.tv_nsec = next % 1'000'000'000;
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr);
    const int n = epoll_wait(client.epoll, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t expirations;
        [[maybe_unused]] ssize_t r = read(timer, &expirations, sizeof expirations);
        continue;
      }
      client.onEvent(static_cast<Conn*>(events[i].data.ptr), events[i].events);
    }
  }
  const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
  const int64_t answered = static_cast<int64_t>(client.latencies.size());
  const int64_t unanswered = total - answered - client.failed;
  std::printf(
      "requests=%lld answered=%lld failed=%lld rate=%.0f connections=%d send_lag_max_ms=%.3f "
      "seconds=%.1f\n",
      static_cast<long long>(total), static_cast<long long>(answered),
      static_cast<long long>(client.failed + unanswered), rate, client.open,
      static_cast<double>(lag) / 1e6, elapsed);
  std::printf("p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
              percentile(client.latencies, 0.50), percentile(client.latencies, 0.90),
              percentile(client.latencies, 0.99), percentile(client.latencies, 1.0));
  return answered > 0 ? 0 : 1;
}
