// Writing a table's files anew: a new table, and a commit with updates or
// deletes (or inserts that cannot go in place), whose files are written in
// a work folder beside the old ones and put in their place by the road of
// table_replace.h. Apart from
// paradox_append.cpp because nothing here changes a file that a reader has
// open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/src/paradox/paradox_internal.h"
#include "engine/src/paradox/px_blob.h"
#include "engine/src/paradox/px_doc.h"
#include "engine/src/table_replace.h"

namespace engine {
namespace paradox {

// --- the files being written --------------------------------------------------

// The files that a commit or a create makes, in their folder: removed when
// this goes unless Keep() was called (they were put in place, or a journal
// names them).
struct TempFiles {
  const Folder& dir;
  std::vector<std::string> names;
  explicit TempFiles(const Folder& d) : dir(d) {}
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const auto& n : names) ::unlinkat(dir.fd(), n.c_str(), 0);
  }
  void Keep() { names.clear(); }
};

// Makes the new file for `file_name` (the name it will have in the table's
// folder) and says under which name it was made.
using MakeFile = std::function<UniqueFd(const std::string& file_name, std::string* made)>;

// A complete table file set, written into new files: the .mb (when there
// are blob fields) and the .db through pxlib, then the header fields that
// pxlib does not set are patched and the result is checked.
struct Written {
  std::string db_tmp, mb_tmp;
  UniqueFd db_fd, mb_fd;
};

// --- the files of a table ---------------------------------------------------

namespace {

using BlobSource = std::function<std::string(size_t record, const Spec& spec)>;

struct TableImage {
  std::string name, mb_name;  // of the table's files in their folder
  const std::vector<Spec>* specs = nullptr;
  int record_size = 0;
  uint32_t code_page = kDefaultCodePage;
  std::string table_name_raw;
  RecordBlocks* records = nullptr;  // blob references are filled in
  BlobSource source;                            // the value of each blob field
  uint32_t auto_inc = 0;
};

// Stores every blob value in a new .mb and the references in the records.
void WriteBlobFile(const TableImage& image, const MakeFile& make, TempFiles* temps, Written* out) {
  const std::string what = image.name;
  out->mb_fd = make(image.mb_name, &out->mb_tmp);
  temps->names.push_back(out->mb_tmp);
  px::MbWriter mb(out->mb_fd.get(), what);
  for (size_t r = 0; r < image.records->size(); ++r) {
    uint8_t* rec = image.records->at(r);
    for (const Spec& s : *image.specs) {
      if (!IsBlobCode(s.code)) continue;
      try {
        mb.Store(rec + s.offset, s.width, image.source(r, s));
      } catch (const TableError& e) {
        // A value too long for the file: say which field holds it.
        if (e.code() != kErrValueDoesNotFit) throw;
        std::string why = e.what();
        if (why.rfind(what + ": ", 0) == 0) why.erase(0, what.size() + 2);
        throw TableError(e.code(), what + ": field " + s.field.name + ": " + why);
      }
    }
  }
  mb.Finish();
}

// pxlib writes the header of an empty table.
void WriteHeader(const TableImage& image, int fd) {
  const std::string what = image.name;
  const std::vector<Spec>& specs = *image.specs;
  PxDoc doc;
  if (!doc.get()) throw TableError(kErrIo, what + ": out of memory");
  auto* fields = static_cast<pxfield_t*>(doc.get()->malloc(doc.get(), sizeof(pxfield_t) * specs.size(), "fields"));
  if (!fields) throw TableError(kErrIo, what + ": out of memory");
  for (size_t i = 0; i < specs.size(); ++i) {
    fields[i].px_fname = PX_strdup(doc.get(), specs[i].raw_name.c_str());
    fields[i].px_ftype = static_cast<char>(specs[i].code);
    fields[i].px_flen = specs[i].width;
    fields[i].px_fdc = specs[i].code == px::kBcd ? specs[i].field.decimals : 0;
  }
  if (!doc.Create(fd, fields, static_cast<int>(specs.size()))) {
    throw TableError(kErrIo, what + ": cannot create the table: " + doc.error());
  }
  if (PX_get_recordsize(doc.get()) != image.record_size) throw TableError(kErrIo, what + ": record layout does not match");
  PX_set_parameter(doc.get(), "tablename", image.table_name_raw.c_str());
  if (!doc.Close()) ThrowIo(what + ": cannot write the table", errno);
}

// The data blocks after the header, laid out as pxlib lays them (full
// blocks in order, each linked to its neighbours), since pxlib's own record
// writer reads and rewrites a block for every record. Returns the number of
// blocks.
size_t WriteDataBlocks(const TableImage& image, int fd, const uint8_t* fixed) {
  const std::string what = image.name;
  const RecordBlocks& records = *image.records;
  const size_t record_size = static_cast<size_t>(image.record_size);
  const int header_size = px::GetLe16(fixed + px::kHdrHeaderSize);
  const int block_size = fixed[px::kHdrMaxTableSize] * 1024;
  if (header_size == 0 || block_size == 0 || image.record_size > block_size - px::kBlockHeaderSize) {
    throw TableError(kErrIo, what + ": record does not fit a block");
  }
  const size_t bs = static_cast<size_t>(block_size);
  const size_t per_block = (bs - px::kBlockHeaderSize) / record_size;
  const size_t blocks = (records.size() + per_block - 1) / per_block;
  if (blocks > 0xFFFF) throw TableError(kErrValueDoesNotFit, what + ": table is full");
  // Blocks are laid out in a large buffer and written many at a time.
  PooledBlock buffer;
  const size_t per_write = kPoolBlockSize / bs;
  for (size_t first_block = 0; first_block < blocks; first_block += per_write) {
    const size_t n = std::min(per_write, blocks - first_block);
    auto* out = reinterpret_cast<uint8_t*>(buffer.data());
    std::memset(out, 0, n * bs);
    for (size_t b = first_block; b < first_block + n; ++b) {
      uint8_t* block = out + (b - first_block) * bs;
      const size_t first = b * per_block;
      const size_t count = std::min(per_block, records.size() - first);
      px::PutLe16(block, static_cast<uint16_t>(b + 1 < blocks ? b + 2 : 0));
      px::PutLe16(block + 2, static_cast<uint16_t>(b));
      px::PutLe16(block + 4, static_cast<uint16_t>((count - 1) * record_size));
      for (size_t i = 0; i < count; ++i)
        std::memcpy(block + px::kBlockHeaderSize + i * record_size, records.at(first + i), record_size);
    }
    WriteAt(fd, out, n * bs, header_size + uint64_t{first_block} * bs, what);
  }
  return blocks;
}

// Counts of records and blocks; pxlib keeps neither the code page nor the
// autoincrement counter.
void PatchHeader(const TableImage& image, int fd, size_t blocks) {
  struct Patch {
    int at;
    uint32_t value;
    int size;
  } patches[] = {
      {px::kHdrNumRecords, static_cast<uint32_t>(image.records->size()), 4},
      {px::kHdrUsedBlocks, static_cast<uint32_t>(blocks), 2},
      {px::kHdrFileBlocks, static_cast<uint32_t>(blocks), 2},
      {px::kHdrFirstBlock, blocks ? 1u : 0u, 2},
      {px::kHdrLastBlock, static_cast<uint32_t>(blocks), 2},
      {px::kHdrMaxBlocks, static_cast<uint32_t>(blocks), 2},
      {px::kHdrAutoInc, image.auto_inc, 4},
      {px::kHdrCodePage, image.code_page, 2},
  };
  for (const Patch& p : patches) {
    uint8_t bytes[4];
    px::PutLe32(bytes, p.value);
    WriteAt(fd, bytes, static_cast<size_t>(p.size), static_cast<uint64_t>(p.at), image.name);
  }
}

// The files are synced by the road that puts them in place.
void WriteTableFiles(const TableImage& image, const MakeFile& make, TempFiles* temps, Written* out) {
  const std::string what = image.name;
  if (std::any_of(image.specs->begin(), image.specs->end(), [](const Spec& s) { return IsBlobCode(s.code); }))
    WriteBlobFile(image, make, temps, out);
  out->db_fd = make(what, &out->db_tmp);
  temps->names.push_back(out->db_tmp);
  const int fd = out->db_fd.get();
  WriteHeader(image, fd);
  uint8_t fixed[px::kFieldInfoV4];
  if (!ReadAt(fd, fixed, sizeof fixed, 0, out->db_tmp)) throw TableError(kErrIo, what + ": cannot read back the header");
  PatchHeader(image, fd, WriteDataBlocks(image, fd, fixed));
  px::HeaderInfo check;
  std::string why;
  if (!px::CheckTableFile(fd, out->db_tmp, &check, &why) || check.num_records != image.records->size() ||
      check.code_page != image.code_page || check.file_version < 5) {
    throw TableError(kErrIo, what + ": written table failed its check: " + why);
  }
}

std::string RawTableName(const std::string& name, const engine::CodePage& page) {
  std::string base = name, raw, why;
  if (!page.Encode(base, &raw, &why)) {
    raw.clear();
    for (char c : base) raw.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '_');
  }
  return raw.substr(0, 79);
}

}  // namespace

// --- a commit that writes the table anew ------------------------------------

ParadoxTable::Rewrite ParadoxTable::RewrittenRows() const {
  const auto rec = static_cast<size_t>(head_.record_size);
  Rewrite rw;
  rw.records.Reset(rec, 0);
  rw.old_rows.reserve(records_.size() - deletes_.size());
  for (uint64_t r = 0; r < records_.size(); ++r) {
    if (deletes_.count(r)) continue;
    auto u = updates_.find(r);
    std::memcpy(rw.records.Add(), u == updates_.end() ? records_[r] : u->second.raw.data(), rec);
    rw.old_rows.push_back(r);
  }
  for (size_t i = 0; i < inserts_.size(); ++i) std::memcpy(rw.records.Add(), inserts_.at(i), rec);
  return rw;
}

// Blank autoincrement values of new rows continue after the largest of the
// header's counter and every value; returns the new counter.
uint32_t ParadoxTable::NumberAutoIncrements(Rewrite& rw) const {
  uint32_t auto_inc = head_.auto_inc;
  for (const Spec& s : specs_) {
    if (s.code != px::kAutoInc) continue;
    int64_t max = auto_inc;
    for (size_t i = 0; i < rw.records.size(); ++i) {
      int32_t v;
      if (px::GetLong(rw.records.at(i) + s.offset, &v)) max = std::max<int64_t>(max, v);
    }
    const size_t kept = rw.old_rows.size();
    for (size_t i = kept; i < rw.records.size(); ++i) {
      uint8_t* p = rw.records.at(i) + s.offset;
      int32_t v;
      if (insert_fill_auto_[i - kept] && !px::GetLong(p, &v)) {
        if (max >= 2147483647) throw FieldError(kErrValueDoesNotFit, s, "autoincrement exhausted");
        px::PutLong(p, static_cast<int32_t>(++max));
      }
    }
    auto_inc = static_cast<uint32_t>(max);
  }
  return auto_inc;
}

void ParadoxTable::Commit() {
  if (inserts_.empty() && updates_.empty() && deletes_.empty()) return;
  CheckWritable();
  if (updates_.empty() && deletes_.empty() && AppendInPlace()) return;
  Load();

  Rewrite rw = RewrittenRows();
  const uint32_t auto_inc = NumberAutoIncrements(rw);
  px::MbReader old_mb(mb_fd_.get(), mb_name_, name_);
  BlobSource source = [&](size_t r, const Spec& s) -> std::string {
    const auto field = static_cast<size_t>(&s - specs_.data());
    if (r >= rw.old_rows.size()) return insert_blobs_[r - rw.old_rows.size()][field].value_or(std::string());
    auto u = updates_.find(rw.old_rows[r]);
    if (u != updates_.end()) return u->second.blobs[field].value_or(std::string());
    return old_mb.Read(reinterpret_cast<const uint8_t*>(records_[rw.old_rows[r]]) + s.offset, s.width);
  };
  // The new files go into a work folder beside the table, which no user of
  // the folder enters, under the names they will have.
  const Folder& dir = *folder_;
  TableWorkFolder work(dir, "table " + name_, name_);
  TempFiles temps(*work.folder());
  Written w;
  TableImage image{name_, mb_name_, &specs_, head_.record_size, page_->number(),
                   table_name_raw_.empty() ? RawTableName(name_, *page_) : table_name_raw_, &rw.records, source,
                   auto_inc};
  WriteTableFiles(image,
                  [&](const std::string& file, std::string* made) {
                    *made = file;
                    return work.MakeFile(file, name_);
                  },
                  &temps, &w);
  // What the table is after the commit, read from the new file before it
  // is put in place, so that nothing is left to fail once it is.
  px::HeaderInfo next_head;
  {
    std::string why;
    if (!px::CheckTableFile(w.db_fd.get(), w.db_tmp, &next_head, &why))
      throw TableError(kErrIo, name_ + ": written table failed its check: " + why);
  }
  px::CommitStep("written");
  if (!TryLockWholeFile(w.db_fd.get(), true)) throw TableError(kErrIo, name_ + ": cannot lock the new file");
  NewTableFiles files;
  files.work = &work;
  if (w.mb_fd) files.companions.push_back({w.mb_tmp, mb_name_});
  files.table = {w.db_tmp, name_};
  try {
    ReplaceTableFiles(dir, fd_.get(), files, {});
  } catch (...) {
    if (ReplacementPending(dir, name_)) {
      temps.Keep();
      work.Keep();
    }
    throw;
  }
  temps.Keep();
  // Carry on with the new files (the lock moves with them): the records
  // now hold the references into the new .mb.
  fd_ = std::move(w.db_fd);
  if (w.mb_fd) mb_fd_ = std::move(w.mb_fd);
  head_ = next_head;
  // The records hold the references into the new .mb: a later read loads
  // them from the new file.
  records_.clear();
  chunks_.clear();
  loaded_ = false;
  Rollback();
}

}  // namespace paradox

using paradox::BlobSource;
using paradox::Companions;
using paradox::kDefaultCodePage;
using paradox::NewMbName;
using paradox::RawTableName;
using paradox::Spec;
using paradox::SpecsForNewTable;
using paradox::TableImage;
using paradox::TempFiles;
using paradox::WriteTableFiles;
using paradox::Written;

// Writes the files themselves, which must not exist: the engine makes new
// tables in a work folder and puts them in place through the road.
void CreateParadoxTable(const Folder& folder, const std::string& name, const std::vector<Field>& fields, mode_t mode) {
  const std::string& what = name;
  auto page = engine::CodePage::Get(kDefaultCodePage);
  std::vector<Spec> specs = SpecsForNewTable(fields, *page, what);
  struct stat st;
  if (fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    throw TableError(kErrTableExists, what + ": table exists already");
  int record_size = specs.back().offset + specs.back().width;
  RecordBlocks records(static_cast<size_t>(record_size), 0);
  TempFiles made(folder);
  Written w;
  auto make = [&](const std::string& file, std::string* made_name) {
    UniqueFd fd(::openat(folder.fd(), file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
      if (errno == EEXIST) throw TableError(kErrTableExists, what + ": " + file + " exists already");
      ThrowIo(what + ": cannot create " + file, errno);
    }
    *made_name = file;
    return fd;
  };
  WriteTableFiles(TableImage{name, NewMbName(name), &specs, record_size, kDefaultCodePage, RawTableName(name, *page),
                             &records, BlobSource(), 0},
                  make, &made, &w);
  made.Keep();
}

}  // namespace engine
