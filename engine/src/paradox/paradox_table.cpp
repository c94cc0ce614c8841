// Paradox tables: open, read, stage, and commit by writing new files.
#include "engine/src/paradox/paradox_table.h"

#include <fcntl.h>
#include "engine/src/paradox/px_pxlib.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "engine/src/ascii.h"
#include "engine/src/block_pool.h"
#include "engine/src/codepage.h"
#include "engine/src/file_util.h"
#include "engine/src/paradox/px_blob.h"
#include "engine/src/paradox/px_format.h"
#include "engine/src/table_replace.h"

namespace engine {
namespace px = paradox;

namespace paradox {
void SetCommitHookForTesting(std::function<void(const std::string& step)> hook) {
  SetReplaceStepHookForTesting(std::move(hook));
}

static void CommitStep(const std::string& step) { ReplaceStepForTesting(step); }
}  // namespace paradox

namespace {

constexpr uint32_t kDefaultCodePage = 1251;
constexpr int kMaxNameChars = 25;
// pxlib writes blocks of at most 16 KiB.
constexpr int kMaxRecord = 16 * 1024 - px::kBlockHeaderSize;

// --- paths ------------------------------------------------------------------

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ext is folded to lower case.
bool IsIndexExt(const std::string& ext) {
  if (ext == "px") return true;
  if (ext.size() != 3 || (ext[0] != 'x' && ext[0] != 'y')) return false;
  return (IsHex(ext[1]) && IsHex(ext[2])) || (ext[1] == 'g' && IsHex(ext[2]));
}

bool IsCompanionExt(const std::string& ext) {
  return ext == "mb" || ext == "val" || ext == "tv" || ext == "fam" || IsIndexExt(ext);
}

// Files in the table's folder whose stem matches the table's, by folded
// extension.
std::multimap<std::string, std::string> Companions(const std::string& path) {
  std::multimap<std::string, std::string> out;
  for (std::string& p : SiblingFilesWhere(path, IsCompanionExt))
    out.emplace(FoldLower(ExtensionOf(BaseName(p))), std::move(p));
  return out;
}

// The .mb name for a table that has none yet: same stem, extension in the
// case of the .db's.
std::string NewMbPath(const std::string& path) {
  std::string base = BaseName(path);
  std::string ext = ExtensionOf(base);
  bool upper = !ext.empty() && ext[0] >= 'A' && ext[0] <= 'Z';
  return JoinPath(FolderOf(path), StemOf(base) + (upper ? ".MB" : ".mb"));
}

// A new temporary file beside `path` whose name no table lookup takes for a
// table: it starts with a dot and ends in a random suffix. It is made with
// mode 0666 less the umask, as the table file itself would be.
UniqueFd MakeTemp(const std::string& path, std::string* tmp_path, const std::string& what) {
  static std::atomic<uint64_t> counter{0};
  std::string dir = FolderOf(path);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%08x%04x", rd(), static_cast<unsigned>(counter++ & 0xFFFF));
    std::string candidate = JoinPath(dir, "." + BaseName(path) + suffix);
    int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *tmp_path = candidate;
      return UniqueFd(fd);
    }
    if (errno != EEXIST) break;
  }
  throw TableError(kErrIo, what + ": cannot create a file: " + strerror(errno));
}

// Gives a replacement file the owner and mode of the file it replaces; a
// mode that cannot be copied stops the commit before anything is replaced.
void CopyOwnerAndMode(int from_fd, int to_fd, const std::string& what) {
  struct stat st;
  if (fstat(from_fd, &st) != 0) throw TableError(kErrIo, what + ": cannot read the mode of the table: " + strerror(errno));
  if (fchown(to_fd, st.st_uid, st.st_gid) != 0) {
    // Not the owner: the new file stays ours, with the old mode.
  }
  if (fchmod(to_fd, st.st_mode & 07777) != 0)
    throw TableError(kErrIo, what + ": cannot give the new file the table's mode: " + strerror(errno));
}

// Removes the temporary files of a commit unless they were put in place.
struct TempFiles {
  std::vector<std::string> paths;
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const auto& p : paths) unlink(p.c_str());
  }
  void Forget(const std::string& p) { paths.erase(std::remove(paths.begin(), paths.end(), p), paths.end()); }
};

// --- pxlib ------------------------------------------------------------------

class PxDoc {
 public:
  PxDoc() : doc_(PX_new3(&PxDoc::OnError, &PxDoc::Alloc, &PxDoc::Realloc, &PxDoc::Free, this)) {
    // Warnings would go to the process's stderr; errors come to OnError.
    if (doc_) PX_set_parameter(doc_, "warning", "false");
  }
  PxDoc(const PxDoc&) = delete;
  PxDoc& operator=(const PxDoc&) = delete;
  ~PxDoc() {
    if (doc_) {
      if (open_) PX_close(doc_);
      PX_delete(doc_);
    }
    if (fp_) fclose(fp_);
  }
  pxdoc_t* get() const { return doc_; }
  // Opens a table's header alone, held in memory (`bytes` must outlive the
  // document).
  bool OpenHeader(std::string& bytes) {
    if (!doc_) return false;
    fp_ = fmemopen(bytes.data(), bytes.size(), "rb");
    open_ = fp_ && PX_open_fp(doc_, fp_) == 0;
    return open_;
  }
  bool Create(int fd, pxfield_t* fields, int n) {
    if (!Attach(fd, "w+b")) {
      doc_->free(doc_, fields);
      return false;
    }
    open_ = PX_create_fp(doc_, fields, n, fp_, pxfFileTypNonIndexDB) == 0;
    return open_;
  }
  // Flushes what pxlib holds back and closes the stream.
  bool Close() {
    if (open_) PX_close(doc_);
    open_ = false;
    bool ok = true;
    if (fp_) {
      ok = fflush(fp_) == 0 && !ferror(fp_);
      ok = fclose(fp_) == 0 && ok;
      fp_ = nullptr;
    }
    return ok;
  }
  const std::string& error() const { return error_; }

 private:
  // Zeroed memory: pxlib leaves some header bytes of a new file unset, and
  // they must not carry whatever the heap held before.
  static void* Alloc(pxdoc_t*, size_t size, const char*) { return std::calloc(1, size); }
  static void* Realloc(pxdoc_t*, void* mem, size_t size, const char*) { return std::realloc(mem, size); }
  static void Free(pxdoc_t*, void* mem) { std::free(mem); }
  static void OnError(pxdoc_t*, int, const char* msg, void* data) {
    auto* self = static_cast<PxDoc*>(data);
    if (self && msg) self->error_ = msg;
  }
  bool Attach(int fd, const char* mode) {
    if (!doc_) return false;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    fp_ = fdopen(copy, mode);
    if (!fp_) {
      close(copy);
      return false;
    }
    return true;
  }

  pxdoc_t* doc_;
  FILE* fp_ = nullptr;
  bool open_ = false;
  std::string error_;
};

// --- fields -----------------------------------------------------------------

struct Spec {
  Field field;           // as the engine sees it (UTF-8 name)
  std::string raw_name;  // name in the table's code page
  uint8_t code = 0;
  int width = 0;
  int offset = 0;
};

bool IsBlobCode(uint8_t c) {
  return c == px::kMemo || c == px::kBlob || c == px::kFmtMemo || c == px::kOle || c == px::kGraphic;
}

// Default record width of a native letter, 0 when the letter has none.
int DefaultWidth(uint8_t code) {
  switch (code) {
    case px::kDate: case px::kLong: case px::kTime: case px::kAutoInc: return 4;
    case px::kShort: return 2;
    case px::kCurrency: case px::kNumber: case px::kTimestamp: return 8;
    case px::kLogical: return 1;
    case px::kBcd: return px::kBcdSize;
    default: return 0;
  }
}

uint8_t CodeForType(FieldType t) {
  switch (t) {
    case FieldType::String: return px::kAlpha;
    case FieldType::Memo: return px::kMemo;
    case FieldType::Blob: return px::kBlob;
    case FieldType::Int16: return px::kShort;
    case FieldType::Int32: return px::kLong;
    case FieldType::AutoInc: return px::kAutoInc;
    case FieldType::Float: return px::kNumber;
    case FieldType::Money: return px::kCurrency;
    case FieldType::Bcd: return px::kBcd;
    case FieldType::Number: return px::kNumber;
    case FieldType::Date: return px::kDate;
    case FieldType::Time: return px::kTime;
    case FieldType::Timestamp: return px::kTimestamp;
    case FieldType::Logical: return px::kLogical;
  }
  return px::kAlpha;
}

// Why a field name is not valid, or empty.
std::string NameProblem(const std::string& name, const engine::CodePage& page, std::string* raw) {
  if (name.empty()) return "empty name";
  std::string why;
  if (!page.Encode(name, raw, &why)) return why;
  if (raw->size() > static_cast<size_t>(kMaxNameChars)) return "name longer than 25 characters";
  if (name[0] == ' ') return "name starts with a blank";
  if (name.find_first_of("[]{}()") != std::string::npos || name.find("->") != std::string::npos ||
      name == "#") {
    return "name holds a character that Paradox does not allow";
  }
  if (raw->find('\0') != std::string::npos) return "name holds a NUL character";
  return {};
}

// Checks a field list for a new table and lays it out.
std::vector<Spec> SpecsForNewTable(const std::vector<Field>& fields, const engine::CodePage& page,
                                   const std::string& what) {
  if (fields.empty() || fields.size() > 255) {
    throw TableError(kErrBadFieldDef, what + ": a table has 1 to 255 fields");
  }
  std::vector<Spec> specs;
  std::set<std::string> seen;
  int offset = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    auto bad = [&](const std::string& why) {
      return TableError(kErrBadFieldDef, what + ": field " + f.name + ": " + why);
    };
    Spec s;
    s.field = f;
    std::string problem = NameProblem(f.name, page, &s.raw_name);
    if (!problem.empty()) throw bad(problem);
    if (!seen.insert(FoldLower(f.name)).second) throw bad("duplicate field name");
    s.code = f.native ? px::TypeCodeOf(f.native) : CodeForType(f.type);
    if (s.code == 0) throw bad(std::string("unknown Paradox type '") + f.native + "'");
    if (s.code == px::kFmtMemo || s.code == px::kOle || s.code == px::kGraphic) {
      throw bad(std::string("type ") + px::TypeLetter(s.code) + " cannot be written");
    }
    int fixed = DefaultWidth(s.code);
    if (fixed) {
      if (f.length != 0 && f.length != fixed) throw bad("width must be " + std::to_string(fixed));
      s.width = fixed;
    } else if (s.code == px::kAlpha || s.code == px::kBytes) {
      if (f.length < 1 || f.length > 255) throw bad("width must be 1 to 255");
      s.width = f.length;
    } else {  // memo and blob: leader + reference
      int min = s.code == px::kMemo ? 11 : 10;
      s.width = f.length == 0 ? (s.code == px::kMemo ? 20 : 10) : f.length;
      if (s.width < min || s.width > 250) {
        throw bad("width must be " + std::to_string(min) + " to 250 (leader + 10)");
      }
    }
    if (s.code == px::kBcd && f.decimals > px::kBcdDigits) throw bad("at most 32 decimals");
    s.field.native = px::TypeLetter(s.code);
    s.field.type = px::EngineTypeOf(s.code);
    s.field.length = static_cast<uint16_t>(s.width);
    s.field.decimals = s.code == px::kBcd ? f.decimals : 0;
    s.offset = offset;
    offset += s.width;
    specs.push_back(std::move(s));
  }
  if (offset > kMaxRecord) {
    throw TableError(kErrBadFieldDef, what + ": record of " + std::to_string(offset) + " bytes is longer than " +
                                          std::to_string(kMaxRecord));
  }
  return specs;
}

// --- value conversion -------------------------------------------------------

bool ParseInteger(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool ParseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool AsInteger(const Value& v, int64_t* out) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = *i;
    return true;
  }
  if (auto* b = std::get_if<bool>(&v)) {
    *out = *b ? 1 : 0;
    return true;
  }
  if (auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || std::floor(*d) != *d || std::fabs(*d) > 9.2e18) return false;
    *out = static_cast<int64_t>(*d);
    return true;
  }
  if (auto* s = std::get_if<std::string>(&v)) return ParseInteger(*s, out);
  return false;
}

bool AsDouble(const Value& v, double* out) {
  if (auto* d = std::get_if<double>(&v)) {
    *out = *d;
    return std::isfinite(*d);
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = static_cast<double>(*i);
    return true;
  }
  if (auto* b = std::get_if<bool>(&v)) {
    *out = *b ? 1 : 0;
    return true;
  }
  if (auto* s = std::get_if<std::string>(&v)) return ParseDouble(*s, out);
  return false;
}

std::string DoubleText(double d) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", d);
  double back = 0;
  for (int prec = 15; prec <= 17; ++prec) {
    snprintf(buf, sizeof buf, "%.*g", prec, d);
    back = strtod(buf, nullptr);
    if (back == d) break;
  }
  return buf;
}

bool AsText(const Value& v, std::string* out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    *out = *s;
    return true;
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = std::to_string(*i);
    return true;
  }
  if (auto* d = std::get_if<double>(&v)) {
    *out = DoubleText(*d);
    return true;
  }
  return false;
}

bool ParseDate(const std::string& s, Date* d) {
  int y, m, dd;
  char tail;
  if (sscanf(s.c_str(), "%d-%d-%d%c", &y, &m, &dd, &tail) != 3) return false;
  *d = Date{y, m, dd};
  return true;
}

// hh:mm:ss with an optional fraction of up to three digits (".5" is 500 ms).
bool ParseTime(const std::string& s, int32_t* ms) {
  int h, m, sec, used = 0;
  if (sscanf(s.c_str(), "%2d:%2d:%2d%n", &h, &m, &sec, &used) != 3) return false;
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return false;
  int frac = 0;
  size_t i = static_cast<size_t>(used);
  if (i < s.size()) {
    if (s[i] != '.' || i + 1 == s.size() || s.size() - i - 1 > 3) return false;
    int scale = 100;
    for (++i; i < s.size(); ++i, scale /= 10) {
      if (s[i] < '0' || s[i] > '9') return false;
      frac += (s[i] - '0') * scale;
    }
  }
  *ms = ((h * 60 + m) * 60 + sec) * 1000 + frac;
  return true;
}

std::string TypeName(const Value& v) {
  static const char* kNames[] = {"blank", "logical", "integer", "number", "text",
                                 "blob",  "date",    "time",    "timestamp"};
  return kNames[v.index()];
}

// --- field names --------------------------------------------------------------

// What pxlib reads from a header: the field names and the table name, in
// the table's code page.
struct Schema {
  std::vector<std::string> names;
  std::string table_name;
};

// pxlib walks the whole chain of blocks when it opens a file, with a seek
// and a read for each. It is given the header alone, as the header of an
// empty table (the chain check covers the blocks); a header that it has read
// before (but for the counts) is not given to it again.
Schema SchemaOf(int fd, const px::HeaderInfo& head, const std::string& what) {
  static std::mutex mu;
  static std::map<std::string, Schema> known;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = known.find(head.schema_key);
    if (it != known.end()) return it->second;
  }
  std::string header(static_cast<size_t>(head.header_size), '\0');
  if (!ReadAt(fd, header.data(), header.size(), 0)) throw TableError(kErrBadFile, what + ": cannot read header");
  auto* h = reinterpret_cast<uint8_t*>(header.data());
  px::PutLe32(h + px::kHdrNumRecords, 0);
  for (int at : {px::kHdrUsedBlocks, px::kHdrFileBlocks, px::kHdrFirstBlock, px::kHdrLastBlock, px::kHdrMaxBlocks})
    px::PutLe16(h + at, 0);
  PxDoc doc;
  if (!doc.OpenHeader(header))
    throw TableError(kErrBadFile, what + ": " + (doc.error().empty() ? "cannot read header" : doc.error()));
  const int n = PX_get_num_fields(doc.get());
  if (n != head.num_fields) throw TableError(kErrBadFile, what + ": field count does not match");
  Schema schema;
  for (int i = 0; i < n; ++i) {
    pxfield_t* f = PX_get_field(doc.get(), i);
    if (!f || static_cast<uint8_t>(f->px_ftype) != head.fields[i].code || f->px_flen != head.fields[i].width)
      throw TableError(kErrBadFile, what + ": field " + std::to_string(i + 1) + " does not match the header");
    schema.names.push_back(f->px_fname ? f->px_fname : "");
  }
  if (doc.get()->px_head && doc.get()->px_head->px_tablename) schema.table_name = doc.get()->px_head->px_tablename;
  std::lock_guard<std::mutex> lock(mu);
  if (known.size() >= 64) known.clear();
  known.emplace(head.schema_key, schema);
  return schema;
}

// --- the table --------------------------------------------------------------

// The values of a staged record's blob fields, by field (set for blob
// fields), stored in the new .mb at commit.
using BlobValues = std::vector<std::optional<std::string>>;

// A staged update: the encoded record and its blob values.
struct Pending {
  std::string raw;
  BlobValues blobs;
  bool fill_auto = false;  // blank autoincrement to number
};

// A complete table file set, written into new temporary files: the .mb
// (when there are blob fields) and the .db through pxlib, then the header
// fields that pxlib does not set are patched and the result is checked.
struct Written {
  std::string db_tmp, mb_tmp;
  UniqueFd db_fd, mb_fd;
};

class ParadoxTable final : public TableFile {
 public:
  ParadoxTable(std::string path, OpenMode mode)
      : path_(std::move(path)), name_(BaseName(path_)), mode_(mode) {}

  void Open(std::chrono::milliseconds wait);

  const std::vector<Field>& Fields() const override { return fields_; }
  uint32_t CodePage() const override { return page_->number(); }
  uint64_t RowCount() const override { return head_.num_records; }
  bool Live(uint64_t row) override {
    Load();
    CheckRow(row);
    return true;
  }
  Value ReadField(uint64_t row, size_t field) override {
    Load();
    CheckRow(row);
    const Spec& s = specs_[field];
    return Decode(s, reinterpret_cast<const uint8_t*>(records_[row]) + s.offset);
  }
  bool HasForeignIndex() const override { return foreign_index_; }
  void StageInsert(const Row& values) override;
  void StageUpdate(uint64_t row, const Row& values) override;
  void StageDelete(uint64_t row) override;
  void Commit() override;
  void Rollback() override {
    inserts_.Clear();
    insert_blobs_.clear();
    insert_fill_auto_.clear();
    updates_.clear();
    deletes_.clear();
  }

 private:
  // The rows of a table written anew: kept rows in their order (updated
  // ones replaced), then the inserted rows.
  struct Rewrite {
    RecordBlocks records;
    std::vector<uint64_t> old_rows;  // the old row of each kept record; the inserted ones follow
  };

  void Load();
  void KeepRecords(const char* bytes, size_t count);
  // An append in place: where the new rows go, the headers before and
  // after, and what the rows overwrite.
  struct AppendPlan {
    size_t total = 0, into_last = 0, new_blocks = 0;
    uint64_t last_at = 0, slots_at = 0, blocks_at = 0, old_size = 0;
    uint32_t auto_inc = 0;  // the counter after the new rows
    uint8_t fixed[px::kHdrAutoInc + 4], counts[px::kHdrAutoInc + 4];
    uint8_t last_header[px::kBlockHeaderSize], linked[px::kBlockHeaderSize];
    std::string old_slots;
    std::vector<uint8_t> blocks;
    int end_block = 0;
  };

  bool AppendInPlace();
  void UndoMbAppend(uint64_t size, const uint8_t* mod) const;
  bool PlanAppend(const RecordBlocks& rows, AppendPlan* plan) const;
  void WriteAppend(const RecordBlocks& rows, const AppendPlan& plan) const;
  Rewrite RewrittenRows() const;
  uint32_t NumberAutoIncrements(Rewrite& rw) const;
  void ReplaceFiles(const Written& w, TempFiles* temps) const;
  void CheckWritable() const;
  void CheckRow(uint64_t row) const;
  bool HasAutoInc() const {
    return std::any_of(specs_.begin(), specs_.end(), [](const Spec& s) { return s.code == px::kAutoInc; });
  }
  void Encode(const Row& values, uint8_t* raw, BlobValues* blobs, bool* fill_auto) const;
  void EncodeField(const Spec& s, const Value& v, uint8_t* raw, BlobValues* blobs, bool* fill_auto) const;
  TableError WrongKind(const Spec& s, const Value& v) const;
  void EncodeAlpha(const Spec& s, const Value& v, uint8_t* p) const;
  void EncodeInteger(const Spec& s, const Value& v, uint8_t* p) const;
  void EncodeDouble(const Spec& s, const Value& v, uint8_t* p) const;
  void EncodeLogical(const Spec& s, const Value& v, uint8_t* p) const;
  void EncodeDate(const Spec& s, const Value& v, uint8_t* p) const;
  void EncodeTime(const Spec& s, const Value& v, uint8_t* p) const;
  void EncodeTimestamp(const Spec& s, const Value& v, uint8_t* p) const;
  void EncodeBcd(const Spec& s, const Value& v, uint8_t* p) const;
  void EncodeBytes(const Spec& s, const Value& v, uint8_t* p) const;
  std::string BlobBytes(const Spec& s, const Value& v) const;
  Value Decode(const Spec& s, const uint8_t* field) const;
  TableError FieldError(uint16_t code, const Spec& s, const std::string& why) const {
    return TableError(code, name_ + ": field " + s.field.name + ": " + why);
  }

  std::string path_;
  std::string name_;
  OpenMode mode_;
  UniqueFd fd_;
  UniqueFd mb_fd_;
  bool mb_writable_ = false;
  std::string mb_path_;  // existing .mb, or the name a new one gets
  px::HeaderInfo head_;
  std::shared_ptr<const engine::CodePage> page_;
  std::vector<Spec> specs_;
  std::vector<Field> fields_;
  bool has_blobs_ = false;
  bool foreign_index_ = false;
  std::optional<TableError> unwritable_;
  std::string table_name_raw_;

  // The records in chain order, each record_size bytes, in the pieces of
  // chunks_: the blocks as read, or what an append wrote.
  bool loaded_ = false;
  std::vector<const char*> records_;
  std::vector<std::unique_ptr<char[]>> chunks_;

  RecordBlocks inserts_;                         // encoded new records
  std::vector<BlobValues> insert_blobs_;         // of each new record, when the table has blob fields
  std::vector<uint8_t> insert_fill_auto_;        // of each new record, when it has an autoincrement field
  std::map<uint64_t, Pending> updates_;
  std::set<uint64_t> deletes_;
};

void ParadoxTable::Open(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  fd_ = mode_ == OpenMode::Write ? OpenTableForWriting(path_, deadline) : OpenLockedFile(path_, mode_, deadline);
  std::string why;
  if (!px::CheckTableFile(fd_.get(), &head_, &why)) throw TableError(kErrBadFile, name_ + ": " + why);
  page_ = engine::CodePage::Get(head_.code_page ? head_.code_page : kDefaultCodePage);
  if (!page_) {
    throw TableError(kErrBadFile, name_ + ": unsupported code page " + std::to_string(head_.code_page));
  }
  const Schema schema = SchemaOf(fd_.get(), head_, name_);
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
    if (!unwritable_ && (s.code == px::kFmtMemo || s.code == px::kOle || s.code == px::kGraphic)) {
      unwritable_ = TableError(kErrBadFieldDef, name_ + ": field " + s.field.name + ": type " +
                                                    s.field.native + " cannot be written");
    }
    fields_.push_back(s.field);
    specs_.push_back(std::move(s));
  }
  table_name_raw_ = schema.table_name;

  auto comp = Companions(path_);
  for (const auto& [ext, p] : comp) {
    if (IsIndexExt(ext)) foreign_index_ = true;
  }
  if (head_.file_type == 0 || head_.key_fields > 0) foreign_index_ = true;
  auto mb = comp.find("mb");
  mb_path_ = mb != comp.end() ? mb->second : NewMbPath(path_);
  if (mb != comp.end() && has_blobs_) {
    // A writer adds long values to the .mb in place where it may.
    if (mode_ == OpenMode::Write && access(mb_path_.c_str(), W_OK) == 0) {
      mb_fd_ = OpenTableFile(mb_path_, O_RDWR, name_ + " blob file");
      mb_writable_ = true;
    } else {
      mb_fd_ = OpenTableFile(mb_path_, O_RDONLY, name_ + " blob file");
    }
  }
  if (foreign_index_) {
    unwritable_ = TableError(kErrForeignIndex,
                             name_ + ": table has an index that the engine does not maintain; writes refused");
  }
}

void ParadoxTable::Load() {
  if (loaded_) return;
  // The chain was checked at open, and the lock keeps the file as it was.
  // The blocks are read in large pieces, in file order, as far as the
  // chain has reached: a few reads for the whole table, where pxlib's record
  // reader seeks several times per record and walks the chain again.
  records_.clear();
  chunks_.clear();
  records_.reserve(head_.num_records);
  const size_t rec = static_cast<size_t>(head_.record_size);
  const size_t bs = static_cast<size_t>(head_.block_size);
  const size_t blocks = static_cast<size_t>(std::max(head_.file_blocks, 0));
  auto data = std::make_unique_for_overwrite<char[]>(std::max<size_t>(blocks * bs, 1));
  size_t have = 0;  // bytes of data read so far, from the first block on
  constexpr size_t kPiece = size_t{1} << 20;
  int b = head_.num_records == 0 && head_.file_blocks == 0 ? 0 : head_.first_block;
  for (int hops = 0; b != 0 && records_.size() < head_.num_records; ++hops) {
    if (hops >= head_.file_blocks || b > head_.file_blocks) {
      throw TableError(kErrBadFile, name_ + ": broken chain of data blocks");
    }
    const size_t begin = size_t(b - 1) * bs, end = begin + bs;
    if (end > have) {
      // More than this block at once, unless the file ends first.
      const size_t want = std::min(std::max(end, have + kPiece), blocks * bs);
      const uint64_t at = static_cast<uint64_t>(head_.header_size) + have;
      if (!ReadAt(fd_.get(), data.get() + have, want - have, at)) {
        if (!ReadAt(fd_.get(), data.get() + have, end - have, at))
          throw TableError(kErrBadFile, name_ + ": cannot read data block " + std::to_string(b));
        have = end;
      } else {
        have = want;
      }
    }
    const char* block = data.get() + begin;
    int last = static_cast<int16_t>(px::GetLe16(reinterpret_cast<const uint8_t*>(block) + 4));
    size_t count = last < 0 ? 0 : static_cast<size_t>(last) / rec + 1;
    if (px::kBlockHeaderSize + count * rec > bs) {
      throw TableError(kErrBadFile, name_ + ": bad record count in data block " + std::to_string(b));
    }
    // Records beyond the header's count (an append that did not finish) do not count.
    count = std::min<size_t>(count, head_.num_records - records_.size());
    for (size_t i = 0; i < count; ++i) records_.push_back(block + px::kBlockHeaderSize + i * rec);
    b = px::GetLe16(reinterpret_cast<const uint8_t*>(block));
  }
  if (records_.size() != head_.num_records) {
    throw TableError(kErrBadFile, name_ + ": record count does not match the data blocks");
  }
  chunks_.push_back(std::move(data));
  loaded_ = true;
}

void ParadoxTable::KeepRecords(const char* bytes, size_t count) {
  const size_t rec = static_cast<size_t>(head_.record_size);
  auto chunk = std::make_unique_for_overwrite<char[]>(std::max<size_t>(count * rec, 1));
  if (count > 0) std::memcpy(chunk.get(), bytes, count * rec);
  for (size_t i = 0; i < count; ++i) records_.push_back(chunk.get() + i * rec);
  chunks_.push_back(std::move(chunk));
}

void ParadoxTable::CheckRow(uint64_t row) const {
  if (row >= head_.num_records) {
    throw TableError(kErrIo, name_ + ": no row " + std::to_string(row) + " (table has " +
                                 std::to_string(head_.num_records) + ")");
  }
}

Value ParadoxTable::Decode(const Spec& s, const uint8_t* p) const {
  switch (s.code) {
    case px::kAlpha: {
      size_t n = 0;
      while (n < static_cast<size_t>(s.width) && p[n] != 0) ++n;
      if (n == 0) return std::monostate{};
      return page_->Decode(std::string_view(reinterpret_cast<const char*>(p), n));
    }
    case px::kShort: {
      int16_t v;
      if (!px::GetShort(p, &v)) return std::monostate{};
      return static_cast<int64_t>(v);
    }
    case px::kLong: case px::kAutoInc: {
      int32_t v;
      if (!px::GetLong(p, &v)) return std::monostate{};
      return static_cast<int64_t>(v);
    }
    case px::kNumber: case px::kCurrency: {
      double v;
      if (!px::GetDouble(p, &v)) return std::monostate{};
      return v;
    }
    case px::kLogical:
      if (p[0] == 0) return std::monostate{};
      return p[0] != 0x80;
    case px::kDate: {
      int32_t v;
      if (!px::GetLong(p, &v)) return std::monostate{};
      Date d = px::DateOfDay(v);
      if (!px::IsValidDate(d)) throw FieldError(kErrBadFile, s, "date out of range");
      return d;
    }
    case px::kTime: {
      int32_t v;
      if (!px::GetLong(p, &v)) return std::monostate{};
      if (v < 0 || v >= px::kMsPerDay) throw FieldError(kErrBadFile, s, "time out of range");
      return TimeOfDay{v};
    }
    case px::kTimestamp: {
      double v;
      if (!px::GetDouble(p, &v)) return std::monostate{};
      double days = std::floor(v / px::kMsPerDay);
      if (!(days >= 1 && days <= 3652059)) throw FieldError(kErrBadFile, s, "timestamp out of range");
      Date d = px::DateOfDay(static_cast<int32_t>(days));
      auto ms = static_cast<int32_t>(std::llround(v - days * px::kMsPerDay));
      if (ms >= px::kMsPerDay) ms = px::kMsPerDay - 1;
      return Timestamp{d, ms};
    }
    case px::kBcd: {
      std::string text;
      if (!px::GetBcd(p, s.field.decimals, &text)) {
        for (int i = 0; i < px::kBcdSize; ++i) {
          if (p[i] != 0) throw FieldError(kErrBadFile, s, "bad BCD digits");
        }
        return std::monostate{};
      }
      return strtod(text.c_str(), nullptr);
    }
    case px::kBytes: {
      bool blank = std::all_of(p, p + s.width, [](uint8_t b) { return b == 0; });
      if (blank) return std::monostate{};
      return Blob{std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(s.width))};
    }
    default: {  // blob fields
      px::MbReader reader(mb_fd_.get(), name_ + ": field " + s.field.name);
      std::string bytes = reader.Read(p, s.width);
      if (bytes.empty()) return std::monostate{};
      if (s.code == px::kMemo || s.code == px::kFmtMemo) return page_->Decode(bytes);
      return Blob{std::move(bytes)};
    }
  }
}

void ParadoxTable::CheckWritable() const {
  if (mode_ != OpenMode::Write) throw TableError(kErrIo, name_ + ": table is open for reading only");
  if (unwritable_) throw *unwritable_;
}

// Encodes a row into `raw` (record_size zero bytes).
void ParadoxTable::Encode(const Row& values, uint8_t* raw, BlobValues* blobs, bool* fill_auto) const {
  if (values.size() != specs_.size()) {
    throw TableError(kErrBadFieldDef, name_ + ": row has " + std::to_string(values.size()) +
                                          " values for " + std::to_string(specs_.size()) + " fields");
  }
  if (has_blobs_) blobs->resize(specs_.size());
  for (size_t i = 0; i < specs_.size(); ++i) EncodeField(specs_[i], values[i], raw, blobs, fill_auto);
}

void ParadoxTable::EncodeField(const Spec& s, const Value& v, uint8_t* raw, BlobValues* blobs, bool* fill_auto) const {
  uint8_t* p = raw + s.offset;
  const size_t index = static_cast<size_t>(&s - specs_.data());
  if (std::holds_alternative<std::monostate>(v)) {
    if (s.code == px::kAutoInc) *fill_auto = true;
    if (IsBlobCode(s.code)) (*blobs)[index] = std::string();
    return;  // blank: all zero
  }
  switch (s.code) {
    case px::kAlpha: return EncodeAlpha(s, v, p);
    case px::kShort: case px::kLong: case px::kAutoInc: return EncodeInteger(s, v, p);
    case px::kNumber: case px::kCurrency: return EncodeDouble(s, v, p);
    case px::kLogical: return EncodeLogical(s, v, p);
    case px::kDate: return EncodeDate(s, v, p);
    case px::kTime: return EncodeTime(s, v, p);
    case px::kTimestamp: return EncodeTimestamp(s, v, p);
    case px::kBcd: return EncodeBcd(s, v, p);
    case px::kBytes: return EncodeBytes(s, v, p);
    case px::kMemo: case px::kBlob: (*blobs)[index] = BlobBytes(s, v); return;
    default:
      throw FieldError(kErrBadFieldDef, s, std::string("type ") + s.field.native + " cannot be written");
  }
}

TableError ParadoxTable::WrongKind(const Spec& s, const Value& v) const {
  return FieldError(kErrValueDoesNotFit, s, TypeName(v) + " value does not fit type " + s.field.native);
}

void ParadoxTable::EncodeAlpha(const Spec& s, const Value& v, uint8_t* p) const {
  std::string text, bytes, why;
  if (auto* sv = std::get_if<std::string>(&v); sv && IsAscii(*sv)) {  // the same bytes in the table's code page
    if (std::memchr(sv->data(), 0, sv->size())) throw FieldError(kErrValueDoesNotFit, s, "text holds a NUL character");
    if (sv->size() > static_cast<size_t>(s.width)) {
      throw FieldError(kErrValueDoesNotFit, s, "text of " + std::to_string(sv->size()) +
                                                   " characters is longer than " + std::to_string(s.width));
    }
    std::memcpy(p, sv->data(), sv->size());
    return;
  }
  if (!AsText(v, &text)) throw WrongKind(s, v);
  if (!page_->Encode(text, &bytes, &why)) throw FieldError(kErrValueDoesNotFit, s, why);
  if (bytes.find('\0') != std::string::npos) throw FieldError(kErrValueDoesNotFit, s, "text holds a NUL character");
  if (bytes.size() > static_cast<size_t>(s.width)) {
    throw FieldError(kErrValueDoesNotFit, s, "text of " + std::to_string(bytes.size()) +
                                                 " characters is longer than " + std::to_string(s.width));
  }
  std::memcpy(p, bytes.data(), bytes.size());
}

void ParadoxTable::EncodeInteger(const Spec& s, const Value& v, uint8_t* p) const {
  int64_t i;
  if (!AsInteger(v, &i)) throw WrongKind(s, v);
  const int64_t max = s.code == px::kShort ? 32767 : 2147483647;
  if (i < -max || i > max) {
    throw FieldError(kErrValueDoesNotFit, s, std::to_string(i) + " is out of range " +
                                                 std::to_string(-max) + ".." + std::to_string(max));
  }
  if (s.code == px::kShort) {
    px::PutShort(p, static_cast<int16_t>(i));
  } else {
    px::PutLong(p, static_cast<int32_t>(i));
  }
}

void ParadoxTable::EncodeDouble(const Spec& s, const Value& v, uint8_t* p) const {
  double d;
  if (!AsDouble(v, &d)) throw WrongKind(s, v);
  // A double holds every integer up to 2^53; a larger one would lose its
  // last digits.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (auto* i = std::get_if<int64_t>(&v); i && (*i > kExact || *i < -kExact)) {
    throw FieldError(kErrValueDoesNotFit, s, std::to_string(*i) + " cannot be held exactly");
  }
  px::PutDouble(p, d);
}

void ParadoxTable::EncodeLogical(const Spec& s, const Value& v, uint8_t* p) const {
  int64_t i;
  if (auto* b = std::get_if<bool>(&v)) {
    i = *b;
  } else if (!AsInteger(v, &i) || (i != 0 && i != 1)) {
    throw WrongKind(s, v);
  }
  p[0] = i ? 0x81 : 0x80;
}

void ParadoxTable::EncodeDate(const Spec& s, const Value& v, uint8_t* p) const {
  Date d;
  if (auto* dv = std::get_if<Date>(&v)) {
    d = *dv;
  } else if (auto* sv = std::get_if<std::string>(&v); !(sv && ParseDate(*sv, &d))) {
    throw WrongKind(s, v);
  }
  if (!px::IsValidDate(d)) throw FieldError(kErrValueDoesNotFit, s, "date out of range");
  px::PutLong(p, px::DayNumber(d));
}

void ParadoxTable::EncodeTime(const Spec& s, const Value& v, uint8_t* p) const {
  int32_t ms;
  if (auto* t = std::get_if<TimeOfDay>(&v)) {
    ms = t->ms;
  } else if (auto* sv = std::get_if<std::string>(&v); !(sv && ParseTime(*sv, &ms))) {
    throw WrongKind(s, v);
  }
  if (ms < 0 || ms >= px::kMsPerDay) throw FieldError(kErrValueDoesNotFit, s, "time out of range");
  px::PutLong(p, ms);
}

void ParadoxTable::EncodeTimestamp(const Spec& s, const Value& v, uint8_t* p) const {
  Timestamp ts;
  if (auto* t = std::get_if<Timestamp>(&v)) {
    ts = *t;
  } else if (auto* d = std::get_if<Date>(&v)) {
    ts = Timestamp{*d, 0};
  } else if (auto* sv = std::get_if<std::string>(&v)) {
    const std::string& str = *sv;
    const size_t sep = str.find_first_of(" T");
    if (!ParseDate(str.substr(0, sep), &ts.date)) throw WrongKind(s, v);
    ts.ms = 0;
    if (sep != std::string::npos && !ParseTime(str.substr(sep + 1), &ts.ms)) throw WrongKind(s, v);
  } else {
    throw WrongKind(s, v);
  }
  if (!px::IsValidDate(ts.date) || ts.ms < 0 || ts.ms >= px::kMsPerDay) {
    throw FieldError(kErrValueDoesNotFit, s, "timestamp out of range");
  }
  px::PutDouble(p, static_cast<double>(px::DayNumber(ts.date)) * px::kMsPerDay + ts.ms);
}

void ParadoxTable::EncodeBcd(const Spec& s, const Value& v, uint8_t* p) const {
  std::string text, why;
  if (auto* i = std::get_if<int64_t>(&v)) {
    text = std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) throw WrongKind(s, v);
    char buf[400];
    snprintf(buf, sizeof buf, "%.*f", static_cast<int>(s.field.decimals), *d);
    text = buf;
  } else if (auto* sv = std::get_if<std::string>(&v)) {
    text = *sv;
  } else {
    throw WrongKind(s, v);
  }
  if (!px::PutBcd(p, s.field.decimals, text, &why)) throw FieldError(kErrValueDoesNotFit, s, why);
}

void ParadoxTable::EncodeBytes(const Spec& s, const Value& v, uint8_t* p) const {
  const std::string* bytes = nullptr;
  if (auto* b = std::get_if<Blob>(&v)) bytes = &b->bytes;
  if (auto* sv = std::get_if<std::string>(&v)) bytes = sv;
  if (!bytes) throw WrongKind(s, v);
  if (bytes->size() > static_cast<size_t>(s.width)) {
    throw FieldError(kErrValueDoesNotFit, s, "value longer than " + std::to_string(s.width) + " bytes");
  }
  std::memcpy(p, bytes->data(), bytes->size());
}

// What a memo or blob field stores in the .mb (or its leader).
std::string ParadoxTable::BlobBytes(const Spec& s, const Value& v) const {
  if (s.code == px::kMemo) {
    std::string text, bytes, why;
    if (!AsText(v, &text)) throw WrongKind(s, v);
    if (!page_->Encode(text, &bytes, &why)) throw FieldError(kErrValueDoesNotFit, s, why);
    return bytes;
  }
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (auto* sv = std::get_if<std::string>(&v)) return *sv;
  throw WrongKind(s, v);
}

void ParadoxTable::StageInsert(const Row& values) {
  CheckWritable();
  // Records go straight into large pooled blocks; only tables with blob or
  // autoincrement fields keep more for each row.
  const auto rec = static_cast<size_t>(head_.record_size);
  if (inserts_.record_size() != rec) inserts_.Reset(rec, 0);
  uint8_t* raw = inserts_.Add();
  std::memset(raw, 0, rec);
  BlobValues blobs;
  bool fill_auto = false;
  try {
    Encode(values, raw, &blobs, &fill_auto);
  } catch (...) {
    inserts_.PopBack();
    throw;
  }
  if (has_blobs_) insert_blobs_.push_back(std::move(blobs));
  if (HasAutoInc()) insert_fill_auto_.push_back(fill_auto ? 1 : 0);
}

void ParadoxTable::StageUpdate(uint64_t row, const Row& values) {
  CheckWritable();
  CheckRow(row);
  if (deletes_.count(row)) throw TableError(kErrIo, name_ + ": row " + std::to_string(row) + " is deleted");
  Pending p;
  p.raw.assign(static_cast<size_t>(head_.record_size), '\0');
  Encode(values, reinterpret_cast<uint8_t*>(p.raw.data()), &p.blobs, &p.fill_auto);
  updates_[row] = std::move(p);
}

void ParadoxTable::StageDelete(uint64_t row) {
  CheckWritable();
  CheckRow(row);
  updates_.erase(row);
  deletes_.insert(row);
}

using BlobSource = std::function<std::string(size_t record, const Spec& spec)>;

struct TableImage {
  std::string path, mb_path;
  const std::vector<Spec>* specs = nullptr;
  int record_size = 0;
  uint32_t code_page = kDefaultCodePage;
  std::string table_name_raw;
  RecordBlocks* records = nullptr;  // blob references are filled in
  BlobSource source;                            // the value of each blob field
  uint32_t auto_inc = 0;
};

// Stores every blob value in a new .mb and the references in the records.
void WriteBlobFile(const TableImage& image, TempFiles* temps, Written* out) {
  const std::string what = BaseName(image.path);
  out->mb_fd = MakeTemp(image.mb_path, &out->mb_tmp, what);
  temps->paths.push_back(out->mb_tmp);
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
  const std::string what = BaseName(image.path);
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
  if (!doc.Close()) throw TableError(kErrIo, what + ": cannot write the table: " + strerror(errno));
}

// The data blocks after the header, laid out as pxlib lays them (full
// blocks in order, each linked to its neighbours), since pxlib's own record
// writer reads and rewrites a block for every record. Returns the number of
// blocks.
size_t WriteDataBlocks(const TableImage& image, int fd, const uint8_t* fixed) {
  const std::string what = BaseName(image.path);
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
    WriteAt(fd, bytes, static_cast<size_t>(p.size), static_cast<uint64_t>(p.at), BaseName(image.path));
  }
}

void WriteTableFiles(const TableImage& image, TempFiles* temps, Written* out) {
  const std::string what = BaseName(image.path);
  if (std::any_of(image.specs->begin(), image.specs->end(), [](const Spec& s) { return IsBlobCode(s.code); }))
    WriteBlobFile(image, temps, out);
  out->db_fd = MakeTemp(image.path, &out->db_tmp, what);
  temps->paths.push_back(out->db_tmp);
  const int fd = out->db_fd.get();
  WriteHeader(image, fd);
  uint8_t fixed[px::kFieldInfoV4];
  if (!ReadAt(fd, fixed, sizeof fixed, 0)) throw TableError(kErrIo, what + ": cannot read back the header");
  PatchHeader(image, fd, WriteDataBlocks(image, fd, fixed));
  px::HeaderInfo check;
  std::string why;
  if (!px::CheckTableFile(fd, &check, &why) || check.num_records != image.records->size() ||
      check.code_page != image.code_page || check.file_version < 5) {
    throw TableError(kErrIo, what + ": written table failed its check: " + why);
  }
  if (fsync(fd) != 0 || (out->mb_fd && fsync(out->mb_fd.get()) != 0)) {
    throw TableError(kErrIo, what + ": cannot write the table: " + strerror(errno));
  }
}

std::string RawTableName(const std::string& path, const engine::CodePage& page) {
  std::string base = BaseName(path), raw, why;
  if (!page.Encode(base, &raw, &why)) {
    raw.clear();
    for (char c : base) raw.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '_');
  }
  return raw.substr(0, 79);
}

// New rows go into the free slots of the block that ends the chain and
// into new blocks after the last one, where no reader looks yet; then one
// write of that block's header links and counts them, and one write of the
// file header's counts and autoincrement counter makes them part of the
// table. Memo and blob values longer than their leader go first into new
// blocks after the end of the .mb, which no record refers to yet. Readers
// stop at the header's record count, so until that last write they see the
// rows from before; a statement that stops at any point leaves the table as
// it was. When a write fails, what was written is put back as far as it can
// be. Blank autoincrement values continue after the header's counter and
// the new rows' own values. False when rows cannot go in this way (a value
// that needs a .mb that the table lacks or that cannot be written, a table
// without rows or whose chain goes on past its last record): the table is
// then written anew.
bool ParadoxTable::AppendInPlace() {
  if (head_.num_records == 0 || head_.end_block == 0) return false;
  const bool copy = has_blobs_ || HasAutoInc();
  // The new rows alone, numbered and with their blob values, in a copy:
  // the staged ones stay as they are for a rewrite.
  Rewrite rw;
  AppendPlan plan;
  plan.auto_inc = head_.auto_inc;
  if (copy) {
    const size_t rec = static_cast<size_t>(head_.record_size);
    rw.records.Reset(rec, 0);
    for (size_t i = 0; i < inserts_.size(); ++i) std::memcpy(rw.records.Add(), inserts_.at(i), rec);
    if (HasAutoInc()) plan.auto_inc = NumberAutoIncrements(rw);
  }
  const RecordBlocks& rows = copy ? rw.records : inserts_;
  std::optional<px::MbWriter> mb;
  uint64_t mb_size = 0;
  uint8_t mb_mod[2] = {};
  if (has_blobs_) {
    std::vector<std::pair<size_t, size_t>> long_values;  // (row, field) that need the .mb
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t f = 0; f < specs_.size(); ++f) {
        const Spec& sp = specs_[f];
        if (IsBlobCode(sp.code) &&
            !px::StoreInLeader(rw.records.at(i) + sp.offset, sp.width, insert_blobs_[i][f].value_or(std::string())))
          long_values.emplace_back(i, f);
      }
    if (!long_values.empty()) {
      if (!mb_writable_) return false;
      mb_size = FileSize(mb_fd_.get(), name_ + " blob file");
      if (mb_size < px::kMbBlock || !ReadAt(mb_fd_.get(), mb_mod, sizeof mb_mod, 3)) return false;
      mb.emplace(mb_fd_.get(), name_, mb_size, px::GetLe16(mb_mod));
      try {
        for (auto [i, f] : long_values) {
          const Spec& sp = specs_[f];
          mb->Store(rw.records.at(i) + sp.offset, sp.width, *insert_blobs_[i][f]);
        }
        mb->Finish();
        px::CommitStep("mb-appended");
      } catch (...) {
        UndoMbAppend(mb_size, mb_mod);
        throw;
      }
    }
  }
  try {
    if (!PlanAppend(rows, &plan)) {
      if (mb) UndoMbAppend(mb_size, mb_mod);
      return false;
    }
    WriteAppend(rows, plan);
  } catch (...) {
    if (mb) UndoMbAppend(mb_size, mb_mod);
    throw;
  }
  const size_t rec = static_cast<size_t>(head_.record_size);
  const size_t per_block = (static_cast<size_t>(head_.block_size) - px::kBlockHeaderSize) / rec;
  head_.num_records += static_cast<uint32_t>(plan.total);
  head_.file_blocks += static_cast<int>(plan.new_blocks);
  head_.last_block = head_.end_block = plan.end_block;
  head_.end_count = static_cast<int>(plan.new_blocks > 0 ? plan.total - plan.into_last - (plan.new_blocks - 1) * per_block
                                                         : static_cast<size_t>(head_.end_count) + plan.into_last);
  head_.auto_inc = plan.auto_inc;
  px::RememberChain(fd_.get(), head_);
  if (loaded_)
    for (size_t k = 0; k < rows.runs(); ++k) KeepRecords(reinterpret_cast<const char*>(rows.run(k)), rows.run_records(k));
  Rollback();
  return true;
}

// Takes back what an append added to the .mb; readers never saw it.
void ParadoxTable::UndoMbAppend(uint64_t size, const uint8_t* mod) const {
  try {
    Truncate(mb_fd_.get(), size, name_ + " blob file");
    WriteAt(mb_fd_.get(), mod, 2, 3, name_ + " blob file");
  } catch (const TableError&) {
    // Blocks past the end that no record refers to are harmless.
  }
}

// Where the rows go and what the headers become; false when the chain goes
// on past its last block.
bool ParadoxTable::PlanAppend(const RecordBlocks& rows, AppendPlan* plan) const {
  const size_t rec = static_cast<size_t>(head_.record_size), bs = static_cast<size_t>(head_.block_size);
  const size_t per_block = (bs - px::kBlockHeaderSize) / rec;
  const size_t end_count = static_cast<size_t>(head_.end_count);
  const size_t total = inserts_.size();
  const int fd = fd_.get();
  AppendPlan& p = *plan;
  p.total = total;
  p.last_at = static_cast<uint64_t>(head_.header_size) + uint64_t(head_.end_block - 1) * bs;
  if (!ReadAt(fd, p.fixed, sizeof p.fixed, 0) || !ReadAt(fd, p.last_header, sizeof p.last_header, p.last_at))
    throw TableError(kErrIo, name_ + ": cannot read the table header");
  // A link past the last block is what an unfinished append leaves.
  const int next = px::GetLe16(p.last_header);
  if (next != 0 && next <= head_.file_blocks) return false;

  p.into_last = std::min(total, per_block - end_count);
  p.new_blocks = (total - p.into_last + per_block - 1) / per_block;
  if (head_.file_blocks + p.new_blocks > 0xFFFF || head_.num_records + uint64_t{total} > 0xFFFFFFFFu)
    throw TableError(kErrValueDoesNotFit, name_ + ": table is full");
  p.slots_at = p.last_at + px::kBlockHeaderSize + end_count * rec;
  p.blocks_at = static_cast<uint64_t>(head_.header_size) + uint64_t(head_.file_blocks) * bs;
  p.old_size = FileSize(fd, name_);
  p.old_slots.assign(p.into_last * rec, '\0');
  if (!ReadAt(fd, p.old_slots.data(), p.old_slots.size(), p.slots_at)) p.old_slots.clear();

  // The new blocks, each linked to its neighbours, the first back to the
  // block that ended the chain.
  p.blocks.assign(p.new_blocks * bs, 0);
  for (size_t b = 0; b < p.new_blocks; ++b) {
    uint8_t* block = &p.blocks[b * bs];
    const size_t first = p.into_last + b * per_block;
    const size_t count = std::min(per_block, total - first);
    const size_t number = static_cast<size_t>(head_.file_blocks) + 1 + b;
    px::PutLe16(block, static_cast<uint16_t>(b + 1 < p.new_blocks ? number + 1 : 0));
    px::PutLe16(block + 2, static_cast<uint16_t>(b == 0 ? static_cast<size_t>(head_.end_block) : number - 1));
    px::PutLe16(block + 4, static_cast<uint16_t>((count - 1) * rec));
    for (size_t i = 0; i < count; ++i) std::memcpy(block + px::kBlockHeaderSize + i * rec, rows.at(first + i), rec);
  }
  std::memcpy(p.linked, p.last_header, sizeof p.linked);
  px::PutLe16(p.linked, static_cast<uint16_t>(p.new_blocks > 0 ? head_.file_blocks + 1 : 0));
  px::PutLe16(p.linked + 4, static_cast<uint16_t>((end_count + p.into_last - 1) * rec));
  p.end_block = p.new_blocks > 0 ? head_.file_blocks + static_cast<int>(p.new_blocks) : head_.end_block;
  std::memcpy(p.counts, p.fixed, sizeof p.counts);
  px::PutLe32(p.counts + px::kHdrNumRecords, static_cast<uint32_t>(head_.num_records + total));
  px::PutLe16(p.counts + px::kHdrUsedBlocks, static_cast<uint16_t>(px::GetLe16(p.fixed + px::kHdrUsedBlocks) + p.new_blocks));
  px::PutLe16(p.counts + px::kHdrFileBlocks, static_cast<uint16_t>(head_.file_blocks + p.new_blocks));
  px::PutLe16(p.counts + px::kHdrLastBlock, static_cast<uint16_t>(p.end_block));
  px::PutLe16(p.counts + px::kHdrMaxBlocks, static_cast<uint16_t>(px::GetLe16(p.fixed + px::kHdrMaxBlocks) + p.new_blocks));
  px::PutLe32(p.counts + px::kHdrAutoInc, p.auto_inc);
  return true;
}

// Records first, then the link and count of the block that ended the
// chain, then the file header's counts and counter in one write; a failed
// write is taken back.
void ParadoxTable::WriteAppend(const RecordBlocks& rows, const AppendPlan& p) const {
  const int fd = fd_.get();
  const size_t rec = static_cast<size_t>(head_.record_size);
  try {
    // The rows for the last block lie together at the start of the first run.
    if (p.into_last > 0) WriteAt(fd, rows.at(0), p.into_last * rec, p.slots_at, name_);
    if (p.new_blocks > 0) WriteAt(fd, p.blocks.data(), p.blocks.size(), p.blocks_at, name_);
    px::CommitStep("appended");
    WriteAt(fd, p.linked, sizeof p.linked, p.last_at, name_);
    px::CommitStep("linked");
    WriteAt(fd, p.counts + px::kHdrNumRecords, sizeof p.counts - px::kHdrNumRecords, px::kHdrNumRecords, name_);
  } catch (const TableError& e) {
    // Back as it was, step by step; a step that fails leaves the rest, which
    // readers do not see anyway.
    try {
      WriteAt(fd, p.last_header, sizeof p.last_header, p.last_at, name_);
      if (!p.old_slots.empty()) WriteAt(fd, p.old_slots.data(), p.old_slots.size(), p.slots_at, name_);
      Truncate(fd, p.old_size, name_);
    } catch (const TableError& undo) {
      throw TableError(kErrIo, std::string(e.what()) + "; what was written could not be taken back (" + undo.what() +
                                   "), readers still see the table as it was");
    }
    throw;
  }
}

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

// Puts the written files in place of the old ones, the .mb first, after a
// journal that names both renames: a crash between them leaves the new .mb
// beside the old .db, and the next opener for writing finishes the pair. The
// old .mb is kept under a second name until the .db is in place, so that a
// failed rename can put it back.
void ParadoxTable::ReplaceFiles(const Written& w, TempFiles* temps) const {
  std::string backup;
  if (w.mb_fd && access(mb_path_.c_str(), F_OK) == 0) {
    MakeTemp(mb_path_, &backup, name_);
    unlink(backup.c_str());
    if (link(mb_path_.c_str(), backup.c_str()) != 0) {
      throw TableError(kErrIo, name_ + ": cannot keep the old blob file: " + strerror(errno));
    }
    temps->paths.push_back(backup);
  }
  std::vector<FileMove> moves;
  if (w.mb_fd) moves.push_back({w.mb_tmp, mb_path_});
  moves.push_back({w.db_tmp, path_});
  ReplacementJournal journal(path_, moves, {});
  bool mb_replaced = false;
  try {
    px::CommitStep("kept-mb");
    if (w.mb_fd) {
      if (rename(w.mb_tmp.c_str(), mb_path_.c_str()) != 0) {
        throw TableError(kErrIo, name_ + ": cannot replace the blob file: " + strerror(errno));
      }
      mb_replaced = true;
      temps->Forget(w.mb_tmp);
    }
    px::CommitStep("renamed-mb");
    if (rename(w.db_tmp.c_str(), path_.c_str()) != 0) {
      throw TableError(kErrIo, name_ + ": cannot replace the table: " + strerror(errno));
    }
    temps->Forget(w.db_tmp);
    px::CommitStep("renamed-db");
  } catch (...) {
    // Put the old .mb back only when ours replaced it: renaming the kept
    // link over the file it links to would do nothing and leave the link.
    bool undone = true;
    if (mb_replaced) {
      if (!backup.empty()) {
        undone = rename(backup.c_str(), mb_path_.c_str()) == 0;
        if (undone) temps->Forget(backup);
      } else {
        undone = unlink(mb_path_.c_str()) == 0;
      }
    }
    // Not undone: the journal and the new .db stay, and the next opener
    // for writing finishes the pair.
    if (undone)
      journal.Remove();
    else
      temps->Forget(w.db_tmp);
    throw;
  }
  // The renames reach the disk before the journal goes.
  SyncFolder(FolderOf(path_), name_);
  journal.Remove();
}

void ParadoxTable::Commit() {
  if (inserts_.empty() && updates_.empty() && deletes_.empty()) return;
  CheckWritable();
  if (updates_.empty() && deletes_.empty() && AppendInPlace()) return;
  Load();

  Rewrite rw = RewrittenRows();
  const uint32_t auto_inc = NumberAutoIncrements(rw);
  px::MbReader old_mb(mb_fd_.get(), name_);
  BlobSource source = [&](size_t r, const Spec& s) -> std::string {
    const auto field = static_cast<size_t>(&s - specs_.data());
    if (r >= rw.old_rows.size()) return insert_blobs_[r - rw.old_rows.size()][field].value_or(std::string());
    auto u = updates_.find(rw.old_rows[r]);
    if (u != updates_.end()) return u->second.blobs[field].value_or(std::string());
    return old_mb.Read(reinterpret_cast<const uint8_t*>(records_[rw.old_rows[r]]) + s.offset, s.width);
  };
  TempFiles temps;
  Written w;
  TableImage image{path_, mb_path_, &specs_, head_.record_size, page_->number(),
                   table_name_raw_.empty() ? RawTableName(path_, *page_) : table_name_raw_, &rw.records, source,
                   auto_inc};
  WriteTableFiles(image, &temps, &w);
  CopyOwnerAndMode(fd_.get(), w.db_fd.get(), name_);
  if (w.mb_fd) CopyOwnerAndMode(mb_fd_ ? mb_fd_.get() : fd_.get(), w.mb_fd.get(), name_);
  // What the table is after the commit, read from the new file before it
  // is put in place, so that nothing is left to fail once it is.
  px::HeaderInfo next_head;
  {
    std::string why;
    if (!px::CheckTableFile(w.db_fd.get(), &next_head, &why))
      throw TableError(kErrIo, name_ + ": written table failed its check: " + why);
  }
  px::CommitStep("written");
  if (!TryLockWholeFile(w.db_fd.get(), true)) throw TableError(kErrIo, name_ + ": cannot lock the new file");
  ReplaceFiles(w, &temps);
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
  SyncFolder(FolderOf(path_), name_);
}

}  // namespace

std::unique_ptr<TableFile> OpenParadoxTable(const std::string& path, OpenMode mode,
                                            std::chrono::milliseconds lock_wait) {
  auto table = std::make_unique<ParadoxTable>(path, mode);
  table->Open(lock_wait);
  return table;
}

void CreateParadoxTable(const std::string& path, const std::vector<Field>& fields) {
  const std::string what = BaseName(path);
  auto page = engine::CodePage::Get(kDefaultCodePage);
  std::vector<Spec> specs = SpecsForNewTable(fields, *page, what);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) throw TableError(kErrTableExists, what + ": table exists already");
  int record_size = specs.back().offset + specs.back().width;
  auto comp = Companions(path);
  auto mb = comp.find("mb");
  std::string mb_path = mb != comp.end() ? mb->second : NewMbPath(path);
  RecordBlocks records(static_cast<size_t>(record_size), 0);
  TempFiles temps;
  Written w;
  WriteTableFiles(TableImage{path, mb_path, &specs, record_size, kDefaultCodePage, RawTableName(path, *page), &records,
                             BlobSource(), 0},
                  &temps, &w);
  // The .db goes in first and only if the name is still free; a .mb without
  // its .db is left over from a table that is gone. The new .db is locked
  // until its .mb is in place too, so that no writer commits a .mb of its
  // own in between that ours would then replace.
  if (!TryLockWholeFile(w.db_fd.get(), true)) throw TableError(kErrIo, what + ": cannot lock the new file");
  if (renameat2(AT_FDCWD, w.db_tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EEXIST) throw TableError(kErrTableExists, what + ": table exists already");
    if (e != EINVAL || link(w.db_tmp.c_str(), path.c_str()) != 0) {
      throw TableError(kErrIo, what + ": cannot create the table: " + strerror(errno == EEXIST ? EEXIST : e));
    }
    unlink(w.db_tmp.c_str());
  }
  temps.Forget(w.db_tmp);
  px::CommitStep("created-db");
  if (w.mb_fd) {
    if (rename(w.mb_tmp.c_str(), mb_path.c_str()) != 0) {
      int e = errno;
      unlink(path.c_str());
      throw TableError(kErrIo, what + ": cannot create the blob file: " + strerror(e));
    }
    temps.Forget(w.mb_tmp);
  }
  SyncFolder(FolderOf(path), what);
}

std::vector<std::string> ParadoxCompanionFiles(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& [ext, p] : Companions(path)) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The nearest Paradox type, width and scale for a field.
Field ParadoxTypeFor(const Field& w) {
  Field f;
  uint8_t code = CodeForType(w.type);
  int width = DefaultWidth(code);
  switch (w.type) {
    case FieldType::String:
      if (w.length > 255) {
        code = px::kMemo;
        width = 20;
      } else {
        width = std::max<int>(1, w.length);
      }
      break;
    case FieldType::Memo:
      width = w.native == 'M' && w.length >= 11 && w.length <= 250 ? w.length : 20;
      break;
    case FieldType::Blob:
      width = w.native == 'B' && w.length >= 10 && w.length <= 250 ? w.length : 10;
      break;
    case FieldType::Number:
      if (w.decimals == 0 && w.length > 0 && w.length <= 4) {
        code = px::kShort;
      } else if (w.decimals == 0 && w.length > 0 && w.length <= 9) {
        code = px::kLong;
      } else {
        code = px::kNumber;
      }
      width = DefaultWidth(code);
      break;
    case FieldType::Bcd:
      f.decimals = std::min<uint16_t>(w.decimals, 32);
      break;
    default:
      break;
  }
  f.native = px::TypeLetter(code);
  f.type = px::EngineTypeOf(code);
  f.length = static_cast<uint16_t>(width);
  return f;
}

// A valid name of at most 25 characters: characters that 1251 lacks or
// Paradox forbids become '_'; the field's number stands in for no name.
std::string ValidParadoxName(const std::string& wanted, size_t number, const engine::CodePage& page) {
  std::string name, one, raw, why;
  for (size_t pos = 0; pos < wanted.size();) {
    const size_t start = pos;
    NextCodePoint(wanted, pos);
    one = wanted.substr(start, pos - start);
    if (!page.Encode(one, &raw, &why) || raw.empty() || raw[0] == '\0' ||
        std::string("[]{}()").find(raw[0]) != std::string::npos) {
      one.assign(1, '_');
    }
    name.append(one);
  }
  while (!name.empty() && name[0] == ' ') name.erase(0, 1);
  size_t arrow;
  while ((arrow = name.find("->")) != std::string::npos) name[arrow] = '_';
  if (name.empty() || name == "#") name = "Field" + std::to_string(number);
  return Utf8Prefix(name, kMaxNameChars);
}

// `name`, or `name` cut to make room for "_2", "_3", ... until it is not in
// `used` (folded); the result is added to `used`.
std::string UniqueName(const std::string& name, std::set<std::string>* used) {
  std::string candidate = name;
  for (int k = 2; used->count(FoldLower(candidate)); ++k) {
    std::string suffix = std::to_string(k);
    suffix.insert(suffix.begin(), '_');
    candidate = Utf8Prefix(name, kMaxNameChars - suffix.size());
    candidate.append(suffix);
  }
  used->insert(FoldLower(candidate));
  return candidate;
}

// Keeps the record within a block: the widest text fields become memos.
void FitRecordInBlock(std::vector<Field>* fields) {
  auto record = [&]() {
    int n = 0;
    for (const Field& f : *fields) n += f.length;
    return n;
  };
  while (record() > kMaxRecord) {
    auto widest = std::max_element(fields->begin(), fields->end(), [](const Field& a, const Field& b) {
      return (a.native == 'A' ? a.length : 0) < (b.native == 'A' ? b.length : 0);
    });
    if (widest == fields->end() || widest->native != 'A' || widest->length <= 20) break;
    widest->native = 'M';
    widest->type = FieldType::Memo;
    widest->length = 20;
  }
}

}  // namespace

std::vector<Field> ParadoxFieldsFor(const std::vector<Field>& wanted) {
  auto page = engine::CodePage::Get(kDefaultCodePage);
  std::vector<Field> out;
  std::set<std::string> used;
  for (size_t i = 0; i < wanted.size() && i < 255; ++i) {
    Field f = ParadoxTypeFor(wanted[i]);
    f.name = UniqueName(ValidParadoxName(wanted[i].name, i + 1, *page), &used);
    out.push_back(f);
  }
  FitRecordInBlock(&out);
  return out;
}

bool IsParadoxTableFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  px::HeaderInfo info;
  std::string why;
  return px::CheckTableFile(fd.get(), &info, &why);
}

}  // namespace engine
