// The engine's function table, its loader and the guarded forwarders; see
// bde_binding.h.
#include "server/db/bde_binding.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "platform/registry/registry.h"
#include "server/config/errors.h"
#include "server/config/log.h"

namespace tarn {

namespace {

// Every engine function that the server calls, in one list.
#define TARN_BDE_FUNCTIONS(X)                                                                        \
  X(DbiInitFn) X(DbiExit) X(DbiGetSysVersion) X(DbiDateDecode) X(DbiGetNumberFormat)                \
  X(DbiSetNumberFormat) X(DbiGetDateFormat) X(DbiSetDateFormat) X(DbiGetTimeFormat)                 \
  X(DbiSetTimeFormat) X(DbiOpenDatabase) X(DbiSetDirectory) X(DbiCloseDatabase) X(DbiQAlloc)        \
  X(DbiQPrepare) X(DbiQExec) X(DbiQFree) X(DbiSetProp) X(DbiDeleteTable) X(DbiBatchMove)            \
  X(DbiOpenTable) X(DbiGetCursorProps) X(DbiGetFieldDescs) X(DbiCloseCursor) X(DbiSetToBegin)       \
  X(DbiGetNextRecord) X(DbiGetPriorRecord) X(DbiGetRelativeRecord) X(DbiGetRecordCount)             \
  X(DbiGetField) X(DbiBcdToFloat) X(DbiGetErrorInfo) X(DbiGetErrorString)

struct FunctionTable {
#define TARN_BDE_ENTRY(name) PFN_##name name = nullptr;
  TARN_BDE_FUNCTIONS(TARN_BDE_ENTRY)
#undef TARN_BDE_ENTRY
};

FunctionTable table;
void* module = nullptr;

// Engine environments now alive; the engine runs while there is one.
kel::xIMutex* StartLock() {
  static kel::xTHolder<kel::xIMutex> lock(kel::xIMutex::Factory(false));
  return lock.Get();
}
int started = 0;

constexpr const wchar_t* kEngineKeyW = L"SOFTWARE\\Borland\\Database Engine";
constexpr const char* kLibraryName = "libidapi32.so";

template <class Entry, class... Args>
DBIResult Forward(Entry entry, const char* name, Args... args) {
  if (entry == nullptr) bde_Fault(name);
  return entry(args...);
}

}  // namespace

bool bde_DllPath(std::wstring& folder) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEngineKeyW, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  bool read = false;
  if (RegQueryValueExW(key, L"DLLPATH", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> data(size + sizeof(wchar_t), 0);
    if (RegQueryValueExW(key, L"DLLPATH", nullptr, nullptr, data.data(), &size) == ERROR_SUCCESS) {
      std::wstring value(size / sizeof(wchar_t), L'\0');
      std::memcpy(value.data(), data.data(), value.size() * sizeof(wchar_t));
      folder = kel::SafeWString(value.c_str());
      read = true;
    }
  }
  RegCloseKey(key);
  return read;
}

DBIResult bde_Load() {
  std::wstring folder;
  if (!bde_DllPath(folder)) return kBdeNoFolder;
  std::string file;
  if (!kel::PathToFileName(folder + L"\\" + kel::ToWide(kLibraryName), file)) return kBdeNotLoadable;
  module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return kBdeNotLoadable;
  bde_Bind();
  // The engine's start and stop are called without a guard: a library
  // without them is no engine.
  if (table.DbiInitFn == nullptr || table.DbiExit == nullptr) {
    bde_Unload();
    return kBdeNotLoadable;
  }
  return 0;
}

void bde_Bind() {
#define TARN_BDE_BIND(name) table.name = reinterpret_cast<PFN_##name>(dlsym(module, #name));
  TARN_BDE_FUNCTIONS(TARN_BDE_BIND)
#undef TARN_BDE_BIND
}

void bde_Clear() { table = FunctionTable(); }

void bde_Unload() {
  bde_Clear();
  if (module != nullptr) dlclose(module);
  module = nullptr;
}

namespace {

// The engine's text of the calling thread's last failure of `code`.
std::string EngineErrorText(DBIResult code) {
  DBIErrInfo info;
  std::memset(&info, 0, sizeof info);
  bde::DbiGetErrorInfo(1, &info);
  char error_string[129] = {};
  if (info.iError != code) bde::DbiGetErrorString(code, error_string);
  return bde_ErrorText(code, info, error_string);
}

}  // namespace

DBIResult bde_Init(std::uint16_t version, void* env, std::string* start_error) {
  kel::xTLockGuard guard(StartLock());
  if (started > 0) {
    ++started;
    return 0;
  }
  if (DBIResult code = bde_Load()) return code;
  const DBIResult code = table.DbiInitFn(version, env);
  if (code != 0) {
    if (start_error != nullptr) {
      try {
        *start_error = EngineErrorText(code);
      } catch (const std::exception&) {
        // A library without the error calls: the code's own text is all there is.
      }
    }
    bde_Unload();
    return code;
  }
  started = 1;
  return 0;
}

DBIResult bde_Exit() {
  kel::xTLockGuard guard(StartLock());
  if (started == 0) return 0;
  if (--started > 0) return 0;
  const DBIResult code = table.DbiExit != nullptr ? table.DbiExit() : 0;
  bde_Unload();
  return code;
}

void bde_Fault(const char* name) { throw std::runtime_error(name); }

std::string bde_ErrorText(DBIResult code, const DBIErrInfo& info, const char* error_string) {
  // The engine's texts are NUL-terminated within their fields; never read past one.
  auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
  if (info.iError != code) return error_string != nullptr ? field(error_string, 128) : std::string();
  std::string text = field(info.szErrCode, sizeof info.szErrCode);
  for (const auto& context : info.szContext) {
    std::string part = field(context, sizeof context);
    if (!part.empty()) text += ", " + part;
  }
  return text;
}

void bde_Raise(DBIResult code) {
  if (code == kBdeNoFolder) throw db_error(LocalizedTextNarrow("cant_find_idapi"));
  if (code == kBdeNotLoadable) throw db_error(LocalizedTextNarrow("cant_load_idapi"));
  throw db_error(EngineErrorText(code));
}

namespace bde {

#define TARN_BDE_FORWARD(name, params, args) \
  DBIResult name params { return Forward(table.name, #name, TARN_BDE_UNPAREN args); }
#define TARN_BDE_UNPAREN(...) __VA_ARGS__

TARN_BDE_FORWARD(DbiGetSysVersion, (SYSVersion * ver), (ver))
TARN_BDE_FORWARD(DbiDateDecode, (uint32_t date, uint16_t* month, uint16_t* day, int16_t* year),
                 (date, month, day, year))
TARN_BDE_FORWARD(DbiGetNumberFormat, (FMTNumber * fmt), (fmt))
TARN_BDE_FORWARD(DbiSetNumberFormat, (FMTNumber * fmt), (fmt))
TARN_BDE_FORWARD(DbiGetDateFormat, (FMTDate * fmt), (fmt))
TARN_BDE_FORWARD(DbiSetDateFormat, (FMTDate * fmt), (fmt))
TARN_BDE_FORWARD(DbiGetTimeFormat, (FMTTime * fmt), (fmt))
TARN_BDE_FORWARD(DbiSetTimeFormat, (FMTTime * fmt), (fmt))
TARN_BDE_FORWARD(DbiOpenDatabase,
                 (const char* name, const char* type, int32_t openMode, int32_t shareMode, const char* password,
                  uint16_t optFields, void* optDesc, void* optParams, hDBIDb* db),
                 (name, type, openMode, shareMode, password, optFields, optDesc, optParams, db))
TARN_BDE_FORWARD(DbiSetDirectory, (hDBIDb db, const char* dir), (db, dir))
TARN_BDE_FORWARD(DbiCloseDatabase, (hDBIDb * db), (db))
TARN_BDE_FORWARD(DbiQAlloc, (hDBIDb db, int32_t lang, hDBIStmt* stmt), (db, lang, stmt))
TARN_BDE_FORWARD(DbiQPrepare, (hDBIStmt stmt, const char* sql), (stmt, sql))
TARN_BDE_FORWARD(DbiQExec, (hDBIStmt stmt, hDBICur* cur), (stmt, cur))
TARN_BDE_FORWARD(DbiQFree, (hDBIStmt * stmt), (stmt))
TARN_BDE_FORWARD(DbiSetProp, (hDBIObj obj, uint32_t prop, uint32_t value), (obj, prop, value))
TARN_BDE_FORWARD(DbiDeleteTable, (hDBIDb db, const char* name, const char* type), (db, name, type))
TARN_BDE_FORWARD(DbiBatchMove,
                 (BATTblDesc * srcDesc, hDBICur srcCur, BATTblDesc* dstDesc, hDBICur dstCur, int32_t mode,
                  uint16_t fieldCount, uint16_t* srcFieldMap, const char* indexName, const char* indexTagName,
                  uint16_t indexId, const char* keyViolName, const char* problemsName, const char* changedName,
                  uint32_t* problemRecords, uint32_t* keyViolRecords, uint32_t* changedRecords,
                  int32_t abortOnFirstProblem, int32_t abortOnFirstKeyViol, uint32_t* recordsToMove,
                  int32_t transliterate),
                 (srcDesc, srcCur, dstDesc, dstCur, mode, fieldCount, srcFieldMap, indexName, indexTagName, indexId,
                  keyViolName, problemsName, changedName, problemRecords, keyViolRecords, changedRecords,
                  abortOnFirstProblem, abortOnFirstKeyViol, recordsToMove, transliterate))
TARN_BDE_FORWARD(DbiOpenTable,
                 (hDBIDb db, const char* name, const char* type, const char* indexName, const char* indexTagName,
                  uint16_t indexId, int32_t openMode, int32_t shareMode, int32_t translateMode,
                  int32_t uniDirectional, void* params, hDBICur* cur),
                 (db, name, type, indexName, indexTagName, indexId, openMode, shareMode, translateMode,
                  uniDirectional, params, cur))
TARN_BDE_FORWARD(DbiGetCursorProps, (hDBICur cur, CURProps* props), (cur, props))
TARN_BDE_FORWARD(DbiGetFieldDescs, (hDBICur cur, FLDDesc* descs), (cur, descs))
TARN_BDE_FORWARD(DbiCloseCursor, (hDBICur * cur), (cur))
TARN_BDE_FORWARD(DbiSetToBegin, (hDBICur cur), (cur))
TARN_BDE_FORWARD(DbiGetNextRecord, (hDBICur cur, int32_t lock, uint8_t* recBuf, void* recProps),
                 (cur, lock, recBuf, recProps))
TARN_BDE_FORWARD(DbiGetPriorRecord, (hDBICur cur, int32_t lock, uint8_t* recBuf, void* recProps),
                 (cur, lock, recBuf, recProps))
TARN_BDE_FORWARD(DbiGetRelativeRecord, (hDBICur cur, int32_t offset, int32_t lock, uint8_t* recBuf, void* recProps),
                 (cur, offset, lock, recBuf, recProps))
TARN_BDE_FORWARD(DbiGetRecordCount, (hDBICur cur, uint32_t* count), (cur, count))
TARN_BDE_FORWARD(DbiGetField, (hDBICur cur, uint16_t field, uint8_t* recBuf, void* dest, int32_t* blank),
                 (cur, field, recBuf, dest, blank))
TARN_BDE_FORWARD(DbiBcdToFloat, (FMTBcd * bcd, double* value), (bcd, value))
TARN_BDE_FORWARD(DbiGetErrorInfo, (int32_t full, DBIErrInfo* info), (full, info))
TARN_BDE_FORWARD(DbiGetErrorString, (DBIResult code, char* text), (code, text))

#undef TARN_BDE_FORWARD
#undef TARN_BDE_UNPAREN

}  // namespace bde

}  // namespace tarn
