// Inside the store: one pooled libpq connection and the helpers the pool and the
// statement batch share.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace store_internal {

struct PGconnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PGresultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultClearer>;

// One line for the event log from a driver text, which may span several lines
// ("...failed: Connection refused\n\tIs the server running on that host..."): every run
// of blanks holding a line break or a tab becomes one blank, and the end is trimmed.
inline std::string oneLine(const char* message) {
  std::string s;
  bool inBreak = false;  // inside a run of white space that collapses
  for (const char* p = message ? message : ""; *p; ++p) {
    char c = *p;
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!inBreak) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        s += ' ';
        inBreak = true;
      }
      continue;
    }
    if (inBreak && c == ' ') continue;
    inBreak = false;
    s += c;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One line for the event log: the server's primary message with its severity and
// SQLSTATE ("ERROR: relation \"x\" does not exist (SQLSTATE 42P01)"), without the
// multi-line detail, hint and position the full message carries.
inline std::string resultError(const PGresult* r, PGconn* conn) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) {
    std::string s = oneLine(r ? PQresultErrorMessage(r) : "");
    if (s.empty()) s = oneLine(PQerrorMessage(conn));
    return s;
  }
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string s = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (code) s += std::string(" (SQLSTATE ") + code + ")";
  return s;
}

// Statement names are handed out once per process, so every connection prepares a given
// text under the same name.
inline std::string statementName(const char* sql) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> names;
  std::lock_guard lock(mu);
  auto [it, inserted] = names.try_emplace(sql, "");
  if (inserted) it->second = "zv" + std::to_string(names.size());
  return it->second;
}

}  // namespace store_internal

// One pooled connection and the statements prepared on it.
class Connection {
 public:
  explicit Connection(PGconn* c) : pg_(c) {}
  PGconn* pg() const { return pg_.get(); }
  bool broken() const { return PQstatus(pg_.get()) != CONNECTION_OK; }

  // Prepares the statement on this connection the first time it is used here.
  bool prepare(const std::string& name, const char* sql, int nParams, std::string& error) {
    using namespace store_internal;
    if (prepared_.count(name)) return true;
    ResultPtr r(PQprepare(pg(), name.c_str(), sql, nParams, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      error = resultError(r.get(), pg());
      return false;
    }
    prepared_.insert(name);
    return true;
  }
  // For statements prepared through the pipeline.
  bool isPrepared(const std::string& name) const { return prepared_.count(name) != 0; }
  void markPrepared(const std::string& name) { prepared_.insert(name); }

 private:
  std::unique_ptr<PGconn, store_internal::PGconnCloser> pg_;
  std::unordered_set<std::string> prepared_;
};
