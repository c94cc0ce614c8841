// The engine behind the C interface: one function per exported call, with
// the same arguments. Each validates its handles and arguments, runs, and
// turns every failure into a result code, recording the error texts for
// DbiGetErrorInfo in the calling thread. None throws.
//
// State: one engine between DbiInitFn and DbiExit, holding the handle tables
// (databases, statements, cursors) and the session formats. Objects are
// shared, so a call that is running keeps what it uses alive while another
// thread closes the handle.
#pragma once

#include "engine/include/idapi.h"

namespace engine::api {

DBIResult InitFn(uint16_t version, void* env);
DBIResult Exit();
DBIResult GetSysVersion(SYSVersion* ver);
DBIResult DateDecode(uint32_t date, uint16_t* month, uint16_t* day, int16_t* year);
DBIResult GetNumberFormat(FMTNumber* fmt);
DBIResult SetNumberFormat(FMTNumber* fmt);
DBIResult GetDateFormat(FMTDate* fmt);
DBIResult SetDateFormat(FMTDate* fmt);
DBIResult GetTimeFormat(FMTTime* fmt);
DBIResult SetTimeFormat(FMTTime* fmt);
DBIResult OpenDatabase(const char* name, const char* type, int32_t open_mode, int32_t share_mode,
                       const char* password, uint16_t opt_fields, void* opt_desc, void* opt_params, hDBIDb* db);
DBIResult SetDirectory(hDBIDb db, const char* dir);
DBIResult CloseDatabase(hDBIDb* db);
DBIResult QAlloc(hDBIDb db, int32_t lang, hDBIStmt* stmt);
DBIResult QPrepare(hDBIStmt stmt, const char* sql);
DBIResult QExec(hDBIStmt stmt, hDBICur* cur);
DBIResult QFree(hDBIStmt* stmt);
DBIResult SetProp(hDBIObj obj, uint32_t prop, uint32_t value);
DBIResult DeleteTable(hDBIDb db, const char* name, const char* type);
DBIResult BatchMove(BATTblDesc* src_desc, hDBICur src_cur, BATTblDesc* dst_desc, hDBICur dst_cur, int32_t mode,
                    uint16_t field_count, uint16_t* src_field_map, const char* index_name,
                    const char* index_tag_name, uint16_t index_id, const char* key_viol_name,
                    const char* problems_name, const char* changed_name, uint32_t* problem_records,
                    uint32_t* key_viol_records, uint32_t* changed_records, int32_t abort_on_first_problem,
                    int32_t abort_on_first_key_viol, uint32_t* records_to_move, int32_t transliterate);
DBIResult OpenTable(hDBIDb db, const char* name, const char* type, const char* index_name,
                    const char* index_tag_name, uint16_t index_id, int32_t open_mode, int32_t share_mode,
                    int32_t translate_mode, int32_t uni_directional, void* params, hDBICur* cur);
DBIResult GetCursorProps(hDBICur cur, CURProps* props);
DBIResult GetFieldDescs(hDBICur cur, FLDDesc* descs);
DBIResult CloseCursor(hDBICur* cur);
DBIResult SetToBegin(hDBICur cur);
DBIResult GetNextRecord(hDBICur cur, int32_t lock, uint8_t* buf, void* props);
DBIResult GetPriorRecord(hDBICur cur, int32_t lock, uint8_t* buf, void* props);
DBIResult GetRelativeRecord(hDBICur cur, int32_t offset, int32_t lock, uint8_t* buf, void* props);
DBIResult GetRecordCount(hDBICur cur, uint32_t* count);
DBIResult GetField(hDBICur cur, uint16_t field, uint8_t* buf, void* dest, int32_t* blank);
DBIResult BcdToFloat(FMTBcd* bcd, double* value);
DBIResult GetErrorInfo(int32_t full, DBIErrInfo* info);
DBIResult GetErrorString(DBIResult code, char* text);

}  // namespace engine::api
