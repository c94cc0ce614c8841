// Open databases: busy state, generators and record locks; see database.h.
#include "server/db/database.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/core/text/text.h"
#include "server/config/errors.h"

namespace tarn {

namespace {

constexpr std::uint32_t kLastValue = std::numeric_limits<std::uint32_t>::max();
// The largest maximum a new generator may start from: its first value is
// then the last one it can give.
constexpr double kLargestStart = 4294967294.0;

// The bytes as the request carried them, for error texts.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// The key names the folder the files are in, not the client's spelling: a
// drive letter, the share's own name, '..' or a link to the folder give one
// database, so its record locks and generators are one set.
std::string DatabaseKey(const std::string& folder) {
  const std::wstring wide = kel::ToWide(folder);
  std::string file_name;
  if (!kel::PathToFileName(wide, file_name)) return kel::ToNarrow(kel::PathNormalize(wide));
  std::string located;
  if (char* real = ::realpath(file_name.c_str(), nullptr)) {
    located = real;
    std::free(real);
  } else {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file_name, ec);
    located = ec ? file_name : absolute.lexically_normal().string();
  }
  return kel::ToNarrow(kel::PathNormalize(kel::Utf8ToUtf16(located)));
}

std::string ResolveDatabaseFolder(const std::string& folder) {
  std::wstring local;
  if (!kel::PathToLocal(kel::ToWide(folder), local))
    throw db_error("Database folder " + Quoted(folder) + " cannot be resolved to a local path");
  std::string narrow;
  kel::WideToNarrow(local, narrow, 0);
  std::wstring back;
  kel::NarrowToWide(narrow, back, 0);
  if (back != local)
    throw db_error("Database folder " + Quoted(folder) + " has a local path without a Windows-1251 form");
  return narrow;
}

xIDatabase* xIDatabase::Factory(const std::string& folder, xTSteadyClock clock) {
  return new xTDatabase(folder, std::move(clock));
}

// Busy from construction to destruction, also when the work throws.
class xTDatabase::Operation {
 public:
  explicit Operation(xTDatabase& db) : db_(db) { db_.Begin(); }
  ~Operation() { db_.End(); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  xTDatabase& db_;
};

xTDatabase::xTDatabase(const std::string& folder, xTSteadyClock clock)
    : folder_(folder),
      clock_(std::move(clock)),
      busy_lock_(kel::xIMutex::Factory(false)),
      generator_lock_(nullptr),
      record_lock_(nullptr) {
  try {
    generator_lock_ = kel::xIMutex::Factory(false);
    record_lock_ = kel::xIMutex::Factory(false);
    last_use_.set_current();
    last_use_ms_ = clock_();
    Operation operation(*this);
    connection_.reset(bde_Connect::Factory(ResolveDatabaseFolder(folder_)));
  } catch (...) {
    delete record_lock_;
    delete generator_lock_;
    delete busy_lock_;
    throw;
  }
}

xTDatabase::~xTDatabase() {
  connection_.reset();
  delete record_lock_;
  delete generator_lock_;
  delete busy_lock_;
}

void xTDatabase::Begin() {
  kel::xTLockGuard guard(busy_lock_);
  ++busy_count_;
}

void xTDatabase::End() {
  kel::xTChrono now;
  now.set_current();
  const std::int64_t now_ms = clock_();
  kel::xTLockGuard guard(busy_lock_);
  --busy_count_;
  last_use_ = now;
  last_use_ms_ = now_ms;
}

kel::xTChrono xTDatabase::LastUse() {
  kel::xTLockGuard guard(busy_lock_);
  return last_use_;
}

std::int64_t xTDatabase::IdleMilliseconds() {
  const std::int64_t now_ms = clock_();
  kel::xTLockGuard guard(busy_lock_);
  return now_ms > last_use_ms_ ? now_ms - last_use_ms_ : 0;
}

bool xTDatabase::IsBusy() {
  kel::xTLockGuard guard(busy_lock_);
  return busy_count_ > 0;
}

void xTDatabase::Exec(const sTRequestContext&, const std::string& sql) {
  Operation operation(*this);
  connection_->Exec(sql);
}

void xTDatabase::SaveQuery(const sTRequestContext&, const std::string& sql, const std::string& table,
                           const std::string& type) {
  Operation operation(*this);
  connection_->Query(sql, table, type);
}

std::uint32_t xTDatabase::Advance(const std::string& name, std::uint32_t& stored) {
  if (stored == kLastValue) throw db_error("Generator " + Quoted(name) + " would pass 4294967295");
  return ++stored;
}

void xTDatabase::NextValue(const sTRequestContext&, const std::string& name, bool& unknown, std::uint32_t& value) {
  Operation operation(*this);
  kel::xTLockGuard guard(generator_lock_);
  auto found = generators_.find(name);
  if (found == generators_.end()) {
    unknown = true;
    value = 0;
    return;
  }
  value = Advance(name, found->second);
  unknown = false;
}

std::uint32_t xTDatabase::MaxOf(const std::string& table, const std::string& field) {
  std::unique_ptr<bde_Table> cursor(connection_->NewTable());
  cursor->OpenQuery("SELECT MAX(" + field + ") FROM " + table);
  if (!cursor->Next() || cursor->IsBlank(1)) return 0;
  // Read by the result's type: a maximum beyond 32 bits or with a fraction
  // comes back as a double, one of text as a string.
  double value = 0;
  switch (cursor->FieldType(1)) {
    case fldINT16:
      value = cursor->GetInt16(1);
      break;
    case fldINT32:
      value = cursor->GetInt32(1);
      break;
    case fldFLOAT:
      value = cursor->GetFloat(1);
      break;
    case fldBCD:
      value = cursor->GetBcd(1);
      break;
    default:
      throw db_error("The largest value of " + Quoted(field) + " in " + Quoted(table) + " is not a number");
  }
  if (value < 0) return 0;  // negative maxima are ignored
  if (value != std::floor(value) || value > kLargestStart)
    throw db_error("The largest value of " + Quoted(field) + " in " + Quoted(table) +
                   " is not a whole number up to 4294967294");
  return static_cast<std::uint32_t>(value);
}

std::uint32_t xTDatabase::NextValueFromMax(const sTRequestContext&, const std::string& name, const Pairs& pairs) {
  Operation operation(*this);
  kel::xTLockGuard guard(generator_lock_);
  auto found = generators_.find(name);
  if (found == generators_.end()) {
    std::uint32_t max = 0;
    for (const auto& [table, field] : pairs) max = std::max(max, MaxOf(table, field));
    found = generators_.emplace(name, max).first;
  }
  return Advance(name, found->second);
}

bool xTDatabase::Lock(const sTRequestContext& context, const std::string& table, int record, std::string& owner) {
  Operation operation(*this);
  kel::xTLockGuard guard(record_lock_);
  auto [entry, entered] = locks_[table].emplace(record, context.user);
  if (entered) return true;
  owner = entry->second;
  return false;
}

bool xTDatabase::Unlock(const sTRequestContext& context, const std::string& table, int record) {
  Operation operation(*this);
  kel::xTLockGuard guard(record_lock_);
  // Looks up without creating: unlocks of ever new names take no memory.
  auto records = locks_.find(table);
  if (records == locks_.end()) return false;
  auto lock = records->second.find(record);
  if (lock == records->second.end() || lock->second != context.user) return false;
  records->second.erase(lock);
  if (records->second.empty()) locks_.erase(records);
  return true;
}

void xTDatabase::UnlockAll(const sTRequestContext&) {
  Operation operation(*this);
  kel::xTLockGuard guard(record_lock_);
  locks_.clear();
}

}  // namespace tarn
