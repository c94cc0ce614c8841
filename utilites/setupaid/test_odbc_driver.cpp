// A scripted ODBC driver for the SQL Server check's tests, loaded by the
// driver manager like any driver. It answers from the script file named by
// $TARN_TEST_ODBC_SCRIPT, lines "key=value" (\n and \t escapes in values):
//   noprompt=ok | nodata | error STATE NATIVE   the first connect
//   prompt=R1;R2;...                            prompted connects in turn,
//                                               the last one repeating
//   info72=N, info93=N                          SQLGetInfo values (else an error)
//   query.<statement>=<text>                    column 3 of the one row (else
//                                               the statement fails)
//   log=<path>                                  where each call is noted
//                                               (connects, attributes, statements)
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

// C linkage and default visibility let the driver manager find each entry point by its plain name
// even when the library hides other symbols.
#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One struct serves every handle type. A non-empty `state` marks an error for SQLGetDiagRec;
// `have_row` says one fetch is left; `bound`, `bound_len` and `indicator` come from SQLBindCol on
// column 3.
struct sTHandle {
  SQLSMALLINT type;
  std::string state;  // of the last error, empty when none
  SQLINTEGER native = 0;
  // statements
  std::string value;
  bool have_row = false;
  SQLCHAR* bound = nullptr;
  SQLLEN bound_len = 0;
  SQLLEN* indicator = nullptr;
};

// Re-read on every call, so a test can change the script between calls; without the variable the
// map is empty and every key is absent. The key is everything before the first '=' and a later
// line overrides an earlier one; only \n and \t are unescaped, other backslashes stay.
std::map<std::string, std::string> Script() {
  std::map<std::string, std::string> script;
  const char* path = std::getenv("TARN_TEST_ODBC_SCRIPT");
  if (!path) return script;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == 't')) {
        value.push_back(line[++i] == 'n' ? '\n' : '\t');
      } else {
        value.push_back(line[i]);
      }
    }
    script[line.substr(0, eq)] = value;
  }
  return script;
}

void Log(const std::string& text) {
  auto script = Script();
  // Appends one line per logged call, and only when the script names a log file.
  if (script.count("log")) std::ofstream(script["log"], std::ios::app) << text << "\n";
}

SQLRETURN Fail(sTHandle* h, const char* state, SQLINTEGER native) {
  h->state = state;
  h->native = native;
  return SQL_ERROR;
}

// "ok", "nodata" or "error STATE NATIVE".
SQLRETURN Answer(sTHandle* h, const std::string& how) {
  h->state.clear();
  if (how == "ok") return SQL_SUCCESS;
  if (how == "nodata") return SQL_NO_DATA;
  std::string state = how.size() > 6 ? how.substr(6, 5) : "HY000";
  SQLINTEGER native = how.size() > 12 ? std::atoi(how.c_str() + 12) : 0;
  h->state = state;
  h->native = native;
  return SQL_ERROR;
}

// Counts prompted connects across all connections of the process and is never reset.
int g_prompts = 0;

}  // namespace

// Every handle type gets a fresh sTHandle and the parent is ignored; SQLFreeHandle deletes it.
DRIVER_EXPORT SQLRETURN SQLAllocHandle(SQLSMALLINT type, SQLHANDLE, SQLHANDLE* out) {
  auto* h = new sTHandle{};
  h->type = type;
  *out = h;
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLFreeHandle(SQLSMALLINT, SQLHANDLE handle) {
  delete static_cast<sTHandle*>(handle);
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
DRIVER_EXPORT SQLRETURN SQLSetConnectAttr(SQLHDBC, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  // Integer attributes travel in the pointer argument, so its value is logged as a number.
  Log("attr " + std::to_string(attribute) + " " + std::to_string(reinterpret_cast<SQLULEN>(value)));
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLSetStmtAttr(SQLHSTMT, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  Log("stmt attr " + std::to_string(attribute) + " " + std::to_string(reinterpret_cast<SQLULEN>(value)));
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLDriverConnect(SQLHDBC dbc, SQLHWND hwnd, SQLCHAR* in, SQLSMALLINT in_len, SQLCHAR* out,
                                         SQLSMALLINT out_max, SQLSMALLINT* out_len, SQLUSMALLINT completion) {
  auto* h = static_cast<sTHandle*>(dbc);
  std::string text = in_len == SQL_NTS ? std::string(reinterpret_cast<char*>(in))
                                       : std::string(reinterpret_cast<char*>(in), static_cast<size_t>(in_len));
  Log("connect " + std::to_string(completion) + (hwnd ? " owner " : " none ") + text);
  // The input string is echoed as the completed connection string, cut to out_max-1 bytes and
  // terminated, while out_len reports its full length.
  if (out && out_max > 0) {
    std::strncpy(reinterpret_cast<char*>(out), text.c_str(), static_cast<size_t>(out_max) - 1);
    out[out_max - 1] = 0;
  }
  if (out_len) *out_len = static_cast<SQLSMALLINT>(text.size());
  auto script = Script();
  // Only SQL_DRIVER_NOPROMPT reads "noprompt", defaulting to "ok"; any other completion counts as
  // prompted.
  if (completion == SQL_DRIVER_NOPROMPT) return Answer(h, script.count("noprompt") ? script["noprompt"] : "ok");
  std::string list = script.count("prompt") ? script["prompt"] : "nodata";
  // The attempt's entry, or the last one.
  std::string entry;
  size_t start = 0;
  // Walks to entry number g_prompts, stopping at the last: with "nodata;ok" the first prompted
  // connect gets "nodata" and every later one "ok".
  for (int i = 0; i <= g_prompts; ++i) {
    size_t end = list.find(';', start);
    entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ++g_prompts;
  return Answer(h, entry);
}

DRIVER_EXPORT SQLRETURN SQLDisconnect(SQLHDBC) {
  Log("disconnect");
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLGetInfo(SQLHDBC dbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT max,
                                   SQLSMALLINT* len) {
  auto* h = static_cast<sTHandle*>(dbc);
  // Answered without the script or the log; max must exceed 5 to hold the five characters and
  // their NUL.
  if (type == SQL_DRIVER_ODBC_VER) {
    if (value && max > 5) std::strcpy(static_cast<char*>(value), "03.00");
    if (len) *len = 5;
    return SQL_SUCCESS;
  }
  Log("info " + std::to_string(type));
  auto script = Script();
  std::string key = "info" + std::to_string(type);
  // A type with no "info" key fails with HY096.
  if (!script.count(key)) return Fail(h, "HY096", 0);
  unsigned long n = std::strtoul(script[key].c_str(), nullptr, 10);
  // The two identifier-case types are written as 16-bit values, every other type as 32 bits.
  if (type == SQL_IDENTIFIER_CASE || type == SQL_QUOTED_IDENTIFIER_CASE) {
    SQLUSMALLINT v = static_cast<SQLUSMALLINT>(n);
    std::memcpy(value, &v, sizeof v);
  } else {
    SQLUINTEGER v = static_cast<SQLUINTEGER>(n);
    std::memcpy(value, &v, sizeof v);
  }
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLGetDiagRec(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT rec, SQLCHAR* state,
                                      SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT max, SQLSMALLINT* len) {
  auto* h = static_cast<sTHandle*>(handle);
  // Only record 1 exists, and only after an error; six bytes copy the five-character state with
  // its NUL.
  if (rec != 1 || h->state.empty()) return SQL_NO_DATA;
  if (state) std::memcpy(state, h->state.c_str(), 6);
  if (native) *native = h->native;
  const char* text = "[scripted] refused";
  if (message && max > 0) {
    std::strncpy(reinterpret_cast<char*>(message), text, static_cast<size_t>(max) - 1);
    message[max - 1] = 0;
  }
  if (len) *len = static_cast<SQLSMALLINT>(std::strlen(text));
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLGetDiagField(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLSMALLINT,
                                        SQLSMALLINT*) {
  // Field-level diagnostics are never available, so callers get everything from SQLGetDiagRec.
  return SQL_NO_DATA;
}

DRIVER_EXPORT SQLRETURN SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER len) {
  auto* h = static_cast<sTHandle*>(stmt);
  std::string sql = len == SQL_NTS ? std::string(reinterpret_cast<char*>(text))
                                   : std::string(reinterpret_cast<char*>(text), static_cast<size_t>(len));
  Log("exec " + sql);
  auto script = Script();
  // The text must match a "query." key exactly; otherwise the statement fails with 42000 and
  // native 2812.
  if (!script.count("query." + sql)) return Fail(h, "42000", 2812);
  h->value = script["query." + sql];
  h->have_row = true;
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLNumResultCols(SQLHSTMT, SQLSMALLINT* count) {
  *count = 3;
  return SQL_SUCCESS;
}

DRIVER_EXPORT SQLRETURN SQLBindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT, SQLPOINTER value, SQLLEN max,
                                   SQLLEN* indicator) {
  auto* h = static_cast<sTHandle*>(stmt);
  if (column != 3) return Fail(h, "07009", 0);
  h->bound = static_cast<SQLCHAR*>(value);
  h->bound_len = max;
  h->indicator = indicator;
  return SQL_SUCCESS;
}

namespace {

// One row per executed statement: the first fetch clears `have_row`, the next returns SQL_NO_DATA.
// The copy is cut to bound_len-1 bytes and terminated, yet the indicator gets the full length:
// "abcdef" into 4 bytes gives "abc" with indicator 6.
SQLRETURN FetchRow(sTHandle* h) {
  if (!h->have_row) return SQL_NO_DATA;
  h->have_row = false;
  if (h->bound && h->bound_len > 0) {
    size_t n = std::min(h->value.size(), static_cast<size_t>(h->bound_len) - 1);
    std::memcpy(h->bound, h->value.data(), n);
    h->bound[n] = 0;
  }
  if (h->indicator) *h->indicator = static_cast<SQLLEN>(h->value.size());
  return SQL_SUCCESS;
}

}  // namespace

DRIVER_EXPORT SQLRETURN SQLFetch(SQLHSTMT stmt) { return FetchRow(static_cast<sTHandle*>(stmt)); }

DRIVER_EXPORT SQLRETURN SQLFetchScroll(SQLHSTMT stmt, SQLSMALLINT, SQLLEN) {
  return FetchRow(static_cast<sTHandle*>(stmt));
}

DRIVER_EXPORT SQLRETURN SQLFreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) {
  auto* h = static_cast<sTHandle*>(stmt);
  // SQL_UNBIND forgets the buffer; SQL_CLOSE drops a row not yet fetched.
  if (option == SQL_UNBIND) h->bound = nullptr;
  if (option == SQL_CLOSE) h->have_row = false;
  return SQL_SUCCESS;
}
