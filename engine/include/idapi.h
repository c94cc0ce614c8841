/* The database engine's C interface: libidapi32.so.
 *
 * The server loads the library at run time and resolves these functions by
 * name (each has a pointer type, PFN_<name>). The engine runs SQL over a
 * folder of dBASE and Paradox tables.
 *
 * Contract, for every function:
 *  - The result is a DBIResult: 0 on success, else an engine code (the
 *    DBIERR_* values below, documented in docs/engine.md). No call throws,
 *    and no call crashes on a null, unknown or closed handle or on a bad
 *    argument: those give DBIERR_INVALIDHANDLE or DBIERR_INVALIDPARAM.
 *  - Handles are 32-bit numbers from the engine's own tables; 0 is never a
 *    valid handle. A cursor made by DbiQExec outlives its statement.
 *  - All calls may be made from several threads at once, on one database
 *    handle or on several. Statements run side by side, on one handle as on
 *    several, kept apart only by the locks of the tables they use: a
 *    statement locks all its tables at once before its first step, waits
 *    at most 5 seconds for them (then DBIERR_TABLELOCKED naming the
 *    table), and never waits for one that uses none of its tables.
 *  - Texts passed in and out are Windows-1251, NUL-terminated. Error texts
 *    are at most 127 bytes plus NUL.
 *  - DbiGetErrorInfo describes the last failed call of the calling thread.
 *  - DbiInitFn starts the engine; DbiExit closes every handle and stops it.
 *    Nothing of the engine survives DbiExit, so DbiInitFn may follow again,
 *    and the library may be unloaded after DbiExit.
 *
 * Records are packed to single bytes; their sizes and the offsets that
 * callers read are checked below.
 */
#ifndef TARN_ENGINE_IDAPI_H
#define TARN_ENGINE_IDAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t DBIResult;
typedef uint32_t hDBIDb;
typedef uint32_t hDBIStmt;
typedef uint32_t hDBICur;
typedef uint32_t hDBIObj; /* any handle, for DbiSetProp */

/* Result codes. */
#define DBIERR_NONE 0x0000
#define DBIERR_EOF 0x2202            /* no further record */
#define DBIERR_NOSUCHTABLE 0x2704    /* the table does not exist */
#define DBIERR_NOSUCHFILE 0x2728     /* the folder or file does not exist */
#define DBIERR_TABLELOCKED 0x2901    /* a lock wait ran out */
#define DBIERR_VALUENOTFIT 0x2B01    /* a value does not fit its field */
#define DBIERR_BADFILE 0x2B02        /* not a valid table file */
#define DBIERR_IO 0x2B03             /* read or write failed */
#define DBIERR_FOREIGNINDEX 0x2B04   /* writes refused: index not maintained */
#define DBIERR_BADFIELDDEF 0x2B05    /* field definition not valid */
#define DBIERR_INVALIDHANDLE 0x2B10  /* null, unknown or closed handle */
#define DBIERR_NOTINITIALIZED 0x2B11 /* engine not started */
#define DBIERR_INVALIDPARAM 0x2B12   /* bad argument (null pointer, range) */
#define DBIERR_TEXTTOOLONG 0x2B13    /* text longer than its limit */
#define DBIERR_NOTSUPPORTED 0x2B14   /* operation or property not supported */
#define DBIERR_SQL 0x2B15            /* SQL statement failed */
#define DBIERR_REFUSED 0x2B16        /* statement refused by the engine */
#define DBIERR_BADNAME 0x2B17        /* table name not allowed */
#define DBIERR_TABLEEXISTS 0x2B18    /* the table exists already */
#define DBIERR_BADVALUE 0x2B19       /* value of the wrong kind for its field */
#define DBIERR_NOFOLDER 0x2B1A       /* database has no folder set */
#define DBIERR_BADFIELDNO 0x2B1B     /* field number out of range */
#define DBIERR_NOTPREPARED 0x2B1C    /* statement has no SQL text */
#define DBIERR_ALREADYINIT 0x2B1D    /* engine already started */
#define DBIERR_INTERNAL 0x2B1F       /* unexpected failure inside the engine */

/* Field types of FLDDesc.iFldType and what DbiGetField writes for each. */
#define fldZSTRING 1   /* iLen + 1 bytes: text, NUL-padded */
#define fldDATE 2      /* uint32_t engine date (DbiDateDecode) */
#define fldBLOB 3      /* uint32_t byte count, then iLen bytes (zero-padded) */
#define fldBOOL 4      /* int16_t: 1 true, 0 false */
#define fldINT16 5     /* int16_t */
#define fldINT32 6     /* int32_t */
#define fldFLOAT 7     /* double */
#define fldBCD 8       /* FMTBcd, 34 bytes */
#define fldTIME 10     /* uint32_t milliseconds since midnight */
#define fldTIMESTAMP 11 /* double: engine date * 86400000 + milliseconds */
#define fldMEMO 12     /* iLen + 1 bytes: text, NUL-padded */

/* Subtypes (FLDDesc.iSubType). */
#define fldstNONE 0
#define fldstMONEY 1   /* fldFLOAT holding money */
#define fldstAUTOINC 2 /* fldINT32 that the table numbers itself */

/* Query language of DbiQAlloc. */
#define qrylangSQL 2

/* DbiBatchMove modes. */
#define batCOPY 4

/* Statement property: the result cursor is complete when DbiQExec returns. */
#define stmtLIVENESS 0x00060021u

#pragma pack(push, 1)

typedef struct {
  uint16_t iVersion;   /* major * 100 + minor */
  uint16_t iIntfLevel; /* interface level */
  uint32_t dateVer;    /* engine date of the build */
  uint32_t timeVer;    /* milliseconds since midnight of the build */
  char szVersion[20];
} SYSVersion;

typedef struct {
  char cDecimalSeparator;
  char cThousandSeparator;
  int8_t iDecimalDigits;
  uint8_t bLeadingZero;
} FMTNumber;

typedef struct {
  char szDateSeparator[4];
  uint8_t iDateMode; /* 0 month-day-year, 1 day-month-year, 2 year-month-day */
  uint8_t bFourDigitYear;
  uint8_t bYearBiased;
  uint8_t bMonthLeadingZero;
  uint8_t bDayLeadingZero;
} FMTDate;

typedef struct {
  char cTimeSeparator;
  uint8_t bTwelveHour;
  char szAmString[6];
  char szPmString[6];
  uint8_t bSeconds;
  uint8_t bMilSeconds;
} FMTTime;

typedef struct {
  uint8_t iPrecision;         /* digits in iFraction */
  uint8_t iSignSpecialPlaces; /* bit 7 sign (1 negative), bits 0-5 decimals */
  uint8_t iFraction[32];      /* digits, two per byte, high nibble first */
} FMTBcd;

typedef struct {
  char szName[261];       /* table name, or empty for a query result */
  char szTableType[32];   /* "DBASE", "PARADOX", or empty for a query result */
  uint16_t iFields;       /* number of fields */
  uint32_t iRecBufSize;   /* bytes of a record buffer */
  uint32_t iRecords;      /* rows in the cursor */
  uint8_t bReadOnly;      /* 1: result cursors cannot be written */
  uint8_t reserved[32];
} CURProps;

typedef struct {
  uint16_t iFldNum;   /* field number, from 1 */
  char szName[32];    /* up to 31 characters + NUL */
  uint16_t iFldType;  /* fld* */
  uint16_t iSubType;  /* fldst* */
  int16_t iUnits1;    /* characters, digits or width */
  int16_t iUnits2;    /* decimals */
  uint32_t iOffset;   /* of the value in the record buffer */
  uint32_t iLen;      /* bytes of the value in the record buffer */
  uint32_t iNullOffset; /* of the blank flag byte in the record buffer */
  uint16_t reserved[4];
} FLDDesc;

typedef struct {
  hDBIDb hDb;              /* database whose folder receives the table */
  char szTblName[261];     /* table name */
  char szTblType[32];      /* "DBASE" or "PARADOX" */
  uint8_t reserved[63];
} BATTblDesc;

typedef struct {
  DBIResult iError;      /* the code that the failed call returned */
  char szErrCode[128];   /* what failed */
  char szContext[4][128]; /* where: table, field, position, SQLite's message */
} DBIErrInfo;

#pragma pack(pop)

/* Every call of the engine, each written once:
 *   X(result type, name, parameter list, argument names).
 * This header declares them from the list; the library's export file, the
 * server's binding and its forwarders, and the tests that resolve the calls
 * by name expand it too, so a signature changes here alone. The start and
 * stop calls are listed apart because the server calls them unguarded. */

/* Engine start and stop. version is the caller's interface level; env is unused. */
#define TARN_ENGINE_START_STOP_CALLS(X)                                   \
  X(DBIResult, DbiInitFn, (uint16_t version, void* env), (version, env))  \
  X(DBIResult, DbiExit, (void), ())

#define TARN_ENGINE_GUARDED_CALLS(X)                                                                 \
  X(DBIResult, DbiGetSysVersion, (SYSVersion * ver), (ver))                                          \
  X(DBIResult, DbiDateDecode, (uint32_t date, uint16_t* month, uint16_t* day, int16_t* year),        \
    (date, month, day, year))                                                                        \
                                                                                                     \
  /* Session formats: get gives what set stored. */                                                  \
  X(DBIResult, DbiGetNumberFormat, (FMTNumber * fmt), (fmt))                                         \
  X(DBIResult, DbiSetNumberFormat, (FMTNumber * fmt), (fmt))                                         \
  X(DBIResult, DbiGetDateFormat, (FMTDate * fmt), (fmt))                                             \
  X(DBIResult, DbiSetDateFormat, (FMTDate * fmt), (fmt))                                             \
  X(DBIResult, DbiGetTimeFormat, (FMTTime * fmt), (fmt))                                             \
  X(DBIResult, DbiSetTimeFormat, (FMTTime * fmt), (fmt))                                             \
                                                                                                     \
  /* Databases: a database is a folder of tables, set with DbiSetDirectory. */                       \
  X(DBIResult, DbiOpenDatabase,                                                                      \
    (const char* name, const char* type, int32_t openMode, int32_t shareMode, const char* password,  \
     uint16_t optFields, void* optDesc, void* optParams, hDBIDb* db),                                \
    (name, type, openMode, shareMode, password, optFields, optDesc, optParams, db))                  \
  X(DBIResult, DbiSetDirectory, (hDBIDb db, const char* dir), (db, dir))                             \
  X(DBIResult, DbiCloseDatabase, (hDBIDb * db), (db))                                                \
                                                                                                     \
  /* Statements. */                                                                                  \
  X(DBIResult, DbiQAlloc, (hDBIDb db, int32_t lang, hDBIStmt* stmt), (db, lang, stmt))               \
  X(DBIResult, DbiQPrepare, (hDBIStmt stmt, const char* sql), (stmt, sql))                           \
  X(DBIResult, DbiQExec, (hDBIStmt stmt, hDBICur* cur), (stmt, cur))                                 \
  X(DBIResult, DbiQFree, (hDBIStmt * stmt), (stmt))                                                  \
  X(DBIResult, DbiSetProp, (hDBIObj obj, uint32_t prop, uint32_t value), (obj, prop, value))         \
                                                                                                     \
  /* Tables. */                                                                                      \
  X(DBIResult, DbiDeleteTable, (hDBIDb db, const char* name, const char* type), (db, name, type))    \
  X(DBIResult, DbiBatchMove,                                                                         \
    (BATTblDesc * srcDesc, hDBICur srcCur, BATTblDesc* dstDesc, hDBICur dstCur, int32_t mode,        \
     uint16_t fieldCount, uint16_t* srcFieldMap, const char* indexName, const char* indexTagName,    \
     uint16_t indexId, const char* keyViolName, const char* problemsName, const char* changedName,   \
     uint32_t* problemRecords, uint32_t* keyViolRecords, uint32_t* changedRecords,                   \
     int32_t abortOnFirstProblem, int32_t abortOnFirstKeyViol, uint32_t* recordsToMove,              \
     int32_t transliterate),                                                                         \
    (srcDesc, srcCur, dstDesc, dstCur, mode, fieldCount, srcFieldMap, indexName, indexTagName,       \
     indexId, keyViolName, problemsName, changedName, problemRecords, keyViolRecords,                \
     changedRecords, abortOnFirstProblem, abortOnFirstKeyViol, recordsToMove, transliterate))        \
  X(DBIResult, DbiOpenTable,                                                                         \
    (hDBIDb db, const char* name, const char* type, const char* indexName, const char* indexTagName, \
     uint16_t indexId, int32_t openMode, int32_t shareMode, int32_t translateMode,                   \
     int32_t uniDirectional, void* params, hDBICur* cur),                                            \
    (db, name, type, indexName, indexTagName, indexId, openMode, shareMode, translateMode,           \
     uniDirectional, params, cur))                                                                   \
                                                                                                     \
  /* Cursors. */                                                                                     \
  X(DBIResult, DbiGetCursorProps, (hDBICur cur, CURProps* props), (cur, props))                      \
  X(DBIResult, DbiGetFieldDescs, (hDBICur cur, FLDDesc* descs), (cur, descs))                        \
  X(DBIResult, DbiCloseCursor, (hDBICur * cur), (cur))                                               \
  X(DBIResult, DbiSetToBegin, (hDBICur cur), (cur))                                                  \
  X(DBIResult, DbiGetNextRecord, (hDBICur cur, int32_t lock, uint8_t* recBuf, void* recProps),       \
    (cur, lock, recBuf, recProps))                                                                   \
  X(DBIResult, DbiGetPriorRecord, (hDBICur cur, int32_t lock, uint8_t* recBuf, void* recProps),      \
    (cur, lock, recBuf, recProps))                                                                   \
  X(DBIResult, DbiGetRelativeRecord,                                                                 \
    (hDBICur cur, int32_t offset, int32_t lock, uint8_t* recBuf, void* recProps),                    \
    (cur, offset, lock, recBuf, recProps))                                                           \
  X(DBIResult, DbiGetRecordCount, (hDBICur cur, uint32_t* count), (cur, count))                      \
  X(DBIResult, DbiGetField, (hDBICur cur, uint16_t field, uint8_t* recBuf, void* dest, int32_t* blank), \
    (cur, field, recBuf, dest, blank))                                                               \
  X(DBIResult, DbiBcdToFloat, (FMTBcd * bcd, double* value), (bcd, value))                           \
                                                                                                     \
  /* Errors. */                                                                                      \
  X(DBIResult, DbiGetErrorInfo, (int32_t full, DBIErrInfo* info), (full, info))                      \
  X(DBIResult, DbiGetErrorString, (DBIResult code, char* text), (code, text))

#define TARN_ENGINE_CALLS(X) TARN_ENGINE_START_STOP_CALLS(X) TARN_ENGINE_GUARDED_CALLS(X)

/* Each call, and its pointer type PFN_<name>. */
#define TARN_IDAPI_DECLARE(ret, name, params, args) \
  ret name params;                                  \
  typedef ret(*PFN_##name) params;
TARN_ENGINE_CALLS(TARN_IDAPI_DECLARE)
#undef TARN_IDAPI_DECLARE

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#define TARN_IDAPI_ASSERT static_assert
#else
#define TARN_IDAPI_ASSERT _Static_assert
#endif
#include <stddef.h>
TARN_IDAPI_ASSERT(sizeof(SYSVersion) == 32, "SYSVersion");
TARN_IDAPI_ASSERT(offsetof(SYSVersion, iVersion) == 0, "SYSVersion.iVersion");
TARN_IDAPI_ASSERT(offsetof(SYSVersion, dateVer) == 4, "SYSVersion.dateVer");
TARN_IDAPI_ASSERT(sizeof(FMTNumber) == 4, "FMTNumber");
TARN_IDAPI_ASSERT(sizeof(FMTDate) == 9, "FMTDate");
TARN_IDAPI_ASSERT(offsetof(FMTDate, iDateMode) == 4, "FMTDate.iDateMode");
TARN_IDAPI_ASSERT(sizeof(FMTTime) == 16, "FMTTime");
TARN_IDAPI_ASSERT(sizeof(FMTBcd) == 34, "FMTBcd");
TARN_IDAPI_ASSERT(offsetof(CURProps, iFields) == 293, "CURProps.iFields");
TARN_IDAPI_ASSERT(offsetof(CURProps, iRecBufSize) == 295, "CURProps.iRecBufSize");
TARN_IDAPI_ASSERT(sizeof(FLDDesc) == 62, "FLDDesc");
TARN_IDAPI_ASSERT(offsetof(FLDDesc, iFldNum) == 0, "FLDDesc.iFldNum");
TARN_IDAPI_ASSERT(offsetof(FLDDesc, szName) == 2, "FLDDesc.szName");
TARN_IDAPI_ASSERT(offsetof(FLDDesc, iFldType) == 34, "FLDDesc.iFldType");
TARN_IDAPI_ASSERT(offsetof(FLDDesc, iSubType) == 36, "FLDDesc.iSubType");
TARN_IDAPI_ASSERT(offsetof(FLDDesc, iUnits1) == 38, "FLDDesc.iUnits1");
TARN_IDAPI_ASSERT(offsetof(FLDDesc, iUnits2) == 40, "FLDDesc.iUnits2");
TARN_IDAPI_ASSERT(offsetof(FLDDesc, iOffset) == 42, "FLDDesc.iOffset");
TARN_IDAPI_ASSERT(offsetof(FLDDesc, iLen) == 46, "FLDDesc.iLen");
TARN_IDAPI_ASSERT(sizeof(BATTblDesc) == 360, "BATTblDesc");
TARN_IDAPI_ASSERT(offsetof(BATTblDesc, szTblName) == 4, "BATTblDesc.szTblName");
TARN_IDAPI_ASSERT(offsetof(BATTblDesc, szTblType) == 265, "BATTblDesc.szTblType");
TARN_IDAPI_ASSERT(sizeof(DBIErrInfo) == 642, "DBIErrInfo");
TARN_IDAPI_ASSERT(offsetof(DBIErrInfo, szErrCode) == 2, "DBIErrInfo.szErrCode");
TARN_IDAPI_ASSERT(offsetof(DBIErrInfo, szContext) == 130, "DBIErrInfo.szContext");
#undef TARN_IDAPI_ASSERT

#endif /* TARN_ENGINE_IDAPI_H */
