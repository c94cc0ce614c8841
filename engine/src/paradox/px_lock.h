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

#include "engine/src/file_util.h"

namespace engine::paradox {

// The engine's descriptor holder; closing it releases the lock.
using UniqueFd = engine::UniqueFd;

// Opens `path` (read-only, or read-write when `exclusive`) as a table file
// of its folder (no link out of it, no FIFO or device) and takes a
// shared or exclusive lock on the whole file, waiting at most `wait`.
// `what` names the table in error texts.
UniqueFd OpenLocked(const std::string& path, bool exclusive, std::chrono::milliseconds wait,
                    const std::string& what);

// Takes a lock at once or returns false.
bool TryLock(int fd, bool exclusive);

}  // namespace engine::paradox
