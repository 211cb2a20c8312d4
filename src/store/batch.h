// Storage: the statements of one unit of work (a crawled page) sent down one pooled
// connection in a single exchange, in libpq's pipeline mode.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

// Statements are queued with exec and go to the server together when the batch runs:
// on run(), on queryId (which needs its answer) and when the batch is destroyed. Each
// statement still runs on its own, in a transaction of its own, exactly as through
// Pool::exec: a failed one changes nothing for the others, and the server sees them in
// the order they were queued. Only the waiting is shared: one round trip instead of one
// per statement. The parameters are copied when queued, so they need not outlive the
// call. Not shared between threads.
class StatementBatch {
 public:
  explicit StatementBatch(Pool& pool);
  ~StatementBatch();
  StatementBatch(const StatementBatch&) = delete;
  StatementBatch& operator=(const StatementBatch&) = delete;

  // Queues a statement without result rows.
  void exec(const char* sql, std::initializer_list<Param> params = {});
  // Runs the queued statements and then this one, whose first row's first column is
  // an id (RETURNING id), as Pool::queryId reads it.
  Result<int64_t> queryId(const char* sql, std::initializer_list<Param> params = {});
  // Runs the queued statements. Their errors, in queue order, empty for a success.
  std::vector<std::string> run();
  // Statements queued and not yet sent.
  size_t size() const;

  struct Statement;
  struct Answer;

 private:
  // Sends `statements` and reads an answer for each into `answers`.
  void send(std::vector<Statement>& statements, std::vector<Answer>& answers);
  // Closes a connection of the pool that is not to be used again.
  void discard(std::unique_ptr<Connection> conn);

  Pool& pool_;
  std::vector<Statement> queued_;
};
