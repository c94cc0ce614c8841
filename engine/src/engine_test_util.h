// Test helpers that drive the engine through its C interface as the server
// does: a temporary folder, a database on it, statements, cursors and typed
// field reads. Texts are UTF-8 in the tests and Windows-1251 on the calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/include/idapi.h"
#include "engine/src/codepage.h"

namespace engine::testing {

inline std::string Cp(const std::string& utf8) { return Utf8To1251(utf8); }

inline std::string LastError() {
  DBIErrInfo info{};
  DbiGetErrorInfo(1, &info);
  std::string text = info.szErrCode;
  for (auto& c : info.szContext)
    if (c[0]) text += std::string(", ") + c;
  return Utf8From1251(text);
}

// One cursor's rows, every value as text ("<null>" for blanks).
struct Rows {
  std::vector<std::string> names;
  std::vector<FLDDesc> descs;
  std::vector<std::vector<std::string>> rows;
};

inline std::string FieldText(hDBICur cur, const FLDDesc& d, std::vector<uint8_t>& rec) {
  int32_t blank = 0;
  std::vector<uint8_t> buf(d.iLen + 8, 0xEE);
  EXPECT_EQ(DbiGetField(cur, d.iFldNum, rec.data(), buf.data(), &blank), 0);
  for (size_t i = d.iLen; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "DbiGetField wrote past its field";
  if (blank) return "<null>";
  char out[64];
  switch (d.iFldType) {
    case fldZSTRING:
    case fldMEMO: return Utf8From1251(reinterpret_cast<const char*>(buf.data()));
    case fldBLOB: {
      uint32_t n;
      memcpy(&n, buf.data(), 4);
      return std::string(reinterpret_cast<const char*>(buf.data()) + 4, n);
    }
    case fldINT16:
    case fldBOOL: {
      int16_t v;
      memcpy(&v, buf.data(), 2);
      return std::to_string(v);
    }
    case fldINT32: {
      int32_t v;
      memcpy(&v, buf.data(), 4);
      return std::to_string(v);
    }
    case fldFLOAT: {
      double v;
      memcpy(&v, buf.data(), 8);
      snprintf(out, sizeof out, "%.10g", v);
      return out;
    }
    case fldBCD: {
      double v = 0;
      EXPECT_EQ(DbiBcdToFloat(reinterpret_cast<FMTBcd*>(buf.data()), &v), 0);
      snprintf(out, sizeof out, "%.10g", v);
      return out;
    }
    case fldDATE: {
      uint32_t v;
      memcpy(&v, buf.data(), 4);
      uint16_t m = 0, dd = 0;
      int16_t y = 0;
      EXPECT_EQ(DbiDateDecode(v, &m, &dd, &y), 0);
      snprintf(out, sizeof out, "%04d-%02d-%02d", y, m, dd);
      return out;
    }
    case fldTIME: {
      uint32_t v;
      memcpy(&v, buf.data(), 4);
      snprintf(out, sizeof out, "%02u:%02u:%02u", v / 3600000, v / 60000 % 60, v / 1000 % 60);
      return out;
    }
    case fldTIMESTAMP: {
      double v;
      memcpy(&v, buf.data(), 8);
      auto day = static_cast<uint32_t>(v / 86400000.0);
      auto ms = static_cast<uint32_t>(v - day * 86400000.0);
      uint16_t m = 0, dd = 0;
      int16_t y = 0;
      EXPECT_EQ(DbiDateDecode(day, &m, &dd, &y), 0);
      snprintf(out, sizeof out, "%04d-%02d-%02d %02u:%02u:%02u", y, m, dd, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
      return out;
    }
  }
  return "?";
}

inline Rows ReadCursor(hDBICur cur) {
  Rows out;
  CURProps props{};
  EXPECT_EQ(DbiGetCursorProps(cur, &props), 0);
  out.descs.resize(props.iFields);
  if (props.iFields) {
    EXPECT_EQ(DbiGetFieldDescs(cur, out.descs.data()), 0);
  }
  for (const auto& d : out.descs) out.names.push_back(Utf8From1251(d.szName));
  std::vector<uint8_t> rec(props.iRecBufSize);
  EXPECT_EQ(DbiSetToBegin(cur), 0);
  DBIResult rc;
  while ((rc = DbiGetNextRecord(cur, 0, rec.data(), nullptr)) == 0) {
    std::vector<std::string> row;
    for (const auto& d : out.descs) row.push_back(FieldText(cur, d, rec));
    out.rows.push_back(std::move(row));
  }
  EXPECT_EQ(rc, DBIERR_EOF);
  return out;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/engine_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_EQ(DbiInitFn(300, nullptr), 0);
    db_ = Open(dir_);
    ASSERT_NE(db_, 0u);
  }
  void TearDown() override {
    if (db_) DbiCloseDatabase(&db_);
    DbiExit();
    std::filesystem::remove_all(dir_);
  }

  static hDBIDb Open(const std::string& folder) {
    hDBIDb db = 0;
    EXPECT_EQ(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db), 0);
    EXPECT_EQ(DbiSetDirectory(db, Cp(folder).c_str()), 0) << LastError();
    return db;
  }

  // Runs a statement; returns its result code. A cursor, if any, is closed.
  DBIResult Exec(const std::string& sql, hDBIDb db = 0) {
    hDBIStmt st = 0;
    EXPECT_EQ(DbiQAlloc(db ? db : db_, qrylangSQL, &st), 0);
    DBIResult rc = DbiQPrepare(st, Cp(sql).c_str());
    if (rc == 0) rc = DbiQExec(st, nullptr);
    if (rc) last_error_ = LastError();
    DbiQFree(&st);
    return rc;
  }
  void Ok(const std::string& sql, hDBIDb db = 0) { ASSERT_EQ(Exec(sql, db), 0) << sql << ": " << last_error_; }

  Rows Query(const std::string& sql, hDBIDb db = 0) {
    hDBIStmt st = 0;
    hDBICur cur = 0;
    EXPECT_EQ(DbiQAlloc(db ? db : db_, qrylangSQL, &st), 0);
    EXPECT_EQ(DbiQPrepare(st, Cp(sql).c_str()), 0);
    DBIResult rc = DbiQExec(st, &cur);
    EXPECT_EQ(rc, 0) << sql << ": " << LastError();
    DbiQFree(&st);
    Rows rows;
    if (rc == 0 && cur) {
      rows = ReadCursor(cur);
      DbiCloseCursor(&cur);
    }
    return rows;
  }

  // The server's save: run the query, copy the result in place of a table of that name.
  DBIResult Save(const std::string& sql, const std::string& table, const std::string& type) {
    hDBIStmt st = 0;
    hDBICur cur = 0;
    EXPECT_EQ(DbiQAlloc(db_, qrylangSQL, &st), 0);
    DBIResult rc = DbiQPrepare(st, Cp(sql).c_str());
    if (!rc) rc = DbiSetProp(st, stmtLIVENESS, 2);
    if (!rc) rc = DbiQExec(st, &cur);
    if (!rc) {  // an existing table of that name is replaced whole
      BATTblDesc dst{};
      dst.hDb = db_;
      strncpy(dst.szTblName, Cp(table).c_str(), sizeof dst.szTblName - 1);
      strncpy(dst.szTblType, type.c_str(), sizeof dst.szTblType - 1);
      rc = DbiBatchMove(nullptr, cur, &dst, 0, batCOPY, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, 0, 0, nullptr, 0);
    }
    if (rc) last_error_ = LastError();
    if (cur) DbiCloseCursor(&cur);
    DbiQFree(&st);
    return rc;
  }

  std::string dir_;
  hDBIDb db_ = 0;
  std::string last_error_;
};

}  // namespace engine::testing
