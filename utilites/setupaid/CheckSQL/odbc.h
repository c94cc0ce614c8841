// ODBC for the SQL Server check: the driver manager (unixODBC's
// libodbc.so.2) bound at run time, so that the library loads and answers on
// a machine without it, and the two small wrappers the check uses.
//
// Errors: handles that cannot be allocated or set to ODBC 3 throw odbc_ex;
// everything else reports by result. Every handle is freed by its owner's
// destructor. One check at a time.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <exception>
#include <string>

namespace setupaid {

// The driver manager's functions; Load() false when it is missing.
class xTOdbcApi {
 public:
  xTOdbcApi() = default;
  ~xTOdbcApi();
  xTOdbcApi(const xTOdbcApi&) = delete;
  xTOdbcApi& operator=(const xTOdbcApi&) = delete;
  bool Load();

  SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*) = nullptr;
  SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
  SQLRETURN (*SetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
  SQLRETURN (*SetStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
  SQLRETURN (*Drivers)(SQLHENV, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLCHAR*, SQLSMALLINT,
                       SQLSMALLINT*) = nullptr;
  SQLRETURN (*DriverConnect)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                             SQLUSMALLINT) = nullptr;
  SQLRETURN (*GetInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) = nullptr;
  SQLRETURN (*ExecDirect)(SQLHSTMT, SQLCHAR*, SQLINTEGER) = nullptr;
  SQLRETURN (*BindCol)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) = nullptr;
  SQLRETURN (*FetchScroll)(SQLHSTMT, SQLSMALLINT, SQLLEN) = nullptr;
  SQLRETURN (*FreeStmt)(SQLHSTMT, SQLUSMALLINT) = nullptr;
  SQLRETURN (*Disconnect)(SQLHDBC) = nullptr;
  SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE) = nullptr;
  SQLRETURN (*GetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT,
                          SQLSMALLINT*) = nullptr;

 private:
  void* module_ = nullptr;
};

class odbc_ex : public std::exception {
 public:
  const char* what() const noexcept override { return "odbc_ex"; }
};

// The installed drivers, by description.
class OdbcDriverList {
 public:
  explicit OdbcDriverList(const xTOdbcApi& api);  // throws odbc_ex
  ~OdbcDriverList();
  OdbcDriverList(const OdbcDriverList&) = delete;
  OdbcDriverList& operator=(const OdbcDriverList&) = delete;

  bool First() { return Fetch(SQL_FETCH_FIRST); }
  bool Next() { return Fetch(SQL_FETCH_NEXT); }
  std::string Description() const { return description_; }

 private:
  bool Fetch(SQLUSMALLINT direction);
  const xTOdbcApi& api_;
  SQLHENV env_ = SQL_NULL_HENV;
  char description_[4001] = {};
  char attributes_[4001] = {};
};

// Every wait of the check is bounded: the login and the connection by these
// seconds each, set before connecting, and each statement by the query
// time-out. A server whose port accepts and then says nothing would
// otherwise hold the caller for ever. FreeTDS tries two protocol versions,
// the first waiting out the login time-out and the second about 5 s more,
// so one connect ends within some 15 s, and the four attempts that an owner
// window allows within about 60 s.
constexpr SQLULEN kLoginSeconds = 10;
constexpr SQLULEN kQuerySeconds = 10;

// One connection through a driver.
class OdbcConnection {
 public:
  explicit OdbcConnection(const xTOdbcApi& api);  // throws odbc_ex
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Without prompting first; then, only with an owner window, with the
  // driver's dialog, at most three times and no more once the driver
  // repeats its error.
  bool Connect(void* owner, const std::string& connection_string);
  bool GetInfo16(SQLUSMALLINT type, SQLUSMALLINT& value);
  bool GetInfo32(SQLUSMALLINT type, SQLUINTEGER& value);
  // The text of `column` in the first row of the statement's result.
  bool QueryValue(const std::string& sql, SQLUSMALLINT column, std::string& text);
  void Disconnect();

 private:
  SQLRETURN DriverConnect(void* owner, const std::string& connection_string, SQLUSMALLINT completion);
  // SQLSTATE and native code of the connection's first diagnostic.
  std::string FirstError();

  const xTOdbcApi& api_;
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
};

}  // namespace setupaid
