// The .mb companion file of a Paradox table: where memo and blob values
// longer than their field's in-record leader live.
//
// Layout (4096-byte units): block 0 is the file header; a blob of more than
// 2048 bytes gets a block of its own (type 2: type, u16 units, u32 length,
// u16 modification number, data); shorter ones share sub-allocated blocks
// (type 3: 64 five-byte slots at offset 12 of {data offset / 16, 16-byte
// chunks, u16 modification number, length % 16}, data from offset 0x150).
// A record refers to a blob with 10 bytes after its leader: u32 offset of the
// block with the slot number in the low byte (0xFF for a block of its own),
// u32 length, u16 modification number; offset 0 means that the whole value
// is in the leader.
//
// Ownership: readers and writers use the descriptor they are given and never
// close it. Threads: one thread at a time. Errors: TableError (kErrBadFile
// for a damaged reference, kErrIo for a failed write).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/src/table_file.h"

namespace engine::paradox {

inline constexpr int kMbBlock = 4096;
inline constexpr int kBlobRefSize = 10;

struct BlobRef {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint16_t mod = 0;
};
BlobRef GetBlobRef(const uint8_t* field, int width);
void PutBlobRef(uint8_t* field, int width, const BlobRef& ref);

// Fills the leader and reference of a field of `width` bytes with `value`;
// false when the value is longer than the leader and needs the .mb (the
// leader then holds its start).
bool StoreInLeader(uint8_t* field, int width, const std::string& value);

class MbReader {
 public:
  // fd < 0: the table has no .mb file; only in-leader values can be read.
  // `file` is the .mb's name, `what` names the table in errors.
  MbReader(int fd, std::string file, std::string what) : fd_(fd), file_(std::move(file)), what_(std::move(what)) {}
  // The value of a blob field of `width` bytes (leader + reference).
  std::string Read(const uint8_t* field, int width) const;

 private:
  int fd_;
  std::string file_;
  std::string what_;
  // The sub-allocated block read last: values that follow one another in
  // the file share it.
  mutable off_t cached_at_ = -1;
  mutable std::vector<uint8_t> cached_;
};

class MbWriter {
 public:
  // Writes a new, empty .mb file into fd (which must be empty).
  MbWriter(int fd, std::string what);
  // Adds to the existing .mb of `size` bytes in fd whose header holds the
  // modification number `mod`: new blocks go after its end, where no
  // reference leads yet, and nothing before it is written but that number.
  MbWriter(int fd, std::string what, uint64_t size, uint16_t mod);
  MbWriter(const MbWriter&) = delete;
  MbWriter& operator=(const MbWriter&) = delete;

  // Stores `value` for a field of `width` bytes: fills the leader and the
  // reference, and writes the value to the file when it does not fit.
  void Store(uint8_t* field, int width, const std::string& value);
  // Writes the pending sub-allocated block and the header with the last
  // modification number (of an added-to file, that number alone).
  void Finish();
  uint16_t mod() const { return mod_; }

 private:
  void WriteAt(const void* p, size_t n, off_t at);
  void FlushSub();
  uint16_t NextMod();

  int fd_;
  std::string what_;
  off_t end_ = kMbBlock;  // file size so far
  off_t sub_block_ = -1;  // current sub-allocated block
  int sub_slots_ = 0;
  int sub_next_chunk_ = 0;
  std::vector<uint8_t> sub_buf_;  // the current sub-allocated block, written when full
  uint16_t mod_ = 0;
  bool appending_ = false;
};

}  // namespace engine::paradox
