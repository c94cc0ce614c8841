// Open databases: busy state, generators and record locks; see database.h.
#include "server/db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <limits>
#include <system_error>

#include "kel/core/fd/unique_fd.h"
#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "server/config/errors.h"
#include "server/config/log.h"
#include "server/db/data_roots.h"

namespace tarn {

namespace {

constexpr std::uint32_t kLastValue = std::numeric_limits<std::uint32_t>::max();
// The largest maximum a new generator may start from: its first value is
// then the last one it can give.
constexpr double kLargestStart = 4294967294.0;

// The bytes as the request carried them, for error texts.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A folder error's text, naming the folder as the client sent it.
db_error FolderError(const char* key, const std::string& folder, int error = 0) {
  kel::xTMsgParams params = {kel::MsgParam(L"DB", kel::ToWide(folder))};
  if (error != 0) params.push_back(kel::MsgParam(L"ERR", kel::Utf8ToUtf16(std::generic_category().message(error))));
  return db_error(kel::ToNarrow(kel::ReplaceParams(LocalizedText(key), params)));
}

DatabaseKey KeyOf(const struct stat& info) {
  return DatabaseKey{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The folder that was found, opened for the engine through no link and
// checked to be that folder; the engine opens it as /proc/self/fd/N, which
// stands for this descriptor whatever is renamed meanwhile.
class xTOpenedFolder {
 public:
  // The descriptor is held from the open on, so that a refusal below
  // closes it as it throws.
  explicit xTOpenedFolder(const sTDatabaseFolder& folder)
      : fd_(kel::PathOpenNoLinks(folder.path, O_RDONLY | O_DIRECTORY)) {
    if (!fd_) throw FolderError("db_folder_failed", folder.named, errno);
    struct stat opened, named;
    if (::fstat(fd_.get(), &opened) != 0) throw FolderError("db_folder_failed", folder.named, errno);
    if (KeyOf(opened) != folder.key) throw FolderError("db_folder_changed", folder.named);
    engine_name_ = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::stat(engine_name_.c_str(), &named) != 0 || KeyOf(named) != folder.key)
      throw FolderError("db_folder_no_proc", folder.named);
  }
  xTOpenedFolder(const xTOpenedFolder&) = delete;
  xTOpenedFolder& operator=(const xTOpenedFolder&) = delete;

  const std::string& EngineName() const { return engine_name_; }

 private:
  kel::UniqueFd fd_;
  std::string engine_name_;
};

// Without roots every folder may be reached.
const kel::xTPathRoots& Everything() {
  static const kel::xTPathRoots everything = [] {
    kel::xTPathRoots roots;
    roots.Add("/");
    return roots;
  }();
  return everything;
}

}  // namespace

bool FolderIdentity(const std::string& path, DatabaseKey& key) {
  const kel::UniqueFd folder(kel::PathOpenNoLinks(path, O_PATH | O_DIRECTORY));
  struct stat info;
  if (!folder || ::fstat(folder.get(), &info) != 0) return false;
  key = KeyOf(info);
  return true;
}

sTDatabaseFolder FindDatabaseFolder(const std::string& folder, const xTDataRoots* roots) {
  // A NUL would cut the folder short: "D:\\<NUL>/etc" is not "D:\\".
  if (folder.find('\0') != std::string::npos) throw db_error(LocalizedTextNarrow("db_folder_nul"));
  // "." and ".." go as text first, as Windows takes them: what lies outside
  // the path's own parts is never looked at.
  std::string file_name;
  if (!kel::PathToFileName(kel::PathWithoutDots(kel::ToWide(folder)), file_name))
    throw FolderError("db_folder_unresolved", folder);
  // Relative to the server's working folder means nothing to a client.
  if (file_name.empty() || file_name[0] != '/') throw FolderError("db_folder_relative", folder);
  const kel::sTPathFound walk =
      kel::PathFind(file_name, roots != nullptr ? roots->Paths() : Everything(), kel::PathMatch::kWindows);
  if (walk.end == kel::PathEnd::kOutside) throw FolderError("db_folder_outside", folder);
  if (walk.end == kel::PathEnd::kFailed) throw FolderError("db_folder_failed", folder, walk.error);
  if (walk.end != kel::PathEnd::kFound || !walk.folder) throw FolderError("db_folder_missing", folder);
  sTDatabaseFolder found;
  found.path = walk.real;
  found.named = folder;
  // The key is the folder's that the walk opened, never one a link put in
  // its path since leads to.
  struct stat info;
  if (::fstat(walk.fd.get(), &info) != 0) throw FolderError("db_folder_failed", folder, errno);
  found.key = KeyOf(info);
  // The engine's texts name the folder's files in Windows-1251.
  const std::wstring wide = kel::Utf8ToUtf16(found.path);
  std::string narrow;
  kel::WideToNarrow(wide, narrow, 0);
  std::wstring back;
  kel::NarrowToWide(narrow, back, 0);
  if (back != wide) throw FolderError("db_folder_codepage", folder);
  return found;
}

xIDatabase* xIDatabase::Factory(const sTDatabaseFolder& folder, xTSteadyClock clock) {
  return new xTDatabase(folder, std::move(clock));
}

xIDatabase* xIDatabase::Factory(const std::string& folder, xTSteadyClock clock) {
  return Factory(FindDatabaseFolder(folder), std::move(clock));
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

xTDatabase::xTDatabase(const sTDatabaseFolder& folder, xTSteadyClock clock)
    : folder_(folder),
      clock_(std::move(clock)),
      busy_lock_(kel::xIMutex::Factory(false)),
      generator_lock_(kel::xIMutex::Factory(false)),
      record_lock_(kel::xIMutex::Factory(false)) {
  last_use_.set_current();
  last_use_ms_ = clock_();
  Operation operation(*this);
  const xTOpenedFolder opened(folder_);
  connection_.reset(bde_Connect::Factory(opened.EngineName()));
}

// The engine connection closes before the locks go.
xTDatabase::~xTDatabase() { connection_.reset(); }

void xTDatabase::Begin() {
  kel::xTLockGuard guard(busy_lock_.Get());
  ++busy_count_;
}

void xTDatabase::End() {
  kel::xTChrono now;
  now.set_current();
  const std::int64_t now_ms = clock_();
  kel::xTLockGuard guard(busy_lock_.Get());
  --busy_count_;
  last_use_ = now;
  last_use_ms_ = now_ms;
}

kel::xTChrono xTDatabase::LastUse() {
  kel::xTLockGuard guard(busy_lock_.Get());
  return last_use_;
}

std::int64_t xTDatabase::IdleMilliseconds() {
  const std::int64_t now_ms = clock_();
  kel::xTLockGuard guard(busy_lock_.Get());
  return now_ms > last_use_ms_ ? now_ms - last_use_ms_ : 0;
}

void xTDatabase::Interrupt() { connection_->Interrupt(); }

bool xTDatabase::IsBusy() {
  kel::xTLockGuard guard(busy_lock_.Get());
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
  kel::xTLockGuard guard(generator_lock_.Get());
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
  kel::xTLockGuard guard(generator_lock_.Get());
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
  kel::xTLockGuard guard(record_lock_.Get());
  auto [entry, entered] = locks_[table].emplace(record, context.user);
  if (entered) return true;
  owner = entry->second;
  return false;
}

bool xTDatabase::Unlock(const sTRequestContext& context, const std::string& table, int record) {
  Operation operation(*this);
  kel::xTLockGuard guard(record_lock_.Get());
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
  kel::xTLockGuard guard(record_lock_.Get());
  locks_.clear();
}

}  // namespace tarn
