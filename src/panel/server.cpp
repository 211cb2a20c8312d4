// The panel's HTTP server: the listening socket, libmicrohttpd serving each
// connection on a thread of its own, and the start-up of the panel task.
//
// We bind the socket ourselves and hand it to the server, so a malformed address or a
// taken port comes back as a clear error text, and "no host" can mean every interface
// of both IP versions.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <microhttpd.h>

#include "core/core.h"
#include "panel/api.h"
#include "panel/panel.h"

namespace {

struct ResponseDeleter {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

// What one request collects between the calls the server makes for it.
struct PendingRequest {
  bool keepBody = false;
  std::string body;
};

std::string header(MHD_Connection* c, const char* name) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return value ? value : "";
}

MHD_Result collectArgument(void* list, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(list)->emplace_back(
      key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result send(MHD_Connection* c, const panel::Reply& reply) {
  ResponsePtr response(MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY));
  if (!response) return MHD_NO;
  if (!reply.contentType.empty())
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                            reply.contentType.c_str());
  if (reply.noSniff) MHD_add_response_header(response.get(), "X-Content-Type-Options", "nosniff");
  return MHD_queue_response(c, reply.status, response.get());
}

MHD_Result onRequest(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadSize, void** context) {
  auto* pending = static_cast<PendingRequest*>(*context);
  if (!pending) {  // headers only so far
    pending = new PendingRequest;
    pending->keepBody = panel::wantsBody(method, url);
    *context = pending;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    if (pending->keepBody) pending->body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  panel::Request request{method,
                         url,
                         std::move(pending->body),
                         header(c, MHD_HTTP_HEADER_HOST),
                         header(c, "Origin"),
                         header(c, "Sec-Fetch-Site"),
                         {}};
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collectArgument, &request.query);
  try {
    return send(c, panel::route(request));
  } catch (const std::exception& e) {
    logMsg("[❌ WEB-UI] %s %s failed: %s", method, url, e.what());
    return send(c, {500, "text/plain; charset=utf-8", "500 internal error\n", true});
  }
}

void onCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<PendingRequest*>(*context);
  *context = nullptr;
}

bool hasIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Binds and listens; -1 with `error` set on failure.
int bindAndListen(const char* host, const std::string& service, int family, std::string& error) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host, service.c_str(), &hints, &found); rc != 0) {
    error = std::string("lookup: ") + gai_strerror(rc);
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (found->ai_family == AF_INET6 && !host)  // every interface of both versions
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

std::unique_ptr<WebUIServer> WebUIServer::listen(const std::string& address, std::string& error) {
  std::string prefix = "listen tcp " + address + ": ";
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = prefix + "missing port in address";
    return nullptr;
  }
  std::string host = address.substr(0, colon);
  std::string service = colon + 1 < address.size() ? address.substr(colon + 1) : std::string("0");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  int fd;
  if (!host.empty())
    fd = bindAndListen(host.c_str(), service, AF_UNSPEC, error);
  else
    fd = bindAndListen(nullptr, service, hasIPv6() ? AF_INET6 : AF_INET, error);
  if (fd < 0) {
    error = prefix + error;
    return nullptr;
  }

  std::unique_ptr<WebUIServer> server(new WebUIServer);
  server->port_ = boundPort(fd);
  server->daemon_ = MHD_start_daemon(
      MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr,
      nullptr, &onRequest, nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_NOTIFY_COMPLETED,
      &onCompleted, nullptr, MHD_OPTION_END);
  if (!server->daemon_) {
    ::close(fd);
    error = prefix + "the HTTP server did not start";
    return nullptr;
  }
  return server;
}

WebUIServer::~WebUIServer() {
  if (daemon_) MHD_stop_daemon(daemon_);  // closes the listening socket too
}

void startWebUI() {
  std::string port;
  {
    std::shared_lock lock(cfgMutex);
    port = cfg.WebUIPort;
  }
  std::string address = webUIAddress(port);
  logMsg("[🌍 WEB-UI] Daemon C&C Dashboard running on 0.0.0.0%s", address.c_str());
  std::string error;
  auto server = WebUIServer::listen(address, error);
  if (!server) {
    logMsg("[❌ FATAL] Web UI Failed: %s", error.c_str());
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // the server's threads serve
}
