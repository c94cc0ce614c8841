/*
 * Binds the ODBC driver manager at run time and wraps two uses of it: listing installed drivers,
 * and one connection that connects, reads info values and runs single-value queries.
 * xTOdbcApi::Load opens libodbc.so.2 and fills each function pointer; it must succeed before
 * either wrapper is built. The api object must outlive the wrappers, which keep a reference to it.
 * Each wrapper makes its own ODBC 3 environment in its constructor, throwing odbc_ex when that
 * fails, and frees its handles in its destructor. Other failures come back as false or as an
 * SQLRETURN.
 */
#include "utilites/setupaid/CheckSQL/odbc.h"

#include <dlfcn.h>

#include <cstring>

namespace setupaid {

namespace {

// SQL_SUCCESS_WITH_INFO counts as success, so a warning or a truncated value still passes.
bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

template <class F>
bool Resolve(void* module, const char* name, F& fn) {
  // F is deduced from the pointer member that is passed in, and the symbol's address is cast to
  // that function type.
  fn = reinterpret_cast<F>(dlsym(module, name));
  return fn != nullptr;
}

// Prompts after the silent attempt, so an owner window allows four connects in all.
constexpr int kMaxPrompts = 3;

// A new environment set to ODBC 3.
SQLHENV NewEnvironment(const xTOdbcApi& api) {
  SQLHENV env = SQL_NULL_HENV;
  if (!Succeeded(api.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) throw odbc_ex();
  if (!Succeeded(api.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    // The caller never receives env on this path, so it is freed here.
    api.FreeHandle(SQL_HANDLE_ENV, env);
    throw odbc_ex();
  }
  return env;
}

}  // namespace

xTOdbcApi::~xTOdbcApi() {
  // RTLD_NODELETE keeps the library mapped after this close.
  if (module_) dlclose(module_);
}

bool xTOdbcApi::Load() {
  // Kept mapped after the close: the driver manager keeps process-wide state
  // that it does not expect to lose.
  module_ = dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module_) return false;
  // The && chain stops at the first missing symbol and returns false, leaving the later pointers
  // null; module_ stays open until the destructor.
  return Resolve(module_, "SQLAllocHandle", AllocHandle) && Resolve(module_, "SQLSetEnvAttr", SetEnvAttr) &&
         Resolve(module_, "SQLSetConnectAttr", SetConnectAttr) && Resolve(module_, "SQLSetStmtAttr", SetStmtAttr) &&
         Resolve(module_, "SQLDrivers", Drivers) && Resolve(module_, "SQLDriverConnect", DriverConnect) &&
         Resolve(module_, "SQLGetInfo", GetInfo) && Resolve(module_, "SQLExecDirect", ExecDirect) &&
         Resolve(module_, "SQLBindCol", BindCol) && Resolve(module_, "SQLFetchScroll", FetchScroll) &&
         Resolve(module_, "SQLFreeStmt", FreeStmt) && Resolve(module_, "SQLDisconnect", Disconnect) &&
         Resolve(module_, "SQLFreeHandle", FreeHandle) && Resolve(module_, "SQLGetDiagRec", GetDiagRec);
}

// ---- drivers ---------------------------------------------------------------

OdbcDriverList::OdbcDriverList(const xTOdbcApi& api) : api_(api), env_(NewEnvironment(api)) {}

OdbcDriverList::~OdbcDriverList() { api_.FreeHandle(SQL_HANDLE_ENV, env_); }

bool OdbcDriverList::Fetch(SQLUSMALLINT direction) {
  // Zeroing first means a failed fetch leaves Description empty.
  std::memset(description_, 0, sizeof description_);
  std::memset(attributes_, 0, sizeof attributes_);
  SQLSMALLINT description_len = 0, attributes_len = 0;
  // The driver is told 4000 bytes of a 4001-byte array, so the last byte stays NUL even when the
  // text is truncated.
  return Succeeded(api_.Drivers(env_, direction, reinterpret_cast<SQLCHAR*>(description_), 4000,
                                &description_len, reinterpret_cast<SQLCHAR*>(attributes_), 4000,
                                &attributes_len));
}

// ---- connection ------------------------------------------------------------

OdbcConnection::OdbcConnection(const xTOdbcApi& api) : api_(api), env_(NewEnvironment(api)) {
  // The destructor does not run when a constructor throws, so the environment is freed here.
  if (!Succeeded(api_.AllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
    api_.FreeHandle(SQL_HANDLE_ENV, env_);
    throw odbc_ex();
  }
  // A driver that refuses a time-out still gets its chance to connect.
  api_.SetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginSeconds), 0);
  // Results are ignored, so a driver that refuses a time-out still gets to connect.
  api_.SetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginSeconds), 0);
}

OdbcConnection::~OdbcConnection() {
  if (connected_) Disconnect();
  // The connection handle is freed before the environment that owns it.
  api_.FreeHandle(SQL_HANDLE_DBC, dbc_);
  api_.FreeHandle(SQL_HANDLE_ENV, env_);
}

SQLRETURN OdbcConnection::DriverConnect(void* owner, const std::string& connection_string,
                                        SQLUSMALLINT completion) {
  // Copied because the driver takes a non-const SQLCHAR pointer.
  std::string in = connection_string;
  // Receives the completed connection string, which is then discarded.
  SQLCHAR out[2000] = {};
  SQLSMALLINT out_len = 0;
  return api_.DriverConnect(dbc_, static_cast<SQLHWND>(owner), reinterpret_cast<SQLCHAR*>(in.data()),
                            static_cast<SQLSMALLINT>(in.size()), out, sizeof out, &out_len, completion);
}

std::string OdbcConnection::FirstError() {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR message[512] = {};
  SQLSMALLINT len = 0;
  if (!Succeeded(api_.GetDiagRec(SQL_HANDLE_DBC, dbc_, 1, state, &native, message, sizeof message, &len)))
    return "";
  // Only the SQLSTATE and native code are kept (for example "08001/17"); the empty string stands
  // for no diagnostic.
  return std::string(reinterpret_cast<char*>(state)) + "/" + std::to_string(native);
}

bool OdbcConnection::Connect(void* owner, const std::string& connection_string) {
  SQLRETURN rc = DriverConnect(owner, connection_string, SQL_DRIVER_NOPROMPT);
  // connected_ lets the destructor disconnect a connection left open.
  if (Succeeded(rc)) return connected_ = true;
  // SQL_NO_DATA ends the attempt without prompting.
  if (rc == SQL_NO_DATA) return false;
  // The driver's dialog needs an owner; without one there is nobody to ask.
  if (!owner) return false;
  std::string last;
  for (int attempt = 0; attempt < kMaxPrompts; ++attempt) {
    rc = DriverConnect(owner, connection_string, SQL_DRIVER_PROMPT);
    if (Succeeded(rc)) return connected_ = true;
    if (rc == SQL_NO_DATA) return false;  // the user cancelled
    // The same error again: the dialog is not helping.
    std::string error = FirstError();
    // The first error is only recorded. From the second prompt on, a repeat of the previous error
    // stops the loop; two empty diagnostics also count as a repeat.
    if (attempt > 0 && error == last) break;
    last = error;
  }
  return false;
}

bool OdbcConnection::GetInfo16(SQLUSMALLINT type, SQLUSMALLINT& value) {
  SQLSMALLINT len = 0;
  // The value is written straight into the caller's variable; the returned length is not used.
  return Succeeded(api_.GetInfo(dbc_, type, &value, sizeof value, &len));
}

bool OdbcConnection::GetInfo32(SQLUSMALLINT type, SQLUINTEGER& value) {
  SQLSMALLINT len = 0;
  return Succeeded(api_.GetInfo(dbc_, type, &value, sizeof value, &len));
}

bool OdbcConnection::QueryValue(const std::string& sql, SQLUSMALLINT column, std::string& text) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!Succeeded(api_.AllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return false;
  // The result is ignored, so a driver that rejects the time-out still runs the statement.
  api_.SetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(kQuerySeconds), 0);
  std::string statement = sql;
  // One byte more than the driver is told of, so the text always ends.
  char value[4001] = {};
  SQLLEN indicator = 0;
  // The column is bound after execution, and only the first row is fetched.
  bool ok = Succeeded(api_.ExecDirect(stmt, reinterpret_cast<SQLCHAR*>(statement.data()), SQL_NTS)) &&
            Succeeded(api_.BindCol(stmt, column, SQL_C_CHAR, value, 4000, &indicator)) &&
            Succeeded(api_.FetchScroll(stmt, SQL_FETCH_NEXT, 0));
  // A NULL value gives an empty text; on failure the caller's text is left unchanged.
  if (ok) text = indicator == SQL_NULL_DATA ? std::string() : std::string(value);
  // SQL_CLOSE runs only if both earlier calls return exactly SQL_SUCCESS; the handle is freed in
  // every case.
  if (api_.FreeStmt(stmt, SQL_UNBIND) == SQL_SUCCESS && api_.FreeStmt(stmt, SQL_RESET_PARAMS) == SQL_SUCCESS)
    api_.FreeStmt(stmt, SQL_CLOSE);
  api_.FreeHandle(SQL_HANDLE_STMT, stmt);
  return ok;
}

void OdbcConnection::Disconnect() {
  // The driver's result is ignored; clearing the flag keeps the destructor from disconnecting
  // again.
  api_.Disconnect(dbc_);
  connected_ = false;
}

}  // namespace setupaid
