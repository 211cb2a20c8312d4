// The statement batch, in libpq's pipeline mode: everything is sent, then the answers
// are read back in order (see pipeline() for how the statements are grouped).
//
// A pooled connection that shows data or an end while it sits idle was dropped by the
// server (a restart): it is closed and a new one taken before anything is sent. If the
// connection breaks while the batch runs on a reused connection, the statements left
// without an answer are sent once more on a new connection, as Pool does for one
// statement.
#include "store/batch.h"

#include "core/metrics.h"

#include <poll.h>

#include <algorithm>
#include <unordered_map>

#include "store/connection.h"

using namespace store_internal;

struct StatementBatch::Statement {
  const char* sql;
  std::string name;
  std::vector<std::string> values;
};

struct StatementBatch::Answer {
  bool done = false;  // the server answered (with a result or an error)
  ResultPtr result;   // set on success
  std::string error;
};

namespace {

using Answer = StatementBatch::Answer;

// True when an idle connection has something to read: it was closed or sent a
// termination notice while it waited, which happens when the server goes away.
bool droppedWhileIdle(PGconn* pg) {
  pollfd p{PQsocket(pg), POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// The result of one statement and the null result that ends it; false when the
// connection failed on the way. `aborted` is set when the server skipped the statement
// because an earlier one of its transaction failed.
bool readResult(PGconn* pg, ResultPtr& result, std::string& error, bool& aborted) {
  result.reset(PQgetResult(pg));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  aborted = status == PGRES_PIPELINE_ABORTED;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    error = resultError(result.get(), pg);
    result.reset();
    if (!aborted && PQstatus(pg) != CONNECTION_OK) return false;
  }
  ResultPtr end(PQgetResult(pg));
  if (end) error = "unexpected result in pipeline";
  return !end;
}

bool readSync(PGconn* pg) {
  ResultPtr sync(PQgetResult(pg));
  return sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
}

bool sendStatement(PGconn* pg, const StatementBatch::Statement& s,
                   std::vector<const char*>& values) {
  values.clear();
  for (const std::string& v : s.values) values.push_back(v.c_str());
  return PQsendQueryPrepared(pg, s.name.c_str(), static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0) == 1;
}

// Runs statements [from, end) on `conn`: first the Parse of each statement not yet
// prepared there, each with its sync; then the statements. Two or more go as one group
// with one sync: one transaction on the server. When a statement of the group fails,
// the server undoes the group and skips the rest, and the statements are sent once more
// with a sync after each, so each runs on its own as through Pool::exec and the
// failures are its own. Statements left without an answer when the connection fails
// keep the connection's error.
void pipeline(Connection& conn, std::vector<StatementBatch::Statement>& statements, size_t from,
              std::vector<Answer>& answers) {
  PGconn* pg = conn.pg();
  auto failRest = [&](const std::string& error) {
    for (size_t i = from; i < statements.size(); ++i)
      if (!answers[i].done) answers[i].error = error.empty() ? resultError(nullptr, pg) : error;
  };
  if (PQenterPipelineMode(pg) != 1) {
    failRest("");
    return;
  }
  struct Exit {
    PGconn* pg;
    ~Exit() { PQexitPipelineMode(pg); }
  } exitPipeline{pg};

  std::vector<std::string> parses;
  for (size_t i = from; i < statements.size(); ++i) {
    const StatementBatch::Statement& s = statements[i];
    if (conn.isPrepared(s.name) || std::find(parses.begin(), parses.end(), s.name) != parses.end())
      continue;
    if (PQsendPrepare(pg, s.name.c_str(), s.sql, static_cast<int>(s.values.size()), nullptr) != 1 ||
        PQpipelineSync(pg) != 1)
      return failRest("");
    parses.push_back(s.name);
  }
  std::unordered_map<std::string, std::string> parseErrors;
  for (const std::string& name : parses) {
    ResultPtr result;
    std::string error;
    bool aborted = false;
    if (!readResult(pg, result, error, aborted) || !readSync(pg)) return failRest(error);
    if (result)
      conn.markPrepared(name);
    else
      parseErrors[name] = error;
  }

  // A statement whose Parse failed reports that failure, as Pool::exec does.
  std::vector<size_t> runnable;
  for (size_t i = from; i < statements.size(); ++i) {
    if (auto it = parseErrors.find(statements[i].name); it != parseErrors.end()) {
      answers[i].done = true;
      answers[i].error = it->second;
    } else {
      runnable.push_back(i);
    }
  }
  std::vector<const char*> values;
  if (runnable.size() >= 2) {
    for (size_t i : runnable)
      if (!sendStatement(pg, statements[i], values)) return failRest("");
    if (PQpipelineSync(pg) != 1) return failRest("");
    std::vector<ResultPtr> results(runnable.size());
    bool groupFailed = false;
    for (size_t k = 0; k < runnable.size(); ++k) {
      std::string error;
      bool aborted = false;
      if (!readResult(pg, results[k], error, aborted)) return failRest(error);
      if (!results[k]) groupFailed = true;
    }
    if (!readSync(pg)) return failRest("");
    if (!groupFailed) {
      for (size_t k = 0; k < runnable.size(); ++k) {
        answers[runnable[k]].done = true;
        answers[runnable[k]].result = std::move(results[k]);
      }
      return;
    }
  }
  for (size_t i : runnable)
    if (!sendStatement(pg, statements[i], values) || PQpipelineSync(pg) != 1) return failRest("");
  for (size_t i : runnable) {
    Answer& a = answers[i];
    std::string error;
    bool aborted = false;
    if (!readResult(pg, a.result, error, aborted) || !readSync(pg)) return failRest(error);
    a.done = true;
    a.error = std::move(error);
  }
}

}  // namespace

StatementBatch::StatementBatch(Pool& pool) : pool_(pool) {}

StatementBatch::~StatementBatch() {
  run();
}

void StatementBatch::exec(const char* sql, std::initializer_list<Param> params) {
  Statement& s = queued_.emplace_back(Statement{sql, statementName(sql), {}});
  s.values.reserve(params.size());
  for (const Param& p : params) s.values.emplace_back(p.c_str());
}

Result<int64_t> StatementBatch::queryId(const char* sql, std::initializer_list<Param> params) {
  exec(sql, params);
  std::vector<Statement> statements = std::move(queued_);
  queued_.clear();
  std::vector<Answer> answers(statements.size());
  send(statements, answers);
  Answer& last = answers.back();
  if (!last.result) return fail(std::move(last.error));
  PGresult* res = last.result.get();
  if (PQntuples(res) < 1 || PQnfields(res) < 1 || PQgetisnull(res, 0, 0))
    return fail("no rows in result set");
  try {
    return int64_t{std::stoll(PQgetvalue(res, 0, 0))};
  } catch (const std::exception&) {
    return fail("returned id is not an integer");
  }
}

size_t StatementBatch::size() const {
  return queued_.size();
}

std::vector<std::string> StatementBatch::run() {
  std::vector<std::string> errors;
  if (queued_.empty()) return errors;
  std::vector<Statement> statements = std::move(queued_);
  queued_.clear();
  std::vector<Answer> answers(statements.size());
  send(statements, answers);
  errors.reserve(answers.size());
  for (Answer& a : answers) errors.push_back(std::move(a.error));
  return errors;
}

void StatementBatch::send(std::vector<Statement>& statements, std::vector<Answer>& answers) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    bool reused = false;
    std::unique_ptr<Connection> conn = pool_.acquire(error, reused, attempt > 0);
    if (conn && reused && droppedWhileIdle(conn->pg())) {
      discard(std::move(conn));
      conn = pool_.acquire(error, reused, true);
    }
    // Unanswered statements, from the first one on.
    size_t from = 0;
    while (from < statements.size() && answers[from].done) ++from;
    if (!conn) {
      for (size_t i = from; i < statements.size(); ++i) {
        answers[i].error = error;
        metrics::countDatabaseError(metrics::DatabaseError::Connect);
      }
      return;
    }
    for (size_t i = from; i < statements.size(); ++i) answers[i].error.clear();
    pipeline(*conn, statements, from, answers);
    const bool retry = attempt == 0 && reused && conn->broken() && !answers.back().done;
    if (!retry) {
      for (size_t i = from; i < statements.size(); ++i)
        if (!answers[i].error.empty())
          metrics::countDatabaseError(conn->broken() ? metrics::DatabaseError::ConnectionLost
                                                     : metrics::DatabaseError::Statement);
    }
    if (PQpipelineStatus(conn->pg()) != PQ_PIPELINE_OFF)
      discard(std::move(conn));  // left in pipeline mode: of no use to Pool's statements
    else
      pool_.release(std::move(conn));
    if (!retry) return;
  }
}

void StatementBatch::discard(std::unique_ptr<Connection> conn) {
  conn.reset();
  std::lock_guard lock(pool_.mu_);
  --pool_.open_;
  pool_.freed_.notify_one();
}
