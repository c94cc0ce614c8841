// Reads tarnval2.ini in the order of its keys; see config.h.
#include "server/config/config.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "kel/core/ini/ini_file.h"
#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"

namespace tarn {

namespace {

// Built on the first call and kept for the process; C++ makes that first construction thread-safe.
// It guards the override text, which SetAppFolder writes and AppFolder reads from any thread.
kel::xIMutex* FolderLock() {
  static kel::xTHolder<kel::xIMutex> lock(kel::xIMutex::Factory(false));
  return lock.Get();
}

// Empty means no override.
std::wstring& FolderOverride() {
  static std::wstring folder;
  return folder;
}

// The override is copied out while the lock is held, so a concurrent SetAppFolder cannot change it
// mid-copy; the program's own folder is fetched after the lock is released.
std::wstring AppFolder() {
  {
    kel::xTLockGuard guard(FolderLock());
    if (!FolderOverride().empty()) return FolderOverride();
  }
  return kel::GetDirApp();
}

constexpr int kDefaultSecurityLevel = 5;

}  // namespace

// The tests show three cases: a relative path is joined under AppFolder, an absolute one comes
// back unchanged, and the result is empty when ".." parts climb above the root, e.g. folder "/a"
// with "..\\..\\x".
std::wstring MakeAppPath(const std::wstring& path) {
  std::wstring out;
  kel::PathCombine(AppFolder(), path, out);
  return out;
}

void SetAppFolder(const std::wstring& folder) {
  kel::xTLockGuard guard(FolderLock());
  FolderOverride() = folder;
}

// Widening to 64 bits before multiplying keeps the product exact. 2147483 s gives 2147483000
// unchanged, while 2147484 s gives 2147484000 and is clamped to INT_MAX 2147483647; INT_MIN
// seconds ends at INT_MIN.
int SecondsToMilliseconds(int seconds) {
  std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
  ms = std::clamp<std::int64_t>(ms, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return static_cast<int>(ms);
}

xTConfig::xTConfig() {
  SetDefaults();
  // The loader sets every value, so 5 holds whenever the key is missing.
  security_level_ = 0;
  Load();
}

void xTConfig::SetDefaults() {
  port_ = 85;
  exec_pool_size_ = 5;
  security_level_ = kDefaultSecurityLevel;
  http_port_ = 80;
  http_enable_ = true;
  http_folder_ = L"WWW";
  log_file_ = L"tarnval2.log";
  log_level_ = 4;
  trace_ = false;
  trace_file_ = L"trace.log";
  ca_file_.clear();
  cert_file_.clear();
  key_file_.clear();
  key_password_.clear();
  ciphers_.clear();
  ssl_log_.clear();
  ssl_log_level_ = -1;
  server_socket_timeout_ = 1000;
  client_socket_timeout_ = 100;
  tail_socket_timeout_ = 10000;
  close_db_time_ = SecondsToMilliseconds(300);
  answer_wait_time_ = SecondsToMilliseconds(600);
  drive_mapping_.clear();
  data_roots_.clear();
  serve_all_folders_ = false;
}

void xTConfig::Load() {
  const kel::xTIniFile ini(MakeAppPath(L"tarnval2.ini"));
  port_ = ini.get_int("Server", "Port", 85);
  // A pool size outside 1..10 is pulled in, so 0 or -7 gives 1 and 11 gives 10. No other number
  // here is range-checked, so a negative port is kept.
  exec_pool_size_ = std::clamp(ini.get_int("Server", "ExecPoolSize", 5), 1, 10);
  security_level_ = ini.get_int("Server", "SecurityLevel", kDefaultSecurityLevel);
  http_port_ = ini.get_int("HTTP", "Port", 80);
  http_enable_ = ini.get_bool("HTTP", "Enable", true);
  http_folder_ = ini.get_string("HTTP", "Folder", L"WWW");
  log_file_ = ini.get_string("Common", "LogFile", L"tarnval2.log");
  log_level_ = ini.get_int("Common", "LogLevel", 4);
  trace_ = ini.get_bool("Server", "Trace", false);
  trace_file_ = ini.get_string("Server", "TraceFile", L"trace.log");
  ca_file_ = ini.get_string("Security", "CAFile", L"");
  cert_file_ = ini.get_string("Security", "CertFile", L"");
  key_file_ = ini.get_string("Security", "KeyFile", L"");
  key_password_ = ini.get_string("Security", "KeyPswd", L"");
  ciphers_ = ini.get_string("Security", "Ciphers", L"");
  ssl_log_ = ini.get_string("Security", "SSLLog", L"");
  // -1 marks the level as not configured, and SSLLogLevel then asks the socket library; a
  // configured -1 is treated the same way.
  ssl_log_level_ = ini.get_int("Security", "SSLLogLevel", -1);
  server_socket_timeout_ = ini.get_int("Advanced", "ServerSocketTimeout", 1000);
  client_socket_timeout_ = ini.get_int("Advanced", "ClientSocketTimeout", 100);
  tail_socket_timeout_ = ini.get_int("Advanced", "TailSocketTimeout", 10000);
  close_db_time_ = SecondsToMilliseconds(ini.get_int("Advanced", "CloseDbTime", 300));
  answer_wait_time_ = SecondsToMilliseconds(ini.get_int("Advanced", "AnswerWaitTime", 600));
  data_roots_ = ini.get_string("Server", "DataRoots", L"");
  serve_all_folders_ = ini.get_bool("Server", "ServeAllFolders", false);

  // Cleared first, so a second Load keeps no mapping whose key left the file. Keys with empty
  // values are skipped, and std::map orders the rest by key.
  drive_mapping_.clear();
  std::vector<std::wstring> keys;
  ini.get_keys("DriveMapping", keys);
  for (const std::wstring& key : keys) {
    std::wstring value = ini.get_string(L"DriveMapping", key.c_str(), L"");
    if (!value.empty()) drive_mapping_[key] = value;
  }
}

// Each piece is trimmed and made absolute. A piece whose path comes back empty from MakeAppPath is
// dropped, so the result can be shorter than the list.
std::vector<std::wstring> xTConfig::DataRoots() const {
  std::vector<std::wstring> roots;
  for (const std::wstring& piece : SplitList(data_roots_)) {
    const std::wstring root = MakeAppPath(kel::Trimmed(piece));
    if (!root.empty()) roots.push_back(root);
  }
  return roots;
}

// Each pass takes the text from `from` up to the next ';' or the end, and the loop stops once
// `from` passes the size. "a;;b" gives "a" and "b", an empty text gives nothing, and a trailing
// ';' adds no piece.
std::vector<std::wstring> SplitList(const std::wstring& text) {
  std::vector<std::wstring> pieces;
  std::wstring::size_type from = 0;
  while (from <= text.size()) {
    std::wstring::size_type semi = text.find(L';', from);
    if (semi == std::wstring::npos) semi = text.size();
    if (semi > from) pieces.push_back(text.substr(from, semi - from));
    from = semi + 1;
  }
  return pieces;
}

// Starts from the library's current values and replaces only those set in the file. The file names
// are made absolute; the password is copied as written.
void xTConfig::GetSecurityParams(kel::sTSocketSecurityParam& p) const {
  kel::GetSocketSecurityParams(p);
  if (!ca_file_.empty()) p.ca_file = MakeAppPath(ca_file_);
  if (!cert_file_.empty()) p.cert_file = MakeAppPath(cert_file_);
  if (!key_file_.empty()) p.key_file = MakeAppPath(key_file_);
  if (!key_password_.empty()) p.key_password = key_password_;
}

// Both the configured name and the library's fall-back go through MakeAppPath, so a relative
// library name lands in the application folder.
std::wstring xTConfig::SSLLog() const {
  if (!ssl_log_.empty()) return MakeAppPath(ssl_log_);
  std::wstring file;
  int level = 0;
  kel::GetSocketSecurityLog(file, level);
  return MakeAppPath(file);
}

int xTConfig::SSLLogLevel() const {
  if (ssl_log_level_ != -1) return ssl_log_level_;
  std::wstring file;
  int level = 0;
  kel::GetSocketSecurityLog(file, level);
  return level;
}

}  // namespace tarn
