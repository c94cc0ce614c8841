// Makes the demo's tables: a dBASE table of customers and a Paradox table
// of orders, written by the database engine itself. Run by the set-up
// script when the demo's data folder has no tables yet.
//   tarn-demo-tables <folder>
#include <cstdio>
#include <string>

#include "engine/include/idapi.h"
#include "kel/core/text/text.h"

namespace {

// Statements in UTF-8 here; the engine takes Windows-1251.
const char* const kStatements[] = {
    "CREATE TABLE customers (id INTEGER, name CHAR(40), city CHAR(30), since DATE)",
    "INSERT INTO customers VALUES (1, 'Northwind Traders', 'London', '2019-03-01')",
    "INSERT INTO customers VALUES (2, 'ООО Тарнвейл', 'Москва', '2020-11-15')",
    "INSERT INTO customers VALUES (3, 'Blue Harbour Ltd', 'Oslo', '2022-06-30')",
    ("CREATE TABLE \"orders.db\" (order_no INTEGER, customer INTEGER, item CHAR(40), "
     "amount NUMERIC(10,2), paid BOOLEAN)"),
    "INSERT INTO \"orders.db\" VALUES (1001, 1, 'Tea, 20 boxes', 240.50, TRUE)",
    "INSERT INTO \"orders.db\" VALUES (1002, 2, 'Самовар', 1999.00, FALSE)",
    "INSERT INTO \"orders.db\" VALUES (1003, 3, 'Coffee beans', 75.25, TRUE)",
};

bool Check(DBIResult r, const char* what) {
  if (r == 0) return true;
  char text[256] = {};
  DbiGetErrorString(r, text);
  std::fprintf(stderr, "tarn-demo-tables: %s: 0x%04X %s\n", what, r, text);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarn-demo-tables <folder>\n");
    return 2;
  }
  if (!Check(DbiInitFn(0, nullptr), "engine start")) return 1;
  hDBIDb db = 0;
  bool ok = Check(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db),
                  "open database") &&
            Check(DbiSetDirectory(db, kel::ToNarrow(kel::Utf8ToUtf16(argv[1])).c_str()), argv[1]);
  for (const char* sql : kStatements) {
    if (!ok) break;
    hDBIStmt stmt = 0;
    hDBICur cur = 0;
    ok = Check(DbiQAlloc(db, qrylangSQL, &stmt), "statement") &&
         Check(DbiQPrepare(stmt, kel::ToNarrow(kel::Utf8ToUtf16(sql)).c_str()), sql) &&
         Check(DbiQExec(stmt, &cur), sql);
    if (cur != 0) DbiCloseCursor(&cur);
    if (stmt != 0) DbiQFree(&stmt);
  }
  if (db != 0) DbiCloseDatabase(&db);
  DbiExit();
  return ok ? 0 : 1;
}
