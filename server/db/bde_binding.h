// The database engine, bound at run time.
//
// The engine library (libidapi32.so) is not linked: bde_Init loads it from
// the folder in the registry value DLLPATH of HKEY_LOCAL_MACHINE
// "SOFTWARE\Borland\Database Engine", binds its functions by name into one
// process-wide table and starts the engine; bde_Exit stops it and unloads
// the library. Every other engine call goes through a forwarder in
// namespace tarn::bde of the same name and signature, which calls the bound
// entry or, for an entry that is null (not exported, or unloaded), throws
// std::runtime_error whose text is the function's name. A fault inside the
// engine itself cannot be caught on this platform.
//
// Result codes: 0 is success. The loader gives two of its own: 0x2108 when
// the registry names no engine folder, 0x2109 when the library cannot be
// loaded or lacks DbiInitFn or DbiExit. bde_Raise turns a non-zero code into
// tarn::db_error with the engine's texts.
//
// Threads: the table is written only by bde_Init and bde_Exit, while no
// request can reach the engine; executors read it without a lock. Several
// engine environments may exist at once: the engine starts with the first
// and stops with the last (each listener's restart, one at a time, loads
// the library again).
#pragma once

#include <cstdint>
#include <string>

#include "engine/include/idapi.h"

namespace tarn {

inline constexpr DBIResult kBdeNoFolder = 0x2108;
inline constexpr DBIResult kBdeNotLoadable = 0x2109;

// The DLLPATH value; false when the key or the value is missing.
bool bde_DllPath(std::wstring& folder);
// Loads DLLPATH/libidapi32.so and binds it: 0, 0x2108 or 0x2109.
DBIResult bde_Load();
// Looks every engine function up by name in the loaded library.
void bde_Bind();
// Sets every entry to null.
void bde_Clear();
// bde_Clear, then the library is unloaded.
void bde_Unload();
// Loads the library and starts the engine (DbiInitFn(version, env)); a
// failed start unloads it again, after its error text (as bde_Raise gives
// it) went to `start_error` when that is given. Returns the loader's or
// DbiInitFn's code.
DBIResult bde_Init(std::uint16_t version, void* env, std::string* start_error = nullptr);
// Stops the engine (DbiExit) and unloads the library; DbiExit's code.
DBIResult bde_Exit();

// Throws std::runtime_error(name).
[[noreturn]] void bde_Fault(const char* name);
// Throws tarn::db_error for a non-zero code, with the engine's texts.
[[noreturn]] void bde_Raise(DBIResult code);
// The text bde_Raise gives for `code`: the error information when it is of
// that code (what failed, then ", " and each non-empty context), else the
// error string. (0x2108 and 0x2109 give their localised texts instead.)
std::string bde_ErrorText(DBIResult code, const DBIErrInfo& info, const char* error_string);

namespace bde {

#define TARN_BDE_FORWARDER(name, params) DBIResult name params;
TARN_BDE_FORWARDER(DbiGetSysVersion, (SYSVersion * ver))
TARN_BDE_FORWARDER(DbiDateDecode, (uint32_t date, uint16_t* month, uint16_t* day, int16_t* year))
TARN_BDE_FORWARDER(DbiGetNumberFormat, (FMTNumber * fmt))
TARN_BDE_FORWARDER(DbiSetNumberFormat, (FMTNumber * fmt))
TARN_BDE_FORWARDER(DbiGetDateFormat, (FMTDate * fmt))
TARN_BDE_FORWARDER(DbiSetDateFormat, (FMTDate * fmt))
TARN_BDE_FORWARDER(DbiGetTimeFormat, (FMTTime * fmt))
TARN_BDE_FORWARDER(DbiSetTimeFormat, (FMTTime * fmt))
TARN_BDE_FORWARDER(DbiOpenDatabase,
                   (const char* name, const char* type, int32_t openMode, int32_t shareMode,
                    const char* password, uint16_t optFields, void* optDesc, void* optParams, hDBIDb* db))
TARN_BDE_FORWARDER(DbiSetDirectory, (hDBIDb db, const char* dir))
TARN_BDE_FORWARDER(DbiCloseDatabase, (hDBIDb * db))
TARN_BDE_FORWARDER(DbiQAlloc, (hDBIDb db, int32_t lang, hDBIStmt* stmt))
TARN_BDE_FORWARDER(DbiQPrepare, (hDBIStmt stmt, const char* sql))
TARN_BDE_FORWARDER(DbiQExec, (hDBIStmt stmt, hDBICur* cur))
TARN_BDE_FORWARDER(DbiQFree, (hDBIStmt * stmt))
TARN_BDE_FORWARDER(DbiSetProp, (hDBIObj obj, uint32_t prop, uint32_t value))
TARN_BDE_FORWARDER(DbiDeleteTable, (hDBIDb db, const char* name, const char* type))
TARN_BDE_FORWARDER(DbiBatchMove,
                   (BATTblDesc * srcDesc, hDBICur srcCur, BATTblDesc* dstDesc, hDBICur dstCur, int32_t mode,
                    uint16_t fieldCount, uint16_t* srcFieldMap, const char* indexName, const char* indexTagName,
                    uint16_t indexId, const char* keyViolName, const char* problemsName, const char* changedName,
                    uint32_t* problemRecords, uint32_t* keyViolRecords, uint32_t* changedRecords,
                    int32_t abortOnFirstProblem, int32_t abortOnFirstKeyViol, uint32_t* recordsToMove,
                    int32_t transliterate))
TARN_BDE_FORWARDER(DbiOpenTable,
                   (hDBIDb db, const char* name, const char* type, const char* indexName, const char* indexTagName,
                    uint16_t indexId, int32_t openMode, int32_t shareMode, int32_t translateMode,
                    int32_t uniDirectional, void* params, hDBICur* cur))
TARN_BDE_FORWARDER(DbiGetCursorProps, (hDBICur cur, CURProps* props))
TARN_BDE_FORWARDER(DbiGetFieldDescs, (hDBICur cur, FLDDesc* descs))
TARN_BDE_FORWARDER(DbiCloseCursor, (hDBICur * cur))
TARN_BDE_FORWARDER(DbiSetToBegin, (hDBICur cur))
TARN_BDE_FORWARDER(DbiGetNextRecord, (hDBICur cur, int32_t lock, uint8_t* recBuf, void* recProps))
TARN_BDE_FORWARDER(DbiGetPriorRecord, (hDBICur cur, int32_t lock, uint8_t* recBuf, void* recProps))
TARN_BDE_FORWARDER(DbiGetRelativeRecord,
                   (hDBICur cur, int32_t offset, int32_t lock, uint8_t* recBuf, void* recProps))
TARN_BDE_FORWARDER(DbiGetRecordCount, (hDBICur cur, uint32_t* count))
TARN_BDE_FORWARDER(DbiGetField, (hDBICur cur, uint16_t field, uint8_t* recBuf, void* dest, int32_t* blank))
TARN_BDE_FORWARDER(DbiBcdToFloat, (FMTBcd * bcd, double* value))
TARN_BDE_FORWARDER(DbiGetErrorInfo, (int32_t full, DBIErrInfo* info))
TARN_BDE_FORWARDER(DbiGetErrorString, (DBIResult code, char* text))
#undef TARN_BDE_FORWARDER

}  // namespace bde

}  // namespace tarn
