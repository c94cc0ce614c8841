// One open database folder: its engine connection, its busy state, its
// auto-increment generators and its record locks.
//
// The database listener keeps one xIDatabase per folder, under the folder's
// DatabaseKey, made by xIDatabase::Factory on the first request for it and
// deleted when it has been idle too long. Generators (name -> last
// value given) and record locks (table -> record -> owner) live in memory
// only: a new object for the same folder starts without them.
//
// Every operation but LastUse, IdleMilliseconds and IsBusy is bracketed:
// while one runs the database is busy, and its end (also by exception) is
// the database's last use. Failures are exceptions: tarn::db_error (an
// engine failure, or the object's own checks: a generator at its end, a
// maximum that is no unsigned 32-bit number, a folder that is not found),
// or std::runtime_error naming an engine function that the
// library lacks.
//
// Threads: every operation may run on several threads at once. The busy
// count, the generators and the record locks each have a mutex of their
// own, never two held together; the generator mutex is held through the
// SELECT MAX queries of NextValueFromMax. Exec and SaveQuery take no lock.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/core/time/chrono.h"
#include "server/config/clock.h"
#include "server/db/bde_env.h"

namespace tarn {

class xTDataRoots;

// What every database operation is told of its request. The texts are the
// client's narrow texts exactly as sent.
struct sTRequestContext {
  std::string database;
  std::string user;
  int client_id = 0;
  int executor = 0;
};

// A folder's identity on disk (device and inode): one folder has one however
// it is spelled or reached (a drive letter or the share's own name, "..", a
// link, a bind mount, another letter case on a case-insensitive mount), and
// two folders that exist side by side never share one. The listener keys its
// open databases by it, so one folder has one set of generators and locks.
struct DatabaseKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const DatabaseKey&, const DatabaseKey&) = default;
};

// A request's folder as found on disk. It is found once per request, and
// that one folder gives the database's key and the real path that a new
// database opens, so that nothing is looked up twice with two answers.
struct sTDatabaseFolder {
  DatabaseKey key;
  std::string path;   // the real path, UTF-8: absolute, without links
  std::string named;  // as the client sent it, for error texts
};

// Finds the folder that a client names (narrow, Windows-1251): its "." and
// ".." parts taken out as text, drive-letter and network names through the
// path resolver hook, then part by part below a root as Windows finds a path
// (kel::PathFind: the exact spelling first, else the entry that matches
// ignoring letter case), a link followed only where its target lies under a
// root. With `roots`, only what lies under them is looked at; without, every
// folder. The key is that of the folder the walk opened, so a folder on the
// way swapped for a link meanwhile never lends it another folder's. Throws
// db_error, naming the folder, when it holds a NUL, does not resolve, is
// relative once resolved, lies outside the roots (whether or not it exists:
// nothing outside them is told apart), does not exist, cannot be opened or
// listed on the way, or has no Windows-1251 form. Nothing is made, and
// nothing stays open.
sTDatabaseFolder FindDatabaseFolder(const std::string& folder, const xTDataRoots* roots = nullptr);

// The identity of the folder at the real path `path` now, reached through no
// link (kel::PathOpenNoLinks); false when there is none (it was removed or
// renamed, or a link is on its way) or it cannot be opened.
bool FolderIdentity(const std::string& path, DatabaseKey& key);

class xIDatabase {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // Opens the engine connection on a found folder. The folder is opened by
  // its real path through no link (kel::PathOpenNoLinks) and must be the
  // folder that was found (its key), so that a name changed since it was
  // found leads nowhere else; the engine is handed that open folder as
  // "/proc/self/fd/N" for its DbiSetDirectory call, and the descriptor is
  // closed once the call returns (the engine keeps what it needs). Throws
  // db_error, naming the folder, when it cannot be opened, is another folder
  // now, or /proc is not there to hand it over. `clock` measures the idle
  // time (tests pass their own).
  static xIDatabase* Factory(const sTDatabaseFolder& folder, xTSteadyClock clock = SteadyMilliseconds);
  // FindDatabaseFolder, then the above.
  static xIDatabase* Factory(const std::string& folder, xTSteadyClock clock = SteadyMilliseconds);

  virtual ~xIDatabase() = default;
  // Local date and time of the end of the last operation.
  virtual kel::xTChrono LastUse() = 0;
  virtual bool IsBusy() = 0;
  // One SQL statement.
  virtual void Exec(const sTRequestContext& context, const std::string& sql) = 0;
  // A known generator moves on by one and gives its new value (unknown =
  // false); an unknown name gives unknown = true and value 0, and creates
  // nothing.
  virtual void NextValue(const sTRequestContext& context, const std::string& name, bool& unknown,
                         std::uint32_t& value) = 0;
  // A generator not yet known starts from the largest positive value of
  // "SELECT MAX(field) FROM table" over the pairs (0 when there is none);
  // then it moves on by one. A known one ignores the pairs.
  virtual std::uint32_t NextValueFromMax(const sTRequestContext& context, const std::string& name,
                                         const Pairs& pairs) = 0;
  // The query's rows saved as `table` of `type` (see bde_Connect::Query).
  virtual void SaveQuery(const sTRequestContext& context, const std::string& sql, const std::string& table,
                         const std::string& type) = 0;
  // True when the record is now locked for context.user; false, with the
  // holder in `owner`, when it was locked already (by anyone).
  virtual bool Lock(const sTRequestContext& context, const std::string& table, int record, std::string& owner) = 0;
  // True when context.user held the lock and it is gone.
  virtual bool Unlock(const sTRequestContext& context, const std::string& table, int record) = 0;
  // Removes every record lock of this database, whoever holds it.
  virtual void UnlockAll(const sTRequestContext& context) = 0;
  // Milliseconds on the steady clock since the last operation ended (or the
  // object was made); the idle closing goes by this, not by LastUse.
  virtual std::int64_t IdleMilliseconds() = 0;
  // Stops the statements running on this database (they fail as a failed
  // statement does, before their commit) and every later one: for a
  // listener that ends. From any thread.
  virtual void Interrupt() = 0;
};

class xTDatabase final : public xIDatabase {
 public:
  xTDatabase(const sTDatabaseFolder& folder, xTSteadyClock clock);
  ~xTDatabase() override;
  xTDatabase(const xTDatabase&) = delete;
  xTDatabase& operator=(const xTDatabase&) = delete;

  kel::xTChrono LastUse() override;
  bool IsBusy() override;
  void Exec(const sTRequestContext& context, const std::string& sql) override;
  void NextValue(const sTRequestContext& context, const std::string& name, bool& unknown,
                 std::uint32_t& value) override;
  std::uint32_t NextValueFromMax(const sTRequestContext& context, const std::string& name,
                                 const Pairs& pairs) override;
  void SaveQuery(const sTRequestContext& context, const std::string& sql, const std::string& table,
                 const std::string& type) override;
  bool Lock(const sTRequestContext& context, const std::string& table, int record, std::string& owner) override;
  bool Unlock(const sTRequestContext& context, const std::string& table, int record) override;
  void UnlockAll(const sTRequestContext& context) override;
  std::int64_t IdleMilliseconds() override;
  void Interrupt() override;

 private:
  class Operation;
  void Begin();
  void End();
  // The largest positive maximum of one (table, field) pair; 0 for none.
  std::uint32_t MaxOf(const std::string& table, const std::string& field);
  std::uint32_t Advance(const std::string& name, std::uint32_t& stored);

  sTDatabaseFolder folder_;
  std::unique_ptr<bde_Connect> connection_;
  xTSteadyClock clock_;
  kel::xTHolder<kel::xIMutex> busy_lock_;
  int busy_count_ = 0;
  kel::xTChrono last_use_;
  std::int64_t last_use_ms_ = 0;
  kel::xTHolder<kel::xIMutex> generator_lock_;
  std::map<std::string, std::uint32_t> generators_;
  kel::xTHolder<kel::xIMutex> record_lock_;
  std::map<std::string, std::map<int, std::string>> locks_;
};

}  // namespace tarn
