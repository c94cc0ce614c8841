// Between the server's databases and the engine calls: the engine
// environment, connections over one folder of tables, and cursors.
//
// xIDatabaseEnv starts the engine when it is made (session formats: numbers
// with '.', dates dd.mm.yyyy, times hh:mm:ss on a 24-hour clock) and stops
// it when it is deleted. A bde_Connect is one open engine database over one
// folder: it runs statements and saves a query's result as a table. A
// bde_Table is one cursor over a query result or a table, with typed reads
// of the row last read.
//
// Texts go to the engine whole, never shortened: the engine refuses one
// longer than its limit (0x2B13), and a text holding a NUL character, which
// the engine would read only up to it, is refused here. Both are
// tarn::db_error, as is every failed engine call; an entry that the library
// does not export is std::runtime_error naming the function. Statements are
// freed and cursors closed on every path.
//
// Ownership: every Factory and NewTable result belongs to the caller.
// Threads: no locks here. A cursor belongs to one thread at a time; one
// connection may run statements of several threads at once (the engine runs
// them one after another on one database handle).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/include/idapi.h"
#include "kel/core/time/chrono.h"

namespace tarn {

class xIDatabaseEnv {
 public:
  // Starts the engine on the calling thread; throws db_error when it cannot.
  static xIDatabaseEnv* Factory();
  virtual ~xIDatabaseEnv() = default;
  // "BDE major.minor  dd.mm.yyyy" of the engine's version and build date.
  virtual std::wstring Version() = 0;
};

class xTDatabaseEnv final : public xIDatabaseEnv {
 public:
  xTDatabaseEnv();
  ~xTDatabaseEnv() override;
  xTDatabaseEnv(const xTDatabaseEnv&) = delete;
  xTDatabaseEnv& operator=(const xTDatabaseEnv&) = delete;
  std::wstring Version() override;
};

class bde_Table {
 public:
  virtual ~bde_Table() = default;
  // A cursor over a whole Paradox table.
  virtual void Open(const std::string& table) = 0;
  // A cursor over the rows of a statement.
  virtual void OpenQuery(const std::string& sql) = 0;
  virtual int FieldCount() = 0;
  // 1-based number of the first field named exactly `name`; 0 when none.
  virtual int FieldNumber(const std::string& name) = 0;
  // Empty for a number outside 1..FieldCount.
  virtual std::string FieldName(int n) = 0;
  // The engine's field type (fldINT32, fldFLOAT, ...); 0 outside 1..FieldCount.
  virtual int FieldType(int n) = 0;
  // Navigation: true when a row was read (or, for First, the cursor is at
  // the start), false at the end.
  virtual bool First() = 0;
  virtual bool Next() = 0;
  virtual bool Prior() = 0;
  virtual bool Move(int offset) = 0;
  virtual std::uint32_t RecordCount() = 0;
  // Field reads of the row last read, n from 1. A typed read of a field of
  // another type is a db_error (nothing is read into a smaller place than
  // the field's value); GetString reads any field.
  virtual bool IsBlank(int n) = 0;
  virtual std::string GetString(int n) = 0;
  virtual int GetInt32(int n) = 0;
  virtual double GetFloat(int n) = 0;
  virtual short GetInt16(int n) = 0;
  virtual double GetBcd(int n) = 0;
  virtual kel::xTDate GetDate(int n) = 0;
};

class bde_Connect {
 public:
  // Opens the engine's standard database on `folder` (a local path,
  // Windows-1251).
  static bde_Connect* Factory(const std::string& folder);
  virtual ~bde_Connect() = default;
  // A cursor object on this connection, without a cursor yet.
  virtual bde_Table* NewTable() = 0;
  // Runs one statement.
  virtual void Exec(const std::string& sql) = 0;
  // With an empty `table`, runs the statement as Exec does. Otherwise saves
  // its rows as `table` of `type` ("DBASE" or "PARADOX" exactly, anything
  // else is "DBASE"): a statement without rows is a db_error that deletes
  // nothing; else the table of that name is deleted first and the rows are
  // copied into a new one (a copy that fails leaves no table of that name).
  virtual void Query(const std::string& sql, const std::string& table, const std::string& type) = 0;
  // Closes the engine's database, which stops the statements running on it
  // (each fails before its commit); later calls fail with the engine's
  // invalid-handle error. From any thread.
  virtual void Interrupt() = 0;
};

class Connect_impl final : public bde_Connect {
 public:
  explicit Connect_impl(const std::string& folder);
  ~Connect_impl() override;
  Connect_impl(const Connect_impl&) = delete;
  Connect_impl& operator=(const Connect_impl&) = delete;

  bde_Table* NewTable() override;
  void Exec(const std::string& sql) override;
  void Query(const std::string& sql, const std::string& table, const std::string& type) override;
  void Interrupt() override;

 private:
  hDBIDb db_ = 0;  // kept after Interrupt: the destructor's close then finds it closed
};

class Table_impl final : public bde_Table {
 public:
  explicit Table_impl(hDBIDb db);
  ~Table_impl() override;
  Table_impl(const Table_impl&) = delete;
  Table_impl& operator=(const Table_impl&) = delete;

  void Open(const std::string& table) override;
  void OpenQuery(const std::string& sql) override;
  int FieldCount() override;
  int FieldNumber(const std::string& name) override;
  std::string FieldName(int n) override;
  int FieldType(int n) override;
  bool First() override;
  bool Next() override;
  bool Prior() override;
  bool Move(int offset) override;
  std::uint32_t RecordCount() override;
  bool IsBlank(int n) override;
  std::string GetString(int n) override;
  int GetInt32(int n) override;
  double GetFloat(int n) override;
  short GetInt16(int n) override;
  double GetBcd(int n) override;
  kel::xTDate GetDate(int n) override;

 private:
  void SetUp();
  void Close();
  const FLDDesc& Field(int n) const;
  // The field's value bytes: the field's own length, and at least `size`.
  std::vector<std::uint8_t> ReadField(int n, std::size_t size);
  template <class T>
  T ReadTyped(int n, std::initializer_list<int> types, const char* what);

  hDBIDb db_;
  hDBICur cursor_ = 0;
  CURProps props_;
  std::vector<FLDDesc> fields_;
  std::vector<std::uint8_t> record_;
};

// Throws db_error when `text` holds a NUL character (`what` names it).
void CheckEngineText(const std::string& text, const char* what);

}  // namespace tarn
