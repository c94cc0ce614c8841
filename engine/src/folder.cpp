// Database folders opened once, and table files found in them without
// regard to case.
#include "engine/src/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "engine/src/codepage.h"
#include "engine/src/errors.h"
#include "engine/src/file_util.h"
#include "engine/src/table_replace.h"

namespace engine {

namespace {
// The folder `part` of `dir`, a link there followed; empty when there is none.
UniqueFd OpenPart(const Folder& dir, const std::string& part) {
  return UniqueFd(::openat(dir.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}
}  // namespace

std::shared_ptr<const Folder> OpenDatabaseFolder(const std::string& given) {
  std::string path = given;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty()) throw EngineError(DBIERR_NOSUCHFILE, "no folder given");
  auto missing = [&]() -> void { throw EngineError(DBIERR_NOSUCHFILE, "folder " + given + " does not exist"); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return std::make_shared<const Folder>(std::move(fd), path);
  // Part by part from where the path starts, each part the entry of that
  // name, else the first whose name matches it without regard to case.
  UniqueFd start(::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start) missing();
  auto cur = std::make_shared<const Folder>(std::move(start), path[0] == '/' ? "/" : ".");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    UniqueFd found = OpenPart(*cur, part);
    if (!found && part != "..")
      for (const auto& name : ListFolder(*cur))
        if (EqualNoCase(name, part) && (found = OpenPart(*cur, name))) break;
    if (!found) missing();
    cur = std::make_shared<const Folder>(std::move(found), cur->PathOf(part));
  }
  return std::make_shared<const Folder>(UniqueFd(::fcntl(cur->fd(), F_DUPFD_CLOEXEC, 0)), path);
}

TableName ParseTableName(const std::string& name) {
  auto bad = [&](const std::string& why) -> void {
    throw EngineError(DBIERR_BADNAME, "table name " + name + " is not allowed: " + why);
  };
  if (name.empty()) bad("empty");
  if (name.size() > 260 * 3 || Utf8Length(name) > 260) throw EngineError(DBIERR_TEXTTOOLONG, "table name longer than 260 characters");
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\' || c == ':') bad("it may not hold separators or control characters");
  if (name == "." || name == ".." || name.find("..") != std::string::npos) bad("it may not hold \"..\"");
  if (FoldLower(name).rfind(kTempPrefix, 0) == 0) bad("the engine keeps that prefix for its own files");
  TableName out{name, KindOfFile(name)};
  if (out.kind) out.stem = StemOf(name);
  if (out.stem.empty() || out.stem == ".") bad("empty");
  return out;
}

namespace {
// NameInFolder, a link out of the folder refused as a name that is not allowed.
std::string FileInFolder(const Folder& folder, const std::string& file, const std::string& what) {
  try {
    return NameInFolder(folder, file, what);
  } catch (const TableError& e) {
    if (e.code() == kErrOutsideFolder) throw EngineError(DBIERR_BADNAME, e.what());
    throw;
  }
}

// A table found by a link of its folder stands for the file that the link
// leads to, resolved here once: that file is locked, read and replaced, with
// its own companions, so a replacement renames its new files over the
// table's and never over the link.
void ResolveLink(const Folder& folder, const std::string& asked, FoundTable& found) {
  const std::string to = FileInFolder(folder, found.name, "table " + asked);
  if (to == found.name) return;
  if (FoldLower(to).rfind(kTempPrefix, 0) == 0)
    throw EngineError(DBIERR_BADNAME, "table " + asked + " leads to " + to + ", a file of the engine's own");
  found.link = found.name;
  found.name = to;
}
}  // namespace

std::optional<FoundTable> FindTable(const std::shared_ptr<const Folder>& folder, const std::string& name,
                                    std::optional<TableKind> prefer) {
  TableName tn = ParseTableName(name);
  std::optional<TableKind> kind = tn.kind ? tn.kind : prefer;
  std::optional<FoundTable> best;
  int best_rank = -1;
  bool best_regular = false;
  const auto listing = ListFolderCached(*folder);
  for (auto [it, end] = listing->by_stem.equal_range(FoldLower(tn.stem)); it != end; ++it) {
    const std::string& file = listing->names[it->second];
    const std::optional<TableKind> k = KindOfFile(file);
    if (!k) continue;
    if (FoldLower(file).rfind(kTempPrefix, 0) == 0) continue;
    if (kind && *k != *kind) continue;
    std::string stem = StemOf(file);
    if (!EqualNoCase(stem, tn.stem)) continue;
    // Exact spelling first, then dBASE before Paradox.
    int rank = (stem == tn.stem ? 2 : 0) + (*k == TableKind::Dbase ? 1 : 0);
    if (rank > best_rank) {
      best_rank = rank;
      best = FoundTable{folder, file, *k};
      best_regular = listing->types[it->second] == DT_REG;
    }
  }
  if (!best) return best;
  if (!best_regular) ResolveLink(*folder, name, *best);
  // A symbolic link may not lead the table or a companion file out of its
  // folder; and only regular files are opened, so that no open blocks on a
  // FIFO. (The table file and every file of its name but other tables, from
  // the listing at hand.) The listing was read since the folder last
  // changed, so an entry it gives as a regular file is one (no link): no
  // stat needed for it.
  const std::string stem = StemOf(best->name);
  std::vector<std::string> files;
  for (auto [it, end] = listing->by_stem.equal_range(FoldLower(stem)); it != end; ++it) {
    const std::string& file = listing->names[it->second];
    if (listing->types[it->second] == DT_REG) continue;
    if (file == best->name || (!KindOfFile(file) && EqualNoCase(StemOf(file), stem))) files.push_back(file);
  }
  for (const auto& f : files) {
    const std::string what = f == best->name ? "table " + name : "table " + name + ": " + f;
    const std::string at = FileInFolder(*folder, f, what);
    struct stat st;
    if (::fstatat(folder->fd(), at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile: opening it says so
    if (!S_ISREG(st.st_mode))
      throw EngineError(DBIERR_BADFILE, "table " + name + ": " + f + " is not a regular file");
  }
  return best;
}

FoundTable NewTableFile(const std::shared_ptr<const Folder>& folder, const std::string& name, TableKind default_kind) {
  TableName tn = ParseTableName(name);
  TableKind kind = tn.kind.value_or(default_kind);
  return FoundTable{folder, tn.stem + "." + KindExtension(kind), kind};
}

}  // namespace engine
