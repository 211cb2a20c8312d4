// The panel's tests as an HTTP client: the panel's server on a loopback port, and one
// request to it through libcurl.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel/panel.h"

namespace panel_test {

struct HttpReply {
  long status = 0;
  std::string contentType;
  std::string body;
};

// Starts the panel's HTTP server on a free loopback port for a suite, into `server`,
// with libcurl ready for http().
inline void listenOnLoopback(WebUIServer*& server) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto listening = WebUIServer::listen("127.0.0.1:0");
  ASSERT_TRUE(listening) << listening.error();
  server = listening->release();
}

inline size_t collectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends `method` for `path` to 127.0.0.1:`port`, with `body` (when there is one) and the
// extra header lines; a transfer that fails is a test failure.
inline HttpReply http(uint16_t port, const std::string& method, const std::string& path,
                      const std::optional<std::string>& body = std::nullopt,
                      const std::vector<std::string>& headers = {}, long timeoutMs = 5000) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << path;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  if (type) reply.contentType = type;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace panel_test
