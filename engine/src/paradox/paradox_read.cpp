// Reading a checked table: the field names of its header through pxlib, and
// its records along the chain of data blocks. Apart from the rest because
// this is the one road from the file to the records; the header and chain
// checks themselves are in px_format.cpp.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/src/paradox/paradox_internal.h"
#include "engine/src/paradox/px_doc.h"

namespace engine {
namespace paradox {

// --- field names ------------------------------------------------------------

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
  if (!ReadAt(fd, header.data(), header.size(), 0, what)) throw TableError(kErrBadFile, what + ": cannot read header");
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

// --- records ----------------------------------------------------------------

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
      if (!ReadAt(fd_.get(), data.get() + have, want - have, at, name_)) {
        if (!ReadAt(fd_.get(), data.get() + have, end - have, at, name_))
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

}  // namespace paradox
}  // namespace engine
