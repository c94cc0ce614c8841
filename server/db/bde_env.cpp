// Engine environment, connections and cursors; see bde_env.h.
#include "server/db/bde_env.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "kel/core/text/text_utils.h"
#include "server/config/errors.h"
#include "server/db/bde_binding.h"

namespace tarn {

namespace {

constexpr std::uint32_t kLiveness = stmtLIVENESS;
constexpr std::uint32_t kLivenessValue = 2;

// Turns any nonzero engine result into a thrown error through bde_Raise; zero passes silently, so
// each wrapped call either succeeded or left this function by exception.
void Check(DBIResult code) {
  if (code != 0) bde_Raise(code);
}

// The engine's reads end at a row's end (or start) with this code.
bool RowRead(DBIResult code) {
  // The end-of-rows code becomes false rather than an error; any other nonzero code still throws,
  // and zero means a row was read.
  if (code == DBIERR_EOF) return false;
  Check(code);
  return true;
}

// Releases an engine handle (statement, cursor, database) whose result
// nobody looks at; an entry already unbound after unloading has nothing to
// release.
void Release(DBIResult (*release)(std::uint32_t*), std::uint32_t& handle) {
  // A zero handle counts as already released, so calling this twice is harmless.
  if (handle == 0) return;
  try {
    // The returned code is dropped and only std::exception is caught, so a failed release never
    // escapes a destructor.
    release(&handle);
  } catch (const std::exception&) {
  }
  // Reset even when the release threw, so no later call tries the same handle again.
  handle = 0;
}

// One SQL statement, allocated when made and freed when it goes (also when
// a step before failed).
class bde_Statement {
 public:
  // If preparing fails after the allocation succeeded, the constructor throws, so the destructor
  // does not run for this object.
  bde_Statement(hDBIDb db, const std::string& sql) : db_(db) {
    CheckEngineText(sql, "SQL statement");
    Check(bde::DbiQAlloc(db_, qrylangSQL, &stmt_));
    Check(bde::DbiQPrepare(stmt_, sql.c_str()));
  }
  ~bde_Statement() { Free(); }
  bde_Statement(const bde_Statement&) = delete;
  bde_Statement& operator=(const bde_Statement&) = delete;

  hDBIStmt handle() const { return stmt_; }
  void Free() { Release(bde::DbiQFree, stmt_); }

 private:
  hDBIDb db_;
  hDBIStmt stmt_ = 0;
};

// The result cursor of one statement: closed when it goes.
class bde_ResultCursor {
 public:
  explicit bde_ResultCursor(hDBIDb db) : db_(db) {}
  ~bde_ResultCursor() { Close(); }
  bde_ResultCursor(const bde_ResultCursor&) = delete;
  bde_ResultCursor& operator=(const bde_ResultCursor&) = delete;

  hDBICur* out() { return &cur_; }
  bool empty() const { return cur_ == 0; }
  void Close() { Release(bde::DbiCloseCursor, cur_); }
  // Copies every row into the table `table` of `type` in the connection's
  // folder, in place of one of that name and type.
  void SaveAs(const std::string& table, const std::string& type) {
    BATTblDesc dest;
    // Zeroing first makes every name field end in NUL after CopyName, and leaves each field the
    // call does not set at zero.
    std::memset(&dest, 0, sizeof dest);
    dest.hDb = db_;
    CopyName(table, dest.szTblName, sizeof dest.szTblName);
    CopyName(type, dest.szTblType, sizeof dest.szTblType);
    Check(bde::DbiBatchMove(nullptr, cur_, &dest, 0, batCOPY, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0));
  }

 private:
  // The descriptor's name fields are the engine's own fixed records; a name
  // that does not fit whole is refused, never cut.
  static void CopyName(const std::string& name, char* field, std::size_t size) {
    // The test is >= so one byte stays for the terminating zero: with a field of 8 bytes a
    // 7-character name fits and an 8-character one is refused.
    if (name.size() >= size) bde_Raise(DBIERR_TEXTTOOLONG);
    std::memcpy(field, name.data(), name.size());
  }

  hDBIDb db_;
  hDBICur cur_ = 0;
};

std::string DriverType(const std::string& type) {
  // The match is exact and case-sensitive: "PARADOX" stays, while "paradox", "" or anything else
  // becomes "DBASE".
  return type == "DBASE" || type == "PARADOX" ? type : std::string("DBASE");
}

}  // namespace

void CheckEngineText(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos)
    throw db_error(std::string(what) + " holds a NUL character");
}

// ---- environment ----------------------------------------------------------

xIDatabaseEnv* xIDatabaseEnv::Factory() { return new xTDatabaseEnv(); }

xTDatabaseEnv::xTDatabaseEnv() {
  std::string start_error;
  // Any nonzero result from the start fails the constructor, and no engine session is left to
  // stop.
  if (DBIResult code = bde_Init(300, nullptr, &start_error)) {
    // A failed start has unloaded the engine: its text was taken before.
    if (code == kBdeNoFolder || code == kBdeNotLoadable) bde_Raise(code);
    if (start_error.empty()) {
      char text[64];
      // The fallback text shows the code as four hex digits, e.g. 0x21 gives "(code 0x0021)"; 64
      // bytes hold the whole sentence.
      std::snprintf(text, sizeof text, "The database engine did not start (code 0x%04X)", static_cast<unsigned>(code));
      start_error = text;
    }
    throw db_error(start_error);
  }
  try {
    // Each format is read first and only some fields are overwritten, so the other fields keep the
    // engine's current values.
    FMTNumber number;
    std::memset(&number, 0, sizeof number);
    Check(bde::DbiGetNumberFormat(&number));
    number.cDecimalSeparator = '.';
    number.cThousandSeparator = ',';
    number.iDecimalDigits = 2;
    number.bLeadingZero = 0;
    Check(bde::DbiSetNumberFormat(&number));

    FMTDate date;
    std::memset(&date, 0, sizeof date);
    Check(bde::DbiGetDateFormat(&date));
    std::memset(date.szDateSeparator, 0, sizeof date.szDateSeparator);
    date.szDateSeparator[0] = '.';
    date.iDateMode = 1;
    date.bFourDigitYear = 1;
    date.bYearBiased = 0;
    date.bMonthLeadingZero = 1;
    date.bDayLeadingZero = 1;
    Check(bde::DbiSetDateFormat(&date));

    FMTTime time;
    std::memset(&time, 0, sizeof time);
    Check(bde::DbiGetTimeFormat(&time));
    time.cTimeSeparator = ':';
    time.bTwelveHour = 0;
    time.bSeconds = 1;
    time.bMilSeconds = 0;
    Check(bde::DbiSetTimeFormat(&time));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the started engine is stopped here
    // before the error goes on.
    bde_Exit();
    throw;
  }
}

xTDatabaseEnv::~xTDatabaseEnv() {
  try {
    // The result of stopping is checked but never thrown out of the destructor.
    Check(bde_Exit());
  } catch (...) {
    // Destruction always completes.
  }
}

std::wstring xTDatabaseEnv::Version() {
  SYSVersion version;
  std::memset(&version, 0, sizeof version);
  Check(bde::DbiGetSysVersion(&version));
  std::uint16_t month = 0, day = 0;
  std::int16_t year = 0;
  Check(bde::DbiDateDecode(version.dateVer, &month, &day, &year));
  wchar_t date[32];
  // Day comes before month, giving dd.mm.yyyy from the decoded date.
  std::swprintf(date, sizeof date / sizeof date[0], L"%02u.%02u.%d", static_cast<unsigned>(day),
                static_cast<unsigned>(month), static_cast<int>(year));
  // iVersion holds major*100+minor: 502 gives MAJOR 5 and MINOR 2, so the text reads "BDE 5.2  "
  // followed by the date.
  const kel::xTMsgParams params = {kel::MsgParam(L"MAJOR", static_cast<unsigned>(version.iVersion / 100)),
                                   kel::MsgParam(L"MINOR", static_cast<unsigned>(version.iVersion % 100)),
                                   kel::MsgParam(L"DATE", std::wstring(date))};
  return kel::ReplaceParams(L"BDE %MAJOR%.%MINOR%  %DATE%", params);
}

// ---- connection -----------------------------------------------------------

bde_Connect* bde_Connect::Factory(const std::string& folder) { return new Connect_impl(folder); }

Connect_impl::Connect_impl(const std::string& folder) {
  CheckEngineText(folder, "Database folder");
  Check(bde::DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db_));
  try {
    Check(bde::DbiSetDirectory(db_, folder.c_str()));
  } catch (...) {
    // The destructor will not run for a throwing constructor, so the opened database is closed
    // here; the close's result is ignored so that the original error is rethrown.
    bde::DbiCloseDatabase(&db_);
    throw;
  }
}

Connect_impl::~Connect_impl() { Release(bde::DbiCloseDatabase, db_); }

void Connect_impl::Interrupt() {
  // A copy is released so db_ keeps its value; the destructor's Release later calls close on it
  // again, and any std::exception from that second close is swallowed there.
  hDBIDb closing = db_;
  Release(bde::DbiCloseDatabase, closing);
}

bde_Table* Connect_impl::NewTable() { return new Table_impl(db_); }

void Connect_impl::Exec(const std::string& sql) {
  // The statement is freed when this scope ends, whether DbiQExec succeeds or throws.
  bde_Statement statement(db_, sql);
  Check(bde::DbiQExec(statement.handle(), nullptr));
}

void Connect_impl::Query(const std::string& sql, const std::string& table, const std::string& type) {
  if (table.empty()) {
    Exec(sql);
    return;
  }
  CheckEngineText(table, "Table name");
  bde_Statement statement(db_, sql);
  // The property goes on the prepared statement before it runs, so it applies to the cursor the
  // execution returns.
  Check(bde::DbiSetProp(statement.handle(), kLiveness, kLivenessValue));
  // Declared after the statement, so the cursor is destroyed first: it is closed before its
  // statement is freed.
  bde_ResultCursor result(db_);
  Check(bde::DbiQExec(statement.handle(), result.out()));
  // A statement without rows saves nothing.
  if (result.empty()) throw db_error("The query yields no result to save as table " + table);
  // The engine replaces an existing table of that name whole: deleting it
  // first would lose it to a crash during the copy.
  result.SaveAs(table, DriverType(type));
}

// ---- cursor ---------------------------------------------------------------

Table_impl::Table_impl(hDBIDb db) : db_(db) { std::memset(&props_, 0, sizeof props_); }

Table_impl::~Table_impl() { Close(); }

void Table_impl::Close() { Release(bde::DbiCloseCursor, cursor_); }

void Table_impl::Open(const std::string& table) {
  CheckEngineText(table, "Table name");
  // An object opened again drops its earlier cursor first.
  Close();
  Check(bde::DbiOpenTable(db_, table.c_str(), "PARADOX", nullptr, nullptr, 0, 0, 0, 2, 0, nullptr, &cursor_));
  SetUp();
}

void Table_impl::OpenQuery(const std::string& sql) {
  Close();
  bde_Statement statement(db_, sql);
  Check(bde::DbiQExec(statement.handle(), &cursor_));
  // A statement that returns no cursor is refused before SetUp, which would otherwise read
  // properties of handle 0.
  if (cursor_ == 0) throw db_error("The statement yields no result cursor");
  SetUp();
}

void Table_impl::SetUp() {
  Check(bde::DbiGetCursorProps(cursor_, &props_));
  // The record buffer and the field descriptors are sized from this cursor's properties, and each
  // open sizes them again.
  record_.assign(props_.iRecBufSize, 0);
  fields_.assign(props_.iFields, FLDDesc{});
  // With zero fields the call is skipped, so the engine is never passed the data() of an empty
  // vector.
  if (!fields_.empty()) Check(bde::DbiGetFieldDescs(cursor_, fields_.data()));
  const DBIResult code = bde::DbiSetToBegin(cursor_);
  // An empty result reports end of rows when positioned at the start; only that code is tolerated
  // here.
  if (code != 0 && code != DBIERR_EOF) bde_Raise(code);
}

int Table_impl::FieldCount() { return static_cast<int>(fields_.size()); }

int Table_impl::FieldNumber(const std::string& name) {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (name == std::string(fields_[i].szName, strnlen(fields_[i].szName, sizeof fields_[i].szName)))
      return static_cast<int>(i) + 1;
  return 0;
}

std::string Table_impl::FieldName(int n) {
  if (n < 1 || n > FieldCount()) return std::string();
  const FLDDesc& f = fields_[n - 1];
  return std::string(f.szName, strnlen(f.szName, sizeof f.szName));
}

int Table_impl::FieldType(int n) {
  if (n < 1 || n > FieldCount()) return 0;
  return fields_[n - 1].iFldType;
}

// Only positions the cursor and leaves record_ as it was, so field reads after First need a Next
// first.
bool Table_impl::First() { return RowRead(bde::DbiSetToBegin(cursor_)); }
bool Table_impl::Next() { return RowRead(bde::DbiGetNextRecord(cursor_, 0, record_.data(), nullptr)); }
bool Table_impl::Prior() { return RowRead(bde::DbiGetPriorRecord(cursor_, 0, record_.data(), nullptr)); }
bool Table_impl::Move(int offset) {
  return RowRead(bde::DbiGetRelativeRecord(cursor_, offset, 0, record_.data(), nullptr));
}

std::uint32_t Table_impl::RecordCount() {
  std::uint32_t count = 0;
  Check(bde::DbiGetRecordCount(cursor_, &count));
  return count;
}

const FLDDesc& Table_impl::Field(int n) const {
  if (n < 1 || n > static_cast<int>(fields_.size()))
    throw db_error("Field number " + std::to_string(n) + " is out of range");
  return fields_[n - 1];
}

bool Table_impl::IsBlank(int n) {
  // Called only for its range check, which throws for a bad n.
  Field(n);
  std::int32_t blank = 1;
  // A null value buffer asks only for the blank flag.
  Check(bde::DbiGetField(cursor_, static_cast<std::uint16_t>(n), record_.data(), nullptr, &blank));
  return blank == 1;
}

std::vector<std::uint8_t> Table_impl::ReadField(int n, std::size_t size) {
  const FLDDesc& f = Field(n);
  // One byte more than the larger of the field length and the caller's size, all zero: a field of
  // length 10 read with size 0 gets 11 bytes, and the last zero ends any string.
  std::vector<std::uint8_t> value(std::max<std::size_t>(f.iLen, size) + 1, 0);
  Check(bde::DbiGetField(cursor_, static_cast<std::uint16_t>(n), record_.data(), value.data(), nullptr));
  return value;
}

template <class T>
T Table_impl::ReadTyped(int n, std::initializer_list<int> types, const char* what) {
  const FLDDesc& f = Field(n);
  bool fits = false;
  // The field's type must equal one of the listed types; no conversion is tried.
  for (int type : types) fits = fits || f.iFldType == type;
  if (!fits) throw db_error("Field " + FieldName(n) + " is not " + what);
  const std::vector<std::uint8_t> value = ReadField(n, sizeof(T));
  T out;
  // memcpy takes the leading bytes regardless of the vector's alignment; ReadField made the buffer
  // at least sizeof(T) long.
  std::memcpy(&out, value.data(), sizeof out);
  return out;
}

std::string Table_impl::GetString(int n) {
  const std::vector<std::uint8_t> value = ReadField(n, 0);
  // The text ends at the first zero byte, which the extra zero from ReadField guarantees exists.
  return std::string(reinterpret_cast<const char*>(value.data()));
}

int Table_impl::GetInt32(int n) { return ReadTyped<std::int32_t>(n, {fldINT32}, "a 32-bit integer"); }

double Table_impl::GetFloat(int n) { return ReadTyped<double>(n, {fldFLOAT, fldTIMESTAMP}, "a floating-point number"); }

short Table_impl::GetInt16(int n) { return ReadTyped<std::int16_t>(n, {fldINT16, fldBOOL}, "a 16-bit integer"); }

double Table_impl::GetBcd(int n) {
  FMTBcd bcd = ReadTyped<FMTBcd>(n, {fldBCD}, "a BCD number");
  double value = 0;
  Check(bde::DbiBcdToFloat(&bcd, &value));
  return value;
}

kel::xTDate Table_impl::GetDate(int n) {
  const std::uint32_t engine_date = ReadTyped<std::uint32_t>(n, {fldDATE}, "a date");
  std::uint16_t month = 0, day = 0;
  std::int16_t year = 0;
  Check(bde::DbiDateDecode(engine_date, &month, &day, &year));
  // The engine gives month, day, year; xTDate takes day, month, year.
  return kel::xTDate(day, month, year);
}

}  // namespace tarn
