// The road that puts a table's files in place: temporary and work-folder
// names, the journal, the record of a create, the renames and what the next
// opener finishes.
#include "engine/src/table_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>

#include "engine/src/codepage.h"
#include "engine/src/table_file.h"

namespace engine {

namespace {

constexpr const char* kJournalExt = ".replace";
constexpr const char* kJournalHead = "tarn replacement 1";
constexpr const char* kLockName = "~tarn.lock";
// A new table's record of its create, in its work folder.
constexpr const char* kCreateRecord = "~tarn.create";
constexpr const char* kCreateHead = "tarn create 1";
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

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// --- names: each made and recognised here --------------------------------

bool IsWorkName(const std::string& name) { return FoldLower(name).rfind(kTempPrefix, 0) == 0; }

// `prefix` is kTempPrefix, or a new table's mark and a dot.
std::string NewWorkName(const std::string& prefix) {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
         std::to_string(rd() % 100000);
}

// The stem of the work folders of creates of `table_file` ("~tarn." and 16
// hexadecimal digits of a hash of its name): an opener of the table finds
// them by one look at the folder's listing.
std::string CreateMark(const std::string& table_file) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : table_file) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(kTempPrefix) + "." + hex;
}

constexpr size_t kTempDigits = 12;

std::string NewTempName(const std::string& file_name) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%08x%04x", rd(), static_cast<unsigned>(counter++ & 0xFFFF));
  return "." + file_name + suffix;
}

// A name of the table's own files: its stem, any extension.
bool OfTable(const std::string& name, const std::string& table_file) {
  return FoldLower(StemOf(name)) == FoldLower(StemOf(table_file));
}

// The extensions of the files that get temporary names beside their table:
// only the Paradox commit makes them, for its .db and .mb. A dBASE and a
// Paradox table of one stem are two tables, each under its own lock.
std::vector<const char*> TempExtensions(const std::string& table_file) {
  if (FoldLower(ExtensionOf(table_file)) == "db") return {"db", "mb"};
  return {};
}

// A temporary name of NewTempName for a file of this table.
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

// --- file calls, each through the write-fault seam -----------------------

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

void SyncFolder(const Folder& dir, const std::string& what) {
  SyncToDisk(dir.fd(), what + ": the change is written, but the folder cannot be synced to disk");
}

// --- work folders ----------------------------------------------------------

// The lock file of a work folder, taken exclusive at once; empty when
// someone holds it, or when the folder or its lock file was removed and
// made again meanwhile (then the one we hold is not the one there).
UniqueFd LockWorkFolder(const Folder& parent, const std::string& name, const Folder& dir) {
  UniqueFd fd(::openat(dir.fd(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || !TryLockWholeFile(fd.get(), true)) return UniqueFd();
  struct stat lock_fd, lock_name, dir_fd, dir_name;
  if (::fstat(fd.get(), &lock_fd) != 0 || ::fstatat(dir.fd(), kLockName, &lock_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      lock_fd.st_dev != lock_name.st_dev || lock_fd.st_ino != lock_name.st_ino || ::fstat(dir.fd(), &dir_fd) != 0 ||
      ::fstatat(parent.fd(), name.c_str(), &dir_name, AT_SYMLINK_NOFOLLOW) != 0 || dir_fd.st_dev != dir_name.st_dev ||
      dir_fd.st_ino != dir_name.st_ino)
    return UniqueFd();
  return fd;
}

// Removes a work folder's files and the folder; the caller holds its lock.
// A create's record goes first, and nothing else while it stays: it names
// the new table file by its identity, which another file may get once that
// file is gone.
void RemoveWorkFolder(const Folder& parent, const std::string& name, const Folder& dir) {
  const std::vector<std::string> files = ListFolder(dir);
  if (std::find(files.begin(), files.end(), kCreateRecord) != files.end() && Remove(dir, kCreateRecord) != 0) return;
  for (const std::string& f : files)
    if (f != kLockName && f != kCreateRecord) Remove(dir, f);
  Remove(dir, kLockName);
  Remove(parent, name, AT_REMOVEDIR);
}

// --- records: journals and the records of creates ----------------------------

// The engine's records are a few lines; a file this long at a record's
// name was never one.
constexpr size_t kMaxRecord = 1u << 20;

enum class RecordState { Absent, Unfinished, Whole };

std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// The record `name` of `dir` (`what` in errors), its lines between `head`
// and "end" given to `parse`. One without its closing line was never
// finished: its writer syncs it whole before it acts on it. One that cannot
// be read, or that is whole but damaged (`parse` refuses it) or longer than
// any the engine writes, throws kErrIo and stays as it is, for a later open
// or a person to look at.
RecordState ReadRecord(const Folder& dir, const std::string& name, const char* head, const std::string& what,
                       const std::function<bool(const std::vector<std::string>& lines)>& parse) {
  int err = InjectedFault(FileCall::Open, name);
  UniqueFd fd(err ? -1 : ::openat(dir.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (!err) err = errno;
    if (err == ENOENT) return RecordState::Absent;
    ThrowIo("cannot read " + what + ", which stays for the next open", err);
  }
  std::string text;
  if (!ReadWhole(fd.get(), kMaxRecord, &text, what))
    throw TableError(kErrIo, what + " is longer than any the engine writes; it is left as it is");
  if (text.size() < 5 || text.compare(text.size() - 5, 5, "\nend\n") != 0) return RecordState::Unfinished;
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() < 2 || lines.front() != head || !parse({lines.begin() + 1, lines.end() - 1}))
    throw TableError(kErrIo, what + " is damaged; it is left as it is");
  return RecordState::Whole;
}

// Writes `text` as the record `name` of `dir` and syncs it and `dir`;
// throws kErrIo: `what`, then why.
void WriteRecord(const Folder& dir, const std::string& name, const std::string& text, const std::string& what) {
  UniqueFd fd(::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) ThrowIo(what, errno);
  WriteAt(fd.get(), text.data(), text.size(), 0, name);
  SyncToDisk(fd.get(), what);
  SyncToDisk(dir.fd(), what);
}

// --- journals --------------------------------------------------------------

struct Journal {
  std::vector<FileMove> moves;  // from: beside the table, or "~tarn.../name"
  std::vector<std::string> stale;
};

// Parses a whole journal's lines; false when one is not a journal line of
// this table.
bool ParseJournal(const std::vector<std::string>& lines, const std::string& table_file, Journal* out) {
  for (const std::string& l : lines) {
    const std::vector<std::string> f = TabFields(l);
    if (f.size() == 2 && f[0] == "remove") {
      if (!PlainName(f[1]) || !OfTable(f[1], table_file)) return false;
      out->stale.push_back(f[1]);
      continue;
    }
    if (f.size() != 3 || f[0] != "move") return false;
    FileMove m{f[1], f[2]};
    if (!PlainName(m.to) || !OfTable(m.to, table_file)) return false;
    // From beside the table (a temporary name) or from a work folder.
    const size_t slash = m.from.find('/');
    if (slash == std::string::npos) {
      if (!PlainName(m.from) || m.from[0] != '.') return false;
    } else if (!IsWorkName(m.from.substr(0, slash)) || !PlainName(m.from.substr(slash + 1))) {
      return false;
    }
    out->moves.push_back(std::move(m));
  }
  return true;
}

// The journal of `table_file`: its writer syncs it whole before the first
// rename, so nothing was renamed after one that is unfinished.
RecordState ReadJournal(const Folder& dir, const std::string& table_file, Journal* out) {
  const std::string name = JournalName(table_file);
  return ReadRecord(dir, name, kJournalHead, "table " + table_file + ": the replacement journal " + name,
                    [&](const std::vector<std::string>& lines) { return ParseJournal(lines, table_file, out); });
}

// The journal of one replacement, written and synced (with the folder) when
// made: from then on the next holder of the table's lock finishes it.
class JournalFile {
 public:
  JournalFile(const Folder& dir, const std::string& table_file, const NewTableFiles& files,
              const std::vector<std::string>& stale)
      : dir_(dir), name_(JournalName(table_file)) {
    const std::string what = "cannot write the replacement journal";
    const std::string source = files.work ? files.work->name() + "/" : "";
    std::string text = std::string(kJournalHead) + "\n";
    for (const FileMove& m : files.companions) text += "move\t" + source + m.from + "\t" + m.to + "\n";
    text += "move\t" + source + files.table.from + "\t" + files.table.to + "\n";
    for (const std::string& s : stale) text += "remove\t" + s + "\n";
    text += "end\n";
    try {
      WriteRecord(dir, name_, text, what);
    } catch (const TableError& e) {
      // A journal that stays is finished by the next opener if it is whole.
      ThrowLeft(table_file, engine::Remove(dir, name_) == 0 ? kAsItWas : kMaybe, e.what());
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

// The folder that a journal's source names: the table's, or a work folder
// in it (opened without following a link); null when that is gone.
std::shared_ptr<const Folder> SourceFolder(const Folder& dir, const std::string& from, std::string* name) {
  const size_t slash = from.find('/');
  if (slash == std::string::npos) {
    *name = from;
    return std::shared_ptr<const Folder>(std::shared_ptr<const Folder>(), &dir);
  }
  *name = from.substr(slash + 1);
  return Folder::OpenIn(dir, from.substr(0, slash));
}

// Renames what is left of a whole journal, removes the stale files and the
// journal. The caller holds the table's lock. True when a file was renamed.
bool Finish(const Folder& dir, const std::string& table_file, const Journal& j) {
  const std::string what = "table " + table_file;
  bool renamed = false;
  for (const FileMove& m : j.moves) {
    std::string name;
    auto source = SourceFolder(dir, m.from, &name);
    if (!source || !Present(*source, name, what)) continue;  // moved already
    if (const int err = Rename(*source, name, dir, m.to))
      ThrowIo(what + ": cannot finish an interrupted replacement", err);
    renamed = true;
  }
  for (const std::string& s : j.stale) RemoveOrThrow(dir, s, what);
  SyncFolder(dir, what);
  RemoveOrThrow(dir, JournalName(table_file), what);
  return renamed;
}

// --- the records of creates ---------------------------------------------------

// What a new table's create does once its table file is in place, written
// in its work folder before that: the table file's name and identity (its
// rename into place keeps it) and the companions' moves.
struct CreateRecord {
  std::string table;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<FileMove> moves;  // from the work folder into the table's folder
};

std::string CreateRecordText(const std::string& table_file, const struct stat& made,
                             const std::vector<FileMove>& moves) {
  std::string text = std::string(kCreateHead) + "\ntable\t" + table_file + "\t" + std::to_string(made.st_dev) + "\t" +
                     std::to_string(made.st_ino) + "\n";
  for (const FileMove& m : moves) text += "move\t" + m.from + "\t" + m.to + "\n";
  return text + "end\n";
}

template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  return !text.empty() && std::from_chars(text.data(), end, *out).ptr == end;
}

bool ParseCreateRecord(const std::vector<std::string>& lines, CreateRecord* out) {
  if (lines.empty()) return false;
  const std::vector<std::string> t = TabFields(lines[0]);
  if (t.size() != 4 || t[0] != "table" || !PlainName(t[1]) || IsWorkName(t[1]) || !ParseNumber(t[2], &out->dev) ||
      !ParseNumber(t[3], &out->ino))
    return false;
  out->table = t[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = TabFields(lines[i]);
    if (f.size() != 3 || f[0] != "move" || !PlainName(f[1]) || IsWorkName(f[1]) || !PlainName(f[2]) ||
        !OfTable(f[2], out->table) || f[2] == out->table)
      return false;
    out->moves.push_back({f[1], f[2]});
  }
  return true;
}

// The record of a create in its work folder `work_name`, named in errors by
// its path in the tables' folder.
RecordState ReadCreateRecord(const Folder& work, const std::string& work_name, CreateRecord* out) {
  return ReadRecord(work, kCreateRecord, kCreateHead, work_name + "/" + kCreateRecord,
                    [&](const std::vector<std::string>& lines) { return ParseCreateRecord(lines, out); });
}

// A create whose work folder is still there, and its whole record.
struct LeftCreate {
  std::string name;  // of the work folder
  std::shared_ptr<const Folder> work;
  CreateRecord record;
};

// The creates of `table_file` whose work folders `listing` holds and whose
// record is whole; a record that cannot be read throws kErrIo naming it.
// An unfinished one belongs to a create that has not put anything in place.
std::vector<LeftCreate> CreatesLeft(const Folder& dir, const FolderListing& listing, const std::string& table_file) {
  std::vector<LeftCreate> out;
  for (const std::string& name : listing.WithStem(CreateMark(table_file))) {
    LeftCreate c{name, Folder::OpenIn(dir, name), {}};
    if (c.work && ReadCreateRecord(*c.work, name, &c.record) == RecordState::Whole && c.record.table == table_file)
      out.push_back(std::move(c));
  }
  return out;
}

// True when the create recorded made the file open as `fd`.
bool MadeFile(const LeftCreate& c, int fd, const std::string& what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowIo("cannot open " + what, errno);
  return c.record.dev == st.st_dev && c.record.ino == st.st_ino;
}

// True when a create put the table file open as `locked_fd` in place and
// died before its companions followed. Whoever holds the table's lock
// holds it while no create is under way there: a create holds it
// exclusive from before its table file is in place until its companions
// are.
bool CreateUnfinished(const Folder& dir, const FolderListing& listing, const std::string& table_file, int locked_fd) {
  const std::string what = "table " + table_file;
  for (const LeftCreate& c : CreatesLeft(dir, listing, table_file))
    if (MadeFile(c, locked_fd, what))
      for (const FileMove& m : c.record.moves)
        if (Present(*c.work, m.from, what)) return true;
  return false;
}

// Under the table's exclusive lock: the companions that a create of the
// table file open as `locked_fd` left in its work folder are moved in, over
// whatever file of their name is there, as the create would have; then the
// work folders of the table's creates whose makers are gone go.
void FinishCreates(const Folder& dir, const std::string& table_file, int locked_fd) {
  const std::string what = "table " + table_file;
  for (const LeftCreate& c : CreatesLeft(dir, *ListFolderCached(dir), table_file)) {
    if (MadeFile(c, locked_fd, what)) {
      bool moved = false;
      for (const FileMove& m : c.record.moves) {
        if (!Present(*c.work, m.from, what)) continue;  // moved already
        if (const int err = Rename(*c.work, m.from, dir, m.to))
          ThrowIo(what + ": cannot finish an interrupted create", err);
        moved = true;
      }
      if (moved) SyncFolder(dir, what);
    }
    if (UniqueFd lock = LockWorkFolder(dir, c.name, *c.work)) RemoveWorkFolder(dir, c.name, *c.work);
  }
}

// A work folder whose lock the caller holds, its maker gone: true when it
// may go. A create that it records is finished first (or the table file
// in place is another); false while the record cannot be read or the table
// cannot be locked at once.
bool CreateSettled(const Folder& dir, const Folder& work, const std::string& name) {
  CreateRecord record;
  try {
    if (ReadCreateRecord(work, name, &record) != RecordState::Whole) return true;
    OpenTableForWriting(dir, record.table, std::chrono::steady_clock::now());  // finishes it
  } catch (const TableError& e) {
    // Not there, or not a table file of the folder: not the one the create made.
    return e.code() == kErrNoSuchTable || e.code() == kErrOutsideFolder || e.code() == kErrBadFile;
  }
  return true;
}

// Under the table's exclusive lock: a whole journal is finished, an
// unfinished one goes, and so does a create that died after the table
// file open as `locked_fd` went in place; then the temporary files of the
// table that no journal names go too. True when a file was renamed over
// the table's own.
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
      if (IsTempOf(name, table_file)) Remove(dir, name);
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

// Each new file synced, then the work folder that holds them; with
// `like_old`, each first gets the owner and mode of the file it replaces (a
// new companion those of the table file). Gives the new table file's stat.
struct stat SyncNewFiles(const Folder& dir, const NewTableFiles& files, bool like_old) {
  const Folder& source = files.work ? *files.work->folder() : dir;
  const std::string what = "table " + files.table.to;
  struct stat table_st;
  if (like_old && ::fstatat(dir.fd(), files.table.to.c_str(), &table_st, 0) != 0)
    ThrowIo(what + ": cannot read the mode of the table", errno);
  std::vector<const FileMove*> all;
  for (const FileMove& m : files.companions) all.push_back(&m);
  all.push_back(&files.table);
  struct stat made {};
  for (const FileMove* m : all) {
    UniqueFd fd(::openat(source.fd(), m->from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd || (m == &files.table && ::fstat(fd.get(), &made) != 0))
      ThrowIo(what + ": cannot open the new " + m->to, errno);
    if (like_old) {
      struct stat old;
      if (::fstatat(dir.fd(), m->to.c_str(), &old, 0) != 0) {
        if (errno != ENOENT) ThrowIo(what + ": cannot read the mode of " + m->to, errno);
        old = table_st;
      }
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        // Not the owner: the new file stays ours, with the old mode.
      }
      if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
        ThrowIo(what + ": cannot give the new " + m->to + " the mode of the old", errno);
    }
    SyncToDisk(fd.get(), what + ": cannot write the new " + m->to);
  }
  if (files.work) SyncToDisk(source.fd(), what + ": cannot write the new files");
  return made;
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

UniqueFd MakeTempFile(const Folder& folder, const std::string& file_name, std::string* temp_name,
                      const std::string& what) {
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    const std::string candidate = NewTempName(file_name);
    UniqueFd fd(::openat(folder.fd(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) {
      *temp_name = candidate;
      return fd;
    }
    err = errno;
  }
  ThrowIo(what + ": cannot create a file", err);
}

TableWorkFolder::TableWorkFolder(const Folder& folder, const std::string& what) { Make(folder, what, kTempPrefix); }

TableWorkFolder::TableWorkFolder(const Folder& folder, const std::string& what, const std::string& table_file) {
  Make(folder, what, CreateMark(table_file) + ".");
}

void TableWorkFolder::Make(const Folder& folder, const std::string& what, const std::string& prefix) {
  // Its own hold on the folder it is made in, to remove it from there.
  UniqueFd parent(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!parent) ThrowIo("cannot make a temporary folder for " + what, errno);
  parent_ = std::make_shared<const Folder>(std::move(parent), folder.path());
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NewWorkName(prefix);
    err = InjectedFault(FileCall::MakeFolder, name);
    if (!err && ::mkdirat(folder.fd(), name.c_str(), 0700) != 0) err = errno;
    if (err == EEXIST) continue;
    if (err) break;
    // A cleaner may have taken the new folder for an abandoned one: then
    // it is gone or going, and another is made.
    auto dir = Folder::OpenIn(folder, name);
    if (!dir) continue;
    lock_ = LockWorkFolder(folder, name, *dir);
    if (lock_) {
      dir_ = std::move(dir);
      name_ = name;
      return;
    }
  }
  if (err) ThrowIo("cannot make a temporary folder for " + what, err);
  throw TableError(kErrIo, "cannot make a temporary folder for " + what);
}

std::vector<std::string> TableWorkFolder::Files() const {
  std::vector<std::string> out;
  for (std::string& f : ListFolder(*dir_))
    if (!IsWorkName(f)) out.push_back(std::move(f));  // its lock, a create's record
  return out;
}

TableWorkFolder::~TableWorkFolder() {
  if (!keep_ && dir_) RemoveWorkFolder(*parent_, name_, *dir_);
}

void ReplaceTableFiles(const Folder& folder, const NewTableFiles& files, const std::vector<std::string>& stale) {
  const std::string& table_file = files.table.to;
  const std::string what = "table " + table_file;
  SyncNewFiles(folder, files, true);
  JournalFile journal(folder, table_file, files, stale);
  std::vector<const FileMove*> moves;
  for (const FileMove& m : files.companions) moves.push_back(&m);
  moves.push_back(&files.table);
  MoveAll(folder, files.work ? *files.work->folder() : folder, moves, table_file, journal);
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
  const struct stat made = SyncNewFiles(folder, files, false);
  const bool recorded = !files.companions.empty();
  if (recorded) {
    try {
      WriteRecord(source, kCreateRecord, CreateRecordText(table_file, made, files.companions),
                  "cannot write the record of the new table");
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
        for (const FileMove& m : j.moves)
          if (m.from.find('/') != std::string::npos) needed.insert(m.from.substr(0, m.from.find('/')));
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
    if (!work) continue;
    UniqueFd lock = LockWorkFolder(dir, name, *work);
    if (lock && CreateSettled(dir, *work, name)) RemoveWorkFolder(dir, name, *work);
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
