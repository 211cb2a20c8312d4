// The provider's HTTPS client. Nothing here logs or returns error texts: a failed
// exchange is only "not sent", so the bearer token can never leak into a message.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "classify/classify.h"

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Header field values hold no control characters (a tab aside). curl does not check
// this, and a line break in a token would otherwise start a header of its own.
bool validHeaderValue(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// curl takes a URL with control characters, blanks or a broken %-escape ("%zz", a
// "%" at the end) as given; such an address cannot be built into a request.
bool validAddress(const std::string& address) {
  for (size_t i = 0; i < address.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (c <= 0x20 || c == 0x7F) return false;
    if (c == '%' &&
        (i + 2 >= address.size() || !std::isxdigit(static_cast<unsigned char>(address[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(address[i + 2]))))
      return false;
  }
  return true;
}

constexpr size_t kMaxReplyBytes = 1 << 20;
constexpr size_t kMaxLimitReplyBytes = 16 << 10;
constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

// Watches a reply arrive and says when its first JSON value is complete. Only an
// object can be a usable reply, so the watch follows braces and brackets outside
// strings and gives up at once when the first byte (after blanks and a byte-order
// mark) is anything else. A malformed object may be called complete early; it
// would not have decoded whole either.
class FirstValueWatch {
 public:
  enum State { kReading, kComplete, kNotAnObject };

  // Looks at the bytes the body gained; `body` is the whole body so far.
  State step(const std::string& body) {
    for (; next_ < body.size() && state_ == kReading; ++next_)
      look(static_cast<unsigned char>(body[next_]));
    return state_;
  }
  // The length of the body up to the end of the first value.
  size_t end() const { return next_; }

 private:
  void look(unsigned char c) {
    if (depth_ == 0) {
      if (next_ < 3 && leadingBom_ == next_ && c == kByteOrderMark[next_]) {
        ++leadingBom_;
        return;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return;
      if (c != '{') {
        state_ = kNotAnObject;
        return;
      }
      depth_ = 1;
      return;
    }
    if (inString_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        inString_ = false;
      return;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      state_ = kComplete;
    }
  }

  State state_ = kReading;
  size_t next_ = 0;
  size_t leadingBom_ = 0;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

// Collects a 200 reply up to the end of its first JSON value. When more is still to
// come, the transfer ends there, so a provider that stalls after the value costs
// nothing; when the reply is complete anyway, the connection stays open for the next
// request. A first value longer than kMaxReplyBytes leaves the body empty. Any other
// status ends the transfer at its first byte, so the reply is closed unread, except a
// 429 when its reason is asked for: its first kMaxLimitReplyBytes are kept.
struct Sink {
  CURL* curl;
  std::string* body;
  bool keepLimitReply = false;
  bool refused = false;
  bool ended = false;  // we closed the reply: its first value is read, or will not do
  bool decided = false;
  curl_off_t received = 0;
  FirstValueWatch watch;
};

bool replyIsInFull(const Sink& sink) {
  curl_off_t length = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 && sink.received >= length;
}

size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    if (status == 429 && sink->keepLimitReply && sink->body->size() < kMaxLimitReplyBytes) {
      const size_t room = kMaxLimitReplyBytes - sink->body->size();
      sink->body->append(data, std::min(bytes, room));
      if (bytes <= room) return bytes;
    }
    sink->refused = true;
    return 0;
  }
  sink->received += static_cast<curl_off_t>(bytes);
  if (sink->decided) return bytes;  // the rest of a reply that arrived in full
  sink->body->append(data, bytes);
  switch (sink->watch.step(*sink->body)) {
    case FirstValueWatch::kReading:
      if (sink->body->size() <= kMaxReplyBytes) return bytes;
      sink->body->clear();
      break;
    case FirstValueWatch::kComplete:
      if (sink->watch.end() <= kMaxReplyBytes) {
        sink->body->resize(sink->watch.end());
      } else {
        sink->body->clear();
      }
      break;
    case FirstValueWatch::kNotAnObject:
      break;  // decodes to no usable answer, as the whole body would
  }
  sink->decided = true;
  if (replyIsInFull(*sink)) return bytes;
  sink->ended = true;
  return 0;
}

}  // namespace

struct AIClient::Handle {
  CurlPtr curl;
};

AIClient aiClient;

AIClient::AIClient(std::string base, std::string caFile, std::chrono::milliseconds limit)
    : base_(std::move(base)), caFile_(std::move(caFile)), limit_(limit) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

AIClient::~AIClient() = default;

std::unique_ptr<AIClient::Handle> AIClient::borrow() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  return handle;
}

void AIClient::giveBack(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(handle));
}

AIClient::Reply AIClient::post(const std::string& accountID, const std::string& model,
                               const std::string& token, const std::string& body,
                               bool keepLimitReply) {
  Reply reply;
  const std::string address = base_ + accountID + "/ai/run/" + model;
  if (!validAddress(address) || !validHeaderValue(token)) return reply;

  std::unique_ptr<Handle> handle = borrow();
  CURL* c = handle->curl.get();
  if (!c) return reply;
  // Reset keeps the open connections; every option is set again below.
  curl_easy_reset(c);

  SlistPtr headers;
  for (const std::string& line :
       {"Authorization: Bearer " + token, std::string("Content-Type: application/json"),
        // curl would otherwise wait for "100 Continue" before sending a larger body.
        std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return reply;
    (void)headers.release();
    headers.reset(grown);
  }

  Sink sink{.curl = c, .body = &reply.body, .keepLimitReply = keepLimitReply, .watch = {}};
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // Redirects as the usual HTTP clients follow them: at most 10 requests in all,
  // 301/302/303 continue as GET; curl keeps the token away from any other host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode result = curl_easy_perform(c);
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && (sink.refused || sink.ended))) {
    reply.sent = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  reply.timedOut = result == CURLE_OPERATION_TIMEDOUT;
  giveBack(std::move(handle));
  return reply;
}
