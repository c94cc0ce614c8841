// What the files of the Paradox layer share behind paradox_table.h: the
// table class and its field layout. paradox_table.cpp opens the table and
// stages changes, paradox_read.cpp reads the header's names and the records
// along the chain of blocks, paradox_codec.cpp converts between values and
// record bytes, paradox_fields.cpp checks and maps field lists,
// paradox_append.cpp adds rows in place and paradox_write.cpp writes a
// table's files anew. Nothing outside this folder includes it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/src/block_pool.h"
#include "engine/src/codepage.h"
#include "engine/src/file_util.h"
#include "engine/src/paradox/paradox_table.h"
#include "engine/src/paradox/px_format.h"

namespace engine {
namespace px = paradox;

namespace paradox {

inline constexpr uint32_t kDefaultCodePage = 1251;

// Calls the commit hook of SetCommitHookForTesting at the named step.
void CommitStep(const std::string& step);

// The names of the table's companion files by folded extension, and the
// name that a new .mb gets (paradox_table.cpp).
std::multimap<std::string, std::string> Companions(const Folder& folder, const std::string& name);
std::string NewMbName(const std::string& name);

// --- fields -----------------------------------------------------------------

struct Spec {
  Field field;           // as the engine sees it (UTF-8 name)
  std::string raw_name;  // name in the table's code page
  uint8_t code = 0;
  int width = 0;
  int offset = 0;
};

inline bool IsBlobCode(uint8_t c) {
  return c == px::kMemo || c == px::kBlob || c == px::kFmtMemo || c == px::kOle || c == px::kGraphic;
}

// Checks a field list for a new table and lays it out (paradox_fields.cpp).
std::vector<Spec> SpecsForNewTable(const std::vector<Field>& fields, const engine::CodePage& page,
                                   const std::string& what);

// --- header -----------------------------------------------------------------

// What pxlib reads from a header: the field names and the table name, in
// the table's code page.
struct Schema {
  std::vector<std::string> names;
  std::string table_name;
};

// The field names and table name of a checked header, through pxlib
// (paradox_read.cpp).
Schema SchemaOf(int fd, const px::HeaderInfo& head, const std::string& what);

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

class ParadoxTable final : public TableFile {
 public:
  ParadoxTable(std::shared_ptr<const Folder> folder, std::string name, OpenMode mode)
      : folder_(std::move(folder)), name_(std::move(name)), mode_(mode) {}

  // Reads the table through `fd`, open and locked for the table's mode.
  void Open(UniqueFd fd);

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

  std::shared_ptr<const Folder> folder_;
  std::string name_;  // the .db's name in its folder
  OpenMode mode_;
  UniqueFd fd_;
  UniqueFd mb_fd_;
  bool mb_writable_ = false;
  std::string mb_name_;  // existing .mb, or the name a new one gets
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

}  // namespace paradox
}  // namespace engine
