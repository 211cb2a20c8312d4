// The panel's HTTP server: the listening socket, libmicrohttpd serving the connections
// from a small pool of event-loop threads, and the start-up of the panel task.
//
// We bind the socket ourselves and hand it to the server, so a malformed address or a
// taken port comes back as a clear error text, and "no host" can mean every interface
// of both IP versions.
//
// Anyone on the network can connect, so no client may take the panel from the others:
// a body larger than kMaxBodyBytes is refused with 413 and the connection closed once
// the cap is reached; connections that stay silent are closed after a timeout; one
// address may hold only so many connections, and the total is larger than that, so an
// operator from another address still gets in. A few threads serve every connection
// (a thread per connection would let idle clients pile up threads); the handlers
// never wait on anything slower than a lock held for a moment. Handlers that wait on
// the database run on reader threads of their own (panel/readers.h): the request's
// connection is suspended, a reader works out the reply and resumes it, and the
// server sends the reply from here. Their queue is bounded (503 past it) and one
// address may have only a few in flight (429 past them), so neither a hung database
// nor one busy client takes the readers from everyone else.
//
// A request head must arrive whole within a few seconds, a body must keep coming and a
// reply must be taken at a minimum pace, and connections in each of these phases are
// limited per address and in all (panel/heads.h), as are connections in all: an IPv6
// client counts by its /64. A request target longer than the server's memory for a
// head can hold with its arguments is answered 414 at once. Every request is
// screened before anything else: its address against allow_from (a reload may have
// taken it out while the connection stayed open), its Host against the panel's own
// names (a page whose name re-resolves to our address must not drive the panel), then
// its credentials. Address and credentials are checked against the rules of the
// path's class: the readers' for /explore and its routes, the operator's for the rest.
//
// With an access file (panel/access.h) the server also refuses connections from
// outside allow_from at accept, asks for credentials before it reads a body or routes,
// and serves HTTPS: TLS 1.2 and 1.3 only, with forward-secret key exchange and
// authenticated encryption.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <vector>

#include "core/config.h"
#include "core/file.h"
#include "core/log.h"
#include "core/panel_address.h"
#include "core/result.h"
#include "core/scheduling.h"
#include "core/unique_fd.h"
#include "panel/access.h"
#include "panel/api.h"
#include "panel/heads.h"
#include "panel/panel.h"
#include "panel/readers.h"

namespace panel {

// What the server's callbacks reach, from its start until its threads have stopped:
// the watch over every connection's phase, and the reader threads with their queue.
struct ServerParts {
  static constexpr unsigned kReaderThreads = 4;
  static constexpr size_t kReaderQueue = 16;
  static constexpr unsigned kReadersPerAddress = 4;
  static constexpr unsigned kConnectionsPerAddress = 32;
  static constexpr unsigned kConnectionsInAll = 512;

  std::unique_ptr<ConnectionWatch> watch =
      std::make_unique<ConnectionWatch>(kConnectionsPerAddress);
  std::unique_ptr<ReaderPool> readers =
      std::make_unique<ReaderPool>(kReaderThreads, kReaderQueue, kReadersPerAddress);
};

}  // namespace panel

namespace {

constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr unsigned kServerThreads = 4;
constexpr unsigned kIdleTimeoutSeconds = 30;
using panel::ConnectionWatch;
using panel::ServerParts;
// Connections slow to send or to read leave room for the others: a reader holds a
// suspended connection, so the readers' threads and queue count beside them.
static_assert(3 * ConnectionWatch::kSlowInAll + ServerParts::kReaderThreads +
                  ServerParts::kReaderQueue <
              ServerParts::kConnectionsInAll * 4 / 5);
static_assert(3 * ConnectionWatch::kSlowPerAddress + ServerParts::kReadersPerAddress <
              ServerParts::kConnectionsPerAddress);

// The server's memory for one connection: its head, the head's parsed fields and
// arguments (some 60 bytes each), and the reply's head. A request target within both
// limits below leaves room for a head of several KiB beside it; a longer one is
// answered 414 before its arguments are parsed (they would not fit, and the server
// would have no memory left to answer at all).
constexpr size_t kConnectionMemory = 64 << 10;
constexpr size_t kMaxTargetBytes = 16 << 10;
constexpr size_t kMaxArguments = 512;

// TLS 1.2 and 1.3; ECDHE key exchange only (no static RSA; DHE would need parameters
// the server is not given); AEAD ciphers only.
constexpr const char* kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-GCM:+AES-256-CCM:+AES-128-CCM:"
    "-MAC-ALL:+AEAD";

struct ResponseDeleter {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

// What one request collects between the calls the server makes for it.
struct PendingRequest {
  panel::ConnectionWatch* watch = nullptr;
  bool started = false;        // its head was seen whole
  bool targetTooLong = false;  // 414: see kMaxTargetBytes
  bool keepBody = false;
  bool refused = false;  // a reply went out before the body was read
  size_t bodyBytes = 0;
  std::string body;
  std::optional<panel::Reply> answer;  // set by a reader thread, sent when resumed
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

// The bytes a reply puts on the wire beyond its body, about.
constexpr size_t kReplyHeadBytes = 512;

MHD_Result send(MHD_Connection* c, PendingRequest& pending, const panel::Reply& reply) {
  pending.watch->replying(c, reply.body.size() + kReplyHeadBytes);
  ResponsePtr response(MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY));
  if (!response) return MHD_NO;
  if (!reply.contentType.empty())
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                            reply.contentType.c_str());
  if (reply.noSniff) MHD_add_response_header(response.get(), "X-Content-Type-Options", "nosniff");
  if (!reply.vary.empty()) MHD_add_response_header(response.get(), "Vary", reply.vary.c_str());
  if (reply.contentType.starts_with("text/html")) {  // no page of ours inside another's frame
    MHD_add_response_header(response.get(), "X-Frame-Options", "DENY");
    MHD_add_response_header(response.get(), "Content-Security-Policy", "frame-ancestors 'none'");
  }
  return MHD_queue_response(c, reply.status, response.get());
}

// A reply to a request refused before its body: the connection closes after it.
MHD_Result refuse(MHD_Connection* c, PendingRequest& pending, unsigned status, const char* text,
                  std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  pending.refused = true;
  pending.body.clear();
  pending.body.shrink_to_fit();
  pending.watch->replying(c, std::strlen(text) + kReplyHeadBytes);
  ResponsePtr response(MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                       MHD_RESPMEM_PERSISTENT));
  if (!response) return MHD_NO;
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                          "text/plain; charset=utf-8");
  MHD_add_response_header(response.get(), "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONNECTION, "close");
  for (const auto& [name, value] : headers) MHD_add_response_header(response.get(), name, value);
  return MHD_queue_response(c, status, response.get());
}

// 401 or 429 when the access rules ask for credentials and the request has none that
// hold; nullopt when it may go on.
std::optional<MHD_Result> refuseWithoutCredentials(MHD_Connection* c, PendingRequest& pending,
                                                   const std::string& address,
                                                   panel::ClientClass asking) {
  auto rules = panel::accessRules();
  if (!rules) return std::nullopt;
  switch (panel::authorize(address, header(c, MHD_HTTP_HEADER_AUTHORIZATION), asking)) {
    case panel::Verdict::kAllowed:
      return std::nullopt;
    case panel::Verdict::kUnauthorized:
      return refuse(
          c, pending, MHD_HTTP_UNAUTHORIZED, "401 credentials required\n",
          {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"zevodavu panel\", charset=\"UTF-8\""},
           {MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"zevodavu panel\""}});
    case panel::Verdict::kTooManyFailures:
      return refuse(c, pending, MHD_HTTP_TOO_MANY_REQUESTS, "429 too many failed logins\n",
                    {{MHD_HTTP_HEADER_RETRY_AFTER, "60"}});
  }
  return std::nullopt;
}

// The event-loop threads answer in microseconds and sleep on the network the rest of
// the time. While the crawl keeps every core busy, a woken one would still wait for a
// worker's time slice to end; asking for the shortest slice lets it run as soon as it
// wakes (Linux 6.12 and later; older kernels ignore the request). Nice value unchanged.
void askForPromptWakeups() {
  thread_local bool asked = false;
  if (asked) return;
  asked = true;
  (void)askForShortTimeSlices(currentNice());
}

const sockaddr* clientAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info ? info->client_addr : nullptr;
}

// Whether a body follows the head: a length that is not zero, or any transfer coding.
bool bodyFollows(MHD_Connection* c) {
  std::string length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
  return (!length.empty() && length != "0") ||
         !header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
}

// The class of clients a path is for: the access file may give readers rules of their own.
panel::ClientClass classOf(const char* path) {
  return panel::servesReaders(path) ? panel::ClientClass::kReader : panel::ClientClass::kOperator;
}

// Every request, as soon as its head is complete: its head no longer counts as late;
// an address out of allow_from (of the path's class) is closed without a reply, a Host
// that is not ours gets 421, missing credentials 401. Nullopt when the request may go on.
std::optional<MHD_Result> screen(MHD_Connection* c, PendingRequest& pending, const char* url) {
  pending.watch->headArrived(c, bodyFollows(c));
  const sockaddr* address = clientAddress(c);
  panel::ClientClass asking = classOf(url);
  if (!address || !panel::addressAllowed(address, asking)) return MHD_NO;
  if (!panel::hostIsOurs(header(c, MHD_HTTP_HEADER_HOST)))
    return refuse(c, pending, MHD_HTTP_MISDIRECTED_REQUEST,
                  "421 this panel does not serve that host name: add it to server_names in "
                  "panel-access.json\n");
  return refuseWithoutCredentials(c, pending, panel::addressText(address), asking);
}

void onConnection(void* parts, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto& watch = *static_cast<panel::ServerParts*>(parts)->watch;
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) return watch.closed(c);
  const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  const sockaddr* address = clientAddress(c);
  if (fd && address)
    (void)watch.accepted(c, fd->connect_fd, panel::clientKey(panel::addressText(address)));
}

// The limit per address counts an IPv6 client by its /64, so it is ours, not the
// server's (which counts every address apart). accepted() holds it exactly; this
// check spares the server a connection it would close at once.
MHD_Result acceptPolicy(void* parts, const sockaddr* address, socklen_t) {
  askForPromptWakeups();
  if (!panel::addressAllowed(address)) return MHD_NO;
  return static_cast<panel::ServerParts*>(parts)->watch->admits(
             panel::clientKey(panel::addressText(address)))
             ? MHD_YES
             : MHD_NO;
}

// Called with the request target as soon as the request line is read, before the
// server parses its arguments: its return value becomes the request's context. A
// target past the limits is cut at its '?' (the library's own line buffer, which it
// parses next), so no argument takes memory, and the request is answered 414.
void* onRequestLine(void* parts, const char* target, MHD_Connection*) {
  auto* pending = new PendingRequest;
  pending->watch = static_cast<panel::ServerParts*>(parts)->watch.get();
  size_t length = std::strlen(target);
  size_t arguments = 0;
  char* query = const_cast<char*>(std::strchr(target, '?'));
  if (query)
    for (const char* p = query; *p; ++p) arguments += *p == '&' || p == query;
  if (length > kMaxTargetBytes || arguments > kMaxArguments) {
    pending->targetTooLong = true;
    if (query) {
      query[0] = '\0';
      if (query + 1 < target + length) query[1] = '\0';
    }
  }
  return pending;
}

// 413, and the connection closes after it, so the rest of the body is never read.
// libmicrohttpd takes a reply only before the body or after all of it: a chunked body
// that passes the cap has its connection closed without one.
MHD_Result refuseLargeBody(MHD_Connection* c, PendingRequest& pending) {
  return refuse(c, pending, MHD_HTTP_CONTENT_TOO_LARGE, "413 request body too large\n");
}

// The declared length, when the client sent one that is a plain number.
bool declaresLargeBody(MHD_Connection* c) {
  std::string length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length.empty()) return false;
  for (char ch : length)
    if (ch < '0' || ch > '9') return false;
  return length.size() > 19 || std::stoull(length) > kMaxBodyBytes;
}

panel::Reply routeOrFail(const panel::Request& request) {
  try {
    return panel::route(request);
  } catch (const std::exception& e) {
    logMsg("[❌ WEB-UI] %s %s failed: %s", request.method.c_str(), request.path.c_str(), e.what());
    return {500, "text/plain; charset=utf-8", "500 internal error\n", true};
  }
}

// The connection sleeps until a reader has the reply (or the readers refuse it); the
// server then calls onRequest again, which sends it. `pending` lives until the
// connection is done, and a suspended connection is never done.
MHD_Result handOffToReaders(panel::ReaderPool& readers, MHD_Connection* c, PendingRequest& pending,
                            panel::Request request) {
  const sockaddr* address = clientAddress(c);
  MHD_suspend_connection(c);
  auto work = [&pending, request = std::move(request)] { pending.answer = routeOrFail(request); };
  const panel::Reply queueFull = {503, "text/plain; charset=utf-8",
                                  "503 too many requests wait for the database, try again\n", true};
  switch (readers.submit(
      address ? panel::addressText(address) : "", std::move(work),
      [c] { MHD_resume_connection(c); },
      [&pending, queueFull] { pending.answer = queueFull; })) {  // a quieter address took its place
    case panel::ReaderPool::Admission::kAccepted:
      return MHD_YES;
    case panel::ReaderPool::Admission::kQueueFull:
      pending.answer = queueFull;
      break;
    case panel::ReaderPool::Admission::kAddressBusy:
      pending.answer = {429, "text/plain; charset=utf-8",
                        "429 too many requests from this address at once\n", true};
      break;
  }
  MHD_resume_connection(c);
  return MHD_YES;
}

MHD_Result onRequest(void* parts, MHD_Connection* c, const char* url, const char* method,
                     const char*, const char* uploadData, size_t* uploadSize, void** context) {
  auto& serving = *static_cast<panel::ServerParts*>(parts);
  askForPromptWakeups();
  auto* pending = static_cast<PendingRequest*>(*context);
  if (!pending) {  // onRequestLine makes it; this is only a fallback
    pending = new PendingRequest;
    pending->watch = serving.watch.get();
    *context = pending;
  }
  if (!pending->started) {  // headers only so far
    pending->started = true;
    pending->keepBody = panel::wantsBody(method, url);
    if (auto refused = screen(c, *pending, url)) return *refused;
    if (pending->targetTooLong)
      return refuse(c, *pending, MHD_HTTP_URI_TOO_LONG, "414 request target too long\n");
    if (declaresLargeBody(c)) return refuseLargeBody(c, *pending);
    return MHD_YES;
  }
  if (pending->refused) {
    *uploadSize = 0;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    pending->watch->bodyReceived(c, *uploadSize);
    pending->bodyBytes += *uploadSize;
    if (pending->bodyBytes > kMaxBodyBytes) return refuseLargeBody(c, *pending);
    if (pending->keepBody) pending->body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  if (pending->answer) return send(c, *pending, *pending->answer);
  pending->watch->bodyDone(c);
  panel::Request request{method,
                         url,
                         std::move(pending->body),
                         header(c, MHD_HTTP_HEADER_HOST),
                         header(c, "Origin"),
                         header(c, "Sec-Fetch-Site"),
                         {}};
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collectArgument, &request.query);
  request.acceptLanguage = header(c, MHD_HTTP_HEADER_ACCEPT_LANGUAGE);
  // A reader's page shows no way to the controls unless the operator's rules admit it.
  if (classOf(url) == panel::ClientClass::kReader) {
    const sockaddr* address = clientAddress(c);
    request.operatorClient =
        address && panel::operatorAdmits(address, header(c, MHD_HTTP_HEADER_AUTHORIZATION));
  }
  if (panel::runsOnReaders(request.path))
    return handOffToReaders(*serving.readers, c, *pending, std::move(request));
  return send(c, *pending, routeOrFail(request));
}

void onCompleted(void* parts, MHD_Connection* c, void** context, MHD_RequestTerminationCode) {
  delete static_cast<PendingRequest*>(*context);
  *context = nullptr;
  static_cast<panel::ServerParts*>(parts)->watch->replied(c);  // a kept-alive one waits for a head
}

bool hasIPv6() {
  return unique_fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)).valid();
}

// A socket bound and listening.
Result<unique_fd> bindAndListen(const char* host, const std::string& service, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host, service.c_str(), &hints, &found); rc != 0)
    return fail(std::string("lookup: ") + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  unique_fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!fd) return fail(std::string("socket: ") + std::strerror(errno));
  int on = 1, off = 0;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (found->ai_family == AF_INET6 && !host)  // every interface of both versions
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0)
    return fail(std::string("bind: ") + std::strerror(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0)
    return fail(std::string("listen: ") + std::strerror(errno));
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

// The certificate chain and key in PEM, as libmicrohttpd takes them.
struct TlsFiles {
  std::string cert, key;
};

// Reads both files and checks that they make a usable pair, so a bad file is named at
// start rather than found at the first handshake.
Result<TlsFiles> readTlsFiles(const std::string& certPath, const std::string& keyPath) {
  const std::string prefix = std::string(panel::kAccessFile) + ": ";
  TlsFiles tls;
  if (int error = readWholeFile(certPath, tls.cert); error != 0)
    return fail(prefix + "tls_cert " + certPath + ": " + std::strerror(error));
  auto keyText = panel::readPrivateFile(keyPath);
  if (!keyText) return fail(prefix + "tls_key " + keyText.error());
  tls.key = std::move(*keyText);
  gnutls_certificate_credentials_t credentials;
  if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS)
    return fail(prefix + "TLS credentials cannot be set up");
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(tls.cert.data()),
                      static_cast<unsigned>(tls.cert.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(tls.key.data()),
                     static_cast<unsigned>(tls.key.size())};
  int rc = gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(credentials);
  if (rc < 0)
    return fail(prefix + "tls_cert " + certPath + " and tls_key " + keyPath + ": " +
                gnutls_strerror(rc));
  return tls;
}

}  // namespace

Result<std::unique_ptr<WebUIServer>> WebUIServer::listen(const std::string& address) {
  // Without usable access rules the panel does not serve: open would be unsafe.
  auto access = panel::loadAccessRules(panel::kAccessFile);
  if (!access) return fail(access.error());
  const std::shared_ptr<const panel::AccessRules>& rules = *access;
  TlsFiles tls;
  if (rules && !rules->tlsCert.empty()) {
    auto files = readTlsFiles(rules->tlsCert, rules->tlsKey);
    if (!files) return fail(files.error());
    tls = std::move(*files);
  }
  panel::installAccessRules(rules);

  std::string prefix = "listen tcp " + address + ": ";
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail(prefix + "missing port in address");
  std::string host = address.substr(0, colon);
  std::string service = colon + 1 < address.size() ? address.substr(colon + 1) : std::string("0");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  auto fd = !host.empty() ? bindAndListen(host.c_str(), service, AF_UNSPEC)
                          : bindAndListen(nullptr, service, hasIPv6() ? AF_INET6 : AF_INET);
  if (!fd) return fail(prefix + fd.error());

  std::unique_ptr<WebUIServer> server(new WebUIServer);
  server->port_ = boundPort(fd->get());
  panel::ServerParts* parts = server->parts_.get();
  unsigned flags = MHD_USE_EPOLL | MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, fd->get(), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), parts},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), parts},
      {MHD_OPTION_THREAD_POOL_SIZE, kServerThreads, nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onRequestLine), parts},
      {MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, panel::ServerParts::kConnectionsInAll, nullptr}};
  if (!tls.cert.empty()) {
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, tls.cert.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, tls.key.data()});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  server->daemon_ = MHD_start_daemon(flags, 0, &acceptPolicy, parts, &onRequest, parts,
                                     MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (!server->daemon_) return fail(prefix + "the HTTP server did not start");
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
    server->published_ = publishPanelAddress(reinterpret_cast<sockaddr*>(&bound));
  fd->release();  // the HTTP server owns it now and closes it when it stops
  return server;
}

WebUIServer::WebUIServer() : parts_(std::make_unique<panel::ServerParts>()) {}

WebUIServer::~WebUIServer() {
  parts_->readers.reset();  // answers what waits for a reader: no connection stays suspended
  if (daemon_) MHD_stop_daemon(daemon_);  // closes the listening socket too
  withdrawPanelAddress(published_);
}

void startWebUI() {
  std::string port = cfg.read()->WebUIPort;
  std::string address = webUIAddress(port);
  if (!webUIPortUsable(port)) {
    // A broken or emptied config.json: never a port, or an interface, nobody chose.
    address = kFallbackWebUIAddress;
    logMsg(
        "[⚠️ WEB-UI] web_ui_port names no port: the panel serves on %s only, for this "
        "machine alone, until web_ui_port is set and the daemon restarted.",
        address.c_str());
  }
  logMsg("[🌍 WEB-UI] Daemon C&C Dashboard running on 0.0.0.0%s", address.c_str());
  auto server = WebUIServer::listen(address);
  if (!server) {
    logMsg("[❌ FATAL] Web UI Failed: %s", server.error().c_str());
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // the server's threads serve
}
