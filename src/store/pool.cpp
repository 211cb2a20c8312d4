#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/metrics.h"
#include "store/connection.h"
#include "store/store.h"

using namespace store_internal;

namespace {

// How long a caller waits for a connection in use to come back before it opens one
// more: a few statements' time, below the cost of opening one. And how long an opening
// may hold up the next before that one goes ahead anyway (a server slow to answer).
constexpr std::chrono::milliseconds kReuseWait{10};
constexpr std::chrono::seconds kStalledOpen{1};

// Every connection gives up on a server that does not finish the handshake within 5 s
// (one that accepts and never answers would otherwise hold its caller for good), and
// probes an idle link, so a peer that vanished is noticed in about a minute rather
// than the system's two hours. They come before the connection string, so a value the
// operator wrote there wins.
constexpr const char* kConnectDefaults[][2] = {{"connect_timeout", "5"},
                                               {"keepalives", "1"},
                                               {"keepalives_idle", "30"},
                                               {"keepalives_interval", "10"},
                                               {"keepalives_count", "3"}};

PGconn* connect(const std::string& conninfo) {
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : kConnectDefaults) {
    keys.push_back(key);
    values.push_back(value);
  }
  keys.push_back("dbname");  // expanded: the whole connection string
  values.push_back(conninfo.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1);
}

}  // namespace

std::unique_ptr<Pool> dbGlobal;

struct Pool::Outcome {
  ResultPtr result;
  std::string error;
};

Pool::Pool(std::string conninfo) : conninfo_(std::move(conninfo)) {}
Pool::~Pool() = default;

Result<std::unique_ptr<Pool>> Pool::open(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (!options) {
    std::string error = oneLine(err ? err : "invalid connection string");
    PQfreemem(err);
    return fail(std::move(error));
  }
  PQconninfoFree(options);
  return std::unique_ptr<Pool>(new Pool(conninfo));
}

void Pool::setMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  maxOpen_ = n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  freed_.notify_all();
}

void Pool::setMaxWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  maxWait_ = wait;
}

void Pool::setMaxIdleConns(int n) {
  std::lock_guard lock(mu_);
  maxIdle_ = n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    idle_.pop_back();
    --open_;
  }
}

int Pool::openConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::idleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

std::unique_ptr<Connection> Pool::acquire(std::string& error, bool& reused, bool fresh) {
  std::unique_ptr<Connection> evicted;  // closed outside the lock
  {
    std::unique_lock lock(mu_);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (!idle_.empty() && !fresh) {
        auto conn = std::move(idle_.front());
        idle_.pop_front();
        reused = true;
        return conn;
      }
      const bool room = maxOpen_ <= 0 || open_ < maxOpen_ || !idle_.empty();
      if (!room) {
        if (freed_.wait_until(lock, start + maxWait_) == std::cv_status::timeout) {
          error = "no free database connection within " + std::to_string(maxWait_.count()) +
                  " ms (all " + std::to_string(open_) + " in use)";
          return nullptr;
        }
        continue;
      }
      // Connections in use come back soon: one more is opened only after a wait, and
      // then one at a time, or one more for each further second waited.
      const bool inUse = open_ > static_cast<int>(idle_.size());
      const auto waited = std::chrono::steady_clock::now() - start;
      if (fresh || !inUse ||
          (waited >= kReuseWait && opening_ <= (waited - kReuseWait) / kStalledOpen))
        break;
      const auto next =
          waited < kReuseWait ? start + kReuseWait : start + kReuseWait + (opening_ * kStalledOpen);
      freed_.wait_until(lock, next);
    }
    if (maxOpen_ > 0 && open_ >= maxOpen_) {
      // Room for the new connection: the least recently used idle one goes.
      evicted = std::move(idle_.back());
      idle_.pop_back();
      --open_;
    }
    ++open_;
    ++opening_;
  }
  evicted.reset();
  reused = false;
  PGconn* raw = connect(conninfo_);
  auto conn = std::make_unique<Connection>(raw);
  const bool ok = raw && PQstatus(raw) == CONNECTION_OK;
  if (!ok) error = oneLine(raw ? PQerrorMessage(raw) : "out of memory");
  {
    std::lock_guard lock(mu_);
    --opening_;
    if (!ok) --open_;
  }
  freed_.notify_all();  // a waiter may open the next one
  if (!ok) return nullptr;
  return conn;
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  if (conn->broken() || PQtransactionStatus(conn->pg()) != PQTRANS_IDLE ||
      static_cast<int>(idle_.size()) >= maxIdle_) {
    conn.reset();
    --open_;
  } else {
    idle_.push_front(std::move(conn));  // most recently used first: warm connections stay warm
  }
  freed_.notify_one();
}

namespace {

// A statement that failed on an open connection: the server refused it, or the
// connection broke under it.
void countFailure(const Connection& conn) {
  metrics::countDatabaseError(conn.broken() ? metrics::DatabaseError::ConnectionLost
                                            : metrics::DatabaseError::Statement);
}

}  // namespace

Pool::Outcome Pool::run(const char* sql, std::initializer_list<Param> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.c_str());
  const std::string name = statementName(sql);

  // A pooled connection may have died since its last use (a server restart); such a
  // statement is tried once more on a new connection, not on another pooled one, since
  // after a restart every idle connection is as dead as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Outcome out;
    bool reused = false;
    auto conn = acquire(out.error, reused, attempt > 0);
    if (!conn) {
      metrics::countDatabaseError(metrics::DatabaseError::Connect);
      return out;
    }
    if (conn->prepare(name, sql, static_cast<int>(values.size()), out.error)) {
      out.result.reset(PQexecPrepared(conn->pg(), name.c_str(), static_cast<int>(values.size()),
                                      values.data(), nullptr, nullptr, 0));
      ExecStatusType status = out.result ? PQresultStatus(out.result.get()) : PGRES_FATAL_ERROR;
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        out.error = resultError(out.result.get(), conn->pg());
        out.result.reset();
      }
    }
    bool retry = attempt == 0 && !out.result && reused && conn->broken();
    if (!out.result && !retry) countFailure(*conn);
    release(std::move(conn));
    if (!retry) return out;
  }
  return {};  // not reached: the second attempt always returns
}

Result<void> Pool::ping() {
  Outcome out = run("SELECT 1", {});
  if (!out.result) return fail(std::move(out.error));
  return {};
}

Result<void> Pool::exec(const char* sql, std::initializer_list<Param> params) {
  Outcome out = run(sql, params);
  if (!out.result) return fail(std::move(out.error));
  return {};
}

Result<int64_t> Pool::queryId(const char* sql, std::initializer_list<Param> params) {
  Outcome out = run(sql, params);
  if (!out.result) return fail(std::move(out.error));
  if (PQntuples(out.result.get()) < 1 || PQnfields(out.result.get()) < 1 ||
      PQgetisnull(out.result.get(), 0, 0))
    return fail("no rows in result set");
  try {
    return int64_t{std::stoll(PQgetvalue(out.result.get(), 0, 0))};
  } catch (const std::exception&) {
    return fail("returned id is not an integer");
  }
}

Result<std::vector<Row>> Pool::query(const char* sql, std::initializer_list<Param> params) {
  Outcome out = run(sql, params);
  if (!out.result) return fail(std::move(out.error));
  PGresult* res = out.result.get();
  int rows = PQntuples(res), cols = PQnfields(res);
  std::vector<Row> r;
  r.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    Row row;
    row.reserve(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(res, i, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(
            std::string(PQgetvalue(res, i, c), static_cast<size_t>(PQgetlength(res, i, c))));
    }
    r.push_back(std::move(row));
  }
  return r;
}

Result<void> Pool::execScript(const std::string& text) {
  std::string error;
  bool reused = false;
  auto conn = acquire(error, reused, false);
  if (!conn) {
    metrics::countDatabaseError(metrics::DatabaseError::Connect);
    return fail(std::move(error));
  }
  ResultPtr result(PQexec(conn->pg(), text.c_str()));
  ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    error = resultError(result.get(), conn->pg());
    countFailure(*conn);
  }
  release(std::move(conn));
  if (!error.empty()) return fail(std::move(error));
  return {};
}
