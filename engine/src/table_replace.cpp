// The road that puts a table's files in place: work-folder names, the
// records (journals, records of creates) and the proofs they carry, the
// renames and what the next opener finishes.
#include "engine/src/table_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>

#include "engine/src/codepage.h"
#include "engine/src/table_file.h"

namespace engine {

namespace {

// The engine's records are a few lines; a file this long at a record's
// name was never one.
constexpr size_t kMaxRecord = 1u << 20;

constexpr const char* kJournalExt = ".replace";
// This version's records carry a proof of being whole and each new file's;
// those of the version before ("1") are still finished where whole.
constexpr RecordFormat kJournalFormat{"tarn replacement 2", "tarn replacement 1", kMaxRecord};
constexpr const char* kLockName = "~tarn.lock";
// A new table's record of its create, in its work folder.
constexpr const char* kCreateRecord = "~tarn.create";
constexpr RecordFormat kCreateFormat{"tarn create 2", "tarn create 1", kMaxRecord};
// A record being written, under this and a number, in the folder it is
// written in.
constexpr const char* kNewRecordPrefix = "~tarn.new.";
// How much of a file's start its proof covers: the header of either format
// (a dBASE table's of 255 fields is 8 KiB).
constexpr size_t kProofHead = 16 * 1024;
// What a failure on the road left, first in its text (the C interface keeps
// 127 bytes of it).
constexpr const char* kAsItWas = "the table is as it was";
constexpr const char* kNotMade = "the table was not made";
constexpr const char* kPending = "the replacement is finished when the table is next opened";
constexpr const char* kMaybe = "the replacement may be finished when the table is next opened";

[[noreturn]] void ThrowLeft(const std::string& table_file, const char* left, const std::string& why) {
  throw TableError(kErrIo, "table " + table_file + ": " + left + " (" + why + ")");
}

std::string JournalName(const std::string& table_file) { return "." + table_file + kJournalExt; }

std::string JournalWhat(const std::string& table_file) {
  return "table " + table_file + ": the replacement journal " + JournalName(table_file);
}

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// FNV-1a, 64 bits: a change of any one byte changes it.
uint64_t Checksum(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string Hex16(uint64_t v) {
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v));
  return hex;
}

template <typename T>
bool ParseNumber(const std::string& text, T* out, int base = 10) {
  const char* end = text.data() + text.size();
  return !text.empty() && std::from_chars(text.data(), end, *out, base).ptr == end;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// --- names: each made and recognised here --------------------------------

bool IsWorkName(const std::string& name) { return FoldLower(name).rfind(kTempPrefix, 0) == 0; }

// `prefix` and a number that no other call, nor another process, makes at
// the same time.
std::string NewUniqueName(const std::string& prefix) {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
         std::to_string(rd() % 100000);
}

// The stem of the work folders of creates of `table_file` ("~tarn." and 16
// hexadecimal digits of a hash of its name): an opener of the table finds
// them by one look at the folder's listing.
std::string CreateMark(const std::string& table_file) {
  return std::string(kTempPrefix) + "." + Hex16(Checksum(table_file));
}

// A name of the table's stem, any extension.
bool OfTable(const std::string& name, const std::string& table_file) {
  return FoldLower(StemOf(name)) == FoldLower(StemOf(table_file));
}

// One of the table's companion files: its stem, one of its format's
// extensions.
bool IsCompanionOf(const std::string& name, const std::string& table_file) {
  return PlainName(name) && name != table_file && OfTable(name, table_file) &&
         IsCompanionExtension(FoldLower(ExtensionOf(table_file)), FoldLower(ExtensionOf(name)));
}

// The table file itself or one of its companions.
bool IsFileOf(const std::string& name, const std::string& table_file) {
  return name == table_file ? PlainName(name) : IsCompanionOf(name, table_file);
}

// Earlier versions wrote a Paradox commit's new files beside the table
// under temporary names (".name.ext." and 12 hexadecimal digits); what a
// commit that died left of them is still recognised, and goes.
constexpr size_t kTempDigits = 12;

std::vector<const char*> TempExtensions(const std::string& table_file) {
  if (FoldLower(ExtensionOf(table_file)) == "db") return {"db", "mb"};
  return {};
}

bool IsTempOf(const std::string& name, const std::string& table_file) {
  if (name.size() < kTempDigits + 2 || name[0] != '.') return false;
  const std::string suffix = name.substr(name.size() - kTempDigits);
  for (char c : suffix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  if (name[name.size() - kTempDigits - 1] != '.') return false;
  const std::string file = name.substr(1, name.size() - kTempDigits - 2);  // "stem.ext"
  if (!OfTable(file, table_file)) return false;
  const std::string ext = FoldLower(ExtensionOf(file));
  for (const char* own : TempExtensions(table_file))
    if (ext == own) return true;
  return false;
}

// A source in a journal: "work folder/name" in the work folder's parts.
bool SplitWorkSource(const std::string& from, std::string* work, std::string* name) {
  const size_t slash = from.find('/');
  if (slash == std::string::npos) return false;
  *work = from.substr(0, slash);
  *name = from.substr(slash + 1);
  return true;
}

bool IsWorkSource(const std::string& from) {
  std::string work, name;
  return SplitWorkSource(from, &work, &name) && PlainName(work) && IsWorkName(work) && PlainName(name) &&
         !IsWorkName(name);
}

// --- file calls, each through the write-fault seam -----------------------

// openat, asked of the seam first (FileCall::Open); empty with errno set
// when it fails.
UniqueFd OpenAt(const Folder& dir, const std::string& name, int flags, mode_t mode = 0) {
  if (const int err = InjectedFault(FileCall::Open, name)) {
    errno = err;
    return UniqueFd();
  }
  return UniqueFd(::openat(dir.fd(), name.c_str(), flags | O_CLOEXEC, mode));
}

int SetMode(int fd, mode_t mode, const std::string& name) {
  if (const int err = InjectedFault(FileCall::Write, name)) return err;
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int Rename(const Folder& from_dir, const std::string& from, const Folder& to_dir, const std::string& to) {
  if (const int err = InjectedFault(FileCall::Rename, to)) return err;
  return ::renameat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str()) == 0 ? 0 : errno;
}

// Moves a file to a name that must be free: RENAME_NOREPLACE, or where the
// file system refuses that, a link and the old name's removal. Never a
// plain rename. EEXIST when the name is taken.
int MoveToFreeName(const Folder& from_dir, const std::string& from, const Folder& to_dir, const std::string& to) {
  int err = InjectedFault(FileCall::Rename, to);
  if (!err) {
    if (::renameat2(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
  }
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  err = InjectedFault(FileCall::Link, to);
  if (!err && ::linkat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), 0) != 0) err = errno;
  if (err) return err;
  // The file is in place; a second name left in a work folder goes with it.
  if (!InjectedFault(FileCall::Unlink, from)) ::unlinkat(from_dir.fd(), from.c_str(), 0);
  return 0;
}

// 0 also when there was nothing to remove.
int Remove(const Folder& dir, const std::string& name, int flags = 0) {
  int err = InjectedFault(FileCall::Unlink, name);
  if (!err && ::unlinkat(dir.fd(), name.c_str(), flags) != 0) err = errno;
  return err == ENOENT ? 0 : err;
}

void RemoveOrThrow(const Folder& dir, const std::string& name, const std::string& what) {
  if (const int err = Remove(dir, name)) ThrowIo(what + ": cannot remove " + name, err);
}

// True when something is at `name`; a failed look is an error, not "absent".
bool Present(const Folder& dir, const std::string& name, const std::string& what) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  ThrowIo(what + ": cannot look at " + name, errno);
}

// True when `name` of `dir` is a regular file of the engine's user (a
// file it made, unless it was given away).
bool OwnFile(const Folder& dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid();
}

void SyncFolder(const Folder& dir, const std::string& what) {
  SyncToDisk(dir.fd(), what + ": the change is written, but the folder cannot be synced to disk");
}

// --- work folders ----------------------------------------------------------

// True when the folder open as `dir` is a work folder of the engine's own
// making: owned by its effective user, mode 0700 (so nobody else enters
// it), holding its lock file made by the same user, which `lock` then gets,
// open (never made here). Owners are those of the open descriptors.
bool OwnWorkFolder(const Folder& dir, UniqueFd* lock) {
  struct stat st;
  if (::fstat(dir.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return false;
  UniqueFd fd = OpenAt(dir, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  struct stat lock_st;
  if (!fd || ::fstat(fd.get(), &lock_st) != 0 || !MadeByEngine(lock_st)) return false;
  *lock = std::move(fd);
  return true;
}

// True when `name` of `parent` is still the folder open as `dir`, and its
// lock file still the one open as `lock`.
bool StillThere(const Folder& parent, const std::string& name, const Folder& dir, int lock) {
  struct stat lock_fd, lock_name, dir_fd, dir_name;
  return ::fstat(lock, &lock_fd) == 0 && ::fstatat(dir.fd(), kLockName, &lock_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(lock_fd, lock_name) && ::fstat(dir.fd(), &dir_fd) == 0 &&
         ::fstatat(parent.fd(), name.c_str(), &dir_name, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(dir_fd, dir_name);
}

// The lock of the work folder `name` of `parent`, open as `dir`, taken
// exclusive at once; empty when the folder is not of the engine's making,
// when someone holds it, or when the folder or its lock file was removed
// and made again meanwhile (then the one we hold is not the one there).
UniqueFd LockWorkFolder(const Folder& parent, const std::string& name, const Folder& dir) {
  UniqueFd fd;
  if (!OwnWorkFolder(dir, &fd) || !TryLockWholeFile(fd.get(), true) || !StillThere(parent, name, dir, fd.get()))
    return UniqueFd();
  return fd;
}

bool RemoveOwnEntry(const Folder& dir, const std::string& name);

// Removes a work folder's own files and the folder; the caller holds its
// lock. A create's record goes first, and nothing else while it stays: it
// names the new table file by its identity, which another file may get
// once that file is gone. Only the engine's own entries go (RemoveOwnEntry);
// while anything else is left, so are the lock file and the folder, and a
// folder that cannot be listed stays whole. True when it is gone.
bool RemoveWorkFolder(const Folder& parent, const std::string& name, const Folder& dir) {
  std::vector<std::string> files;
  try {
    files = ListFolder(dir);
  } catch (const TableError&) {
    return false;
  }
  if (std::find(files.begin(), files.end(), kCreateRecord) != files.end() && Remove(dir, kCreateRecord) != 0)
    return false;
  bool kept = false;
  for (const std::string& f : files)
    if (f != kLockName && f != kCreateRecord && !RemoveOwnEntry(dir, f)) kept = true;
  return !kept && Remove(dir, kLockName) == 0 && Remove(parent, name, AT_REMOVEDIR) == 0;
}

// Removes the work folder `name` of `parent`, open as `dir`, that the
// engine made but never locked (its maker died, or failed, before its lock
// file was there): owned by the engine's user, mode 0700 and empty. True
// when it is gone.
bool RemoveNeverLocked(const Folder& parent, const std::string& name, const Folder& dir) {
  struct stat st;
  return ::fstat(dir.fd(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700 &&
         ::fstatat(dir.fd(), kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
         Remove(parent, name, AT_REMOVEDIR) == 0;
}

// Removes the work folder `name` of `parent`, open as `dir`, when its maker
// is gone: one of the engine's own making whose lock nobody holds (a
// create that it records first settled by `settled`), or one never locked.
// True when it is gone.
bool RemoveLeftWorkFolder(const Folder& parent, const std::string& name, const std::shared_ptr<const Folder>& dir,
                          const std::function<bool()>& settled) {
  if (UniqueFd lock = LockWorkFolder(parent, name, *dir)) return settled() && RemoveWorkFolder(parent, name, *dir);
  return RemoveNeverLocked(parent, name, *dir);
}

// Removes `name` of a work folder when it is the engine's own: a regular
// file of its user, or a work folder left within (a commit's, in a new
// table's work folder) as RemoveLeftWorkFolder takes them. True when it is
// gone.
bool RemoveOwnEntry(const Folder& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return Remove(dir, name) == 0;
  if (!S_ISDIR(st.st_mode) || !IsWorkName(name)) return false;
  std::shared_ptr<const Folder> inner;
  try {
    inner = Folder::OpenIn(dir, name);
  } catch (const TableError&) {
    return false;
  }
  return !inner || RemoveLeftWorkFolder(dir, name, inner, [] { return true; });
}

// --- records ----------------------------------------------------------------

std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// The complete lines of `text` (each ended by '\n'); `tail` says whether
// bytes follow the last line end.
std::vector<std::string> CompleteLines(const std::string& text, bool* tail) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  *tail = at < text.size();
  return lines;
}

std::string SealedText(const RecordFormat& format, const std::vector<std::string>& lines) {
  std::string text = std::string(format.head) + "\n";
  for (const std::string& l : lines) text += l + "\n";
  return text + "check\t" + std::to_string(text.size()) + "\t" + Hex16(Checksum(text)) + "\nend\n";
}

// A record of this version (its head `head_size` bytes) as SealedText made
// it: its lines between the head and the proof in `out`; false when it is
// not exactly that.
bool ProvenLines(const std::string& text, size_t head_size, std::vector<std::string>* out) {
  static const std::string kEnd = "\nend\n";
  if (text.size() < head_size + kEnd.size() || text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return false;
  const size_t check_end = text.size() - kEnd.size();  // the line end of the proof line
  const size_t check = text.rfind('\n', check_end - 1) + 1;
  if (check < head_size) return false;
  const std::vector<std::string> f = TabFields(text.substr(check, check_end - check));
  size_t length = 0;
  if (f.size() != 3 || f[0] != "check" || !ParseNumber(f[1], &length) || length != check ||
      f[2] != Hex16(Checksum(std::string_view(text).substr(0, check))))
    return false;
  bool tail = false;
  *out = CompleteLines(text.substr(head_size, check - head_size), &tail);
  return !tail;
}

// --- journals --------------------------------------------------------------

// A file that a record names, where it waits and where it goes, and its
// proof (identity alone in records of the version before).
struct RecordedMove {
  FileMove move;
  FileProof proof;
};

struct Journal {
  bool proven = false;
  std::vector<RecordedMove> moves;  // from: "~tarn.../name" (or a temporary name beside the table)
  std::vector<std::string> stale;
};

// Parses a whole journal's lines; false when one is not a line that a
// replacement of this table writes: each target one of the table's own
// files, each source in a work folder (in the version before, also a
// temporary name of the table beside it).
bool ParseJournal(const RecordLines& r, const std::string& table_file, Journal* out) {
  out->proven = r.proven;
  for (const std::string& l : r.lines) {
    const std::vector<std::string> f = TabFields(l);
    if (f.size() == 2 && f[0] == "remove") {
      if (!IsCompanionOf(f[1], table_file)) return false;
      out->stale.push_back(f[1]);
      continue;
    }
    if (f.size() != (r.proven ? 7u : 3u) || f[0] != "move") return false;
    RecordedMove m{{f[1], f[2]}, {}};
    if (!IsFileOf(m.move.to, table_file)) return false;
    if (!IsWorkSource(m.move.from) && (r.proven || !IsTempOf(m.move.from, table_file))) return false;
    if (r.proven && !m.proof.Parse(f, 3)) return false;
    out->moves.push_back(std::move(m));
  }
  return !out->moves.empty();
}

// The journal of `table_file`: written whole before the first rename, so
// nothing was renamed after one that is unfinished (only the version
// before could leave such a one).
RecordState ReadJournal(const Folder& dir, const std::string& table_file, Journal* out) {
  RecordLines lines;
  const RecordState state = ReadRecord(dir, JournalName(table_file), kJournalFormat, JournalWhat(table_file), &lines);
  if (state == RecordState::Whole && !ParseJournal(lines, table_file, out))
    ThrowDamaged(JournalWhat(table_file), "it names a file that no replacement of this table moves or removes");
  return state;
}

std::vector<const FileMove*> AllFiles(const NewTableFiles& files) {
  std::vector<const FileMove*> all;
  for (const FileMove& m : files.companions) all.push_back(&m);
  all.push_back(&files.table);
  return all;
}

// The journal of one replacement, written with the new files' proofs
// (`proofs`, in the order of AllFiles): from then on the next holder of
// the table's lock finishes it.
class JournalFile {
 public:
  JournalFile(const Folder& dir, const std::string& table_file, const NewTableFiles& files,
              const std::vector<FileProof>& proofs, const std::vector<std::string>& stale)
      : dir_(dir), name_(JournalName(table_file)) {
    const std::vector<const FileMove*> all = AllFiles(files);
    std::vector<std::string> lines;
    for (size_t i = 0; i < all.size(); ++i)
      lines.push_back("move\t" + files.work->name() + "/" + all[i]->from + "\t" + all[i]->to + "\t" + proofs[i].Text());
    for (const std::string& s : stale) lines.push_back("remove\t" + s);
    bool placed = false;
    try {
      WriteRecord(*files.work->folder(), dir, name_, kJournalFormat, lines, "cannot write the replacement journal",
                  &placed);
    } catch (const TableError& e) {
      // One that stays is finished by the next opener.
      ThrowLeft(table_file, !placed || engine::Remove(dir, name_) == 0 ? kAsItWas : kMaybe, e.what());
    }
    ReplaceStepForTesting("journal " + dir.PathOf(table_file));
  }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  // True when it is gone for good (its removal synced).
  bool Remove() {
    return engine::Remove(dir_, name_) == 0 && InjectedFault(FileCall::Sync, name_) == 0 && ::fsync(dir_.fd()) == 0;
  }

 private:
  const Folder& dir_;
  std::string name_;
};

// True when `name` of `dir` is the file that `proof` names (opened without
// following a link); false when another file, or nothing, is there.
bool IsProvenFile(const Folder& dir, const std::string& name, const FileProof& proof, const std::string& what) {
  UniqueFd fd = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP) return false;
    ThrowIo(what + ": cannot read " + dir.PathOf(name), errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowIo(what + ": cannot read " + dir.PathOf(name), errno);
  return proof.Matches(fd.get(), st, what);
}

// True when the new file `name` that the record `what` names still waits
// in `source`; it must then be one the engine made, and the recorded one
// where the record proves its files (`proof`): else the record is damaged.
bool Waiting(const Folder& source, const std::string& name, const FileProof* proof, const std::string& what) {
  UniqueFd fd = OpenAt(source, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (errno == ENOENT) return false;
    ThrowIo("cannot read " + what + ", which stays for the next open: " + source.PathOf(name), errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowIo("cannot read " + what + ", which stays for the next open", errno);
  if (!MadeByEngine(st) || (proof && !proof->Matches(fd.get(), st, what)))
    ThrowDamaged(what, "the file " + source.PathOf(name) + " is not the one it records");
  return true;
}

// The work folder `name` that the record `what` takes its files from
// (opened without following a link); null when it is gone. One that is not
// of the engine's making damages the record.
std::shared_ptr<const Folder> SourceFolder(const Folder& dir, const std::string& name, const std::string& what) {
  std::shared_ptr<const Folder> work = Folder::OpenIn(dir, name);
  UniqueFd lock;
  if (work && !OwnWorkFolder(*work, &lock)) ThrowDamaged(what, "its work folder " + name + " is not the engine's");
  return work;
}

// Renames what is left of a whole journal, removes the stale files and the
// journal; the caller holds the table's lock. Every move is looked at before
// any is done: its source waits, as the file recorded (Waiting), or it is
// gone and the recorded file is at its target; a journal of the version
// before cannot tell, and takes a source gone from its work folder, or from
// beside the table, as moved. Any other makes the journal damaged, and
// nothing is done. True when a file was renamed.
bool Finish(const Folder& dir, const std::string& table_file, const Journal& j) {
  const std::string what = "table " + table_file;
  const std::string journal = JournalWhat(table_file);
  struct Left {
    std::shared_ptr<const Folder> source;
    std::string name;
    const FileMove* move;
  };
  std::vector<Left> left;
  std::map<std::string, std::shared_ptr<const Folder>> works;  // by name; null when gone
  for (const RecordedMove& m : j.moves) {
    Left l{std::shared_ptr<const Folder>(std::shared_ptr<const Folder>(), &dir), m.move.from, &m.move};
    std::string work;
    if (SplitWorkSource(m.move.from, &work, &l.name)) {
      auto it = works.find(work);
      if (it == works.end()) it = works.emplace(work, SourceFolder(dir, work, journal)).first;
      l.source = it->second;
      if (!l.source && !j.proven) ThrowDamaged(journal, "its work folder " + work + " is gone");
    }
    if (l.source && Waiting(*l.source, l.name, j.proven ? &m.proof : nullptr, journal)) {
      left.push_back(std::move(l));
      continue;
    }
    if (j.proven && !IsProvenFile(dir, m.move.to, m.proof, what))
      ThrowDamaged(journal, "the new " + m.move.to + " is neither waiting nor in place");
  }
  for (const Left& l : left)
    if (const int err = Rename(*l.source, l.name, dir, l.move->to))
      ThrowIo(what + ": cannot finish an interrupted replacement", err);
  for (const std::string& s : j.stale) RemoveOrThrow(dir, s, what);
  SyncFolder(dir, what);
  RemoveOrThrow(dir, JournalName(table_file), what);
  return !left.empty();
}

// --- the records of creates ---------------------------------------------------

// What a new table's create does once its table file is in place, written
// in its work folder before that: the table file and the companions, each
// with its proof (the rename into place keeps the identity, a copy of the
// folder the content).
struct CreateRecord {
  bool proven = false;
  RecordedMove table;
  std::vector<RecordedMove> moves;  // the companions, from the work folder into the table's folder
};

// `proofs` in the order of AllFiles.
std::vector<std::string> CreateRecordLines(const NewTableFiles& files, const std::vector<FileProof>& proofs) {
  std::vector<std::string> lines{"table\t" + files.table.from + "\t" + files.table.to + "\t" + proofs.back().Text()};
  for (size_t i = 0; i < files.companions.size(); ++i)
    lines.push_back("move\t" + files.companions[i].from + "\t" + files.companions[i].to + "\t" + proofs[i].Text());
  return lines;
}

// False when a line is not one that a create writes: the table file's
// (in the version before: its name, device and inode), then each
// companion's move, from a plain name of the work folder to a companion of
// the table.
bool ParseCreateRecord(const RecordLines& r, CreateRecord* out) {
  if (r.lines.empty()) return false;
  out->proven = r.proven;
  const std::vector<std::string> t = TabFields(r.lines[0]);
  FileMove& table = out->table.move;
  if (t[0] != "table") return false;
  if (r.proven) {
    if (t.size() != 7 || !out->table.proof.Parse(t, 3)) return false;
    table = {t[1], t[2]};
  } else {
    if (t.size() != 4 || !ParseNumber(t[2], &out->table.proof.dev) || !ParseNumber(t[3], &out->table.proof.ino))
      return false;
    table = {t[1], t[1]};
  }
  if (!PlainName(table.from) || IsWorkName(table.from) || !PlainName(table.to) || IsWorkName(table.to)) return false;
  for (size_t i = 1; i < r.lines.size(); ++i) {
    const std::vector<std::string> f = TabFields(r.lines[i]);
    if (f.size() != (r.proven ? 7u : 3u) || f[0] != "move" || !PlainName(f[1]) || IsWorkName(f[1]) ||
        !IsCompanionOf(f[2], table.to))
      return false;
    RecordedMove m{{f[1], f[2]}, {}};
    if (r.proven && !m.proof.Parse(f, 3)) return false;
    out->moves.push_back(std::move(m));
  }
  return true;
}

// A work folder of a create or a commit of a table that is still there,
// and the whole record of its create when it has one.
struct LeftCreate {
  std::string name;  // of the work folder
  std::shared_ptr<const Folder> work;
  std::string what;  // the record, named by its path in the tables' folder
  bool recorded = false;
  CreateRecord record;
};

// The record of the create whose work folder `c.work` is.
RecordState ReadCreateRecord(LeftCreate& c) {
  RecordLines lines;
  const RecordState state = ReadRecord(*c.work, kCreateRecord, kCreateFormat, c.what, &lines);
  if (state == RecordState::Whole && !ParseCreateRecord(lines, &c.record))
    ThrowDamaged(c.what, "it names a file that no create moves");
  return state;
}

// The work folders of creates and commits of `table_file` that `listing`
// holds, each with its record when it is whole; a record that cannot be
// read throws kErrIo naming it. An unfinished one (of the version before)
// belongs to a create that has not put anything in place. A folder of that
// name that is not of the engine's making is not looked into, nor one
// whose record is another table's (of the same mark).
std::vector<LeftCreate> CreatesLeft(const Folder& dir, const FolderListing& listing, const std::string& table_file) {
  std::vector<LeftCreate> out;
  for (const std::string& name : listing.WithStem(CreateMark(table_file))) {
    LeftCreate c{name, Folder::OpenIn(dir, name), name + "/" + kCreateRecord, false, {}};
    UniqueFd lock;
    if (!c.work || !OwnWorkFolder(*c.work, &lock)) continue;
    c.recorded = ReadCreateRecord(c) == RecordState::Whole;
    if (!c.recorded || c.record.table.move.to == table_file) out.push_back(std::move(c));
  }
  return out;
}

enum class CreateLeftAs { Settled, Unfinished };

// What the create `c` left beside the table file open as `fd`: nothing to
// do (its companions are all moved, or it died before its table file went
// in place, and the file there is another table's), or companions to move
// in (the file is the one it made, or, after the folder was copied or
// restored, a copy of it). A file in place that is neither, while the
// create's own table file is gone from its work folder, cannot be told:
// kErrIo naming the record, which stays with its work folder.
CreateLeftAs CreateState(const LeftCreate& c, int fd, const std::string& what) {
  if (!c.recorded) return CreateLeftAs::Settled;
  bool waiting = false;
  for (const RecordedMove& m : c.record.moves) waiting = waiting || Present(*c.work, m.move.from, what);
  if (!waiting) return CreateLeftAs::Settled;
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowIo("cannot open " + what, errno);
  if (c.record.table.proof.SameIdentity(st)) return CreateLeftAs::Unfinished;
  if (Present(*c.work, c.record.table.move.from, what)) return CreateLeftAs::Settled;
  if (c.record.table.proof.Matches(fd, st, what)) return CreateLeftAs::Unfinished;
  throw TableError(kErrIo, c.what + ": the table file in place is neither the one this create made nor a copy of "
                                    "it; the record and its work folder are left as they are");
}

// True when a create put the table file open as `locked_fd` in place and
// died before its companions followed. Whoever holds the table's lock
// holds it while no create is under way there: a create holds it
// exclusive from before its table file is in place until its companions
// are.
bool CreateUnfinished(const Folder& dir, const FolderListing& listing, const std::string& table_file, int locked_fd) {
  const std::string what = "table " + table_file;
  for (const LeftCreate& c : CreatesLeft(dir, listing, table_file))
    if (CreateState(c, locked_fd, what) == CreateLeftAs::Unfinished) return true;
  return false;
}

// Under the table's exclusive lock: the companions that a create of the
// table file open as `locked_fd` left in its work folder are moved in, over
// whatever file of their name is there, as the create would have (each
// looked at first, as Finish does); then the work folders of the table's
// creates and commits whose makers are gone go.
void FinishCreates(const Folder& dir, const std::string& table_file, int locked_fd) {
  const std::string what = "table " + table_file;
  const auto listing = ListFolderCached(dir);
  for (const LeftCreate& c : CreatesLeft(dir, *listing, table_file)) {
    if (CreateState(c, locked_fd, what) == CreateLeftAs::Unfinished) {
      std::vector<const FileMove*> waiting;
      for (const RecordedMove& m : c.record.moves)
        if (Waiting(*c.work, m.move.from, c.record.proven ? &m.proof : nullptr, c.what)) waiting.push_back(&m.move);
      for (const FileMove* m : waiting)
        if (const int err = Rename(*c.work, m->from, dir, m->to))
          ThrowIo(what + ": cannot finish an interrupted create", err);
      if (!waiting.empty()) SyncFolder(dir, what);
    }
    RemoveLeftWorkFolder(dir, c.name, c.work, [] { return true; });
  }
  for (const std::string& name : listing->WithStem(CreateMark(table_file))) {
    std::shared_ptr<const Folder> work;
    try {
      work = Folder::OpenIn(dir, name);
    } catch (const TableError&) {
      continue;  // not a folder: not ours
    }
    if (work) RemoveNeverLocked(dir, name, *work);
  }
}

// A work folder whose lock the caller holds, its maker gone: true when it
// may go. A create that it records is finished first (or the table file
// in place is another); false while the record cannot be read or the table
// cannot be locked at once.
bool CreateSettled(const Folder& dir, const std::shared_ptr<const Folder>& work, const std::string& name) {
  LeftCreate c{name, work, name + "/" + kCreateRecord, false, {}};
  try {
    if (ReadCreateRecord(c) != RecordState::Whole) return true;
    OpenTableForWriting(dir, c.record.table.move.to, std::chrono::steady_clock::now());  // finishes it
  } catch (const TableError& e) {
    // Not there, or not a table file of the folder: not the one the create made.
    return e.code() == kErrNoSuchTable || e.code() == kErrOutsideFolder || e.code() == kErrBadFile;
  }
  return true;
}

// Under the table's exclusive lock: a whole journal is finished, an
// unfinished one goes, and so does a create that died after the table
// file open as `locked_fd` went in place; the work folders of the table's
// creates and commits whose makers died go, and so do the temporary files
// of the table that an earlier version's commit left beside it, where they
// are the engine's own. True when a file was renamed over the table's own.
bool Recover(const Folder& dir, const std::string& table_file, int locked_fd) {
  const std::string what = "table " + table_file;
  bool replaced = false;
  Journal j;
  switch (ReadJournal(dir, table_file, &j)) {
    case RecordState::Whole: replaced = Finish(dir, table_file, j); break;
    case RecordState::Unfinished: RemoveOrThrow(dir, JournalName(table_file), what); break;
    case RecordState::Absent: break;
  }
  FinishCreates(dir, table_file, locked_fd);
  const std::string stem = StemOf(table_file);
  for (const char* ext : TempExtensions(table_file))
    for (const std::string& name : ListFolderCached(dir)->WithStem("." + stem + "." + ext))
      if (IsTempOf(name, table_file) && OwnFile(dir, name)) Remove(dir, name);
  return replaced;
}

bool HasJournal(const FolderListing& listing, const std::string& table_file) {
  for (const std::string& name : listing.WithStem("." + table_file))
    if (name == JournalName(table_file)) return true;
  return false;
}

bool HasTempFiles(const FolderListing& listing, const std::string& table_file) {
  const std::string stem = StemOf(table_file);
  for (const char* ext : TempExtensions(table_file))
    for (const std::string& name : listing.WithStem("." + stem + "." + ext))
      if (IsTempOf(name, table_file)) return true;
  return false;
}

// --- the road --------------------------------------------------------------

// Each new file of a replacement gets the owner and mode of the one it
// replaces: the table file's from its descriptor `table_fd`, a companion's
// where the companion is a regular file of one link in `dir` itself
// (opened without following a link), else the table file's. The set-id and
// sticky bits never pass. The new files are reached through the work
// folder.
void GiveOwnerAndMode(const Folder& dir, int table_fd, const NewTableFiles& files) {
  const std::string what = "table " + files.table.to;
  struct stat table_st;
  if (::fstat(table_fd, &table_st) != 0) ThrowIo(what + ": cannot read the mode of the table", errno);
  for (const FileMove* m : AllFiles(files)) {
    struct stat old = table_st;
    if (m != &files.table) {
      UniqueFd companion = OpenAt(dir, m->to, O_PATH | O_NOFOLLOW);
      struct stat st;
      if (!companion && errno != ENOENT) ThrowIo(what + ": cannot read the mode of " + m->to, errno);
      if (companion && ::fstat(companion.get(), &st) != 0) ThrowIo(what + ": cannot read the mode of " + m->to, errno);
      if (companion && S_ISREG(st.st_mode) && st.st_nlink == 1) old = st;
    }
    UniqueFd fd = OpenAt(*files.work->folder(), m->from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) ThrowIo(what + ": cannot open the new " + m->to, errno);
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // Not the owner: the new file stays ours, with the old mode.
    }
    if (const int err = SetMode(fd.get(), old.st_mode & 0777, m->from))
      ThrowIo(what + ": cannot give the new " + m->to + " the mode of the old", err);
  }
}

// Each new file synced, then the work folder that holds them; gives their
// proofs, in the order of AllFiles.
std::vector<FileProof> SyncNewFiles(const NewTableFiles& files) {
  const Folder& source = *files.work->folder();
  const std::string what = "table " + files.table.to;
  std::vector<FileProof> proofs;
  for (const FileMove* m : AllFiles(files)) {
    UniqueFd fd = OpenAt(source, m->from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) ThrowIo(what + ": cannot open the new " + m->to, errno);
    proofs.push_back(FileProof::Of(fd.get(), st, what + ": the new " + m->to));
    SyncToDisk(fd.get(), what + ": cannot write the new " + m->to);
  }
  SyncToDisk(source.fd(), what + ": cannot write the new files");
  return proofs;
}

// Renames `moves` from `source` into `dir` after `journal`; a failure before
// the first rename removes the journal, one after it leaves the journal for
// the next opener.
void MoveAll(const Folder& dir, const Folder& source, const std::vector<const FileMove*>& moves,
             const std::string& table_file, JournalFile& journal) {
  for (size_t i = 0; i < moves.size(); ++i) {
    if (const int err = Rename(source, moves[i]->from, dir, moves[i]->to)) {
      const bool pending = i > 0 || !journal.Remove();
      ThrowLeft(table_file, pending ? kPending : kAsItWas,
                "cannot put the new " + moves[i]->to + " in place: " + ErrorText(err));
    }
    ReplaceStepForTesting("moved " + dir.PathOf(moves[i]->to));
  }
}

}  // namespace

// --- the public face -----------------------------------------------------------

bool IsDbaseCompanionExtension(const std::string& ext) {
  return ext == "dbt" || ext == "mdx" || ext == "ndx" || ext == "cdx" || ext == "cpg";
}

bool IsParadoxIndexExtension(const std::string& ext) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (ext == "px") return true;
  if (ext.size() != 3 || (ext[0] != 'x' && ext[0] != 'y')) return false;
  return (hex(ext[1]) && hex(ext[2])) || (ext[1] == 'g' && hex(ext[2]));
}

bool IsParadoxCompanionExtension(const std::string& ext) {
  return ext == "mb" || ext == "val" || ext == "tv" || ext == "fam" || IsParadoxIndexExtension(ext);
}

bool IsCompanionExtension(const std::string& table_ext, const std::string& ext) {
  return table_ext == "db" ? IsParadoxCompanionExtension(ext) : IsDbaseCompanionExtension(ext);
}

FileProof FileProof::Of(int fd, const struct stat& st, const std::string& what) {
  FileProof p;
  p.dev = st.st_dev;
  p.ino = st.st_ino;
  p.has_content = true;
  p.size = static_cast<uint64_t>(st.st_size);
  std::string head(static_cast<size_t>(std::min<uint64_t>(p.size, kProofHead)), '\0');
  if (ReadUpTo(fd, head.data(), head.size(), 0, what) != head.size()) ThrowIo("cannot read " + what, EIO);
  p.head_sum = Checksum(head);
  return p;
}

bool FileProof::Matches(int fd, const struct stat& st, const std::string& what) const {
  if (SameIdentity(st)) return true;
  if (!has_content || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return false;
  return Of(fd, st, what).head_sum == head_sum;
}

std::string FileProof::Text() const {
  return std::to_string(dev) + "\t" + std::to_string(ino) + "\t" + std::to_string(size) + "\t" + Hex16(head_sum);
}

bool FileProof::Parse(const std::vector<std::string>& fields, size_t at) {
  if (fields.size() != at + 4 || fields[at + 3].size() != 16) return false;
  has_content = true;
  return ParseNumber(fields[at], &dev) && ParseNumber(fields[at + 1], &ino) && ParseNumber(fields[at + 2], &size) &&
         ParseNumber(fields[at + 3], &head_sum, 16) && Hex16(head_sum) == fields[at + 3];
}

bool MadeByEngine(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

void ThrowDamaged(const std::string& what, const std::string& why) {
  throw TableError(kErrIo, what + " is damaged (" + why + "); it is left as it is");
}

void WriteRecord(const Folder& scratch, const Folder& dir, const std::string& name, const RecordFormat& format,
                 const std::vector<std::string>& lines, const std::string& what, bool* placed) {
  *placed = false;
  for (const std::string& l : lines)
    if (l.find('\n') != std::string::npos) throw TableError(kErrIo, what + ": a name holds a line end");
  const std::string text = SealedText(format, lines);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = NewUniqueName(kNewRecordPrefix);
    fd = OpenAt(scratch, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd && errno != EEXIST) ThrowIo(what, errno);
  }
  if (!fd) ThrowIo(what, EEXIST);
  try {
    WriteAt(fd.get(), text.data(), text.size(), 0, name);
    SyncToDisk(fd.get(), what);
    if (const int err = MoveToFreeName(scratch, temp, dir, name))
      ThrowIo(what + (err == EEXIST ? ": something is at " + name + " already" : ""), err);
  } catch (const TableError&) {
    Remove(scratch, temp);
    throw;
  }
  *placed = true;
  // Where a link stood in for the rename, the temporary name goes too: a
  // record has one name.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowIo(what, errno);
  if (st.st_nlink > 1)
    if (const int err = Remove(scratch, temp)) ThrowIo(what, err);
  SyncToDisk(dir.fd(), what);
}

RecordState ReadRecord(const Folder& dir, const std::string& name, const RecordFormat& format,
                       const std::string& what, RecordLines* out) {
  UniqueFd fd = OpenAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    if (!fd && errno == ENOENT) return RecordState::Absent;
    ThrowIo("cannot read " + what + ", which stays for the next open", errno);
  }
  if (!MadeByEngine(st)) ThrowDamaged(what, "it is not a file of one link that the engine's user made");
  std::string text;
  if (!ReadWhole(fd.get(), format.limit, &text, what)) ThrowDamaged(what, "it is longer than any the engine writes");
  *out = RecordLines{};
  const std::string head = std::string(format.head) + "\n";
  if (text.rfind(head, 0) == 0) {
    if (!ProvenLines(text, head.size(), &out->lines)) ThrowDamaged(what, "it is not as it was written");
    out->proven = true;
    return RecordState::Whole;
  }
  const std::string old_head = format.old_head ? std::string(format.old_head) + "\n" : std::string();
  if (old_head.empty() || text.rfind(old_head, 0) != 0) ThrowDamaged(what, "it does not begin as a record does");
  // The version before wrote records in place: one cut off before its
  // closing line was never acted on.
  bool tail = false;
  out->lines = CompleteLines(text.substr(old_head.size()), &tail);
  if (std::find(out->lines.begin(), out->lines.end(), "end") == out->lines.end()) return RecordState::Unfinished;
  if (tail || out->lines.back() != "end") ThrowDamaged(what, "bytes follow its closing line");
  out->lines.pop_back();
  return RecordState::Whole;
}

TableWorkFolder::TableWorkFolder(const Folder& folder, const std::string& what) { Make(folder, what, kTempPrefix); }

TableWorkFolder::TableWorkFolder(const Folder& folder, const std::string& what, const std::string& table_file) {
  Make(folder, what, CreateMark(table_file) + ".");
}

void TableWorkFolder::Make(const Folder& folder, const std::string& what, const std::string& prefix) {
  const std::string error = "cannot make a temporary folder for " + what;
  // Its own hold on the folder it is made in, to remove it from there.
  UniqueFd parent(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!parent) ThrowIo(error, errno);
  parent_ = std::make_shared<const Folder>(std::move(parent), folder.path());
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NewUniqueName(prefix);
    err = InjectedFault(FileCall::MakeFolder, name);
    if (!err && ::mkdirat(folder.fd(), name.c_str(), 0700) != 0) err = errno;
    if (err == EEXIST) continue;
    if (err) break;
    // Another folder may stand at its name by now (a user of the folder
    // can rename), and a cleaner may have taken it for an abandoned one:
    // then it is gone or going, and another is made. Its mode is 0700
    // whatever the umask, before its lock file makes it a work folder.
    auto dir = Folder::OpenIn(folder, name);
    struct stat st;
    if (!dir || ::fstat(dir->fd(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    err = SetMode(dir->fd(), 0700, name);
    UniqueFd lock;
    if (!err) lock = OpenAt(*dir, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!err && !lock && errno != ENOENT && errno != EEXIST) err = errno;
    if (err) {
      Remove(folder, name, AT_REMOVEDIR);  // still empty; one left goes with the next clean-up
      break;
    }
    if (!lock) continue;
    if (!TryLockWholeFile(lock.get(), true) || !StillThere(folder, name, *dir, lock.get())) continue;
    lock_ = std::move(lock);
    dir_ = std::move(dir);
    name_ = name;
    return;
  }
  if (err) ThrowIo(error, err);
  throw TableError(kErrIo, error);
}

std::vector<std::string> TableWorkFolder::Files() const {
  std::vector<std::string> out;
  for (std::string& f : ListFolder(*dir_))
    if (!IsWorkName(f)) out.push_back(std::move(f));  // its lock, a create's record
  return out;
}

UniqueFd TableWorkFolder::MakeFile(const std::string& name, const std::string& what) const {
  UniqueFd fd = OpenAt(*dir_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    if (errno == EEXIST) throw TableError(kErrTableExists, what + ": " + name + " exists already");
    ThrowIo(what + ": cannot create " + name, errno);
  }
  return fd;
}

TableWorkFolder::~TableWorkFolder() {
  if (!keep_ && dir_) RemoveWorkFolder(*parent_, name_, *dir_);
}

void ReplaceTableFiles(const Folder& folder, int table_fd, const NewTableFiles& files,
                       const std::vector<std::string>& stale) {
  const std::string& table_file = files.table.to;
  const std::string what = "table " + table_file;
  std::vector<FileProof> proofs;
  try {
    GiveOwnerAndMode(folder, table_fd, files);
    proofs = SyncNewFiles(files);
  } catch (const TableError& e) {
    ThrowLeft(table_file, kAsItWas, e.what());
  }
  JournalFile journal(folder, table_file, files, proofs, stale);
  MoveAll(folder, *files.work->folder(), AllFiles(files), table_file, journal);
  for (const std::string& s : stale)
    if (const int err = Remove(folder, s))
      ThrowLeft(table_file, "the new table is in place",
                "the old " + s + " cannot be removed, the next open tries again: " + ErrorText(err));
  SyncFolder(folder, what);
  journal.Remove();  // one left behind is finished again, to no effect, by the next opener
}

void CreateTableFiles(const Folder& folder, const NewTableFiles& files) {
  const std::string& table_file = files.table.to;
  const std::string what = "table " + table_file;
  TableWorkFolder& work = *files.work;
  const Folder& source = *work.folder();
  const std::vector<FileProof> proofs = SyncNewFiles(files);
  const bool recorded = !files.companions.empty();
  if (recorded) {
    bool placed = false;
    try {
      WriteRecord(source, source, kCreateRecord, kCreateFormat, CreateRecordLines(files, proofs),
                  "cannot write the record of the new table", &placed);
    } catch (const TableError& e) {
      ThrowLeft(table_file, kNotMade, e.what());
    }
    ReplaceStepForTesting("record " + folder.PathOf(table_file));
  }
  if (const int err = MoveToFreeName(source, files.table.from, folder, table_file)) {
    if (err == EEXIST) throw TableError(kErrTableExists, what + " exists already");
    ThrowIo("cannot put the new " + what + " in place", err);
  }
  ReplaceStepForTesting("moved " + folder.PathOf(table_file));
  // Ours now, and locked: nobody else removes or replaces it until we let
  // go. From here the record finishes a create that stops, so the work
  // folder stays unless the table file goes back into it.
  for (size_t i = 0; i < files.companions.size(); ++i) {
    const FileMove& m = files.companions[i];
    if (const int err = Rename(source, m.from, folder, m.to)) {
      // Back under its old name (a second name that a link left there goes
      // first: a rename between two names of one file does nothing).
      const bool back = i == 0 && Remove(source, files.table.from) == 0 &&
                        Rename(folder, table_file, source, files.table.from) == 0;
      if (!back) work.Keep();
      ThrowLeft(table_file, back ? kNotMade : kPending,
                "cannot put the new " + m.to + " in place: " + ErrorText(err));
    }
    ReplaceStepForTesting("moved " + folder.PathOf(m.to));
  }
  try {
    SyncFolder(folder, what);
  } catch (const TableError&) {
    if (recorded) work.Keep();
    throw;
  }
}

bool ReplacementPending(const Folder& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder.fd(), JournalName(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Under a shared lock nobody replaces the table or creates it: a journal
// belongs to a replacement, a record of a create of this very file to a
// create, that died half done, which the writers' open finishes. A record
// that cannot be read is reported by that open too.
bool NeedsRecovery(const Folder& folder, const std::string& name, OpenMode mode, int locked_fd) {
  auto listing = ListFolderCached(folder);
  if (HasJournal(*listing, name) || (mode == OpenMode::Write && HasTempFiles(*listing, name))) return true;
  if (listing->WithStem(CreateMark(name)).empty()) return false;
  if (mode == OpenMode::Write) return true;  // the work that a create or a commit left goes
  try {
    return CreateUnfinished(folder, *listing, name, locked_fd);
  } catch (const TableError&) {
    return true;
  }
}

UniqueFd OpenTableForWriting(const Folder& folder, const std::string& name,
                             std::chrono::steady_clock::time_point deadline, struct stat* locked) {
  for (int round = 0;; ++round) {
    UniqueFd fd = OpenLockedFile(folder, name, OpenMode::Write, deadline, locked);
    // A replacement finished here put another file at the name: lock that one.
    if (round > 0 || !NeedsRecovery(folder, name, OpenMode::Write, fd.get()) || !Recover(folder, name, fd.get()))
      return fd;
  }
}

void FinishLeftReplacement(const Folder& folder, const std::string& name,
                           std::chrono::steady_clock::time_point deadline) {
  try {
    OpenTableForWriting(folder, name, deadline);
  } catch (const TableError& e) {
    if (e.code() == kErrNoSuchTable || e.code() == kErrTableLocked) throw;
    throw TableError(e.code(), "table " + name + " was left half replaced, and finishing that failed: " + e.what());
  }
}

UniqueFd OpenTableFile(const Folder& folder, const std::string& name, OpenMode mode,
                       std::chrono::steady_clock::time_point deadline, struct stat* locked) {
  if (mode == OpenMode::Write) return OpenTableForWriting(folder, name, deadline, locked);
  for (;;) {
    UniqueFd fd = OpenLockedFile(folder, name, mode, deadline, locked);
    if (!NeedsRecovery(folder, name, mode, fd.get())) return fd;
    // The lock is let go first, never changed in place, which two readers
    // at once would wait for in a circle.
    fd.Reset();
    FinishLeftReplacement(folder, name, deadline);
  }
}

void RemoveAbandonedWork(const Folder& dir) {
  auto listing = ListFolderCached(dir);
  std::set<std::string> needed;  // work folders that a journal still names
  bool unknown = false;          // a journal that cannot be read may name any
  for (const std::string& name : listing->names) {
    if (name.size() <= 1 + std::strlen(kJournalExt) || name[0] != '.' || ExtensionOf(name) != kJournalExt + 1)
      continue;
    const std::string table_file = StemOf(name).substr(1);
    try {
      // Only a table that nobody uses now: one in use may be in the middle
      // of its replacement.
      UniqueFd fd = OpenTableForWriting(dir, table_file, std::chrono::steady_clock::now());
    } catch (const TableError&) {
    }
    Journal j;
    try {
      if (ReadJournal(dir, table_file, &j) == RecordState::Whole)
        for (const RecordedMove& m : j.moves) {
          std::string work, file;
          if (SplitWorkSource(m.move.from, &work, &file)) needed.insert(work);
        }
    } catch (const TableError&) {
      unknown = true;
    }
  }
  if (unknown) return;
  for (const std::string& name : listing->names) {
    if (!IsWorkName(name) || needed.count(name)) continue;
    std::shared_ptr<const Folder> work;
    try {
      work = Folder::OpenIn(dir, name);
    } catch (const TableError&) {
      continue;  // not a folder (or a link): not ours
    }
    if (work) RemoveLeftWorkFolder(dir, name, work, [&] { return CreateSettled(dir, work, name); });
  }
}

namespace {
std::mutex g_hook_mu;
std::function<void(const std::string&)> g_step_hook;
}  // namespace

void SetReplaceStepHookForTesting(std::function<void(const std::string& step)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_step_hook = std::move(hook);
}

void ReplaceStepForTesting(const std::string& step) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    hook = g_step_hook;
  }
  if (hook) hook(step);
}

}  // namespace engine
