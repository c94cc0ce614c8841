// Opening a table file under an OFD lock with a bounded wait.
//
// OFD locks belong to the open file description, so two opens in one
// process (two threads, two handles) exclude each other as two processes do.
// Tables are replaced by renaming a new file into place; a waiter that got
// its lock on a file that has meanwhile been replaced drops it and tries the
// file that the path names now.
//
// Ownership: the caller owns the returned descriptor; closing it releases
// the lock. Errors: TableError kErrNoSuchTable (no file), kErrTableLocked
// (the wait ran out), kErrIo (anything else).
#pragma once

#include <chrono>
#include <string>

namespace engine::paradox {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` (read-only, or read-write when `exclusive`) and takes a
// shared or exclusive lock on the whole file, waiting at most `wait`.
// `what` names the table in error texts.
UniqueFd OpenLocked(const std::string& path, bool exclusive, std::chrono::milliseconds wait,
                    const std::string& what);

// Takes a lock at once or returns false.
bool TryLock(int fd, bool exclusive);

}  // namespace engine::paradox
