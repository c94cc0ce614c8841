// Inserts committed in place: new rows into the free slots of the block
// that ends the chain and into new blocks after it, long memo and blob
// values into new blocks after the end of the .mb. Apart from
// paradox_write.cpp because it changes the files that readers have open,
// in an order that keeps every stop safe.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "engine/src/paradox/paradox_internal.h"
#include "engine/src/paradox/px_blob.h"

namespace engine {
namespace paradox {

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
      if (mb_size < px::kMbBlock || !ReadAt(mb_fd_.get(), mb_mod, sizeof mb_mod, 3, mb_name_)) return false;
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
  px::RememberChain(fd_.get(), head_, name_);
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
  if (!ReadAt(fd, p.fixed, sizeof p.fixed, 0, name_) || !ReadAt(fd, p.last_header, sizeof p.last_header, p.last_at, name_))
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
  if (!ReadAt(fd, p.old_slots.data(), p.old_slots.size(), p.slots_at, name_)) p.old_slots.clear();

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

}  // namespace paradox
}  // namespace engine
