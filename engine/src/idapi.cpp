// The exported C interface of libidapi32.so: each function forwards to the
// engine's C++ (engine/src/engine.h), which never throws.
#include "engine/include/idapi.h"

#include "engine/src/engine.h"

extern "C" {
DBIResult DbiInitFn(uint16_t version, void* env) { return engine::api::InitFn(version, env); }
DBIResult DbiExit(void) { return engine::api::Exit(); }
DBIResult DbiGetSysVersion(SYSVersion* ver) { return engine::api::GetSysVersion(ver); }
DBIResult DbiDateDecode(uint32_t date, uint16_t* month, uint16_t* day, int16_t* year) { return engine::api::DateDecode(date, month, day, year); }
DBIResult DbiGetNumberFormat(FMTNumber* fmt) { return engine::api::GetNumberFormat(fmt); }
DBIResult DbiSetNumberFormat(FMTNumber* fmt) { return engine::api::SetNumberFormat(fmt); }
DBIResult DbiGetDateFormat(FMTDate* fmt) { return engine::api::GetDateFormat(fmt); }
DBIResult DbiSetDateFormat(FMTDate* fmt) { return engine::api::SetDateFormat(fmt); }
DBIResult DbiGetTimeFormat(FMTTime* fmt) { return engine::api::GetTimeFormat(fmt); }
DBIResult DbiSetTimeFormat(FMTTime* fmt) { return engine::api::SetTimeFormat(fmt); }
DBIResult DbiOpenDatabase(const char* name, const char* type, int32_t openMode, int32_t shareMode, const char* password, uint16_t optFields, void* optDesc, void* optParams, hDBIDb* db) { return engine::api::OpenDatabase(name, type, openMode, shareMode, password, optFields, optDesc, optParams, db); }
DBIResult DbiSetDirectory(hDBIDb db, const char* dir) { return engine::api::SetDirectory(db, dir); }
DBIResult DbiCloseDatabase(hDBIDb * db) { return engine::api::CloseDatabase(db); }
DBIResult DbiQAlloc(hDBIDb db, int32_t lang, hDBIStmt* stmt) { return engine::api::QAlloc(db, lang, stmt); }
DBIResult DbiQPrepare(hDBIStmt stmt, const char* sql) { return engine::api::QPrepare(stmt, sql); }
DBIResult DbiQExec(hDBIStmt stmt, hDBICur* cur) { return engine::api::QExec(stmt, cur); }
DBIResult DbiQFree(hDBIStmt * stmt) { return engine::api::QFree(stmt); }
DBIResult DbiSetProp(hDBIObj obj, uint32_t prop, uint32_t value) { return engine::api::SetProp(obj, prop, value); }
DBIResult DbiDeleteTable(hDBIDb db, const char* name, const char* type) { return engine::api::DeleteTable(db, name, type); }
DBIResult DbiBatchMove(BATTblDesc * srcDesc, hDBICur srcCur, BATTblDesc* dstDesc, hDBICur dstCur, int32_t mode, uint16_t fieldCount, uint16_t* srcFieldMap, const char* indexName, const char* indexTagName, uint16_t indexId, const char* keyViolName, const char* problemsName, const char* changedName, uint32_t* problemRecords, uint32_t* keyViolRecords, uint32_t* changedRecords, int32_t abortOnFirstProblem, int32_t abortOnFirstKeyViol, uint32_t* recordsToMove, int32_t transliterate) { return engine::api::BatchMove(srcDesc, srcCur, dstDesc, dstCur, mode, fieldCount, srcFieldMap, indexName, indexTagName, indexId, keyViolName, problemsName, changedName, problemRecords, keyViolRecords, changedRecords, abortOnFirstProblem, abortOnFirstKeyViol, recordsToMove, transliterate); }
DBIResult DbiOpenTable(hDBIDb db, const char* name, const char* type, const char* indexName, const char* indexTagName, uint16_t indexId, int32_t openMode, int32_t shareMode, int32_t translateMode, int32_t uniDirectional, void* params, hDBICur* cur) { return engine::api::OpenTable(db, name, type, indexName, indexTagName, indexId, openMode, shareMode, translateMode, uniDirectional, params, cur); }
DBIResult DbiGetCursorProps(hDBICur cur, CURProps* props) { return engine::api::GetCursorProps(cur, props); }
DBIResult DbiGetFieldDescs(hDBICur cur, FLDDesc* descs) { return engine::api::GetFieldDescs(cur, descs); }
DBIResult DbiCloseCursor(hDBICur * cur) { return engine::api::CloseCursor(cur); }
DBIResult DbiSetToBegin(hDBICur cur) { return engine::api::SetToBegin(cur); }
DBIResult DbiGetNextRecord(hDBICur cur, int32_t lock, uint8_t* recBuf, void* recProps) { return engine::api::GetNextRecord(cur, lock, recBuf, recProps); }
DBIResult DbiGetPriorRecord(hDBICur cur, int32_t lock, uint8_t* recBuf, void* recProps) { return engine::api::GetPriorRecord(cur, lock, recBuf, recProps); }
DBIResult DbiGetRelativeRecord(hDBICur cur, int32_t offset, int32_t lock, uint8_t* recBuf, void* recProps) { return engine::api::GetRelativeRecord(cur, offset, lock, recBuf, recProps); }
DBIResult DbiGetRecordCount(hDBICur cur, uint32_t* count) { return engine::api::GetRecordCount(cur, count); }
DBIResult DbiGetField(hDBICur cur, uint16_t field, uint8_t* recBuf, void* dest, int32_t* blank) { return engine::api::GetField(cur, field, recBuf, dest, blank); }
DBIResult DbiBcdToFloat(FMTBcd * bcd, double* value) { return engine::api::BcdToFloat(bcd, value); }
DBIResult DbiGetErrorInfo(int32_t full, DBIErrInfo* info) { return engine::api::GetErrorInfo(full, info); }
DBIResult DbiGetErrorString(DBIResult code, char* text) { return engine::api::GetErrorString(code, text); }

}  // extern "C"
