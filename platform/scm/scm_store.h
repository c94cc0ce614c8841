// The service database on disk, shared by the manager's calls, the
// dispatcher and the tarn-scm command.
//
// Layout under the root folder:
//   .lock                      held while services are created, changed, removed
//   services/<key>/config      name, display name, path, types; replaced by rename
//   services/<key>/status      the status record, replaced by rename
//   services/<key>/lock        held while the status record is written (root only)
//   services/<key>/live        liveness lock: held by the service's process (root only)
//   services/<key>/control     the dispatcher's control socket
// <key> is the service name folded to lower case, in UTF-8 (see KeyOf). Lock files are
// mode 0600: flock ignores the open mode, so a lock that every user could
// open could be held by any user, hanging the manager or faking a live
// service.
//
// Nothing here throws or sets the last error; results say what happened and
// the callers map them to Win32 codes. Safe from any thread: every change is
// guarded by a file lock, so several processes may work on one database.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace scm::store {

// --- Texts -------------------------------------------------------------------

std::string Utf16ToUtf8(const std::wstring& text);
std::wstring Utf8ToUtf16(const std::string& text);

// Case folding for names: Latin, Latin-1 and Cyrillic capitals to small.
std::wstring FoldCase(const std::wstring& text);

// Whether UTF-8 holds the text unchanged: no unpaired surrogate, no unit
// beyond U+FFFF. Texts that fail would be stored changed.
bool StoresWhole(const std::wstring& text);

// A service name that may be stored: 1 to 256 units, no '/' or '\', no NUL,
// not "." or "..", and stored whole.
bool IsValidServiceName(const std::wstring& name);

// The folder name of a service: the folded name in UTF-8, or for a name of
// more than 200 bytes its first 200 bytes or less, "~" and 16 hex digits of
// a hash of the whole.
std::string KeyOf(const std::wstring& name);

// --- Records -----------------------------------------------------------------

struct Config {
  std::string id;  // unique for each installation of a name
  std::wstring name;
  std::wstring display_name;
  std::wstring binary_path;
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  bool marked_for_delete = false;
};

std::string FormatConfig(const Config& c);
std::optional<Config> ParseConfig(const std::string& text);

struct Status {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  pid_t pid = 0;  // the service's process, 0 when not known
};

std::string FormatStatus(const Status& s);
// A record that cannot be read is a stopped service.
Status ParseStatus(const std::string& text);

// --- Locks -------------------------------------------------------------------

// An flock on a file, released by the destructor.
class FileLock {
 public:
  enum Mode { kShared, kExclusive };
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;

  // Opens (creating it when `create`) and locks; false on failure.
  bool Lock(const std::string& path, Mode mode, bool create);
  bool TryLock(const std::string& path, Mode mode, bool create);
  bool locked() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Release();

 private:
  bool Open(const std::string& path, bool create);
  int fd_ = -1;
};

// --- The database ------------------------------------------------------------

class Database {
 public:
  explicit Database(std::string root);

  const std::string& root() const { return root_; }
  std::string ServiceDir(const std::string& key) const;
  std::string DbLockPath() const { return root_ + "/.lock"; }

  // The caller may change the database: it can write the root folder (or
  // create it).
  bool Writable() const;
  // Creates the root and services folders (mode 0755) when missing.
  bool EnsureFolders() const;

  std::optional<Config> ReadConfig(const std::string& key) const;
  // A service folder (or anything else at its place) without a readable
  // configuration of its own: missing, unreadable, or naming another folder.
  // No service is there, but its place is taken until it is removed.
  bool IsDamaged(const std::string& key) const;
  bool WriteConfig(const std::string& key, const Config& c) const;
  std::vector<std::string> Keys() const;

  // Creates a service folder with its files in one rename; false with
  // errno EEXIST when the key is taken.
  bool CreateService(const Config& c) const;
  // Removes a service folder: renamed out of the way first, so that it
  // vanishes at once for every reader. What is not a folder (a link, a
  // file) is removed itself, never what it points to.
  bool RemoveService(const std::string& key) const;

  // The status record as stored.
  Status ReadStatusRaw(const std::string& key) const;
  bool WriteStatus(const std::string& key, const Status& s) const;

  // The status record, corrected for a process that has died: a state other
  // than STOPPED without a holder of the liveness lock becomes STOPPED with
  // ERROR_PROCESS_ABORTED (written back when the caller may write). *died
  // tells whether that happened now.
  Status ReadStatus(const std::string& key, bool* died = nullptr) const;

  // Whether a process holds the liveness lock of the service. A caller that
  // may not open the lock asks whether the recorded process exists.
  bool IsAlive(const std::string& key) const;

  // Removes a service marked for deletion whose process is gone; true when
  // it was removed.
  bool CompleteDeletion(const std::string& key, const std::string& id) const;

 private:
  bool AliveFor(const std::string& key, const Status& s) const;
  std::string root_;
};

// --- Messages between the manager and the service process ----------------------
//
// All travel as single packets on AF_UNIX SOCK_SEQPACKET sockets: on the
// descriptor that a started process inherits, and on the control socket.

enum : std::uint32_t {
  kMsgPid = 0x54530001,         // first child -> manager: the service's pid
  kMsgExecFailed = 0x54530002,  // service process -> manager: errno of exec
  kMsgHello = 0x54530003,       // dispatcher -> manager: connected, with its pid
  kMsgArgs = 0x54530004,        // manager -> dispatcher: start arguments
  kMsgControl = 0x54530005,     // ControlService -> dispatcher
  kMsgReply = 0x54530006,       // dispatcher -> ControlService
};

struct ChildMsg {
  std::uint32_t kind;
  std::int32_t value;
};

struct ControlMsg {
  std::uint32_t kind;
  std::uint32_t control;
};

struct ReplyMsg {
  std::uint32_t kind;
  std::uint32_t error;  // 0, or the Win32 error of the delivery
  SERVICE_STATUS status;
};

// The start arguments in one packet: kMsgArgs, then UTF-8 texts each ended
// by NUL. Empty optional when the packet is not one.
std::string FormatArgs(const std::vector<std::wstring>& args);
std::optional<std::vector<std::wstring>> ParseArgs(const std::string& packet);

// The address of a control socket. Paths too long for sun_path go through
// /proc/self/fd of the opened folder.
class SocketAddress {
 public:
  SocketAddress() = default;
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool Set(const std::string& dir, const std::string& file);
  const struct sockaddr* addr() const;
  unsigned len() const;

 private:
  unsigned char storage_[112] = {};
  unsigned len_ = 0;
  int dir_fd_ = -1;
};

// Reads one packet, waiting at most `timeout_ms`; the size read, 0 at the
// end of the stream, -1 on timeout or error (errno ETIMEDOUT on timeout).
long RecvPacket(int fd, void* buf, size_t size, int timeout_ms);

// The uid of the peer of a connected AF_UNIX socket; false when unknown.
bool PeerUid(int fd, uid_t* uid);

// Writes a whole file to a temporary name beside it and renames it over
// `path`, so that readers see the old or the new contents.
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);
std::optional<std::string> ReadFile(const std::string& path);

// A fresh random identifier (hex).
std::string NewId();

}  // namespace scm::store
