#include "engine/src/sql/sql_pool.h"

#include <algorithm>

#include "engine/src/errors.h"

namespace engine {

SqlPool::Lease SqlPool::Take() {
  std::unique_ptr<SqlConnection> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw EngineError(DBIERR_INVALIDHANDLE, "the statement's database is closed");
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
      busy_.push_back(c.get());
    }
  }
  if (!c) {
    // Opened outside the lock: a new SQLite connection takes a while.
    auto fresh = std::make_unique<SqlConnection>();
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw EngineError(DBIERR_INVALIDHANDLE, "the statement's database is closed");
    busy_.push_back(fresh.get());
    c = std::move(fresh);
  }
  return Lease(*this, std::move(c));
}

void SqlPool::Return(std::unique_ptr<SqlConnection> c) noexcept {
  if (!c) return;
  std::unique_lock<std::mutex> lock(mu_);
  busy_.erase(std::find(busy_.begin(), busy_.end(), c.get()));
  if (closed_) {
    lock.unlock();
    c.reset();
    return;
  }
  idle_.push_back(std::move(c));
}

void SqlPool::Close() {
  std::vector<std::unique_ptr<SqlConnection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Under the lock: a busy connection is not closed before Return takes it.
    for (SqlConnection* c : busy_) c->Interrupt();
    idle.swap(idle_);
  }
}

}  // namespace engine
