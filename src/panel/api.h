// Inside the panel: the request and reply the router passes between the HTTP server
// and the handlers.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace panel {

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::string host;          // the Host header
  std::string origin;        // the Origin header, empty when absent
  std::string secFetchSite;  // the Sec-Fetch-Site header, empty when absent
  std::vector<std::pair<std::string, std::string>> query;  // the query string's arguments
  bool operatorClient = true;       // the operator's access rules admit the client (access.h)
  std::string acceptLanguage = {};  // the Accept-Language header, empty when absent
};

struct Reply {
  unsigned status = 200;
  std::string contentType;  // empty: no Content-Type header (an empty body)
  std::string body;
  bool noSniff = false;
  std::string vary = {};  // the Vary header, none when empty
};

// Whether the route would read a request body (only a configuration save does).
bool wantsBody(const std::string& method, const std::string& path);

// Whether the path is one of the readers' (/explore, its JSON routes and what it
// loads): the access file may give them rules of their own (access.h).
bool servesReaders(const std::string& path);

// Whether the route's handler waits on the database, so the server runs it on its
// reader threads (panel/readers.h) rather than on an event-loop thread.
bool runsOnReaders(const std::string& path);

// Routes the request to its handler by exact path and method.
Reply route(const Request& request);

// Beside the control API: the metrics in Prometheus text form.
Reply handleMetrics(const Request& request);

}  // namespace panel
