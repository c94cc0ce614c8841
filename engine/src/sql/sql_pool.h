// The SQL connections of one database handle. Each running statement owns
// one connection for its whole run; a connection that is free again is kept,
// with its declared tables and compiled statements, for the next statement.
// The pool grows to the number of statements that run at once and never
// makes a statement wait for a connection: statements of one handle are
// kept apart only by the locks of the table files they open, as statements
// of two handles or two processes are.
//
// Safe from several threads. Close stops the statements running on the
// handle: each fails before its commit, as a failed statement does.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/src/sql/sql_connection.h"

namespace engine {

class SqlPool {
 public:
  // A connection owned by one statement; it goes back to the pool (or, once
  // the pool is closed, away) when the lease ends.
  class Lease {
   public:
    Lease(SqlPool& pool, std::unique_ptr<SqlConnection> c) : pool_(pool), c_(std::move(c)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.Return(std::move(c_)); }
    SqlConnection* operator->() const { return c_.get(); }

   private:
    SqlPool& pool_;
    std::unique_ptr<SqlConnection> c_;
  };

  SqlPool() = default;
  SqlPool(const SqlPool&) = delete;
  SqlPool& operator=(const SqlPool&) = delete;

  // An idle connection, or a new one. Throws EngineError
  // (DBIERR_INVALIDHANDLE) once the pool is closed.
  Lease Take();
  // Interrupts every running statement, drops the idle connections and
  // refuses later takes. A statement past its last step still commits.
  void Close();

 private:
  void Return(std::unique_ptr<SqlConnection> c) noexcept;

  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<SqlConnection>> idle_;  // the last one returned is taken first: its caches are warm
  std::vector<SqlConnection*> busy_;
};

}  // namespace engine
