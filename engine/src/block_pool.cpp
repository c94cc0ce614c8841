// The pool of large blocks.
#include "engine/src/block_pool.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace engine {
namespace {

// Blocks may still be given back while the library's statics are torn
// down (a cursor that the host never closed): they are freed then.
bool g_alive = false;

class Pool {
 public:
  Pool() { g_alive = true; }
  ~Pool() {
    g_alive = false;
    for (char* p : free_) delete[] p;
  }
  char* Take() {
    if (g_alive) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        char* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return new char[kPoolBlockSize];
  }
  void Give(char* p) {
    if (g_alive) {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kPoolKeptBlocks) {
        free_.push_back(p);
        return;
      }
    }
    delete[] p;
  }

 private:
  std::mutex mu_;
  std::vector<char*> free_;
};

Pool g_pool;

Pool& ThePool() { return g_pool; }

}  // namespace

PooledBlock::PooledBlock() : data_(ThePool().Take()) {}

PooledBlock::~PooledBlock() {
  if (data_) ThePool().Give(data_);
}

PooledBlock& PooledBlock::operator=(PooledBlock&& other) noexcept {
  if (this != &other) {
    if (data_) ThePool().Give(data_);
    data_ = other.data_;
    other.data_ = nullptr;
  }
  return *this;
}

void RecordBlocks::Reset(size_t record_size, size_t spare) {
  record_size_ = record_size ? record_size : 1;
  spare_ = spare;
  // The formats' records are far shorter than a block.
  if (record_size_ + spare > kPoolBlockSize) throw std::length_error("record longer than a block");
  per_block_ = (kPoolBlockSize - spare) / record_size_;
  count_ = 0;
  blocks_.clear();
}

uint8_t* RecordBlocks::Add() {
  if (count_ == blocks_.size() * per_block_) blocks_.emplace_back();
  return at(count_++);
}

}  // namespace engine
