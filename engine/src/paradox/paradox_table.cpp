// Paradox tables as TableFile: the entry points, opening a table (its
// files, lock, header check and fields) and staging changes. Reading the
// records, the record codec, the field lists and the two ways of committing
// live in the other files of this folder (paradox_internal.h).
#include "engine/src/paradox/paradox_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/src/paradox/paradox_internal.h"
#include "engine/src/table_replace.h"

namespace engine {

namespace paradox {
// The Paradox hook is the replace road's hook itself, so one hook set here sees both this layer's
// "written" step and the steps that table_replace.h reports; a hook that throws makes the commit
// fail at that step.
void SetCommitHookForTesting(std::function<void(const std::string& step)> hook) {
  SetReplaceStepHookForTesting(std::move(hook));
}

// Reports a step of this layer to the hook of SetCommitHookForTesting; an exception from the hook
// leaves through this call and so stops the commit at that point.
void CommitStep(const std::string& step) { ReplaceStepForTesting(step); }

// --- paths ------------------------------------------------------------------

// Files in the table's folder whose stem matches the table's, by folded
// extension.
std::multimap<std::string, std::string> Companions(const Folder& folder, const std::string& name) {
  // A multimap, because a case-sensitive folder may hold several files whose extensions fold to
  // one key, such as "t.X01" and "t.x01"; the folded key lets Open find the .mb with find("mb")
  // whatever its case, taking the first match.
  std::multimap<std::string, std::string> out;
  for (std::string& n : SiblingFilesWhere(folder, name, IsParadoxCompanionExtension))
    out.emplace(FoldLower(ExtensionOf(n)), std::move(n));
  return out;
}

// The .mb name for a table that has none yet: same stem, extension in the
// case of the .db's.
std::string NewMbName(const std::string& name) {
  // Only the first letter of the extension decides: "T.DB" and "T.Db" give "T.MB", "t.db" and
  // "t.dB" give "t.mb", and a name without an extension gets ".mb".
  std::string ext = ExtensionOf(name);
  bool upper = !ext.empty() && ext[0] >= 'A' && ext[0] <= 'Z';
  return StemOf(name) + (upper ? ".MB" : ".mb");
}

// --- the table --------------------------------------------------------------

void ParadoxTable::Open(UniqueFd fd) {
  // The descriptor, and with it the lock, is kept before any check, so that it closes with the
  // table when a check below throws.
  fd_ = std::move(fd);
  std::string why;
  if (!px::CheckTableFile(fd_.get(), name_, &head_, &why)) throw TableError(kErrBadFile, name_ + ": " + why);
  // A header code page of 0 means none was given and is read as 1251; a number that CodePage::Get
  // does not know refuses the table.
  page_ = engine::CodePage::Get(head_.code_page ? head_.code_page : kDefaultCodePage);
  if (!page_) {
    throw TableError(kErrBadFile, name_ + ": unsupported code page " + std::to_string(head_.code_page));
  }
  const Schema schema = SchemaOf(fd_.get(), head_, name_);
  // Fields lie end to end in header order: for Name A12, Num N8, Money $8 and Short S2 the offsets
  // are 0, 12, 20 and 28.
  int offset = 0;
  for (int i = 0; i < head_.num_fields; ++i) {
    Spec s;
    s.raw_name = schema.names[static_cast<size_t>(i)];
    s.code = head_.fields[i].code;
    s.width = head_.fields[i].width;
    s.offset = offset;
    offset += s.width;
    s.field.name = page_->Decode(s.raw_name);
    s.field.native = px::TypeLetter(s.code);
    s.field.type = px::EngineTypeOf(s.code);
    s.field.length = static_cast<uint16_t>(s.width);
    s.field.decimals = static_cast<uint16_t>(head_.fields[i].scale);
    has_blobs_ = has_blobs_ || IsBlobCode(s.code);
    // Only the first field of type F, O or G is named in the error; M and B fields stay writable.
    if (!unwritable_ && (s.code == px::kFmtMemo || s.code == px::kOle || s.code == px::kGraphic)) {
      unwritable_ = TableError(kErrBadFieldDef, name_ + ": field " + s.field.name + ": type " +
                                                    s.field.native + " cannot be written");
    }
    fields_.push_back(s.field);
    specs_.push_back(std::move(s));
  }
  table_name_raw_ = schema.table_name;

  auto comp = Companions(*folder_, name_);
  for (const auto& [ext, n] : comp) {
    // Any index companion, in any case, makes the table read-only for the engine.
    if (IsParadoxIndexExtension(ext)) foreign_index_ = true;
  }
  // A header of file type 0 or with key fields counts as keyed even when no index file lies beside
  // it.
  if (head_.file_type == 0 || head_.key_fields > 0) foreign_index_ = true;
  auto mb = comp.find("mb");
  mb_name_ = mb != comp.end() ? mb->second : NewMbName(name_);
  // The .mb is opened only when it exists and the table has blob fields; otherwise mb_fd_ stays
  // empty and mb_name_ holds the name that a commit would create.
  if (mb != comp.end() && has_blobs_) {
    // A writer adds long values to the .mb in place where it may.
    if (mode_ == OpenMode::Write) {
      // A writer tries read-write first; a kErrIo failure falls back to the read-only open below,
      // with mb_writable_ left false, while an error with any other code leaves Open.
      try {
        mb_fd_ = OpenTableFile(*folder_, mb_name_, O_RDWR, name_ + " blob file");
        mb_writable_ = true;
      } catch (const TableError& e) {
        if (e.code() != kErrIo) throw;  // may not be written: read it
      }
    }
    if (!mb_fd_) mb_fd_ = OpenTableFile(*folder_, mb_name_, O_RDONLY, name_ + " blob file");
  }
  // Set after the field loop, so a table with both an index and an unwritable field reports
  // kErrForeignIndex.
  if (foreign_index_) {
    unwritable_ = TableError(kErrForeignIndex,
                             name_ + ": table has an index that the engine does not maintain; writes refused");
  }
}

void ParadoxTable::CheckRow(uint64_t row) const {
  // Rows are numbered from 0 against the count read at open, so row == count is refused; staged
  // inserts do not raise that count before a commit.
  if (row >= head_.num_records) {
    throw TableError(kErrIo, name_ + ": no row " + std::to_string(row) + " (table has " +
                                 std::to_string(head_.num_records) + ")");
  }
}

void ParadoxTable::CheckWritable() const {
  // The mode is checked first, so a reader of an indexed table is told that it is read-only rather
  // than told about its index.
  if (mode_ != OpenMode::Write) throw TableError(kErrIo, name_ + ": table is open for reading only");
  if (unwritable_) throw *unwritable_;
}

void ParadoxTable::StageInsert(const Row& values) {
  CheckWritable();
  // Records go straight into large pooled blocks; only tables with blob or
  // autoincrement fields keep more for each row.
  const auto rec = static_cast<size_t>(head_.record_size);
  // The pool is set to the record size on the first insert; after that the size matches and the
  // rows already staged stay.
  if (inserts_.record_size() != rec) inserts_.Reset(rec, 0);
  uint8_t* raw = inserts_.Add();
  // Zeroed first, as a blank field is stored as zero bytes.
  std::memset(raw, 0, rec);
  BlobValues blobs;
  bool fill_auto = false;
  try {
    Encode(values, raw, &blobs, &fill_auto);
  } catch (...) {
    inserts_.PopBack();
    throw;
  }
  // These lists are filled only for tables that need them, and then in step with inserts_, so
  // entry i belongs to staged insert i.
  if (has_blobs_) insert_blobs_.push_back(std::move(blobs));
  if (HasAutoInc()) insert_fill_auto_.push_back(fill_auto ? 1 : 0);
}

void ParadoxTable::StageUpdate(uint64_t row, const Row& values) {
  CheckWritable();
  CheckRow(row);
  // Row numbers refer to the file as opened; a row staged for deletion cannot be updated, while a
  // second update of one row replaces the first.
  if (deletes_.count(row)) throw TableError(kErrIo, name_ + ": row " + std::to_string(row) + " is deleted");
  Pending p;
  p.raw.assign(static_cast<size_t>(head_.record_size), '\0');
  // If Encode throws, p is dropped and nothing is staged.
  Encode(values, reinterpret_cast<uint8_t*>(p.raw.data()), &p.blobs, &p.fill_auto);
  updates_[row] = std::move(p);
}

void ParadoxTable::StageDelete(uint64_t row) {
  CheckWritable();
  CheckRow(row);
  // Deleting a row drops its staged update; deleting it twice stores it once.
  updates_.erase(row);
  deletes_.insert(row);
}

}  // namespace paradox

using paradox::Companions;
using paradox::ParadoxTable;

std::unique_ptr<TableFile> OpenParadoxTable(std::shared_ptr<const Folder> folder, const std::string& name,
                                            OpenMode mode, std::chrono::milliseconds lock_wait) {
  // The lock wait becomes a deadline counted from now; the locked open does the rest.
  UniqueFd fd = OpenTableFile(*folder, name, mode, std::chrono::steady_clock::now() + lock_wait);
  return OpenLockedParadoxTable(std::move(folder), name, mode, std::move(fd));
}

std::unique_ptr<TableFile> OpenLockedParadoxTable(std::shared_ptr<const Folder> folder, const std::string& name,
                                                  OpenMode mode, UniqueFd fd) {
  // If Open throws, the table is freed and its descriptor closed with it.
  auto table = std::make_unique<ParadoxTable>(std::move(folder), name, mode);
  table->Open(std::move(fd));
  return table;
}

std::vector<std::string> ParadoxCompanionFiles(const Folder& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [ext, n] : Companions(folder, name)) out.push_back(n);
  // Sorted by full name, so the order does not depend on the folded extensions that key the
  // multimap.
  std::sort(out.begin(), out.end());
  return out;
}

bool IsParadoxTableFile(const Folder& folder, const std::string& name) {
  // O_NONBLOCK keeps a FIFO from blocking the open and O_NOFOLLOW refuses a symlink as the last
  // component; this check takes no lock, and a file that cannot be opened answers false.
  UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  px::HeaderInfo info;
  std::string why;
  return px::CheckTableFile(fd.get(), name, &info, &why);
}

}  // namespace engine
