// The engine through its C interface, called as the server calls it.
#include "engine/include/idapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/src/engine_test_util.h"
#include "engine/src/file_util.h"
#include "engine/src/table_replace.h"
#include "engine/src/table_test_util.h"
#include "engine/src/sql/sql_connection.h"

namespace engine::testing {
namespace {

using Engine = EngineFixture;
using V = std::vector<std::string>;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string. Tests compare
// these bytes before and after a statement that must change nothing.
std::string FileBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Engine, DbaseTableRoundTripsEveryFieldType) {
  Ok("CREATE TABLE people (name CHAR(12), qty INTEGER, price NUMERIC(8,2), born DATE, ok BOOLEAN, "
     "note MEMO, ratio FLOAT, small SMALLINT)");
  // The two leading spaces of the name must survive the round trip, as the expected row shows. The
  // second insert names only NAME, so every other field of that row stays blank.
  Ok("INSERT INTO people VALUES ('  Иван', 42, 3.5, '2001-03-05', TRUE, 'длинная заметка', 0.25, -7)");
  Ok("INSERT INTO people (name) VALUES ('Пётр')");
  Rows r = Query("SELECT * FROM people ORDER BY name");
  EXPECT_EQ(r.names, (V{"NAME", "QTY", "PRICE", "BORN", "OK", "NOTE", "RATIO", "SMALL"}));
  ASSERT_EQ(r.rows.size(), 2u);
  // A BOOLEAN reads back as "1", and NUMERIC 3.5 as "3.5", without the trailing zero its two
  // decimals would allow.
  EXPECT_EQ(r.rows[0], (V{"  Иван", "42", "3.5", "2001-03-05", "1", "длинная заметка", "0.25", "-7"}));
  // Blank fields come back as "<null>".
  EXPECT_EQ(r.rows[1], (V{"Пётр", "<null>", "<null>", "<null>", "<null>", "<null>", "<null>", "<null>"}));
  // These are the descriptors the server sees: CHAR(12) is a zero-terminated string of 12 units,
  // and NUMERIC(8,2) is a float with 2 in iUnits2.
  EXPECT_EQ(+r.descs[0].iFldType, fldZSTRING);
  EXPECT_EQ(+r.descs[0].iUnits1, 12);
  EXPECT_EQ(+r.descs[2].iFldType, fldFLOAT);
  EXPECT_EQ(+r.descs[2].iUnits2, 2);
  EXPECT_EQ(+r.descs[3].iFldType, fldDATE);
  EXPECT_EQ(+r.descs[4].iFldType, fldBOOL);
  EXPECT_EQ(+r.descs[5].iFldType, fldMEMO);
}

TEST_F(Engine, ParadoxTableRoundTripsEveryFieldType) {
  // The quoted name with the .db extension makes a Paradox table. The SELECT below names it as
  // plain stock, which finds it because no stock.dbf exists.
  Ok("CREATE TABLE \"stock.db\" (name CHAR(20), qty INTEGER, small SMALLINT, price NUMERIC(10,2), ratio FLOAT, "
     "day DATE, at TIME, stamp TIMESTAMP, ok BOOLEAN, note MEMO, data BLOB)");
  Ok("INSERT INTO \"stock.db\" VALUES ('Гайка', 100000, -3, 12.5, 0.125, '2024-02-29', '12:30:05', "
     "'2024-02-29 23:59:58', FALSE, 'примечание', X'00FF41')");
  Rows r = Query("SELECT * FROM stock");
  ASSERT_EQ(r.rows.size(), 1u);
  // The BLOB's three bytes include a NUL, so the expected value is built with an explicit length
  // of 3; FALSE reads back as "0".
  EXPECT_EQ(r.rows[0], (V{"Гайка", "100000", "-3", "12.5", "0.125", "2024-02-29", "12:30:05", "2024-02-29 23:59:58",
                         "0", "примечание", std::string("\0\xFF" "A", 3)}));
  EXPECT_EQ(+r.descs[6].iFldType, fldTIME);
  EXPECT_EQ(+r.descs[7].iFldType, fldTIMESTAMP);
  EXPECT_EQ(+r.descs[10].iFldType, fldBLOB);
}

TEST_F(Engine, DmlAndExpressionTypes) {
  Ok("CREATE TABLE t (id INTEGER, name CHAR(10), amount NUMERIC(9,2))");
  // Gives rows 1 to 5, with amounts 1.5 to 5.5.
  for (int i = 1; i <= 5; ++i)
    Ok("INSERT INTO t VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " + std::to_string(i) + ".5)");
  Ok("UPDATE t SET name = 'пять' WHERE id = 5");
  Ok("DELETE FROM t WHERE id IN (2, 3)");
  Ok("INSERT INTO t SELECT id + 10, name, amount FROM t");
  // Traced: deleting 2 and 3 leaves ids 1, 4 and 5, with amounts 1.5, 4.5 and 5.5. The INSERT
  // SELECT copies them as 11, 14 and 15, so COUNT is 6, MAX(id) is 15, and SUM(amount) is 23,
  // which over 4 gives 5.75.
  Rows r = Query("SELECT COUNT(*), MAX(id), SUM(amount) / 4, MAX(name), 'x' || 'yz' FROM t");
  ASSERT_EQ(r.rows.size(), 1u);
  // MAX(name) is "пять" because its bytes compare above the ASCII names "n1" and "n4".
  EXPECT_EQ(r.rows[0], (V{"6", "15", "5.75", "пять", "xyz"}));
  EXPECT_EQ(+r.descs[0].iFldType, fldINT32);
  EXPECT_EQ(+r.descs[2].iFldType, fldFLOAT);
  EXPECT_EQ(+r.descs[3].iFldType, fldZSTRING);
  EXPECT_EQ(+r.descs[4].iLen, 4u);  // longest value + NUL
  // A query without matches still succeeds, with zero rows.
  EXPECT_EQ(Query("SELECT id FROM t WHERE id > 100").rows.size(), 0u);
}

TEST_F(Engine, JoinsAndChangesAcrossFormats) {
  Ok("CREATE TABLE cust (id INTEGER, name CHAR(10), note MEMO)");
  Ok("CREATE TABLE \"ord.db\" (cust INTEGER, total NUMERIC(10,2), note MEMO)");
  // Notes of 2000 characters go through the memo files of both formats, in the tables and in the
  // join.
  const std::string long_text(2000, 'x');
  for (int i = 1; i <= 4; ++i) {
    Ok("INSERT INTO cust VALUES (" + std::to_string(i) + ", 'c" + std::to_string(i) + "', '" + long_text + "')");
    Ok("INSERT INTO \"ord.db\" VALUES (" + std::to_string(i) + ", " + std::to_string(i * 10) + ".5, '" + long_text + "')");
    Ok("INSERT INTO \"ord.db\" VALUES (" + std::to_string(i) + ", 1, NULL)");
  }
  // Traced: customer i has an order of i*10 + 0.5 and one of 1. The UPDATE doubles those of
  // customers 3 and 4 (to 61 and 2, and 81 and 2), so the DELETE removes the order of 1 for
  // customer 1 alone.
  Ok("UPDATE ord SET total = total * 2 WHERE cust >= 3");
  Ok("DELETE FROM ord WHERE total = 1 AND cust <> 2");
  Ok("DELETE FROM cust WHERE id = 4");
  Rows r = Query("SELECT c.name, SUM(o.total), COUNT(*), MAX(length(o.note)), MAX(length(c.note)) FROM cust c "
                 "JOIN ord o ON o.cust = c.id GROUP BY c.name ORDER BY c.name");
  // With customer 4 gone, c1 has 10.5 from one order, c2 has 20.5 + 1 = 21.5 from two, and c3 has
  // 61 + 2 = 63 from two; MAX(length) skips the NULL notes.
  EXPECT_EQ(r.rows, (std::vector<V>{{"c1", "10.5", "1", "2000", "2000"},
                                    {"c2", "21.5", "2", "2000", "2000"},
                                    {"c3", "63", "2", "2000", "2000"}}));
}

// A statement decodes only the fields it reads: a field after skipped ones,
// a WHERE on one field and a result of others, two scans of one table at
// rows far apart, and an UPDATE that keeps the fields it does not name.
TEST_F(Engine, StatementsReadTheFieldsTheyNameInAnyOrder) {
  const std::string fields = "(id INTEGER, name CHAR(20), amount NUMERIC(8,2), day DATE, note MEMO)";
  Ok("CREATE TABLE t " + fields);
  // Makes ten thousand rows, ids 0 to 9999: name n(i % 97), amount i % 50 + 0.25, day 1 + i % 28
  // of January, and a note only on every hundredth row.
  Ok("INSERT INTO t WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 9999) "
     "SELECT i, 'n' || (i % 97), i % 50 + 0.25, printf('2024-01-%02d', 1 + i % 28), "
     "CASE WHEN i % 100 = 0 THEN 'note ' || i END FROM c");
  Ok("CREATE TABLE \"t.db\" " + fields);
  // Copies the same rows into a Paradox table with the same fields, so each check below runs on
  // both formats.
  Ok("INSERT INTO \"t.db\" SELECT * FROM t");
  auto day = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2024-01-%02d", 1 + i % 28);
    return std::string(buf);
  };
  auto name = [](int i) { return "n" + std::to_string(i % 97); };
  for (const std::string table : {"t", "\"t.db\""}) {
    // Removes the 1000 ids ending in 3, which leaves 9000 rows.
    Ok("DELETE FROM " + table + " WHERE id % 10 = 3");
    std::vector<V> want;
    // amount > 48 holds where i % 50 is 48 or 49. Those ids end in 8 or 9, so none of them was
    // deleted.
    for (int i = 0; i < 10000; ++i)
      if (i % 50 >= 48) want.push_back({day(i), std::to_string(i)});
    EXPECT_EQ(Query("SELECT day, id FROM " + table + " WHERE amount > 48 ORDER BY id").rows, want) << table;

    want.clear();
    // Ids that are multiples of 1000 are also multiples of 100, so each has a note, and none of
    // them ends in 3.
    for (int i = 0; i < 10000; i += 1000) want.push_back({"note " + std::to_string(i), name(i)});
    EXPECT_EQ(Query("SELECT note, name FROM " + table + " WHERE id % 1000 = 0 ORDER BY id").rows, want) << table;

    want.clear();
    // For a.id 0, 2000, ..., 8000 the partner is 9999 - a.id. That id ends in 9 and is not a
    // multiple of 100, so it survived the DELETE and its note is blank.
    for (int i = 0; i < 10000; i += 2000) want.push_back({std::to_string(i), name(9999 - i), "<null>", day(9999 - i)});
    EXPECT_EQ(Query("SELECT a.id, b.name, b.note, b.day FROM " + table + " a JOIN " + table +
                    " b ON b.id = 9999 - a.id WHERE a.id % 2000 = 0 ORDER BY a.id")
                  .rows,
              want)
        << table;

    // Traced: the ids 0 to 9999 sum to 49995000 and the deleted ones (10k + 3) to 4998000, which
    // leaves 44997000. "n96" and "note 9900" are the largest values compared as text.
    EXPECT_EQ(Query("SELECT COUNT(*), SUM(id), MAX(name), MIN(day), MAX(note) FROM " + table).rows,
              (std::vector<V>{{"9000", "44997000", "n96", "2024-01-01", "note 9900"}}))
        << table;

    // Row 100 had amount 0.25 (100 % 50 = 0), so it becomes 1.25, while its name n3, day 17 and
    // note stay as they were; row 102 is the untouched neighbour.
    Ok("UPDATE " + table + " SET amount = amount + 1 WHERE id = 100");
    EXPECT_EQ(Query("SELECT * FROM " + table + " WHERE id IN (100, 102) ORDER BY id").rows,
              (std::vector<V>{{"100", "n3", "1.25", "2024-01-17", "note 100"}, {"102", "n5", "2.25", "2024-01-19", "<null>"}}))
        << table;
  }
}

TEST_F(Engine, CyrillicNamesAndCaseFold) {
  // Table and field names in Cyrillic match in any case, both in SQL and in the quoted file name
  // below.
  Ok("CREATE TABLE Заказы (Клиент CHAR(20), Сумма INTEGER)");
  Ok("INSERT INTO ЗАКАЗЫ (клиент, сумма) VALUES ('Иванов', 10)");
  Ok("INSERT INTO заказы VALUES ('петров', 20)");
  Rows r = Query("SELECT КЛИЕНТ, UPPER(клиент), LOWER(Клиент) FROM заказы WHERE клиент LIKE 'ИВ%'");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (V{"Иванов", "ИВАНОВ", "иванов"}));
  EXPECT_EQ(r.names[0], "КЛИЕНТ");
  // The alias keeps its case as written, and the ORDER BY matches it without regard to case; an
  // unaliased aggregate is named by its text.
  r = Query("SELECT клиент AS \"Имя клиента\", MAX(Сумма) FROM заказы ORDER BY \"имя КЛИЕНТА\"");
  EXPECT_EQ(r.names, (V{"Имя клиента", "MAX(Сумма)"}));
  EXPECT_EQ(Query("SELECT * FROM заказы WHERE клиент = 'ПЕТРОВ' COLLATE NOCASE").rows.size(), 1u);
  // The file name in upper case, extension included, still finds the table made as Заказы.
  EXPECT_EQ(Query("SELECT * FROM \"ЗАКАЗЫ.DBF\"").rows.size(), 2u);
}

TEST_F(Engine, DatesInTheSessionFormat) {
  FMTDate fmt{};
  ASSERT_EQ(DbiGetDateFormat(&fmt), 0);
  // Sets a dot as the date separator, with iDateMode 1; the rows read back below show '05.03.2001'
  // stored as 2001-03-05.
  fmt.szDateSeparator[0] = '.';
  fmt.szDateSeparator[1] = 0;
  fmt.iDateMode = 1;
  ASSERT_EQ(DbiSetDateFormat(&fmt), 0);
  FMTDate back{};
  ASSERT_EQ(DbiGetDateFormat(&back), 0);
  // The format that was set is the one read back, byte for byte.
  EXPECT_EQ(memcmp(&back, &fmt, sizeof fmt), 0);
  Ok("CREATE TABLE d (day DATE)");
  Ok("INSERT INTO d VALUES ('05.03.2001')");
  // The ISO form is still accepted alongside the session's form.
  Ok("INSERT INTO d VALUES ('2001-03-06')");
  // A date with the wrong separator is refused, and the message names the table file and the
  // field; a bare number is not taken as a date either.
  EXPECT_EQ(Exec("INSERT INTO d VALUES ('03/05/2001')"), DBIERR_BADVALUE);
  EXPECT_NE(last_error_.find("table d.dbf: field DAY"), std::string::npos) << last_error_;
  EXPECT_EQ(Exec("INSERT INTO d VALUES (20010305)"), DBIERR_BADVALUE);
  Rows r = Query("SELECT day FROM d ORDER BY day");
  EXPECT_EQ(r.rows, (std::vector<V>{{"2001-03-05"}, {"2001-03-06"}}));
  // Comparisons take the session's format as well.
  struct Case {
    const char* where;
    const char* count;
  } cases[] = {{"day = '05.03.2001'", "1"},          {"'06.03.2001' = day", "1"},
               {"day >= '06.03.2001'", "1"},         {"day BETWEEN '01.03.2001' AND '05.03.2001'", "1"},
               {"day IN ('05.03.2001', '2001-03-06')", "2"}, {"day = '2001-03-05'", "1"},
               {"day < '1.4.2001'", "2"},             {"day = '05.03.01'", "0"}};
  // A one-digit day and month, as in '1.4.2001', are accepted and compare after both rows;
  // '05.03.01' matches neither row.
  for (const auto& c : cases)
    EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM d WHERE ") + c.where).rows, (std::vector<V>{{c.count}})) << c.where;
  Ok("CREATE TABLE \"s.db\" (at TIMESTAMP)");
  // A Paradox TIMESTAMP takes a date in the session's format followed by a time.
  Ok("INSERT INTO \"s.db\" VALUES ('05.03.2001 12:30')");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM s WHERE at = '2001-03-05 12:30'").rows, (std::vector<V>{{"1"}}));
  // A date alone compares below 12:30 on that same day.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM s WHERE at > '05.03.2001'").rows, (std::vector<V>{{"1"}}));
}

TEST_F(Engine, FailedStatementLeavesTheTableAsItWas) {
  Ok("CREATE TABLE t (id INTEGER, name CHAR(3))");
  Ok("INSERT INTO t VALUES (1, 'a')");
  Ok("INSERT INTO t VALUES (2, 'b')");
  // Holds t.dbf's bytes as they are before the failing statements; both statements must leave them
  // identical.
  std::string before = FileBytes(dir_ + "/t.dbf");
  // The second row's value does not fit: the first row's change is not written either.
  EXPECT_EQ(Exec("UPDATE t SET name = CASE id WHEN 1 THEN 'ok' ELSE 'toolong' END"), DBIERR_VALUENOTFIT);
  EXPECT_NE(last_error_.find("NAME"), std::string::npos) << last_error_;
  // 'x' || name || 'yyyy' is 6 characters long for a CHAR(3) field, so the first row already fails
  // and nothing is added.
  EXPECT_EQ(Exec("INSERT INTO t SELECT id, 'x' || name || 'yyyy' FROM t"), DBIERR_VALUENOTFIT);
  EXPECT_EQ(FileBytes(dir_ + "/t.dbf"), before);
}

// A read or an open of a table's files that fails (EIO from a failing
// disk, EMFILE), each in turn, is an I/O error of the statement naming the
// file, never "not a valid table", nor a code page taken for the default:
// the table is whole, and reads as before once the disk answers. A commit
// whose old bytes, kept to put back a failed write, cannot be read changes
// nothing. For both formats, their memo files, and a .cpg that names the
// code page.
TEST_F(Engine, AFailedReadIsAnIoErrorNeverDamage) {
  const std::string memo(600, 'm');  // longer than either format keeps in the table file
  // Rebuilds the tables before each run, because the statement of a run that succeeds changes
  // them.
  auto fill = [&] {
    for (const std::string& t : {std::string("d"), std::string("\"p.db\"")}) {
      Exec("DROP TABLE " + t);
      Ok("CREATE TABLE " + t + " (id INTEGER, note MEMO)");
      Ok("INSERT INTO " + t + " VALUES (1, '" + memo + "')");
      Ok("INSERT INTO " + t + " VALUES (2, 'two')");
    }
    // c: text in 866, which only its .cpg names (language driver 0).
    Exec("DROP TABLE c");
    Ok("CREATE TABLE c (id INTEGER, name CHAR(4))");
    Ok("INSERT INTO c VALUES (1, 'xy')");
    std::string bytes = FileBytes(dir_ + "/c.dbf");
    // Zeroes byte 29 of the header and swaps the stored text for two raw bytes, so reading them
    // right depends on the .cpg alone.
    bytes[29] = 0;
    bytes.replace(bytes.find("xy"), 2, "\x80\xEF");
    std::ofstream(dir_ + "/c.dbf", std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream(dir_ + "/c.cpg") << "866";
  };
  struct Case {
    std::string sql, file, table;
    FileCall call = FileCall::Read;
  };
  const std::string d = "SELECT id, note FROM d ORDER BY id", p = "SELECT id, note FROM \"p.db\" ORDER BY id";
  const Case cases[] = {
      {d, "d.dbf", d},
      {d, "d.dbt", d},
      {p, "p.db", p},
      {p, "p.mb", p},
      {"SELECT name FROM c", "c.cpg", "SELECT name FROM c"},
      {"SELECT name FROM c", "c.cpg", "SELECT name FROM c", FileCall::Open},
      {"UPDATE d SET id = id + 10, note = note || 'x'", "d.dbf", d},
      {"UPDATE d SET note = 'new'", "d.dbt", d},
      {"INSERT INTO d VALUES (3, '" + memo + "')", "d.dbf", d},
      {"UPDATE \"p.db\" SET id = id + 10, note = note || 'x'", "p.db", p},
      {"UPDATE \"p.db\" SET id = id + 10", "p.mb", p},
      {"INSERT INTO \"p.db\" VALUES (3, '" + memo + "')", "p.mb", p},
  };
  for (const Case& c : cases) {
    // k picks which call of that kind to that file fails, 0 being the first. k rises until a run
    // makes fewer than k + 1 such calls, and that run must then succeed. The bound of 50 stops a
    // statement whose calls never run out.
    for (int k = 0;; ++k) {
      SCOPED_TRACE(c.sql + ": " + (c.call == FileCall::Open ? "open " : "read ") + std::to_string(k) + " of " + c.file);
      ASSERT_LT(k, 50);
      fill();
      const Rows before = Query(c.table);
      int calls = 0;
      bool failed = false;
      // The hook returns 0 to let a call through, or an errno to fail it, and it fails only the
      // k-th matching call.
      SetFileFaultForTesting([&](FileCall call, const std::string& name) {
        if (call != c.call || name != c.file || calls++ != k) return 0;
        failed = true;
        return call == FileCall::Open ? EMFILE : EIO;
      });
      const DBIResult rc = Exec(c.sql);
      // Cleared before the checks, whose own reads must not fail.
      SetFileFaultForTesting(nullptr);
      if (!failed) {
        EXPECT_EQ(rc, 0) << last_error_;
        break;
      }
      // The failure must be an I/O error that names the file, and the table must read as it did
      // before the statement.
      EXPECT_EQ(rc, DBIERR_IO) << last_error_;
      EXPECT_NE(last_error_.find(c.file), std::string::npos) << last_error_;
      EXPECT_EQ(Query(c.table).rows, before.rows);
    }
  }
  // With no fault injected, the two stored bytes read through the code page that the .cpg names,
  // giving the text expected here.
  EXPECT_EQ(Query("SELECT name FROM c").rows, (std::vector<V>{{"Ая"}}));
}

TEST_F(Engine, ErrorsAndRefusals) {
  Ok("CREATE TABLE t (id INTEGER)");
  Ok("CREATE TABLE \"p.db\" (id INTEGER)");
  struct Case {
    const char* sql;
    DBIResult code;
    const char* text;
  } cases[] = {
      {"SELECT * FROM missing", DBIERR_NOSUCHTABLE, "missing"},
      {"SELECT * FROM t; DELETE FROM t", DBIERR_REFUSED, "one statement"},
      {"BEGIN", DBIERR_REFUSED, "transaction"},
      {"SAVEPOINT a", DBIERR_REFUSED, "transaction"},
      {"ATTACH DATABASE '/tmp/x.db' AS x", DBIERR_REFUSED, "ATTACH"},
      {"PRAGMA table_info(t)", DBIERR_REFUSED, "PRAGMA"},
      {"SELECT * FROM pragma_table_info('t')", DBIERR_REFUSED, ""},
      {"VACUUM INTO '/tmp/x'", DBIERR_REFUSED, "VACUUM"},
      {"CREATE INDEX i ON t(id)", DBIERR_REFUSED, "index"},
      {"CREATE VIEW v AS SELECT 1", DBIERR_REFUSED, ""},
      {"CREATE TEMP TABLE x(a)", DBIERR_REFUSED, ""},
      {"SELECT * FROM sqlite_master", DBIERR_REFUSED, ""},
      {"SELECT * FROM \"../t.dbf\"", DBIERR_BADNAME, ".."},
      {"SELECT * FROM \"a/t\"", DBIERR_BADNAME, ""},
      {"SELEC * FROM t", DBIERR_SQL, "SQLite"},
      {"SELECT nosuch FROM t", DBIERR_SQL, "nosuch"},
      {"CREATE TABLE t (id INTEGER)", DBIERR_TABLEEXISTS, "t"},
      {"CREATE TABLE \"p.db\" (id INTEGER)", DBIERR_TABLEEXISTS, "p.db"},
      {"CREATE TABLE u (id INTEGER PRIMARY KEY)", DBIERR_SQL, "constraints"},
      {"CREATE TABLE u (a_very_long_name INTEGER)", DBIERR_BADFIELDDEF, "a_very_long_name"},
      {"DROP TABLE missing", DBIERR_NOSUCHTABLE, "missing"},
      {"INSERT INTO t VALUES ('abc')", DBIERR_BADVALUE, "ID"},
      {"INSERT INTO t VALUES (999999999999)", DBIERR_VALUENOTFIT, "ID"},
      {"", DBIERR_SQL, "empty"},
  };
  // An empty text always matches, since find("") returns 0. Each error must also be the first
  // entry of DbiGetErrorInfo.
  for (const auto& c : cases) {
    EXPECT_EQ(Exec(c.sql), c.code) << c.sql << ": " << last_error_;
    EXPECT_NE(last_error_.find(c.text), std::string::npos) << c.sql << ": " << last_error_;
    DBIErrInfo info{};
    ASSERT_EQ(DbiGetErrorInfo(1, &info), 0);
    EXPECT_EQ(info.iError, c.code);
  }
  // A trailing semicolon and a comment still count as one statement.
  EXPECT_EQ(Exec("SELECT 1 ;  -- a comment"), 0);
  EXPECT_EQ(Exec("DROP TABLE IF EXISTS missing"), 0);
  // None of the refused statements changed t, "SELECT * FROM t; DELETE FROM t" among them.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t").rows[0][0], "0");

  Exec("SELEC 1");
  DBIErrInfo info{};
  DbiGetErrorInfo(1, &info);
  // For an SQL error, context 2 holds the position and context 3 holds the message.
  EXPECT_NE(std::string(info.szContext[2]).find("at character 1"), std::string::npos);
  EXPECT_NE(std::string(info.szContext[3]).find("syntax error"), std::string::npos);
  char text[128];
  ASSERT_EQ(DbiGetErrorString(DBIERR_TABLELOCKED, text), 0);
  EXPECT_STREQ(text, "Table is locked by another user");
  // An unknown code still gets a text, with the code shown in hex.
  ASSERT_EQ(DbiGetErrorString(0x7777, text), 0);
  EXPECT_NE(std::string(text).find("0x7777"), std::string::npos);
}

// Hostile statements: each fails, and no file appears, changes or is read
// outside the folder's tables.
TEST_F(Engine, NoStatementReachesAFileOutsideTheFolder) {
  // Makes a folder beside the test folder, holding one file whose bytes and presence are checked
  // at the end.
  const std::string out = dir_ + "_out";
  std::filesystem::create_directories(out);
  std::ofstream(out + "/victim.txt") << "outside";
  Ok("CREATE TABLE t (id INTEGER, note MEMO)");
  Ok("INSERT INTO t VALUES (1, 'in')");
  const std::string o = out + "/x.db";
  const std::vector<std::string> hostile = {
      "ATTACH '" + o + "' AS x", "; ATTACH '" + o + "' AS x", "/* c */ attach database '" + o + "' as x",
      "SELECT 1; ATTACH '" + o + "' AS x", "VACUUM INTO '" + o + "'", "; VACUUM INTO '" + o + "'",
      "-- c\nVACUUM INTO '" + o + "'", "SELECT load_extension('" + out + "/x.so')",
      "SELECT fts3_tokenizer('simple')", "SELECT fts3_tokenizer('simple', X'0000000000000000')",
      "SELECT * FROM pragma_database_list", "SELECT * FROM main.pragma_table_info('t')",
      "SELECT * FROM json_each('[1]')", "CREATE VIRTUAL TABLE v USING fts5(a)",
      "; CREATE VIRTUAL TABLE v USING rtree(id, a, b)", "; CREATE TABLE main.x (a)", "; CREATE TEMP VIEW v AS SELECT 1",
      "; DROP TABLE temp.t", "; PRAGMA writable_schema = 1", "SELECT * FROM sqlite_temp_master", "SELECT * FROM temp.sqlite_master",
      "SELECT * FROM \"../" + BaseName(out) + "/victim.txt\"", "SELECT * FROM \"" + out + "/t.dbf\"",
      "CREATE TABLE \"../" + BaseName(out) + "/n\" (a INTEGER)", "CREATE TABLE \"a\\b\" (a INTEGER)",
      "SELECT * FROM main.t", "SELECT * FROM temp.t", "INSERT INTO main.t VALUES (2, 'x')", "; REINDEX", "; ANALYZE",
      "; ALTER TABLE t RENAME TO u", "SELECT 1; -- ok\nDELETE FROM t"};
  // Every statement must fail; the checks at the end show that none of them wrote or read outside
  // the folder.
  for (const auto& sql : hostile) EXPECT_NE(Exec(sql), 0) << sql;
  // A memo file or a table linked out of the folder, and a FIFO, are refused and
  // never block.
  std::filesystem::create_symlink(out + "/victim.txt", dir_ + "/n.dbt");
  Ok("CREATE TABLE n (note MEMO)");  // the stale link is replaced, not followed
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ + "/n.dbt"));
  // Swaps t's memo file for a link out of the folder; reading and writing t are then refused as a
  // bad name.
  std::filesystem::remove(dir_ + "/t.dbt");
  std::filesystem::create_symlink(out + "/victim.txt", dir_ + "/t.dbt");
  EXPECT_EQ(Exec("SELECT * FROM t"), DBIERR_BADNAME) << last_error_;
  EXPECT_EQ(Exec("INSERT INTO t VALUES (2, 'memo')"), DBIERR_BADNAME) << last_error_;
  // A FIFO under a table name is refused as a bad file; that Exec returns at all shows that the
  // open did not wait for a writer.
  ASSERT_EQ(::mkfifo((dir_ + "/f.dbf").c_str(), 0600), 0);
  EXPECT_EQ(Exec("SELECT * FROM f"), DBIERR_BADFILE) << last_error_;
  ASSERT_EQ(::mkfifo((dir_ + "/g.db").c_str(), 0600), 0);
  EXPECT_EQ(Exec("SELECT * FROM g"), DBIERR_BADFILE) << last_error_;
  Ok("CREATE TABLE \"p.db\" (id INTEGER, note MEMO)");
  Ok("INSERT INTO \"p.db\" VALUES (1, '" + std::string(300, 'y') + "')");
  // Moves the Paradox memo file out of the folder and links it back, after which the table is
  // refused.
  std::filesystem::rename(dir_ + "/p.mb", out + "/p.mb");
  std::filesystem::create_symlink(out + "/p.mb", dir_ + "/p.mb");
  EXPECT_EQ(Exec("SELECT * FROM p"), DBIERR_BADNAME) << last_error_;
  // Removed so that the listing below finds victim.txt alone.
  std::filesystem::remove(out + "/p.mb");
  EXPECT_EQ(FileBytes(out + "/victim.txt"), "outside");
  std::vector<std::string> outside;
  for (const auto& e : std::filesystem::directory_iterator(out)) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, (V{"victim.txt"}));
  // A link that stays inside the folder is a table like any other.
  Ok("CREATE TABLE plain (id INTEGER)");
  std::filesystem::create_symlink(dir_ + "/plain.dbf", dir_ + "/alias.dbf");
  // The insert made through the alias lands in plain.
  Ok("INSERT INTO alias VALUES (3)");
  EXPECT_EQ(Query("SELECT id FROM plain").rows, (std::vector<V>{{"3"}}));
  std::filesystem::remove_all(out);
}

// A recursive query without an end stops at the statement's bounds (made
// small here) and changes nothing.
TEST_F(Engine, RunawayStatementsStopAtTheirBounds) {
  Ok("CREATE TABLE t (id INTEGER)");
  Ok("INSERT INTO t VALUES (1)");
  const std::string before = FileBytes(dir_ + "/t.dbf");
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  struct Case {
    std::string sql;
    std::chrono::milliseconds time;
    uint64_t bytes;
    const char* text;
  } cases[] = {{endless + "SELECT x FROM c", std::chrono::minutes(1), uint64_t{2} << 20, "2 MiB"},
               {"INSERT INTO t " + endless + "SELECT x FROM c", std::chrono::minutes(1), uint64_t{2} << 20, "2 MiB"},
               {endless + "SELECT COUNT(*) FROM c", std::chrono::milliseconds(300), uint64_t{1} << 30, "300 ms"}};
  for (const auto& c : cases) {
    // The limits are set per case. The first two cases hit 2 MiB of memory; the COUNT case gets 1
    // GiB but only 300 ms, so time is what ends it. The message names the limit that was reached.
    SetStatementLimitsForTesting(c.time, c.bytes);
    EXPECT_EQ(Exec(c.sql), DBIERR_SQL) << c.sql;
    EXPECT_NE(last_error_.find(c.text), std::string::npos) << last_error_;
  }
  // Generous limits are restored before the checks.
  SetStatementLimitsForTesting(std::chrono::minutes(10), uint64_t{1} << 30);
  EXPECT_EQ(FileBytes(dir_ + "/t.dbf"), before);
  // LIMIT 1000 ends the recursion: the 1 row already there plus 1000 gives 1001.
  Ok("INSERT INTO t " + endless + "SELECT x FROM c LIMIT 1000");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM t").rows[0][0], "1001");
}

TEST_F(Engine, BadHandlesAndArguments) {
  hDBIStmt st = 0;
  hDBICur cur = 0;
  // Handle 0 and a number that was never issued are both invalid handles.
  EXPECT_EQ(DbiQAlloc(0, qrylangSQL, &st), DBIERR_INVALIDHANDLE);
  EXPECT_EQ(DbiQAlloc(987654, qrylangSQL, &st), DBIERR_INVALIDHANDLE);
  EXPECT_EQ(DbiQPrepare(0, "SELECT 1"), DBIERR_INVALIDHANDLE);
  EXPECT_EQ(DbiQExec(0, &cur), DBIERR_INVALIDHANDLE);
  EXPECT_EQ(DbiGetNextRecord(0, 0, nullptr, nullptr), DBIERR_INVALIDHANDLE);
  EXPECT_EQ(DbiGetField(0, 1, nullptr, nullptr, nullptr), DBIERR_INVALIDHANDLE);
  // A null folder or a null output pointer is an invalid parameter; an unknown property is not
  // supported.
  EXPECT_EQ(DbiSetDirectory(db_, nullptr), DBIERR_INVALIDPARAM);
  EXPECT_EQ(DbiQAlloc(db_, qrylangSQL, nullptr), DBIERR_INVALIDPARAM);
  EXPECT_EQ(DbiGetSysVersion(nullptr), DBIERR_INVALIDPARAM);
  EXPECT_EQ(DbiSetProp(db_, 0x12345, 1), DBIERR_NOTSUPPORTED);

  ASSERT_EQ(DbiQAlloc(db_, qrylangSQL, &st), 0);
  // Running a statement before it is prepared is refused.
  EXPECT_EQ(DbiQExec(st, &cur), DBIERR_NOTPREPARED);
  std::string longsql = "SELECT 1" + std::string(8190, ' ');
  // "SELECT 1" followed by 8190 spaces makes 8198 characters, which is too long; cut to 8192
  // characters, the same text is accepted.
  EXPECT_EQ(DbiQPrepare(st, longsql.c_str()), DBIERR_TEXTTOOLONG);
  longsql.resize(8192);
  EXPECT_EQ(DbiQPrepare(st, longsql.c_str()), 0);
  // Liveness 2 is accepted, while 1 is not supported.
  EXPECT_EQ(DbiSetProp(st, stmtLIVENESS, 2), 0);
  EXPECT_EQ(DbiSetProp(st, stmtLIVENESS, 1), DBIERR_NOTSUPPORTED);
  ASSERT_EQ(DbiQExec(st, &cur), 0);
  ASSERT_NE(cur, 0u);
  // The cursor outlives its statement.
  EXPECT_EQ(DbiQFree(&st), 0);
  // Freeing the statement zeroes its handle, yet its cursor can still be read.
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(ReadCursor(cur).rows, (std::vector<V>{{"1"}}));
  std::vector<uint8_t> rec(64);
  EXPECT_EQ(DbiSetToBegin(cur), 0);
  EXPECT_EQ(DbiGetNextRecord(cur, 0, rec.data(), nullptr), 0);
  int32_t blank = 7;
  EXPECT_EQ(DbiGetField(cur, 2, rec.data(), nullptr, &blank), DBIERR_BADFIELDNO);
  EXPECT_EQ(DbiGetField(cur, 1, rec.data(), nullptr, &blank), 0);  // no destination: only the blank flag
  EXPECT_EQ(blank, 0);
  // Past the only record, the next call gives EOF; prior returns to that record, and a second
  // prior gives EOF.
  EXPECT_EQ(DbiGetNextRecord(cur, 0, rec.data(), nullptr), DBIERR_EOF);
  EXPECT_EQ(DbiGetPriorRecord(cur, 0, rec.data(), nullptr), 0);
  EXPECT_EQ(DbiGetPriorRecord(cur, 0, rec.data(), nullptr), DBIERR_EOF);
  EXPECT_EQ(DbiGetRelativeRecord(cur, 1, 0, rec.data(), nullptr), 0);
  uint32_t count = 0;
  EXPECT_EQ(DbiGetRecordCount(cur, &count), 0);
  EXPECT_EQ(count, 1u);
  // The handle value is kept in closed, so that its use after DbiCloseCursor can be checked.
  hDBICur closed = cur;
  EXPECT_EQ(DbiCloseCursor(&cur), 0);
  EXPECT_EQ(DbiGetNextRecord(closed, 0, rec.data(), nullptr), DBIERR_INVALIDHANDLE);
  EXPECT_EQ(DbiCloseCursor(&closed), DBIERR_INVALIDHANDLE);

  // Statements that yield no rows give no cursor.
  Ok("CREATE TABLE t (id INTEGER)");
  ASSERT_EQ(DbiQAlloc(db_, qrylangSQL, &st), 0);
  ASSERT_EQ(DbiQPrepare(st, "INSERT INTO t VALUES (1)"), 0);
  // Preset to 99 to show that DbiQExec writes 0 when the statement yields no rows.
  cur = 99;
  EXPECT_EQ(DbiQExec(st, &cur), 0);
  EXPECT_EQ(cur, 0u);

  // Folders and table names.
  hDBIDb db2 = 0;
  ASSERT_EQ(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db2), 0);
  // A folder that does not exist is refused, and so is a 261-character path.
  EXPECT_EQ(DbiSetDirectory(db2, (dir_ + "/nosuch").c_str()), DBIERR_NOSUCHFILE);
  EXPECT_EQ(DbiSetDirectory(db2, std::string(261, 'a').c_str()), DBIERR_TEXTTOOLONG);
  hDBIStmt st2 = 0;
  ASSERT_EQ(DbiQAlloc(db2, qrylangSQL, &st2), 0);
  ASSERT_EQ(DbiQPrepare(st2, "SELECT 1"), 0);
  // db2 has no folder yet, so its statement cannot run; once db2 is closed, that statement's
  // handle is gone too.
  EXPECT_EQ(DbiQExec(st2, nullptr), DBIERR_NOFOLDER);
  EXPECT_EQ(DbiCloseDatabase(&db2), 0);
  EXPECT_EQ(DbiQExec(st2, nullptr), DBIERR_INVALIDHANDLE);
  // DbiDeleteTable applies the same length and name rules as SQL.
  EXPECT_EQ(DbiDeleteTable(db_, std::string(261, 'a').c_str(), "DBASE"), DBIERR_TEXTTOOLONG);
  EXPECT_EQ(DbiDeleteTable(db_, "nosuch", "DBASE"), DBIERR_NOSUCHTABLE);
  EXPECT_EQ(DbiDeleteTable(db_, "../t", "DBASE"), DBIERR_BADNAME);
  EXPECT_EQ(DbiQFree(&st), 0);
}

TEST_F(Engine, FolderAndTablesResolveWithoutCase) {
  std::filesystem::create_directories(dir_ + "/Data/Магазин");
  // Backslashes and a different case in both folder names still find Data/Магазин.
  hDBIDb db2 = Open(dir_ + "\\data\\магазин");
  ASSERT_NE(db2, 0u);
  Ok("CREATE TABLE Orders (id INTEGER)", db2);
  // The file keeps the table name's case as written in CREATE.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/Data/Магазин/Orders.dbf"));
  Ok("INSERT INTO ORDERS VALUES (1)", db2);
  EXPECT_EQ(Query("SELECT * FROM orders", db2).rows.size(), 1u);
  // A half-written copy is never seen.
  std::filesystem::copy_file(dir_ + "/Data/Магазин/Orders.dbf", dir_ + "/Data/Магазин/~tarn1_1.dbf");
  // A file carrying the ~tarn prefix of the engine's work files is refused by name, even though it
  // is a whole table.
  EXPECT_EQ(Exec("SELECT * FROM \"~tarn1_1\"", db2), DBIERR_BADNAME);
  // A link that leads out of the folder is refused.
  std::filesystem::create_symlink(dir_ + "/Data/Магазин/Orders.dbf", dir_ + "/Data/outside.dbf");
  // The link sits in Data and leads into its subfolder, out of the folder that db3 opens, so
  // writing through it is refused and the table keeps its one row.
  hDBIDb db3 = Open(dir_ + "/data");
  EXPECT_EQ(Exec("DELETE FROM outside", db3), DBIERR_BADNAME);
  EXPECT_EQ(Query("SELECT * FROM orders", db2).rows.size(), 1u);
  DbiCloseDatabase(&db3);
  DbiCloseDatabase(&db2);
}

// Tables and companion files that another program adds, replaces or
// removes are seen by the next statement: after a quiet spell, and within
// one tick of the folder's clock, where its time stamps may not move.
TEST_F(Engine, TablesChangedByAnotherProgramAreSeenAtTheNextStatement) {
  namespace fs = std::filesystem;
  Ok("CREATE TABLE one (id INTEGER)");
  Ok("INSERT INTO one VALUES (1)");
  Ok("CREATE TABLE two (id INTEGER)");
  Ok("INSERT INTO two VALUES (1)");
  Ok("INSERT INTO two VALUES (2)");
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "after a quiet spell" : "in the same tick");
    // In the quiet pass, waiting one stamp tick plus 10 ms and then running a statement puts each
    // change in a later tick than the engine's last look; the other pass makes every change within
    // the same tick.
    auto settle = [&] {
      if (!quiet) return;
      std::this_thread::sleep_for(FolderStampGranularity(dir_) + std::chrono::milliseconds(10));
      Query("SELECT * FROM one");
    };
    settle();
    fs::copy_file(dir_ + "/one.dbf", dir_ + "/c.dbf");
    EXPECT_EQ(Query("SELECT id FROM c").rows, (std::vector<V>{{"1"}}));
    settle();
    // Replaced whole by a rename, now with two rows.
    fs::copy_file(dir_ + "/two.dbf", dir_ + "/c.new");
    fs::rename(dir_ + "/c.new", dir_ + "/c.dbf");
    EXPECT_EQ(Query("SELECT id FROM c").rows.size(), 2u);
    settle();
    // An index companion in upper case is still found and makes writes refuse; once it is removed,
    // the insert succeeds.
    std::ofstream(dir_ + "/C.MDX") << "index";
    EXPECT_EQ(Exec("INSERT INTO c VALUES (3)"), DBIERR_FOREIGNINDEX);
    settle();
    fs::remove(dir_ + "/C.MDX");
    Ok("INSERT INTO c VALUES (3)");
    settle();
    // Removing the file makes the table unknown; the next pass copies c.dbf back in.
    fs::remove(dir_ + "/c.dbf");
    EXPECT_EQ(Exec("SELECT * FROM c"), DBIERR_NOSUCHTABLE);
  }
}

TEST_F(Engine, UnqualifiedNamePrefersDbase) {
  Ok("CREATE TABLE \"t.db\" (id INTEGER)");
  Ok("INSERT INTO \"t.db\" VALUES (1)");
  EXPECT_EQ(Query("SELECT * FROM t").rows.size(), 1u);  // only the Paradox table exists
  Ok("CREATE TABLE t (id INTEGER)");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/t.dbf"));
  EXPECT_EQ(Query("SELECT * FROM t").rows.size(), 0u);  // dBASE first
  EXPECT_EQ(Query("SELECT * FROM \"t.db\"").rows.size(), 1u);
  // Dropping the quoted Paradox name removes only t.db, and t.dbf stays.
  Ok("DROP TABLE \"t.db\"");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/t.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/t.dbf"));
}

TEST_F(Engine, IndexedTablesReadButRefuseWrites) {
  Ok("CREATE TABLE t (id INTEGER)");
  Ok("INSERT INTO t VALUES (1)");
  // With an .MDX beside the table, the table can still be read, but each write is refused with a
  // message about the index.
  std::ofstream(dir_ + "/T.MDX") << "index";
  EXPECT_EQ(Query("SELECT * FROM t").rows.size(), 1u);
  for (const char* sql : {"INSERT INTO t VALUES (2)", "UPDATE t SET id = 3", "DELETE FROM t"}) {
    EXPECT_EQ(Exec(sql), DBIERR_FOREIGNINDEX) << sql;
    EXPECT_NE(last_error_.find("index"), std::string::npos) << last_error_;
  }
  // None of the refused writes changed the row.
  EXPECT_EQ(Query("SELECT id FROM t").rows, (std::vector<V>{{"1"}}));
}

TEST_F(Engine, SavedResultsReplaceTheirOwnSource) {
  Ok("CREATE TABLE t (id INTEGER, name CHAR(300), price NUMERIC(10,2), day DATE)");
  for (int i = 1; i <= 3; ++i)
    Ok("INSERT INTO t VALUES (" + std::to_string(i) + ", 'name " + std::to_string(i) + "', 1.25, '2020-01-0" +
       std::to_string(i) + "')");
  // The SELECT reads t and the save writes t, so the result replaces its own source.
  ASSERT_EQ(Save("SELECT * FROM t", "t", "DBASE"), 0) << last_error_;
  Rows r = Query("SELECT * FROM t ORDER BY id");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[2], (V{"3", "name 3", "1.25", "2020-01-03"}));
  EXPECT_EQ(+r.descs[1].iFldType, fldMEMO);  // text over 254 characters

  // p gets rows 2 and 3 with an added computed column, and is then saved again from itself.
  ASSERT_EQ(Save("SELECT id, name, price, day, id * 2 AS \"double id\" FROM t WHERE id > 1", "p", "PARADOX"), 0)
      << last_error_;
  ASSERT_EQ(Save("SELECT * FROM p", "p", "PARADOX"), 0) << last_error_;
  r = Query("SELECT * FROM \"p.db\" ORDER BY id");
  ASSERT_EQ(r.rows.size(), 2u);
  // id 2 doubled gives 4 in the "double id" column.
  EXPECT_EQ(r.rows[0], (V{"2", "name 2", "1.25", "2020-01-02", "4"}));
  EXPECT_EQ(FileBytes(dir_ + "/p.db").find("~tarn"), std::string::npos);  // made under its own name
  // Lower-case "paradox" is not a table type the engine knows.
  EXPECT_EQ(Save("SELECT * FROM t", "q", "paradox"), DBIERR_NOTSUPPORTED);
  // A copy that fails half-way leaves no table and no temporary files.
  EXPECT_EQ(Save("SELECT X'411A42' AS b", "bad", "DBASE"), DBIERR_VALUENOTFIT);
  // The message names the file that was being made.
  EXPECT_NE(last_error_.find("bad.dbf"), std::string::npos) << last_error_;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad.dbf"));
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind("~tarn", 0), std::string::npos) << e.path();
}

// A save over an existing table, with the process ending at each of its
// steps: the table is then the old one or the new one, never gone, and once
// the folder is opened again neither the copy's work folder nor a journal is
// left. A work folder that its maker still holds stays.
TEST_F(Engine, ASaveThatDiesAtAnyStepLeavesTheOldTableOrTheNew) {
  Ok("CREATE TABLE src (id INTEGER, note MEMO)");
  for (int i = 1; i <= 3; ++i) Ok("INSERT INTO src VALUES (" + std::to_string(i) + ", 'new " + std::to_string(i) + "')");
  const std::vector<std::vector<std::string>> old_rows{{"1", "old"}, {"2", "old"}},
      new_rows{{"1", "new 1"}, {"2", "new 2"}, {"3", "new 3"}};
  for (const std::string type : {"DBASE", "PARADOX"}) {
    const bool px = type == "PARADOX";
    const std::string file = px ? "s.db" : "s.dbf", memo = px ? "s.mb" : "s.dbt", name = px ? "\"s.db\"" : "s";
    const std::string at = dir_ + "/";
    // These are the steps at which the child ends; "built" is reported once the new table is made
    // aside, before the old one is locked.
    for (const std::string& step :
         std::vector<std::string>{"built", "journal " + at + file, "moved " + at + memo, "moved " + at + file}) {
      SCOPED_TRACE(type + ", " + step);
      // Each step starts again from the old two-row table.
      ASSERT_EQ(Save("SELECT id, 'old' AS note FROM src WHERE id < 3", "s", type), 0) << last_error_;
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The hook ends the child at the chosen step with status 0. A child whose save never
        // reaches that step ends with 1, which the parent's check rejects.
        SetReplaceStepHookForTesting([&](const std::string& s) {
          if (s == step) _exit(0);
        });
        Save("SELECT id, note FROM src", "s", type);
        _exit(1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not stop at its step";
      // Opening the folder again must clean up after the dead child: dying at "built" leaves the
      // old rows, and any later step leaves the new ones.
      hDBIDb db = Open(dir_);
      EXPECT_EQ(Query("SELECT id, note FROM " + name + " ORDER BY id", db).rows, step == "built" ? old_rows : new_rows);
      DbiCloseDatabase(&db);
      for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        const std::string n = e.path().filename().string();
        // No work folder or file with the ~tarn prefix, and no .replace journal, may be left
        // behind.
        EXPECT_EQ(n.rfind("~tarn", 0), std::string::npos) << n;
        EXPECT_EQ(n.find(".replace"), std::string::npos) << n;
      }
    }
  }
  // A copy's work folder in use stays; one that nobody holds goes. One
  // without the engine's lock file is not the engine's, and stays whole.
  for (const char* w : {"/~tarn1_0_1", "/~tarn1_0_2", "/~tarn1_0_3"}) {
    // Makes three work folders: one whose lock file is held, one whose lock file nobody holds, and
    // one without a lock file.
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + w));
    ASSERT_EQ(chmod((dir_ + w).c_str(), 0700), 0);
  }
  std::ofstream(dir_ + "/~tarn1_0_2/t.dbf") << "half made";
  std::ofstream(dir_ + "/~tarn1_0_3/t.dbf") << "half made";
  std::ofstream(dir_ + "/~tarn1_0_1/~tarn.lock");
  std::ofstream(dir_ + "/~tarn1_0_2/~tarn.lock");
  // Holds the first folder's lock file exclusively, as its maker would.
  UniqueFd held(::open((dir_ + "/~tarn1_0_1/~tarn.lock").c_str(), O_RDWR));
  ASSERT_TRUE(TryLockWholeFile(held.get(), true));
  // Opening the folder removes only the second work folder.
  hDBIDb db = Open(dir_);
  DbiCloseDatabase(&db);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/~tarn1_0_1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/~tarn1_0_2"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/~tarn1_0_3/t.dbf"));
  // Once the lock is released, the next open removes the first work folder as well.
  held.Reset();
  db = Open(dir_);
  DbiCloseDatabase(&db);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/~tarn1_0_1"));
}

TEST_F(Engine, OpenTableCursor) {
  Ok("CREATE TABLE t (id INTEGER, name CHAR(5))");
  Ok("INSERT INTO t VALUES (7, 'seven')");
  hDBICur cur = 0;
  // Opens the table itself as a cursor, rather than running a query.
  ASSERT_EQ(DbiOpenTable(db_, "t", "DBASE", nullptr, nullptr, 0, 0, 0, 2, 0, nullptr, &cur), 0) << LastError();
  CURProps props{};
  ASSERT_EQ(DbiGetCursorProps(cur, &props), 0);
  EXPECT_STREQ(props.szTableType, "DBASE");
  EXPECT_EQ(ReadCursor(cur).rows, (std::vector<V>{{"7", "seven"}}));
  DbiCloseCursor(&cur);
  // Asked for as PARADOX, t is not found, since only t.dbf exists.
  EXPECT_EQ(DbiOpenTable(db_, "t", "PARADOX", nullptr, nullptr, 0, 0, 0, 2, 0, nullptr, &cur), DBIERR_NOSUCHTABLE);
}

// The server's generator start: "SELECT MAX(field) FROM table", blank check,
// then a 32-bit integer read.
TEST_F(Engine, MaxReadAsTheGeneratorStartReadsIt) {
  Ok("CREATE TABLE ints (id INTEGER)");
  Ok("CREATE TABLE nums (id NUMERIC(10,0))");
  Ok("CREATE TABLE \"px.db\" (id INTEGER)");
  Ok("CREATE TABLE empty (id INTEGER)");
  Ok("CREATE TABLE \"pn.db\" (id NUMERIC(10,0))");
  // 2147483647 is the largest int32, so this NUMERIC value still fits the 32-bit read.
  Ok("INSERT INTO \"pn.db\" VALUES (2147483647)");
  Ok("INSERT INTO ints VALUES (41)");
  Ok("INSERT INTO ints VALUES (7)");
  Ok("INSERT INTO nums VALUES (12)");
  Ok("INSERT INTO \"px.db\" VALUES (99)");
  struct Case {
    const char* table;
    bool blank;
    int32_t value;
  } cases[] = {{"ints", false, 41}, {"nums", false, 12}, {"px", false, 99}, {"pn", false, 2147483647}, {"empty", true, 0}};
  // empty has no rows, so its MAX is blank.
  for (const auto& c : cases) {
    hDBIStmt st = 0;
    hDBICur cur = 0;
    ASSERT_EQ(DbiQAlloc(db_, qrylangSQL, &st), 0);
    ASSERT_EQ(DbiQPrepare(st, (std::string("SELECT MAX(id) FROM ") + c.table).c_str()), 0);
    ASSERT_EQ(DbiQExec(st, &cur), 0) << LastError();
    ASSERT_EQ(DbiQFree(&st), 0);
    CURProps props{};
    ASSERT_EQ(DbiGetCursorProps(cur, &props), 0);
    // The record buffer takes its size from the cursor's properties.
    std::vector<uint8_t> rec(props.iRecBufSize);
    ASSERT_EQ(DbiSetToBegin(cur), 0);
    ASSERT_EQ(DbiGetNextRecord(cur, 0, rec.data(), nullptr), 0);
    int32_t blank = 1;
    // Without a destination, only the blank flag is asked for.
    ASSERT_EQ(DbiGetField(cur, 1, rec.data(), nullptr, &blank), 0);
    EXPECT_EQ(blank != 0, c.blank) << c.table;
    if (!c.blank) {
      // The guard bytes after the int32 must stay 0xEE, showing that the read writes no more than
      // four bytes.
      struct {
        int32_t v;
        uint8_t guard[8];
      } out{0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
      ASSERT_EQ(DbiGetField(cur, 1, rec.data(), &out.v, nullptr), 0);
      EXPECT_EQ(out.v, c.value) << c.table;
      EXPECT_EQ(out.guard[0], 0xEE) << c.table;
    }
    DbiCloseCursor(&cur);
  }
}

TEST_F(Engine, LockedTableEndsInTableLocked) {
  Ok("CREATE TABLE t (id INTEGER)");
  // A short wait, so each statement gives up after 100 ms.
  SetDefaultLockWait(std::chrono::milliseconds(100));
  int fd = ::open((dir_ + "/t.dbf").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The test's own descriptor holds t.dbf under an exclusive lock, taken without waiting.
  LockWholeFile(fd, true, std::chrono::milliseconds(0), "t");
  EXPECT_EQ(Exec("INSERT INTO t VALUES (1)"), DBIERR_TABLELOCKED);
  EXPECT_EQ(Exec("SELECT * FROM t"), DBIERR_TABLELOCKED);
  // Reads, writes and drops all wait for the lock and end in DBIERR_TABLELOCKED.
  EXPECT_EQ(Exec("DROP TABLE t"), DBIERR_TABLELOCKED);
  ::close(fd);
  // Closing fd released the lock; the longer wait is restored.
  SetDefaultLockWait(std::chrono::milliseconds(5000));
  Ok("INSERT INTO t VALUES (1)");
}

TEST_F(Engine, VersionDatesAndFormats) {
  SYSVersion v{};
  ASSERT_EQ(DbiGetSysVersion(&v), 0);
  EXPECT_EQ(v.iVersion, 100);
  uint16_t m = 0, d = 0;
  int16_t y = 0;
  // The version date decodes into month, day and year; a date of 0 is refused.
  ASSERT_EQ(DbiDateDecode(v.dateVer, &m, &d, &y), 0);
  EXPECT_GE(y, 2024);
  EXPECT_EQ(DbiDateDecode(0, &m, &d, &y), DBIERR_INVALIDPARAM);
  FMTNumber n{};
  ASSERT_EQ(DbiGetNumberFormat(&n), 0);
  n.cDecimalSeparator = ',';
  ASSERT_EQ(DbiSetNumberFormat(&n), 0);
  FMTNumber n2{};
  ASSERT_EQ(DbiGetNumberFormat(&n2), 0);
  // A changed decimal separator reads back as set.
  EXPECT_EQ(n2.cDecimalSeparator, ',');
  FMTTime t{};
  ASSERT_EQ(DbiGetTimeFormat(&t), 0);
  t.bTwelveHour = 0;
  ASSERT_EQ(DbiSetTimeFormat(&t), 0);
  FMTDate bad{};
  bad.iDateMode = 7;
  // An iDateMode of 7 is refused as invalid.
  EXPECT_EQ(DbiSetDateFormat(&bad), DBIERR_INVALIDPARAM);
}

TEST(EngineLifecycle, CallsBeforeInitAndAfterExit) {
  hDBIDb db = 0;
  // Before DbiInitFn, calls are refused as not initialized.
  EXPECT_EQ(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db), DBIERR_NOTINITIALIZED);
  ASSERT_EQ(DbiInitFn(300, nullptr), 0);
  // A second init without DbiExit is refused.
  EXPECT_EQ(DbiInitFn(300, nullptr), DBIERR_ALREADYINIT);
  ASSERT_EQ(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db), 0);
  ASSERT_EQ(DbiExit(), 0);
  ASSERT_EQ(DbiInitFn(300, nullptr), 0);
  DBIErrInfo info{};
  ASSERT_EQ(DbiGetErrorInfo(1, &info), 0);
  EXPECT_EQ(info.iError, 0);  // a new session starts without errors
  // db belongs to the session that DbiExit ended.
  EXPECT_EQ(DbiSetDirectory(db, "/tmp"), DBIERR_INVALIDHANDLE);  // handles of the old session are gone
  ASSERT_EQ(DbiExit(), 0);
  // A second DbiExit finds no session to end.
  EXPECT_EQ(DbiExit(), DBIERR_NOTINITIALIZED);
}

}  // namespace
}  // namespace engine::testing
