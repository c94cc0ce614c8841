// Paradox header checks and value encodings.
#include "engine/src/paradox/px_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/src/file_util.h"

namespace engine::paradox {
namespace {


int FieldWidthLimit(uint8_t code, int width) {
  // Returns 0 when the width is possible for the type, else 1.
  switch (code) {
    case kAlpha: case kBytes: return width >= 1 && width <= 255 ? 0 : 1;
    case kDate: case kLong: case kTime: case kAutoInc: return width == 4 ? 0 : 1;
    case kShort: return width == 2 ? 0 : 1;
    case kCurrency: case kNumber: case kTimestamp: return width == 8 ? 0 : 1;
    case kLogical: return width == 1 ? 0 : 1;
    case kBcd: return width == kBcdSize ? 0 : 1;
    case kMemo: case kBlob: case kFmtMemo: case kOle: case kGraphic:
      return width >= 10 && width <= 250 ? 0 : 1;
    default: return 1;
  }
}

}  // namespace

uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

char TypeLetter(uint8_t code) {
  switch (code) {
    case kAlpha: return 'A';
    case kDate: return 'D';
    case kShort: return 'S';
    case kLong: return 'I';
    case kCurrency: return '$';
    case kNumber: return 'N';
    case kLogical: return 'L';
    case kMemo: return 'M';
    case kBlob: return 'B';
    case kFmtMemo: return 'F';
    case kOle: return 'O';
    case kGraphic: return 'G';
    case kTime: return 'T';
    case kTimestamp: return '@';
    case kAutoInc: return '+';
    case kBcd: return '#';
    case kBytes: return 'Y';
    default: return '?';
  }
}

uint8_t TypeCodeOf(char letter) {
  static constexpr uint8_t kAll[] = {kAlpha, kDate, kShort, kLong, kCurrency, kNumber,
                                     kLogical, kMemo, kBlob, kFmtMemo, kOle, kGraphic,
                                     kTime, kTimestamp, kAutoInc, kBcd, kBytes};
  for (uint8_t c : kAll) {
    if (TypeLetter(c) == letter) return c;
  }
  return 0;
}

FieldType EngineTypeOf(uint8_t code) {
  switch (code) {
    case kAlpha: return FieldType::String;
    case kDate: return FieldType::Date;
    case kShort: return FieldType::Int16;
    case kLong: return FieldType::Int32;
    case kCurrency: return FieldType::Money;
    case kNumber: return FieldType::Float;
    case kLogical: return FieldType::Logical;
    case kMemo: case kFmtMemo: return FieldType::Memo;
    case kTime: return FieldType::Time;
    case kTimestamp: return FieldType::Timestamp;
    case kAutoInc: return FieldType::AutoInc;
    case kBcd: return FieldType::Bcd;
    default: return FieldType::Blob;  // B, O, G, Y
  }
}

namespace {
// Where each walked or written chain ends, by the file's identity. An entry
// stands while the file's size and stamps, its fixed header and the header
// of its end block are as they were; one from a walk only when the file had
// not changed within a tick of the clock before it (a later change moves
// the stamps then). The lock that a writer of ours holds keeps lock-abiding
// programs out while it writes and remembers.
struct ChainEnd {
  FileState state;
  uint8_t fixed[kFieldInfoV4];
  int end_block = 0, end_count = 0;
  uint8_t end_header[kBlockHeaderSize];
};
std::mutex g_chains_mu;
std::map<std::pair<dev_t, ino_t>, ChainEnd> g_chains;
constexpr size_t kMaxChains = 256;

bool ReadEndHeader(int fd, const HeaderInfo& h, uint8_t* out, const std::string& file) {
  if (h.end_block == 0) {
    std::memset(out, 0, kBlockHeaderSize);
    return true;
  }
  return ReadAt(fd, out, kBlockHeaderSize, static_cast<uint64_t>(h.header_size) + uint64_t(h.end_block - 1) * h.block_size,
                file);
}

void Remember(int fd, const struct stat& st, const uint8_t* fixed, const HeaderInfo& h, const std::string& file) {
  ChainEnd c;
  c.state = FileState::Of(st);
  std::memcpy(c.fixed, fixed, sizeof c.fixed);
  c.end_block = h.end_block;
  c.end_count = h.end_count;
  const bool ok = ReadEndHeader(fd, h, c.end_header, file);
  std::lock_guard<std::mutex> lock(g_chains_mu);
  if (!ok) {
    g_chains.erase({st.st_dev, st.st_ino});
    return;
  }
  if (g_chains.size() >= kMaxChains) g_chains.clear();
  g_chains[{st.st_dev, st.st_ino}] = c;
}

// True, with the end of the chain in h, when the file is as it was when
// its chain was remembered.
bool KnownChain(int fd, const struct stat& st, const uint8_t* fixed, HeaderInfo* h, const std::string& file) {
  ChainEnd c;
  {
    std::lock_guard<std::mutex> lock(g_chains_mu);
    auto it = g_chains.find({st.st_dev, st.st_ino});
    if (it == g_chains.end()) return false;
    c = it->second;
  }
  if (!(c.state == FileState::Of(st)) || std::memcmp(c.fixed, fixed, sizeof c.fixed) != 0) return false;
  HeaderInfo end = *h;
  end.end_block = c.end_block;
  uint8_t now[kBlockHeaderSize];
  if (!ReadEndHeader(fd, end, now, file) || std::memcmp(now, c.end_header, sizeof now) != 0) return false;
  h->end_block = c.end_block;
  h->end_count = c.end_count;
  return true;
}
}  // namespace

void RememberChain(int fd, const HeaderInfo& info, const std::string& file) {
  struct stat st;
  uint8_t fixed[kFieldInfoV4];
  // After a commit that is done: what cannot be read now is only not
  // remembered, and the next open walks the chain.
  try {
    if (fstat(fd, &st) == 0 && ReadAt(fd, fixed, sizeof fixed, 0, file)) {
      Remember(fd, st, fixed, info, file);
      return;
    }
  } catch (const TableError&) {
  }
  std::lock_guard<std::mutex> lock(g_chains_mu);
  g_chains.clear();
}

namespace {
bool Refuse(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

// The fixed part of the header: the sizes and counts that everything else
// is read by.
bool CheckFixedHeader(const struct stat& st, const uint8_t* fixed, HeaderInfo* out, std::string* why) {
  HeaderInfo& h = *out;
  h.record_size = GetLe16(fixed + kHdrRecordSize);
  h.header_size = GetLe16(fixed + kHdrHeaderSize);
  h.file_type = fixed[kHdrFileType];
  h.block_size = fixed[kHdrMaxTableSize] * 1024;
  h.num_records = GetLe32(fixed + kHdrNumRecords);
  h.file_blocks = GetLe16(fixed + kHdrFileBlocks);
  h.first_block = GetLe16(fixed + kHdrFirstBlock);
  h.last_block = GetLe16(fixed + kHdrLastBlock);
  h.num_fields = GetLe16(fixed + kHdrNumFields);
  h.key_fields = GetLe16(fixed + kHdrKeyFields);
  h.file_version = fixed[kHdrFileVersion];
  h.auto_inc = GetLe32(fixed + kHdrAutoInc);
  if (h.file_type != 0 && h.file_type != 2)
    return Refuse(why, "not a Paradox table (file type " + std::to_string(h.file_type) + ")");
  if (h.file_version < 3 || h.file_version > 12)
    return Refuse(why, "unknown Paradox file version " + std::to_string(h.file_version));
  if (h.header_size == 0 || h.header_size % 0x800 != 0 || h.header_size > st.st_size)
    return Refuse(why, "bad header size");
  if (h.block_size == 0 || h.block_size > 32 * 1024 || h.record_size == 0 ||
      h.record_size > h.block_size - kBlockHeaderSize)
    return Refuse(why, "bad block or record size");
  if (h.num_fields == 0 || h.num_fields > 255 || h.key_fields > h.num_fields) return Refuse(why, "bad field count");
  return true;
}

// The rest of the header: code page, password, the field list.
bool CheckFieldList(int fd, const std::string& file, HeaderInfo* out, std::string* why) {
  HeaderInfo& h = *out;
  const bool v4 = h.file_version >= 5;
  const int info_at = v4 ? kFieldInfoV4 : kFieldInfoV3;
  if (info_at + 2 * h.num_fields > h.header_size) return Refuse(why, "field list does not fit the header");
  std::vector<uint8_t> header(static_cast<size_t>(h.header_size));
  if (!ReadAt(fd, header.data(), header.size(), 0, file)) return Refuse(why, "cannot read the header");
  // The older field reads 0xFF00FF00 in unencrypted tables of later
  // versions; readers take any other non-zero value as a key.
  uint32_t key1 = GetLe32(header.data() + kHdrEncryption1);
  h.encrypted = key1 != 0 && key1 != 0xFF00FF00u;
  if (v4) {
    h.code_page = GetLe16(header.data() + kHdrCodePage);
    h.encrypted = h.encrypted || GetLe32(header.data() + kHdrEncryption2) != 0;
  }
  // Opening one needs its password, which no caller can give; pxlib would
  // decrypt it without one, and with a damaged key follow a garbage chain.
  if (h.encrypted) return Refuse(why, "table is password-protected");
  h.schema_key.assign(reinterpret_cast<const char*>(header.data()), header.size());
  for (auto [at, size] : {std::pair{kHdrNumRecords, kHdrLastBlock + 2 - kHdrNumRecords}, std::pair{kHdrMaxBlocks, 2},
                          std::pair{kHdrAutoInc, 4}})
    h.schema_key.replace(static_cast<size_t>(at), static_cast<size_t>(size), static_cast<size_t>(size), '\0');
  int sum = 0;
  for (int i = 0; i < h.num_fields; ++i) {
    FieldInfo f{header[info_at + 2 * i], header[info_at + 2 * i + 1]};
    if (f.code == kBcd) {
      // The header keeps the scale of a BCD field; it always takes 17 bytes.
      if (f.width > kBcdDigits) return Refuse(why, "field " + std::to_string(i + 1) + " has a bad BCD scale");
      f.scale = f.width;
      f.width = kBcdSize;
    }
    if (FieldWidthLimit(f.code, f.width) != 0)
      return Refuse(why, "field " + std::to_string(i + 1) + " has a bad type or width");
    sum += f.width;
    h.fields.push_back(f);
  }
  if (sum != h.record_size) return Refuse(why, "field widths do not add up to the record size");
  return true;
}

// Walks the chain ourselves, so that a loop or a wild block number is
// refused here instead of being followed by pxlib. Records past the
// header's count in the block that ends it do not count, and a link past
// the last block after them ends the chain: both are what an append that
// did not finish leaves. A count too small for the chain otherwise is
// refused as one too large is.
bool WalkChain(int fd, const std::string& file, HeaderInfo* out, std::string* why) {
  HeaderInfo& h = *out;
  uint64_t records = 0;
  std::vector<bool> seen(static_cast<size_t>(h.file_blocks) + 1);
  int block = h.num_records == 0 && h.file_blocks == 0 ? 0 : h.first_block;
  const int per_block = (h.block_size - kBlockHeaderSize) / h.record_size;
  // The block headers come out of reads of many blocks at once (a chain
  // mostly runs in file order); where the file no longer fills such a read,
  // the one header is read alone.
  constexpr uint64_t kWindow = uint64_t{1} << 20;
  const uint64_t data_end = static_cast<uint64_t>(h.header_size) + uint64_t(h.file_blocks) * h.block_size;
  std::vector<uint8_t> window;
  uint64_t window_at = 0;
  while (block != 0) {
    if (block > h.file_blocks && records == h.num_records && h.num_records > 0) break;
    if (block > h.file_blocks || seen[static_cast<size_t>(block)]) return Refuse(why, "broken chain of data blocks");
    seen[static_cast<size_t>(block)] = true;
    const uint64_t at = static_cast<uint64_t>(h.header_size) + uint64_t(block - 1) * h.block_size;
    uint8_t one[kBlockHeaderSize];
    const uint8_t* bh = one;
    if (at >= window_at && at + kBlockHeaderSize <= window_at + window.size()) {
      bh = &window[at - window_at];
    } else {
      window.resize(static_cast<size_t>(std::min(kWindow, data_end - at)));
      if (ReadAt(fd, window.data(), window.size(), at, file)) {
        window_at = at;
        bh = window.data();
      } else {
        window.clear();
        if (!ReadAt(fd, one, sizeof one, at, file)) return Refuse(why, "cannot read a data block");
      }
    }
    int last = static_cast<int16_t>(GetLe16(bh + 4));
    if (last < -h.record_size || last % h.record_size != 0 || last / h.record_size >= per_block)
      return Refuse(why, "bad record count in data block " + std::to_string(block));
    const uint64_t held = static_cast<uint64_t>(last / h.record_size + 1);
    const uint64_t counted = std::min<uint64_t>(held, h.num_records - records);
    // Records past the count are only what an append stopped between its
    // writes leaves: in the block that holds the last counted record,
    // linked to nothing or to new blocks past the last one. Anything else
    // is a count too small for the chain, and writing over it would lose
    // rows that a finished statement wrote.
    if (held > counted) {
      const int next = GetLe16(bh);
      if (counted == 0 || (next != 0 && next <= h.file_blocks))
        return Refuse(why, "record count does not match the data blocks");
    }
    records += counted;
    if (counted > 0) {
      h.end_block = block;
      h.end_count = static_cast<int>(counted);
    }
    block = GetLe16(bh);
  }
  if (records != h.num_records) return Refuse(why, "record count does not match the data blocks");
  return true;
}
}  // namespace

bool CheckTableFile(int fd, const std::string& file, HeaderInfo* info, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(why, "not a regular file");
  uint8_t fixed[kFieldInfoV4] = {};
  if (st.st_size < kFieldInfoV3 || !ReadAt(fd, fixed, std::min<size_t>(sizeof fixed, static_cast<size_t>(st.st_size)), 0, file))
    return Refuse(why, "file too short for a Paradox header");
  HeaderInfo h;
  if (!CheckFixedHeader(st, fixed, &h, why) || !CheckFieldList(fd, file, &h, why)) return false;
  if (static_cast<off_t>(h.file_blocks) * h.block_size > st.st_size - h.header_size)
    return Refuse(why, "file is shorter than its blocks");
  if (!KnownChain(fd, st, fixed, &h, file)) {
    if (!WalkChain(fd, file, &h, why)) return false;
    if (FileState::Of(st).SettledFor(FileStampGranularity(fd))) Remember(fd, st, fixed, h, file);
  }
  *info = std::move(h);
  return true;
}

void PutShort(uint8_t* p, int16_t v) {
  uint16_t u = static_cast<uint16_t>(v) ^ 0x8000u;
  p[0] = static_cast<uint8_t>(u >> 8);
  p[1] = static_cast<uint8_t>(u);
}
bool GetShort(const uint8_t* p, int16_t* v) {
  uint16_t u = static_cast<uint16_t>((p[0] << 8) | p[1]);
  if (u == 0) return false;
  *v = static_cast<int16_t>(u ^ 0x8000u);
  return true;
}
void PutLong(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (24 - 8 * i));
}
bool GetLong(const uint8_t* p, int32_t* v) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | p[i];
  if (u == 0) return false;
  *v = static_cast<int32_t>(u ^ 0x80000000u);
  return true;
}
void PutDouble(uint8_t* p, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  u = (u & (1ull << 63)) ? ~u : (u | (1ull << 63));
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}
bool GetDouble(const uint8_t* p, double* v) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  if (u == 0) return false;
  u = (u & (1ull << 63)) ? (u & ~(1ull << 63)) : ~u;
  std::memcpy(v, &u, 8);
  return true;
}

bool PutBcd(uint8_t* p, int scale, const std::string& decimal, std::string* why) {
  if (scale < 0 || scale > kBcdDigits) {
    *why = "bad BCD scale";
    return false;
  }
  size_t i = 0;
  bool negative = false;
  if (i < decimal.size() && (decimal[i] == '-' || decimal[i] == '+')) negative = decimal[i++] == '-';
  std::string whole, frac;
  bool point = false;
  for (; i < decimal.size(); ++i) {
    char c = decimal[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      (point ? frac : whole).push_back(c);
    } else {
      *why = "not a decimal number";
      return false;
    }
  }
  if (whole.empty() && frac.empty()) {
    *why = "not a decimal number";
    return false;
  }
  bool round_up = frac.size() > static_cast<size_t>(scale) && frac[scale] >= '5';
  frac.resize(static_cast<size_t>(scale), '0');
  std::string digits = whole + frac;
  if (round_up) {
    int k = static_cast<int>(digits.size()) - 1;
    while (k >= 0 && digits[k] == '9') digits[k--] = '0';
    if (k >= 0) {
      ++digits[k];
    } else {
      digits.insert(digits.begin(), '1');
    }
  }
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string() : digits.substr(first);
  if (digits.size() > static_cast<size_t>(kBcdDigits)) {
    *why = "number has too many digits for BCD";
    return false;
  }
  if (digits.empty()) negative = false;
  digits.insert(digits.begin(), kBcdDigits - digits.size(), '0');
  p[0] = static_cast<uint8_t>((negative ? 0x40 : 0xC0) | scale);
  for (int k = 0; k < kBcdDigits; k += 2) {
    int hi = digits[k] - '0', lo = digits[k + 1] - '0';
    if (negative) {
      hi = 15 - hi;
      lo = 15 - lo;
    }
    p[1 + k / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

bool GetBcd(const uint8_t* p, int scale, std::string* decimal) {
  bool blank = true;
  for (int k = 0; k < kBcdSize; ++k) blank = blank && p[k] == 0;
  if (blank || scale < 0 || scale > kBcdDigits) return false;
  bool negative = (p[0] & 0x80) == 0;
  std::string digits;
  for (int k = 0; k < kBcdDigits; ++k) {
    int nib = (k % 2 == 0) ? (p[1 + k / 2] >> 4) : (p[1 + k / 2] & 0x0F);
    if (negative) nib = 15 - nib;
    if (nib > 9) return false;
    digits.push_back(static_cast<char>('0' + nib));
  }
  std::string whole = digits.substr(0, kBcdDigits - scale);
  std::string frac = digits.substr(kBcdDigits - scale);
  size_t first = whole.find_first_not_of('0');
  whole = first == std::string::npos ? "0" : whole.substr(first);
  bool zero = whole == "0" && frac.find_first_not_of('0') == std::string::npos;
  *decimal = (negative && !zero ? "-" : "") + whole + (scale > 0 ? "." + frac : "");
  return true;
}

bool IsValidDate(const Date& d) {
  if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  int max = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
  return d.day <= max;
}

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
constexpr int64_t kDayOneFromEpoch = -719162;  // 0001-01-01
}  // namespace

int32_t DayNumber(const Date& d) {
  return static_cast<int32_t>(DaysFromCivil(d.year, d.month, d.day) - kDayOneFromEpoch + 1);
}

Date DateOfDay(int32_t day) {
  int64_t z = static_cast<int64_t>(day) - 1 + kDayOneFromEpoch + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t dd = doy - (153 * mp + 2) / 5 + 1;
  int64_t mm = mp + (mp < 10 ? 3 : -9);
  return Date{static_cast<int>(y + (mm <= 2)), static_cast<int>(mm), static_cast<int>(dd)};
}

}  // namespace engine::paradox
