// dBASE III+ files. A .dbf is a 32-byte header, 32-byte field descriptors
// closed by 0x0D, fixed-width records that start with the deleted flag, and
// 0x1A after the last record. Memo fields hold the number of the first
// 512-byte block of their text in the .dbt, closed by 0x1A 0x1A.
//
// Commit writes in an order that keeps the file readable at every step:
// memo blocks first (beyond the used part), then changed records in place,
// then new records after the old ones, and the header's record count last.
// A failed write puts back what was overwritten.
#include "engine/src/dbase/dbase_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "engine/src/ascii.h"
#include "engine/src/block_pool.h"
#include "engine/src/codepage.h"
#include "engine/src/file_util.h"
#include "engine/src/table_replace.h"
#include "engine/src/values.h"

namespace engine {
namespace {

constexpr uint64_t kMemoBlock = 512;
constexpr uint16_t kMaxChar = 254;
constexpr uint16_t kMaxNumber = 20;
constexpr uint8_t kDriver1251 = 0xC9;

struct DriverCodePage {
  uint8_t driver;
  uint32_t code_page;
};
const DriverCodePage kDrivers[] = {
    {0x01, 437},  {0x02, 850},  {0x03, 1252}, {0x57, 1252}, {0x58, 1252}, {0x59, 1252},
    {0x26, 866},  {0x65, 866},  {0x64, 852},  {0xC8, 1250}, {0xC9, 1251}, {0xCA, 1254},
    {0xCB, 1253}, {0x7D, 1255}, {0x7E, 1256},
};

uint32_t CodePageOfDriver(uint8_t driver) {
  for (const auto& d : kDrivers)
    if (d.driver == driver) return d.code_page;
  return 0;
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutToday(unsigned char* p) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  p[0] = static_cast<unsigned char>(tm.tm_year);  // years since 1900
  p[1] = static_cast<unsigned char>(tm.tm_mon + 1);
  p[2] = static_cast<unsigned char>(tm.tm_mday);
}

std::string_view Trim(std::string_view s, bool leading) {
  size_t b = 0, e = s.size();
  if (leading)
    while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return s.substr(b, e - b);
}

// The value of an N or F field's text as strtoll and strtod read it: whole
// numbers in a field without decimals are integers, other numbers doubles,
// blanks and unreadable text ("***" overflow marks) null. Plain digits with
// an optional sign and point are read here: a mantissa below 2^53 divided
// by an exact power of ten rounds once, to the double strtod gives. Every
// other text takes the C library's way.
Value DecodeNumber(std::string_view raw, uint16_t decimals) {
  const std::string_view t = Trim(raw, true);
  if (t.empty()) return std::monostate{};
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
  const bool negative = t[0] == '-';
  uint64_t mantissa = 0;
  int significant = 0, fraction = 0;
  bool point = false, digits = false, plain = true;
  for (; i < t.size() && plain; ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      fraction += point;
      if (mantissa != 0 || c != '0') plain = ++significant <= 19;  // 19 digits fit 64 bits
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    } else if (c == '.' && !point) {
      point = true;
    } else {
      plain = false;
    }
  }
  if (plain && digits) {
    if (!point && decimals == 0) {
      if (mantissa <= uint64_t{INT64_MAX}) return negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
      if (negative && mantissa == uint64_t{INT64_MAX} + 1) return INT64_MIN;
    } else if (mantissa < (uint64_t{1} << 53) && fraction < static_cast<int>(std::size(kPow10))) {
      const double d = static_cast<double>(mantissa) / kPow10[fraction];
      return negative ? -d : d;
    }
  }
  const std::string text(t);
  char* end = nullptr;
  if (text.find_first_of(".eE") == std::string::npos && decimals == 0) {
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end == '\0' && errno == 0) return static_cast<int64_t>(v);
  }
  double d = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(d)) return std::monostate{};
  return d;
}

// Code page named by a .cpg file ("1251", "ANSI 1251", "UTF-8"). One that
// leads out of the folder or is no regular file says nothing, and the
// default applies; one that cannot be opened or read is an error, since
// taking the default for it would misread and miswrite the table's text.
uint32_t CodePageFromCpg(const Folder& folder, const std::string& name) {
  auto cpg = SiblingFiles(folder, name, {"cpg"});
  if (cpg.empty()) return 0;
  UniqueFd fd;
  try {
    fd = OpenTableFile(folder, cpg.front(), O_RDONLY, cpg.front());
  } catch (const TableError& e) {
    if (e.code() == kErrIo) throw;
    return 0;
  }
  char buf[64] = {};
  const size_t n = ReadUpTo(fd.get(), buf, sizeof buf - 1, 0, cpg.front());
  if (n == 0) return 0;
  std::string text = FoldUpper(std::string(buf, n));
  if (text.find("UTF-8") != std::string::npos || text.find("UTF8") != std::string::npos)
    return kCodePageUtf8;
  uint32_t cp = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      cp = cp * 10 + static_cast<uint32_t>(c - '0');
    else if (cp)
      break;
  }
  return cp;
}

bool ValidNameChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || (c >= 0x410 && c <= 0x42F) ||
         c == 0x401;
}

// Upper-case name of at most 10 characters from letters, digits and '_'.
std::string ValidName(const std::string& wanted) {
  std::string up = FoldUpper(wanted), out;
  size_t pos = 0, chars = 0;
  while (pos < up.size() && chars < 10) {
    char32_t c = NextCodePoint(up, pos);
    if (!ValidNameChar(c)) c = '_';
    if (chars == 0 && ((c >= '0' && c <= '9') || c == '_')) {
      out += 'F';
      ++chars;
      if (chars == 10) break;
    }
    AppendUtf8(out, c);
    ++chars;
  }
  return out.empty() ? std::string("FIELD") : out;
}

// What is wrong with a field's type, width and decimals; empty when the
// format allows them. New tables and writes to existing ones both need it:
// the encoders rely on these widths.
std::string WidthProblem(const Field& f) {
  switch (f.native) {
    case 'C': return f.length < 1 || f.length > kMaxChar ? "C fields hold 1 to 254 characters" : "";
    case 'N':
    case 'F':
      return f.length < 1 || f.length > kMaxNumber || (f.decimals > 0 && f.decimals + 2 > f.length)
                 ? "N fields are 1 to 20 characters wide, with room for the decimals"
                 : "";
    case 'D': return f.length != 8 ? "D fields are 8 wide" : "";
    case 'L': return f.length != 1 ? "L fields are 1 wide" : "";
    case 'M': return f.length != 10 ? "M fields are 10 wide" : "";
    default: return "type is not available in dBASE tables";
  }
}

class DbaseTable final : public TableFile {
 public:
  // Over `fd`, open and locked for `mode`; `size` is the file's size under the lock.
  DbaseTable(std::shared_ptr<const Folder> folder, const std::string& name, OpenMode mode, UniqueFd fd, uint64_t size)
      : folder_(std::move(folder)), name_(name), mode_(mode), fd_(std::move(fd)), size_(size) {
    Load();
  }

  const std::vector<Field>& Fields() const override { return fields_; }
  uint32_t CodePage() const override { return cp_; }
  uint64_t RowCount() const override { return count_; }
  bool HasForeignIndex() const override { return foreign_index_; }

  bool Live(uint64_t row) override { return row < count_ && RecordBytes(row)[0] != '*'; }
  Value ReadField(uint64_t row, size_t field) override {
    CheckRow(row);
    return Decode(field, RecordBytes(row) + offsets_[field]);
  }

  void StageInsert(const Row& values) override {
    CheckWritable();
    // Records go straight into large pooled blocks, with room for the
    // end-of-file byte after them: no allocation per row, and no copying of
    // what is staged already.
    if (inserts_.record_size() != record_size_) inserts_.Reset(record_size_, 1);
    auto* rec = reinterpret_cast<char*>(inserts_.Add());
    std::memset(rec, ' ', record_size_);
    try {
      EncodeInto(values, rec, nullptr);
    } catch (...) {
      inserts_.PopBack();
      throw;
    }
  }

  void StageUpdate(uint64_t row, const Row& values) override {
    CheckWritable();
    CheckRow(row);
    std::string old(RecordBytes(row), record_size_);
    std::string rec(record_size_, ' ');
    EncodeInto(values, rec.data(), &old);
    updates_[row] = std::move(rec);
  }

  void StageDelete(uint64_t row) override {
    CheckWritable();
    CheckRow(row);
    deletes_.insert(row);
  }

  void Commit() override;

  void Rollback() override {
    inserts_.Clear();
    updates_.clear();
    deletes_.clear();
    memo_append_.clear();
    memo_next_ = memo_committed_;
  }

 private:
  void Load();
  std::vector<unsigned char> ReadHeader();
  void PickCodePage(uint8_t driver);
  size_t ReadFields(const std::vector<unsigned char>& hdr);
  void CheckLayout(size_t record_end);
  void OpenMemoFile();
  void ReadMemoNext();
  const char* RecordBytes(uint64_t row);
  Value Decode(size_t field, const char* p);
  std::string ReadMemo(uint64_t block);
  void EncodeInto(const Row& values, char* rec, const std::string* old);
  void EncodeField(size_t i, const Value& v, char* dst, const std::string* old);
  void EncodeText(const Field& f, const Value& v, char* dst);
  void EncodeNumber(const Field& f, const Value& v, char* dst);
  void EncodeMemo(size_t i, const Value& v, char* dst, const std::string* old);
  std::string TableBytes(const Field& f, const std::string& utf8) const;
  [[noreturn]] void TooLong(const Field& f, size_t got) const {
    Fail(kErrValueDoesNotFit, "value of " + std::to_string(got) + " characters does not fit field " + f.name + " (" +
                                  std::string(1, f.native) + " " + std::to_string(f.length) + ")");
  }
  [[noreturn]] void WrongKind(const Field& f) const { Fail(kErrValueDoesNotFit, "value of the wrong kind for field " + f.name); }
  uint64_t StageMemo(const std::string& bytes);
  struct Undo;
  Undo SaveOverwritten();
  void WriteMemoBlocks();
  void WriteChangedRecords();
  uint64_t AppendRecords();
  void WriteCount(uint64_t new_count);
  [[noreturn]] void PutBack(const Undo& undo, const std::exception& e);

  [[noreturn]] void Fail(uint16_t code, const std::string& text) const {
    throw TableError(code, "table " + name_ + ": " + text);
  }
  void CheckWritable() const {
    if (mode_ != OpenMode::Write) Fail(kErrIo, "opened for reading only");
    if (foreign_index_)
      Fail(kErrForeignIndex, "has an index file that the engine does not maintain; writes refused");
  }
  void CheckRow(uint64_t row) const {
    if (row >= count_) Fail(kErrIo, "row " + std::to_string(row) + " does not exist");
  }

  std::shared_ptr<const Folder> folder_;
  std::string name_;
  OpenMode mode_;
  UniqueFd fd_, memo_fd_;
  std::string memo_name_;
  uint32_t count_ = 0;
  uint16_t header_size_ = 0, record_size_ = 0;
  // Under our lock nobody else changes the file: its size and the header's
  // first bytes are kept from the open instead of read again at commit.
  uint64_t size_ = 0;
  unsigned char head_[32] = {};
  uint32_t cp_ = 1251;
  bool foreign_index_ = false;
  std::vector<Field> fields_;
  std::vector<size_t> offsets_;

  std::vector<char> cache_;
  uint64_t cache_first_ = 0, cache_rows_ = 0;

  RecordBlocks inserts_;  // new records
  std::map<uint64_t, std::string> updates_;
  std::set<uint64_t> deletes_;
  std::string memo_append_;
  // Block numbers in 64 bits: the header's next-free is 32 bits, and a sum
  // that wraps would hand out blocks that hold other rows' memos.
  uint64_t memo_next_ = 1, memo_committed_ = 1;
  std::string memo_damage_;  // why memo writes are refused, when they are
};

// The header, its field list and the memo file, each checked before the
// table is used.
void DbaseTable::Load() {
  const std::vector<unsigned char> hdr = ReadHeader();
  CheckLayout(ReadFields(hdr));
  foreign_index_ = hdr[28] != 0 || !SiblingFiles(*folder_, name_, {"mdx", "ndx", "cdx"}).empty();
  const bool memo =
      std::any_of(fields_.begin(), fields_.end(), [](const Field& f) { return f.type == FieldType::Memo; });
  if (memo) OpenMemoFile();
}

// The whole header: version, sizes and code page checked on the way.
std::vector<unsigned char> DbaseTable::ReadHeader() {
  // One read takes the whole header of most tables.
  std::vector<unsigned char> hdr(static_cast<size_t>(std::clamp<uint64_t>(size_, 32, 4096)));
  const size_t got = ReadUpTo(fd_.get(), hdr.data(), hdr.size(), 0, name_);
  if (got < 32) Fail(kErrBadFile, "not a dBASE table (short header)");
  std::memcpy(head_, hdr.data(), 32);
  const unsigned char* h = head_;
  const uint8_t version = h[0];
  if (version != 0x03 && version != 0x83) Fail(kErrBadFile, "not a dBASE III table (version byte " + std::to_string(version) + ")");
  count_ = Le32(h + 4);
  header_size_ = Le16(h + 8);
  record_size_ = Le16(h + 10);
  if (header_size_ < 33 || record_size_ < 1) Fail(kErrBadFile, "header sizes are not valid");
  PickCodePage(h[29]);
  if (header_size_ > got) {
    hdr.resize(header_size_);
    if (!ReadAt(fd_.get(), hdr.data() + got, header_size_ - got, got, name_)) Fail(kErrBadFile, "short header");
  }
  return hdr;
}

// The language driver's code page, else the .cpg file's, else 1251.
void DbaseTable::PickCodePage(uint8_t driver) {
  uint32_t cp = CodePageOfDriver(driver);
  if (driver == 0) cp = CodePageFromCpg(*folder_, name_);
  if (cp == 0 && driver != 0) Fail(kErrBadFile, "language driver " + std::to_string(driver) + " is not known");
  cp_ = cp ? cp : 1251;
  if (!CodePageKnown(cp_)) Fail(kErrBadFile, "code page " + std::to_string(cp_) + " is not supported");
}

// The field descriptors up to the terminator; returns where the last
// field ends in the record.
size_t DbaseTable::ReadFields(const std::vector<unsigned char>& hdr) {
  size_t offset = 1;
  for (size_t at = 32; at + 32 <= header_size_ && hdr[at] != 0x0D; at += 32) {
    const unsigned char* d = hdr.data() + at;
    size_t n = 0;
    while (n < 11 && d[n]) ++n;
    Field f;
    f.name = ToUtf8(std::string(reinterpret_cast<const char*>(d), n), cp_);
    f.native = static_cast<char>(d[11]);
    f.length = d[16];
    f.decimals = d[17];
    switch (f.native) {
      case 'C': f.type = FieldType::String; break;
      case 'N': f.type = FieldType::Number; break;
      case 'F': f.type = FieldType::Float; break;
      case 'D': f.type = FieldType::Date; break;
      case 'L': f.type = FieldType::Logical; break;
      case 'M': f.type = FieldType::Memo; break;
      default:
        Fail(kErrBadFile, "field " + f.name + " has type '" + std::string(1, f.native) + "', which is not supported");
    }
    if (f.length == 0) Fail(kErrBadFile, "field " + f.name + " has length 0");
    offsets_.push_back(offset);
    offset += f.length;
    fields_.push_back(std::move(f));
  }
  if (fields_.empty()) Fail(kErrBadFile, "has no fields");
  return offset;
}

// The fields' widths, and the records against the header and the file.
void DbaseTable::CheckLayout(size_t record_end) {
  // Writes go only into fields of widths that the format allows (another
  // program may have made an N(120,100)); reads take any width but D's.
  for (const Field& f : fields_) {
    if (f.type == FieldType::Date && f.length != 8) Fail(kErrBadFile, "field " + f.name + ": D fields are 8 wide");
    const std::string why = mode_ == OpenMode::Write ? WidthProblem(f) : std::string();
    if (!why.empty())
      Fail(kErrBadFieldDef, "field " + f.name + " (" + std::string(1, f.native) + " " + std::to_string(f.length) + "," +
                                std::to_string(f.decimals) + "): " + why + "; writes refused");
  }
  if (record_end != record_size_) Fail(kErrBadFile, "record size does not match its fields");
  if (size_ < header_size_ + uint64_t{count_} * record_size_) Fail(kErrBadFile, "file is shorter than its records");
}

// The table's .dbt, and where new memo blocks go.
void DbaseTable::OpenMemoFile() {
  auto dbt = SiblingFiles(*folder_, name_, {"dbt"});
  if (dbt.empty()) Fail(kErrBadFile, "memo file (.dbt) is missing");
  // Of two spellings (a stale ORDERS.DBT beside orders.dbt) the table's own comes first.
  const std::string stem = StemOf(name_);
  std::stable_partition(dbt.begin(), dbt.end(), [&](const std::string& n) { return StemOf(n) == stem; });
  memo_name_ = dbt.front();
  memo_fd_ = OpenTableFile(*folder_, memo_name_, mode_ == OpenMode::Write ? O_RDWR : O_RDONLY,
                           "memo file " + memo_name_ + " of table " + name_);
  ReadMemoNext();
}

// The next free memo block: the header's, unless that lies inside the
// file's blocks.
void DbaseTable::ReadMemoNext() {
  unsigned char mh[4] = {};
  uint64_t msize = FileSize(memo_fd_.get(), memo_name_);
  uint64_t next = ReadAt(memo_fd_.get(), mh, 4, 0, memo_name_) ? Le32(mh) : 0;
  const uint64_t by_size = (msize + kMemoBlock - 1) / kMemoBlock;
  // A next-free block past the file's end is damage (every writer puts the
  // blocks before the header): writing there would leave a hole or, with
  // a header near the limit, run into it. Reads go on.
  if (next > by_size)
    memo_damage_ = "memo file " + memo_name_ + " is damaged (its next free block " + std::to_string(next) +
                   " lies past its end); memo writes refused";
  // Never hand out a block that holds data, whatever the header says.
  if (next < by_size) next = by_size;
  if (next < 1) next = 1;
  memo_next_ = memo_committed_ = next;
}

const char* DbaseTable::RecordBytes(uint64_t row) {
  if (row >= cache_first_ && row < cache_first_ + cache_rows_)
    return cache_.data() + (row - cache_first_) * record_size_;
  uint64_t rows = std::max<uint64_t>(1, (256 * 1024) / record_size_);
  rows = std::min<uint64_t>(rows, count_ - row);
  cache_.resize(rows * record_size_);
  if (!ReadAt(fd_.get(), cache_.data(), cache_.size(), header_size_ + row * record_size_, name_)) {
    cache_rows_ = 0;
    Fail(kErrBadFile, "cannot read row " + std::to_string(row));
  }
  cache_first_ = row;
  cache_rows_ = rows;
  return cache_.data();
}

Value DbaseTable::Decode(size_t i, const char* p) {
  const Field& f = fields_[i];
  std::string_view raw(p, f.length);
  switch (f.type) {
    case FieldType::String:
      return ToUtf8(Trim(raw, false), cp_);
    case FieldType::Number:
    case FieldType::Float:
      return DecodeNumber(raw, f.decimals);
    case FieldType::Date: {
      Date d;
      int v[8];
      for (int k = 0; k < 8; ++k) {
        if (p[k] < '0' || p[k] > '9') return std::monostate{};
        v[k] = p[k] - '0';
      }
      d.year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
      d.month = v[4] * 10 + v[5];
      d.day = v[6] * 10 + v[7];
      if (!ValidDate(d)) return std::monostate{};
      return d;
    }
    case FieldType::Logical:
      switch (p[0]) {
        case 'T': case 't': case 'Y': case 'y': return true;
        case 'F': case 'f': case 'N': case 'n': return false;
        default: return std::monostate{};
      }
    case FieldType::Memo: {
      const std::string_view t = Trim(raw, true);
      uint64_t block = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return std::monostate{};
        block = block * 10 + static_cast<uint64_t>(c - '0');
      }
      if (block == 0) return std::monostate{};
      return ToUtf8(ReadMemo(block), cp_);
    }
    default:
      return std::monostate{};
  }
}

std::string DbaseTable::ReadMemo(uint64_t block) {
  const uint64_t size = FileSize(memo_fd_.get(), memo_name_);
  uint64_t at = block * kMemoBlock;
  if (at >= size) Fail(kErrBadFile, "memo block " + std::to_string(block) + " is beyond the memo file");
  std::string out;
  char buf[kMemoBlock];
  while (at < size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kMemoBlock, size - at));
    if (!ReadAt(memo_fd_.get(), buf, n, at, memo_name_)) Fail(kErrIo, "cannot read memo file " + memo_name_);
    const void* end = std::memchr(buf, 0x1A, n);
    if (end) {
      out.append(buf, static_cast<const char*>(end) - buf);
      return out;
    }
    out.append(buf, n);
    at += n;
  }
  return out;
}

uint64_t DbaseTable::StageMemo(const std::string& bytes) {
  if (!memo_damage_.empty()) Fail(kErrBadFile, memo_damage_);
  const uint64_t first = memo_next_;
  const uint64_t blocks = (bytes.size() + 2 + kMemoBlock - 1) / kMemoBlock;
  // The header's next-free block must still fit its 32 bits afterwards.
  if (first + blocks > 0xFFFFFFFFull) Fail(kErrValueDoesNotFit, "memo file is full");
  std::string data = bytes + "\x1A\x1A";
  data.resize(blocks * kMemoBlock, '\0');
  memo_append_ += data;
  memo_next_ += blocks;
  return first;
}

void DbaseTable::EncodeInto(const Row& values, char* rec, const std::string* old) {
  if (values.size() != fields_.size())
    Fail(kErrBadFieldDef, std::to_string(values.size()) + " values for " + std::to_string(fields_.size()) + " fields");
  // Memo blocks staged by a row that fails are given back.
  const uint64_t memo_mark = memo_next_;
  const size_t append_mark = memo_append_.size();
  try {
    for (size_t i = 0; i < fields_.size(); ++i) EncodeField(i, values[i], rec + offsets_[i], old);
  } catch (...) {
    memo_next_ = memo_mark;
    memo_append_.resize(append_mark);
    throw;
  }
}

// Decimal text of a number for an N or F field, at most `cap` bytes (no
// NUL); the length, or 0 when it does not fit in `cap`.
size_t FormatNumber(const Value& v, uint16_t decimals, char* buf, size_t cap) {
  char* const end = buf + cap;
  char* at = buf;
  auto whole = [&](int64_t n) {
    auto r = std::to_chars(at, end, n);
    if (r.ec != std::errc()) return false;
    at = r.ptr;
    // Digits of their own: a double would round integers beyond 2^53.
    if (decimals == 0) return true;
    if (static_cast<size_t>(end - at) < size_t{decimals} + 1) return false;
    *at++ = '.';
    std::memset(at, '0', decimals);
    at += decimals;
    return true;
  };
  if (auto* iv = std::get_if<int64_t>(&v)) return whole(*iv) ? static_cast<size_t>(at - buf) : 0;
  if (auto* bv = std::get_if<bool>(&v)) return whole(*bv ? 1 : 0) ? static_cast<size_t>(at - buf) : 0;
  const double d = std::get<double>(v);
  // As printf's %.*f, without its cost on every row.
  auto r = std::to_chars(buf, end, d, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return 0;
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (buf[0] == '-' && std::all_of(buf + 1, r.ptr, [](char c) { return c == '0' || c == '.'; })) {  // no "-0.00"
    std::memmove(buf, buf + 1, n - 1);
    --n;
  }
  return n;
}

void DbaseTable::EncodeField(size_t i, const Value& v, char* dst, const std::string* old) {
  const Field& f = fields_[i];
  if (std::holds_alternative<std::monostate>(v)) {
    std::memset(dst, f.type == FieldType::Logical ? '?' : ' ', f.length);
    return;
  }
  switch (f.type) {
    case FieldType::String: return EncodeText(f, v, dst);
    case FieldType::Number:
    case FieldType::Float: return EncodeNumber(f, v, dst);
    case FieldType::Date: {
      auto* d = std::get_if<Date>(&v);
      if (!d) WrongKind(f);
      if (!ValidDate(*d)) Fail(kErrValueDoesNotFit, "field " + f.name + ": not a valid date");
      const int parts[] = {d->year / 100, d->year % 100, d->month, d->day};
      for (int k = 0; k < 4; ++k) {
        dst[2 * k] = static_cast<char>('0' + parts[k] / 10);
        dst[2 * k + 1] = static_cast<char>('0' + parts[k] % 10);
      }
      return;
    }
    case FieldType::Logical: {
      bool b = false;
      if (auto* bv = std::get_if<bool>(&v))
        b = *bv;
      else if (auto* iv = std::get_if<int64_t>(&v))
        b = *iv != 0;
      else
        WrongKind(f);
      dst[0] = b ? 'T' : 'F';
      return;
    }
    case FieldType::Memo: return EncodeMemo(i, v, dst, old);
    default: WrongKind(f);
  }
}

void DbaseTable::EncodeText(const Field& f, const Value& v, char* dst) {
  std::string text;
  if (auto* s = std::get_if<std::string>(&v)) {
    if (IsAscii(*s)) {  // the same bytes in the table's code page
      if (s->size() > f.length) TooLong(f, s->size());
      std::memcpy(dst, s->data(), s->size());
      return;
    }
    text = *s;
  } else if (auto* n = std::get_if<int64_t>(&v)) {
    text = std::to_string(*n);
  } else {
    WrongKind(f);
  }
  std::string bytes = TableBytes(f, text);
  if (bytes.size() > f.length) TooLong(f, Utf8Length(text));
  std::memcpy(dst, bytes.data(), bytes.size());
}

void DbaseTable::EncodeNumber(const Field& f, const Value& v, char* dst) {
  if (auto* dv = std::get_if<double>(&v)) {
    if (!std::isfinite(*dv)) Fail(kErrValueDoesNotFit, "field " + f.name + ": not a finite number");
    if (std::fabs(*dv) >= 1e20) TooLong(f, 21);
  } else if (!std::holds_alternative<int64_t>(v) && !std::holds_alternative<bool>(v)) {
    WrongKind(f);
  }
  // Only what was formatted is copied, and only when it fits the field.
  char buf[64];
  const size_t n = FormatNumber(v, f.decimals, buf, sizeof buf);
  if (n == 0 || n > f.length) TooLong(f, n ? n : sizeof buf);
  std::memcpy(dst + (f.length - n), buf, n);
}

void DbaseTable::EncodeMemo(size_t i, const Value& v, char* dst, const std::string* old) {
  const Field& f = fields_[i];
  std::string bytes;
  if (auto* s = std::get_if<std::string>(&v))
    bytes = TableBytes(f, *s);
  else if (auto* b = std::get_if<Blob>(&v))
    bytes = b->bytes;
  else if (auto* n = std::get_if<int64_t>(&v))
    bytes = std::to_string(*n);
  else
    WrongKind(f);
  if (bytes.find('\x1A') != std::string::npos)
    Fail(kErrValueDoesNotFit, "field " + f.name + ": memo text may not hold byte 0x1A");
  if (bytes.empty()) return;  // blanks: no block
  if (old) {
    // An unchanged memo keeps its blocks instead of growing the file.
    Value was = Decode(i, old->data() + offsets_[i]);
    if (auto* ws = std::get_if<std::string>(&was); ws && FromUtf8(*ws, cp_) == bytes) {
      std::memcpy(dst, old->data() + offsets_[i], f.length);
      return;
    }
  }
  // Right-aligned block number; the field is 10 wide (checked at open).
  const std::string block = std::to_string(StageMemo(bytes));
  if (block.size() > f.length) Fail(kErrValueDoesNotFit, "field " + f.name + ": memo file is full");
  std::memcpy(dst + (f.length - block.size()), block.data(), block.size());
}

// Text into a single-byte page must be well-formed UTF-8 of characters the
// page has, as for Paradox tables; a UTF-8 table (.cpg) keeps what it gets,
// so bytes it already held go back unchanged.
std::string DbaseTable::TableBytes(const Field& f, const std::string& utf8) const {
  if (const auto page = CodePage::Get(cp_)) {
    std::string bytes, why;
    if (!page->Encode(utf8, &bytes, &why)) Fail(kErrValueDoesNotFit, "field " + f.name + ": " + why);
    return bytes;
  }
  return utf8;
}

// Bytes of the files as they were before a commit overwrote them.
struct DbaseTable::Undo {
  struct Saved {
    int fd;
    uint64_t offset;
    std::string bytes;
  };
  std::vector<Saved> saved;
  uint64_t old_size = 0, old_memo_size = 0;

  void Save(int fd, uint64_t offset, size_t n, const std::string& name) {
    Saved u{fd, offset, std::string(n, '\0')};
    // Bytes past the file's end go back by cutting the file to its old length.
    u.bytes.resize(ReadUpTo(fd, u.bytes.data(), n, offset, name));
    saved.push_back(std::move(u));
  }
  // Bytes known already (the file is ours under the lock).
  void Keep(int fd, uint64_t offset, const void* bytes, size_t n) {
    saved.push_back({fd, offset, std::string(static_cast<const char*>(bytes), n)});
  }
};

void DbaseTable::Commit() {
  if (inserts_.empty() && updates_.empty() && deletes_.empty()) return;
  CheckWritable();
  const Undo undo = SaveOverwritten();
  try {
    WriteMemoBlocks();
    WriteChangedRecords();
    const uint64_t new_count = count_ + AppendRecords();
    WriteCount(new_count);
    count_ = static_cast<uint32_t>(new_count);
  } catch (const std::exception& e) {
    PutBack(undo, e);
  }
  memo_committed_ = memo_next_;
  cache_rows_ = 0;
  inserts_.Clear();
  updates_.clear();
  deletes_.clear();
  memo_append_.clear();
}

// Every byte that the commit overwrites, read before its first write: a
// commit whose old bytes cannot be read changes nothing.
DbaseTable::Undo DbaseTable::SaveOverwritten() {
  Undo undo;
  undo.old_size = size_;
  undo.old_memo_size = memo_fd_ ? FileSize(memo_fd_.get(), memo_name_) : 0;
  if (!memo_append_.empty()) undo.Save(memo_fd_.get(), 0, 4, memo_name_);
  for (const auto& [row, rec] : updates_) undo.Save(fd_.get(), header_size_ + row * record_size_, record_size_, name_);
  for (uint64_t row : deletes_)
    if (!updates_.count(row)) undo.Save(fd_.get(), header_size_ + row * record_size_, 1, name_);
  const uint64_t end = header_size_ + uint64_t{count_} * record_size_;
  if (!inserts_.empty() && undo.old_size > end)
    undo.Save(fd_.get(), end, static_cast<size_t>(std::min<uint64_t>(undo.old_size - end, 4096)), name_);
  undo.Keep(fd_.get(), 0, head_, 8);
  return undo;
}

// New memo blocks after the used ones, then the .dbt header.
void DbaseTable::WriteMemoBlocks() {
  if (memo_append_.empty()) return;
  WriteAt(memo_fd_.get(), memo_append_.data(), memo_append_.size(), memo_committed_ * kMemoBlock, memo_name_);
  unsigned char mh[4];
  Put32(mh, static_cast<uint32_t>(memo_next_));  // below the limit: StageMemo saw to it
  WriteAt(memo_fd_.get(), mh, 4, 0, memo_name_);
}

// Updated records and deleted flags, in place.
void DbaseTable::WriteChangedRecords() {
  for (auto& [row, rec] : updates_) {
    if (deletes_.count(row)) rec[0] = '*';
    WriteAt(fd_.get(), rec.data(), rec.size(), header_size_ + row * record_size_, name_);
  }
  for (uint64_t row : deletes_)
    if (!updates_.count(row)) WriteAt(fd_.get(), "*", 1, header_size_ + row * record_size_, name_);
}

// New records after the old ones, then the end-of-file byte; returns the
// number of new records.
uint64_t DbaseTable::AppendRecords() {
  if (inserts_.empty()) return 0;
  uint64_t at = header_size_ + uint64_t{count_} * record_size_;
  // One write per block; the last carries the end-of-file byte.
  for (size_t k = 0; k < inserts_.runs(); ++k) {
    size_t bytes = inserts_.run_records(k) * record_size_;
    if (k + 1 == inserts_.runs()) inserts_.run(k)[bytes++] = 0x1A;
    WriteAt(fd_.get(), inserts_.run(k), bytes, at, name_);
    at += bytes;
  }
  size_ = std::max(size_, at);
  if (count_ + inserts_.size() > 0xFFFFFFFFull) Fail(kErrValueDoesNotFit, "too many rows for a dBASE table");
  return inserts_.size();
}

// The header's date and record count: the new records become visible.
void DbaseTable::WriteCount(uint64_t new_count) {
  unsigned char h[8];
  std::memcpy(h, head_, 8);
  PutToday(h + 1);
  Put32(h + 4, static_cast<uint32_t>(new_count));
  WriteAt(fd_.get(), h, 8, 0, name_);
  std::memcpy(head_, h, 8);
}

// Puts back what a failed commit overwrote and rethrows; an undo that fails
// is said, since the table then holds part of the statement.
void DbaseTable::PutBack(const Undo& undo, const std::exception& e) {
  std::string undo_failed;
  for (auto it = undo.saved.rbegin(); it != undo.saved.rend(); ++it) {
    if (it->bytes.empty()) continue;
    try {
      WriteAt(it->fd, it->bytes.data(), it->bytes.size(), it->offset, it->fd == fd_.get() ? name_ : memo_name_);
    } catch (const TableError& undo_error) {
      if (undo_failed.empty()) undo_failed = undo_error.what();
    }
  }
  if (::ftruncate(fd_.get(), static_cast<off_t>(undo.old_size)) != 0 && undo_failed.empty())
    undo_failed = "cannot truncate " + name_ + ": " + ErrorText(errno);
  struct stat st;
  size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : undo.old_size;
  for (const auto& u : undo.saved)
    if (u.fd == fd_.get() && u.offset == 0 && u.bytes.size() >= 8) std::memcpy(head_, u.bytes.data(), 8);
  if (memo_fd_ && ::ftruncate(memo_fd_.get(), static_cast<off_t>(undo.old_memo_size)) != 0 && undo_failed.empty())
    undo_failed = "cannot truncate " + memo_name_ + ": " + ErrorText(errno);
  cache_rows_ = 0;
  Rollback();
  if (!undo_failed.empty())
    throw TableError(kErrIo, std::string(e.what()) + "; the table could not be put back as it was (" + undo_failed + ")");
  throw;
}

// Checks one field of a new table; the message names what is wrong.
void CheckNewField(const Field& f, std::string& why) {
  why.clear();
  if (ValidName(f.name) != f.name) {
    why = "field name " + f.name + " is not valid for dBASE (at most 10 letters, digits or '_', upper case, starting with a letter)";
    return;
  }
  why = WidthProblem(f);
}

}  // namespace

std::unique_ptr<TableFile> OpenDbaseTable(std::shared_ptr<const Folder> folder, const std::string& name, OpenMode mode,
                                          std::chrono::milliseconds lock_wait) {
  struct stat st;
  UniqueFd fd = OpenTableFile(*folder, name, mode, std::chrono::steady_clock::now() + lock_wait, &st);
  return OpenLockedDbaseTable(std::move(folder), name, mode, std::move(fd), st);
}

std::unique_ptr<TableFile> OpenLockedDbaseTable(std::shared_ptr<const Folder> folder, const std::string& name,
                                                OpenMode mode, UniqueFd fd, const struct stat& locked) {
  return std::make_unique<DbaseTable>(std::move(folder), name, mode, std::move(fd), static_cast<uint64_t>(locked.st_size));
}

std::vector<std::string> DbaseCompanionFiles(const Folder& folder, const std::string& name) {
  return SiblingFilesWhere(folder, name, IsDbaseCompanionExtension);
}

std::vector<Field> DbaseFieldsFor(const std::vector<Field>& wanted) {
  std::vector<Field> out;
  for (const Field& w : wanted) {
    Field f;
    switch (w.type) {
      case FieldType::String: {
        uint16_t len = std::max<uint16_t>(1, w.length);
        if (len > kMaxChar)
          f = {"", 'M', FieldType::Memo, 10, 0};
        else
          f = {"", 'C', FieldType::String, len, 0};
        break;
      }
      case FieldType::Memo:
      case FieldType::Blob: f = {"", 'M', FieldType::Memo, 10, 0}; break;
      case FieldType::Int16: f = {"", 'N', FieldType::Number, 6, 0}; break;
      case FieldType::Int32:
      case FieldType::AutoInc: f = {"", 'N', FieldType::Number, 11, 0}; break;
      case FieldType::Money: f = {"", 'N', FieldType::Number, 20, 2}; break;
      case FieldType::Float:
        if (w.native == 'F' && w.length >= 1 && w.length <= kMaxNumber)
          f = {"", 'F', FieldType::Float, w.length, w.decimals};
        else
          f = {"", 'N', FieldType::Number, 20, 6};
        break;
      case FieldType::Number:
      case FieldType::Bcd: {
        // Bcd carries precision in length; N counts the sign and the point too.
        uint16_t dec = std::min<uint16_t>(w.decimals, 15);
        uint16_t len = w.type == FieldType::Bcd ? static_cast<uint16_t>(w.length + (dec ? 1 : 0) + 1) : w.length;
        len = std::clamp<uint16_t>(len, 1, kMaxNumber);
        if (dec && dec + 2 > len) dec = static_cast<uint16_t>(len >= 3 ? len - 2 : 0);
        f = {"", 'N', FieldType::Number, len, dec};
        break;
      }
      case FieldType::Date: f = {"", 'D', FieldType::Date, 8, 0}; break;
      case FieldType::Time: f = {"", 'C', FieldType::String, 12, 0}; break;
      case FieldType::Timestamp: f = {"", 'C', FieldType::String, 23, 0}; break;
      case FieldType::Logical: f = {"", 'L', FieldType::Logical, 1, 0}; break;
    }
    std::string name = ValidName(w.name);
    for (int n = 1;; ++n) {
      bool taken = false;
      for (const auto& o : out) taken = taken || EqualNoCase(o.name, name);
      if (!taken) break;
      std::string suffix = "_" + std::to_string(n);
      name = Utf8Prefix(ValidName(w.name), 10 - suffix.size()) + suffix;
    }
    f.name = name;
    out.push_back(std::move(f));
  }
  return out;
}

void CreateDbaseTable(const Folder& folder, const std::string& name, const std::vector<Field>& fields, mode_t mode) {
  auto fail = [&](uint16_t code, const std::string& text) -> void {
    throw TableError(code, "table " + name + ": " + text);
  };
  if (fields.empty()) fail(kErrBadFieldDef, "a table needs at least one field");
  if (fields.size() > 255) fail(kErrBadFieldDef, "a dBASE table holds at most 255 fields");
  size_t record = 1;
  bool memo = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string why;
    CheckNewField(fields[i], why);
    if (!why.empty()) fail(kErrBadFieldDef, "field " + fields[i].name + ": " + why);
    for (size_t j = 0; j < i; ++j)
      if (EqualNoCase(fields[i].name, fields[j].name)) fail(kErrBadFieldDef, "field " + fields[i].name + " appears twice");
    record += fields[i].length;
    memo = memo || fields[i].native == 'M';
  }
  if (record > 65535) fail(kErrBadFieldDef, "record is longer than 65535 bytes");

  const uint16_t header_size = static_cast<uint16_t>(32 + 32 * fields.size() + 1);
  std::vector<unsigned char> h(header_size + 1, 0);
  h[0] = memo ? 0x83 : 0x03;
  PutToday(&h[1]);
  Put32(&h[4], 0);
  Put16(&h[8], header_size);
  Put16(&h[10], static_cast<uint16_t>(record));
  h[29] = kDriver1251;
  for (size_t i = 0; i < fields.size(); ++i) {
    unsigned char* d = &h[32 + 32 * i];
    std::string n = FromUtf8(fields[i].name, 1251);
    std::memcpy(d, n.data(), std::min<size_t>(n.size(), 10));
    d[11] = static_cast<unsigned char>(fields[i].native);
    d[16] = static_cast<unsigned char>(fields[i].length);
    d[17] = static_cast<unsigned char>(fields[i].decimals);
  }
  h[header_size - 1] = 0x0D;
  h[header_size] = 0x1A;

  std::string memo_name;
  if (memo) {
    const std::string ext = ExtensionOf(name);
    memo_name = ext.empty() ? name + ".dbt" : name.substr(0, name.size() - ext.size()) + (ext == "DBF" ? "DBT" : "dbt");
  }
  UniqueFd fd(::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    if (errno == EEXIST) fail(kErrTableExists, "exists already");
    ThrowIo("table " + name + ": cannot create", errno);
  }
  try {
    if (memo) {
      // A stale memo file is replaced; a link in its place is never followed.
      UniqueFd mfd(::openat(folder.fd(), memo_name.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
      if (!mfd) ThrowIo("table " + name + ": cannot create the memo file", errno);
      std::vector<unsigned char> mh(kMemoBlock, 0);
      Put32(mh.data(), 1);
      mh[16] = 0x03;
      WriteAt(mfd.get(), mh.data(), mh.size(), 0, memo_name);
    }
    WriteAt(fd.get(), h.data(), h.size(), 0, name);
  } catch (...) {
    ::unlinkat(folder.fd(), name.c_str(), 0);
    if (memo) ::unlinkat(folder.fd(), memo_name.c_str(), 0);
    throw;
  }
}

}  // namespace engine
