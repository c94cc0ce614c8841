// Reading and writing the .mb blob file of a Paradox table.
#include "engine/src/paradox/px_blob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/src/file_util.h"
#include "engine/src/paradox/px_format.h"

namespace engine::paradox {
namespace {

// Sixty-four five-byte slots starting at offset 12 end at 12 + 320 = 332 (0x14C), so slot data
// from 0x150 (chunk 21) never overlaps the slot table.
constexpr int kSlots = 64;
constexpr int kSlotTable = 12;
constexpr int kSubDataStart = 0x150;
constexpr int kChunk = 16;
constexpr int kSubThreshold = 2048;
constexpr int kHugeHeader = 9;


}  // namespace

// The reference is the last kBlobRefSize bytes of the field, and the leader is everything before
// it. For example, at width 20 the leader is bytes 0–9 and the reference is bytes 10–19.
BlobRef GetBlobRef(const uint8_t* field, int width) {
  const uint8_t* r = field + width - kBlobRefSize;
  return BlobRef{GetLe32(r), GetLe32(r + 4), GetLe16(r + 8)};
}

void PutBlobRef(uint8_t* field, int width, const BlobRef& ref) {
  uint8_t* r = field + width - kBlobRefSize;
  PutLe32(r, ref.offset);
  PutLe32(r + 4, ref.length);
  PutLe16(r + 8, ref.mod);
}

std::string MbReader::Read(const uint8_t* field, int width) const {
  int leader = width - kBlobRefSize;
  BlobRef ref = GetBlobRef(field, width);
  auto bad = [&](const char* what) {
    return TableError(kErrBadFile, what_ + ": " + what);
  };
  // Offset 0 means the whole value sits in the leader, so its length may not exceed the leader.
  if (ref.offset == 0) {
    if (ref.length > static_cast<uint32_t>(leader)) throw bad("blob reference without blob file offset");
    return std::string(reinterpret_cast<const char*>(field), ref.length);
  }
  if (fd_ < 0) throw bad("blob file (.mb) is missing");
  // The low byte of the offset is the slot. For example, 0x3005 gives block 0x3000 and slot 5.
  // Block 0 is the header, so no value can live there.
  off_t block = static_cast<off_t>(ref.offset & ~0xFFu);
  unsigned slot = ref.offset & 0xFFu;
  if (block == 0) throw bad("blob reference points into the blob file header");
  // A block of its own must start with type byte 2, repeat the reference's length, have enough
  // units for the 9-byte header plus the data, and end within the file.
  if (slot == 0xFF) {
    uint8_t h[kHugeHeader];
    if (!ReadAt(fd_, h, sizeof h, block, file_) || h[0] != 2) throw bad("blob block not found");
    uint32_t units = GetLe16(h + 1);
    struct stat st;
    if (GetLe32(h + 3) != ref.length || static_cast<uint64_t>(units) * kMbBlock < kHugeHeader + ref.length ||
        fstat(fd_, &st) != 0 || block + kHugeHeader + static_cast<off_t>(ref.length) > st.st_size) {
      throw bad("blob block does not match its reference");
    }
    std::string value(ref.length, '\0');
    if (ref.length > 0 && !ReadAt(fd_, value.data(), ref.length, block + kHugeHeader, file_)) {
      throw bad("blob data is cut short");
    }
    return value;
  }
  if (slot >= kSlots) throw bad("bad blob slot number");
  // A whole block is read only when the reference names a different block than the last call did,
  // so neighbouring small values cost one read.
  if (cached_at_ != block) {
    // The whole block at once; the last one of a file may be cut short.
    cached_.assign(kMbBlock, 0);
    cached_.resize(ReadUpTo(fd_, cached_.data(), cached_.size(), static_cast<uint64_t>(block), file_));
    cached_at_ = block;
  }
  const std::vector<uint8_t>& h = cached_;
  // The block must hold at least the full slot table (332 bytes) and start with type byte 3.
  if (h.size() < static_cast<size_t>(kSlotTable + kSlots * 5) || h[0] != 3) throw bad("blob block not found");
  const uint8_t* e = h.data() + kSlotTable + 5 * slot;
  // The slot's first byte counts 16-byte chunks from the block start. For example, 21 gives 336
  // (0x150). The reference's length must fit the slot's chunks and the 4096-byte block.
  uint32_t start = e[0] * kChunk, chunks = e[1];
  if (start < kSubDataStart || ref.length > chunks * kChunk || start + ref.length > kMbBlock) {
    throw bad("blob slot does not match its reference");
  }
  if (start + ref.length > h.size()) throw bad("blob data is cut short");
  return std::string(reinterpret_cast<const char*>(h.data()) + start, ref.length);
}

// The header is written at once, so block 0 exists before the first blob lands at end_ = 4096.
MbWriter::MbWriter(int fd, std::string what) : fd_(fd), what_(std::move(what)) { Finish(); }

// Appending starts at the file size rounded up to a whole block, and at least one block. For
// example, 5000 bytes gives 8192.
MbWriter::MbWriter(int fd, std::string what, uint64_t size, uint16_t mod)
    : fd_(fd), what_(std::move(what)),
      end_(static_cast<off_t>(std::max<uint64_t>(kMbBlock, (size + kMbBlock - 1) / kMbBlock * kMbBlock))),
      mod_(mod), appending_(true) {}

void MbWriter::WriteAt(const void* p, size_t n, off_t at) {
  engine::WriteAt(fd_, p, n, static_cast<uint64_t>(at), what_ + " blob file");
}

uint16_t MbWriter::NextMod() {
  // On wrap, 0xFFFF goes to 1, so a stored value never gets modification number 0.
  mod_ = mod_ == 0xFFFF ? 1 : static_cast<uint16_t>(mod_ + 1);
  return mod_;
}

bool StoreInLeader(uint8_t* field, int width, const std::string& value) {
  const size_t leader = static_cast<size_t>(width - kBlobRefSize);
  // The whole field is zeroed, so an empty value leaves offset and length 0, and a too-long one
  // leaves a zero reference for Store to fill.
  std::memset(field, 0, static_cast<size_t>(width));
  if (value.empty()) return true;  // blank
  std::memcpy(field, value.data(), std::min(value.size(), leader));
  if (value.size() > leader) return false;
  BlobRef ref;
  ref.length = static_cast<uint32_t>(value.size());
  PutBlobRef(field, width, ref);
  return true;
}

void MbWriter::Store(uint8_t* field, int width, const std::string& value) {
  if (StoreInLeader(field, width, value)) return;
  BlobRef ref;
  ref.length = static_cast<uint32_t>(value.size());
  // Offsets are 32 bits with the slot in the low byte.
  if (static_cast<uint64_t>(end_) + value.size() + 2 * kMbBlock > 0xFFFFFF00u) {
    throw TableError(kErrValueDoesNotFit, what_ + ": blob file is full");
  }
  ref.mod = NextMod();
  if (value.size() > static_cast<size_t>(kSubThreshold)) {
    // For example, a 5000-byte value needs (9 + 5000 + 4095) / 4096 = 2 units.
    uint64_t units = (kHugeHeader + value.size() + kMbBlock - 1) / kMbBlock;
    if (units > 0xFFFF) throw TableError(kErrValueDoesNotFit, what_ + ": blob value is too long");
    std::vector<uint8_t> h(kHugeHeader);
    h[0] = 2;
    PutLe16(&h[1], static_cast<uint16_t>(units));
    PutLe32(&h[3], ref.length);
    PutLe16(&h[7], ref.mod);
    off_t at = end_;
    WriteAt(h.data(), h.size(), at);
    WriteAt(value.data(), value.size(), at + kHugeHeader);
    // Pad the block to its full size, so that the file length stays a whole
    // number of blocks.
    off_t block_end = at + static_cast<off_t>(units) * kMbBlock;
    off_t data_end = at + kHugeHeader + static_cast<off_t>(value.size());
    if (block_end > data_end) {
      std::vector<uint8_t> zeros(static_cast<size_t>(block_end - data_end));
      WriteAt(zeros.data(), zeros.size(), data_end);
    }
    end_ = block_end;
    ref.offset = static_cast<uint32_t>(at) | 0xFFu;
    PutBlobRef(field, width, ref);
    return;
  }
  int chunks = static_cast<int>((value.size() + kChunk - 1) / kChunk);
  // A new sub-allocated block is started when there is none yet, all 64 slots are used, or the
  // chunks would pass chunk 256. The previous block is written first.
  if (sub_block_ < 0 || sub_slots_ == kSlots || sub_next_chunk_ + chunks > kMbBlock / kChunk) {
    FlushSub();
    sub_buf_.assign(kMbBlock, 0);
    sub_buf_[0] = 3;
    PutLe16(&sub_buf_[1], 1);
    sub_block_ = end_;
    end_ += kMbBlock;
    sub_slots_ = 0;
    sub_next_chunk_ = kSubDataStart / kChunk;
  }
  uint8_t* e = &sub_buf_[static_cast<size_t>(kSlotTable + 5 * sub_slots_)];
  e[0] = static_cast<uint8_t>(sub_next_chunk_);
  e[1] = static_cast<uint8_t>(chunks);
  PutLe16(e + 2, ref.mod);
  // For example, 37 bytes takes 3 chunks and stores 5 here.
  e[4] = static_cast<uint8_t>(value.size() % kChunk);
  std::memcpy(&sub_buf_[static_cast<size_t>(sub_next_chunk_ * kChunk)], value.data(), value.size());
  // The sub-allocated block always starts at a multiple of 4096, so OR-ing in the slot number
  // cannot disturb the block bits.
  ref.offset = static_cast<uint32_t>(sub_block_) | static_cast<uint32_t>(sub_slots_);
  ++sub_slots_;
  sub_next_chunk_ += chunks;
  PutBlobRef(field, width, ref);
}

void MbWriter::FlushSub() {
  if (sub_block_ >= 0 && !sub_buf_.empty()) WriteAt(sub_buf_.data(), sub_buf_.size(), sub_block_);
}

// Finish must run after the last Store, since the current sub-allocated block exists only in
// memory until then.
void MbWriter::Finish() {
  FlushSub();
  if (appending_) {
    uint8_t m[2];
    PutLe16(m, mod_);
    // When appending, only the modification number at header offset 3 is rewritten. The rest of
    // the existing header stays as it is.
    WriteAt(m, sizeof m, 3);
    return;
  }
  uint8_t h[kMbBlock] = {};
  h[0] = 0;
  PutLe16(h + 1, 1);
  PutLe16(h + 3, mod_);
  PutLe16(h + 11, kMbBlock);
  PutLe16(h + 13, kMbBlock);
  h[16] = kChunk;
  PutLe16(h + 17, kSlots);
  PutLe16(h + 19, kSubThreshold);
  WriteAt(h, sizeof h, 0);
}

}  // namespace engine::paradox
