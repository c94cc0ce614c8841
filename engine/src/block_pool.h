// Large blocks of memory that are kept between statements.
//
// A bulk statement writes every byte of its staged records and results
// into memory that it has just taken; fresh memory costs a page fault per
// page at its first touch, which on a virtual machine costs more than the
// work done with it. Blocks given back are kept, up to a bound, for the
// next statement of any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

constexpr size_t kPoolBlockSize = size_t{1} << 20;

// One block of kPoolBlockSize bytes, taken from the pool (or new) and given
// back when it is destroyed. Its bytes are not cleared.
class PooledBlock {
 public:
  PooledBlock();
  ~PooledBlock();
  PooledBlock(PooledBlock&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  PooledBlock& operator=(PooledBlock&& other) noexcept;
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;

  char* data() const { return data_; }

 private:
  char* data_;
};

// Blocks the pool keeps at most (each kPoolBlockSize bytes).
constexpr size_t kPoolKeptBlocks = 32;

// Fixed-size records one after another in pooled blocks, each block with
// `spare` bytes left after its records (room for an end mark).
class RecordBlocks {
 public:
  RecordBlocks() = default;
  RecordBlocks(size_t record_size, size_t spare) { Reset(record_size, spare); }

  // Drops every record; records then have `record_size` bytes.
  void Reset(size_t record_size, size_t spare);
  void Clear() { Reset(record_size_, spare_); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t record_size() const { return record_size_; }

  // A new record at the end; its bytes are not set.
  uint8_t* Add();
  void PopBack() { --count_; }
  uint8_t* at(size_t i) { return Base(i / per_block_) + (i % per_block_) * record_size_; }
  const uint8_t* at(size_t i) const { return Base(i / per_block_) + (i % per_block_) * record_size_; }

  // The records lie in runs of adjacent memory, one run per block: run k
  // starts at record k * per_block(); its bytes are followed by `spare`
  // writable bytes.
  size_t per_block() const { return per_block_; }
  size_t runs() const { return (count_ + per_block_ - 1) / per_block_; }
  uint8_t* run(size_t k) { return Base(k); }
  const uint8_t* run(size_t k) const { return Base(k); }
  size_t run_records(size_t k) const { return k + 1 < runs() ? per_block_ : count_ - k * per_block_; }

 private:
  uint8_t* Base(size_t block) const { return reinterpret_cast<uint8_t*>(blocks_[block].data()); }

  size_t record_size_ = 1, spare_ = 0, per_block_ = 1, count_ = 0;
  std::vector<PooledBlock> blocks_;
};

}  // namespace engine
