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
  TableName out{name, std::nullopt};
  std::string ext = FoldLower(ExtensionOf(name));
  if (ext == "dbf") out.kind = TableKind::Dbase;
  if (ext == "db") out.kind = TableKind::Paradox;
  if (out.kind) out.stem = StemOf(name);
  if (out.stem.empty() || out.stem == ".") bad("empty");
  return out;
}

std::optional<FoundTable> FindTable(const std::shared_ptr<const Folder>& folder, const std::string& name,
                                    std::optional<TableKind> prefer) {
  TableName tn = ParseTableName(name);
  std::optional<TableKind> kind = tn.kind ? tn.kind : prefer;
  std::optional<FoundTable> best;
  int best_rank = -1;
  const auto listing = ListFolderCached(*folder);
  std::vector<size_t> same_stem;  // indices in the listing
  for (auto [it, end] = listing->by_stem.equal_range(FoldLower(tn.stem)); it != end; ++it) same_stem.push_back(it->second);
  for (size_t index : same_stem) {
    const std::string& file = listing->names[index];
    std::string ext = FoldLower(ExtensionOf(file));
    TableKind k;
    if (ext == "dbf")
      k = TableKind::Dbase;
    else if (ext == "db")
      k = TableKind::Paradox;
    else
      continue;
    if (FoldLower(file).rfind(kTempPrefix, 0) == 0) continue;
    if (kind && k != *kind) continue;
    std::string stem = StemOf(file);
    if (!EqualNoCase(stem, tn.stem)) continue;
    // Exact spelling first, then dBASE before Paradox.
    int rank = (stem == tn.stem ? 2 : 0) + (k == TableKind::Dbase ? 1 : 0);
    if (rank > best_rank) {
      best_rank = rank;
      best = FoundTable{folder, file, k};
    }
  }
  if (!best) return best;
  // A symbolic link may not lead the table or a companion file out of its
  // folder; and only regular files are opened, so that no open blocks on a
  // FIFO. (Every file of the table's name but other tables, from the
  // listing at hand.) The listing was read since the folder last changed,
  // so an entry it gives as a regular file is one (no link): no stat
  // needed for it.
  const std::string stem = StemOf(best->name);
  std::vector<std::string> files;
  for (size_t index : same_stem)
    if (listing->types[index] != DT_REG && listing->names[index] == best->name) files.push_back(best->name);
  for (size_t index : same_stem) {
    const std::string& file = listing->names[index];
    const std::string ext = FoldLower(ExtensionOf(file));
    if (ext != "dbf" && ext != "db" && EqualNoCase(StemOf(file), stem) && listing->types[index] != DT_REG)
      files.push_back(file);
  }
  for (const auto& f : files) {
    const std::string what = f == best->name ? "table " + name : "table " + name + ": " + f;
    std::string at;
    try {
      at = NameInFolder(*folder, f, what);
    } catch (const TableError& e) {
      if (e.code() == kErrOutsideFolder) throw EngineError(DBIERR_BADNAME, e.what());
      throw;
    }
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
