// One table file of a database folder, as the SQL layer sees it.
//
// The dBASE and Paradox layers each implement TableFile; the virtual tables
// of the SQL layer read rows through it and stage their changes in it. A
// TableFile is used by one thread at a time. It holds an OFD lock on its
// file from Open until it is destroyed: shared when opened for reading,
// exclusive when opened for writing.
//
// Changes are staged and reach the file only at Commit, all or none: when
// Commit throws, the files on disk are as they were before the statement.
// Row numbers are those of the file when it was opened and stay valid until
// Commit, whatever is staged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace engine {

// Field types common to both formats; each format maps its own letters to
// these (dBASE C N F D L M; Paradox A N $ S I + D T @ L # M B).
enum class FieldType {
  String,     // fixed-width text (dBASE C, Paradox A)
  Memo,       // long text in the companion file (dBASE M, Paradox M)
  Blob,       // bytes in the companion file (Paradox B)
  Int16,      // Paradox S
  Int32,      // Paradox I
  AutoInc,    // Paradox +
  Float,      // dBASE F, Paradox N
  Money,      // Paradox $
  Bcd,        // Paradox #
  Number,     // dBASE N: decimal text of `length` bytes with `decimals`
  Date,       // dBASE D, Paradox D
  Time,       // Paradox T
  Timestamp,  // Paradox @
  Logical,    // dBASE L, Paradox L
};

struct Field {
  std::string name;     // UTF-8
  char native = 0;      // the format's own type letter
  FieldType type = FieldType::String;
  uint16_t length = 0;  // bytes of the field in the record (String: characters)
  uint16_t decimals = 0;
};

struct Date {
  int year = 0, month = 0, day = 0;
  bool operator==(const Date&) const = default;
};
struct TimeOfDay {
  int32_t ms = 0;  // milliseconds since midnight
  bool operator==(const TimeOfDay&) const = default;
};
struct Timestamp {
  Date date;
  int32_t ms = 0;
  bool operator==(const Timestamp&) const = default;
};
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// A field value. Text is UTF-8 (the format layers convert to and from the
// table's code page). monostate is a blank (null) value.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Blob, Date,
                           TimeOfDay, Timestamp>;
using Row = std::vector<Value>;

// Result codes of the format layers; the engine's C interface returns them.
enum TableErrorCode : uint16_t {
  kErrNoSuchTable = 0x2704,  // file does not exist
  kErrTableLocked = 0x2901,  // lock wait ran out
  kErrValueDoesNotFit = 0x2B01,
  kErrBadFile = 0x2B02,      // the file is not a valid table of its format
  kErrIo = 0x2B03,           // read or write failed
  kErrForeignIndex = 0x2B04, // writes refused: an index we do not maintain
  kErrBadFieldDef = 0x2B05,
  kErrOutsideFolder = 0x2B17, // a file of the table lies outside its folder
  kErrTableExists = 0x2B18,   // a new table's name is taken
};

class TableError : public std::runtime_error {
 public:
  TableError(uint16_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  uint16_t code() const { return code_; }

 private:
  uint16_t code_;
};

class TableFile {
 public:
  TableFile() = default;
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;
  virtual ~TableFile() = default;

  virtual const std::vector<Field>& Fields() const = 0;
  // Windows code page of the table's text (1251 where the file says nothing).
  virtual uint32_t CodePage() const = 0;
  // Rows in the file, deleted ones included; rows are numbered from 0.
  virtual uint64_t RowCount() const = 0;
  // Reads a row; false when the row is marked deleted (out is then unspecified).
  bool Read(uint64_t row, Row& out) {
    if (!Live(row)) return false;
    out.resize(Fields().size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = ReadField(row, i);
    return true;
  }
  // A scan that needs only some fields asks for them one by one: Live
  // first, then ReadField for each field of a live row, in any order and
  // as often as it likes. Only the fields asked for are decoded.
  virtual bool Live(uint64_t row) = 0;  // false when the row is marked deleted
  virtual Value ReadField(uint64_t row, size_t field) = 0;

  // True when the table carries an index that this layer does not maintain;
  // Stage* then throw kErrForeignIndex.
  virtual bool HasForeignIndex() const = 0;

  // Values are checked when staged: a value that does not fit its field
  // throws kErrValueDoesNotFit naming the field, and nothing is staged.
  virtual void StageInsert(const Row& values) = 0;
  virtual void StageUpdate(uint64_t row, const Row& values) = 0;
  virtual void StageDelete(uint64_t row) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
};

enum class OpenMode { Read, Write };

}  // namespace engine
