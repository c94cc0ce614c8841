// Byte layout of Paradox table files: the header fields that the engine
// reads and patches, the encodings of field values inside a record, and a
// check of a header and its block chain before the file is trusted.
//
// Record data is big-endian; numbers have their sign bit flipped (negative
// values are fully inverted), so that all-zero bytes mean blank. Dates are
// days with 1 = 1 January of year 1 (proleptic Gregorian); times are
// milliseconds since midnight; timestamps are days * 86400000 + milliseconds
// as a double. BCD values are 17 bytes: a sign and scale byte, then 32
// decimal digits whose last `scale` digits are the fraction.
//
// Threads: plain functions without state. Errors: as results, never thrown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/src/table_file.h"

namespace engine::paradox {

// Header offsets (little-endian fields).
inline constexpr int kHdrRecordSize = 0x00;    // u16
inline constexpr int kHdrHeaderSize = 0x02;    // u16
inline constexpr int kHdrFileType = 0x04;      // u8: 0 keyed .db, 2 unkeyed .db
inline constexpr int kHdrMaxTableSize = 0x05;  // u8: block size / 1024
inline constexpr int kHdrNumRecords = 0x06;    // u32
inline constexpr int kHdrUsedBlocks = 0x0A;    // u16
inline constexpr int kHdrFileBlocks = 0x0C;    // u16
inline constexpr int kHdrFirstBlock = 0x0E;    // u16
inline constexpr int kHdrLastBlock = 0x10;     // u16
inline constexpr int kHdrNumFields = 0x21;     // u16
inline constexpr int kHdrKeyFields = 0x23;     // u16
inline constexpr int kHdrEncryption1 = 0x25;   // u32, versions before 4.0
inline constexpr int kHdrFileVersion = 0x39;   // u8: 3..12, 12 = 7.0
inline constexpr int kHdrMaxBlocks = 0x3A;     // u16: blocks in use
inline constexpr int kHdrAutoInc = 0x49;       // u32: last value given
inline constexpr int kHdrEncryption2 = 0x5C;   // u32, 4.0 and later
inline constexpr int kHdrCodePage = 0x6A;      // u16, 4.0 and later
inline constexpr int kFieldInfoV3 = 0x58;      // (type, width) pairs
inline constexpr int kFieldInfoV4 = 0x78;
inline constexpr int kBlockHeaderSize = 6;     // next u16, prev u16, last offset s16

// Field type codes as the header stores them.
enum TypeCode : uint8_t {
  kAlpha = 0x01, kDate = 0x02, kShort = 0x03, kLong = 0x04, kCurrency = 0x05,
  kNumber = 0x06, kLogical = 0x09, kMemo = 0x0C, kBlob = 0x0D, kFmtMemo = 0x0E,
  kOle = 0x0F, kGraphic = 0x10, kTime = 0x14, kTimestamp = 0x15, kAutoInc = 0x16,
  kBcd = 0x17, kBytes = 0x18,
};

struct FieldInfo {
  uint8_t code = 0;
  int width = 0;  // bytes in the record
  int scale = 0;  // BCD only
};

// What the engine takes from a header after checking it.
struct HeaderInfo {
  int record_size = 0;
  int header_size = 0;
  int file_type = 0;
  int block_size = 0;
  uint32_t num_records = 0;
  int file_blocks = 0;
  int first_block = 0;
  int num_fields = 0;
  int key_fields = 0;
  int file_version = 0;
  uint32_t auto_inc = 0;
  uint32_t code_page = 0;  // 0 when the file says nothing
  int last_block = 0;      // as the header says
  // Where the records that the header counts end: the block that holds the
  // last of them (0 in an empty table) and how many of its records count.
  // Records after them (an append that did not finish) do not count.
  int end_block = 0;
  int end_count = 0;
  bool encrypted = false;
  std::vector<FieldInfo> fields;
  // The header's bytes with the counts of records and blocks and the
  // autoincrement counter blanked: equal for every state of one table.
  std::string schema_key;
};

// Checks the header and the chain of data blocks of an open table file
// `file` (read with pread, its offset is not moved). False with a reason
// when it is not a Paradox table that the engine can trust.
//
// The walk along the chain costs a read per block; a file whose chain this
// process walked or wrote before, and which is as it was then (identity,
// size, time stamps, header, the header of its end block), is not walked
// again.
bool CheckTableFile(int fd, const std::string& file, HeaderInfo* info, std::string* why);
// Notes where the chain of the file of `fd` ends after a write of ours,
// made under its exclusive lock.
void RememberChain(int fd, const HeaderInfo& info, const std::string& file);

char TypeLetter(uint8_t code);        // 'A', 'N', ... ; '?' when unknown
uint8_t TypeCodeOf(char letter);      // 0 when unknown
FieldType EngineTypeOf(uint8_t code);

uint16_t GetLe16(const uint8_t* p);
uint32_t GetLe32(const uint8_t* p);
void PutLe16(uint8_t* p, uint16_t v);
void PutLe32(uint8_t* p, uint32_t v);

// Value encodings inside a record. Get* return false for a blank field.
void PutShort(uint8_t* p, int16_t v);
bool GetShort(const uint8_t* p, int16_t* v);
void PutLong(uint8_t* p, int32_t v);
bool GetLong(const uint8_t* p, int32_t* v);
void PutDouble(uint8_t* p, double v);
bool GetDouble(const uint8_t* p, double* v);

inline constexpr int kBcdSize = 17;
inline constexpr int kBcdDigits = 32;
// Decimal text ("-12.5", "3") rounded half away from zero to `scale`
// fraction digits; false when it has more than 32 - scale integer digits or
// is not a decimal number.
bool PutBcd(uint8_t* p, int scale, const std::string& decimal, std::string* why);
// Decimal text of a non-blank BCD field.
bool GetBcd(const uint8_t* p, int scale, std::string* decimal);

// Day numbers: 1 = 0001-01-01. Valid dates are years 1 to 9999.
bool IsValidDate(const Date& d);
int32_t DayNumber(const Date& d);
Date DateOfDay(int32_t day);
inline constexpr int32_t kMsPerDay = 86400000;

}  // namespace engine::paradox
