// Tables that the engine writes, read by independent readers (dBASE by
// python3-dbf and Perl's DBD::XBase, Paradox by pxlib), and tables that
// python3-dbf writes, read by the engine.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <tuple>

#include "engine/src/engine_test_util.h"
#include "engine/src/paradox/paradox_table.h"
#include "engine/src/paradox/px_pxlib.h"
#include "engine/src/table_test_util.h"

namespace engine::testing {
namespace {

using Readers = EngineFixture;

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) out += "\nexit status " + std::to_string(rc);
  return out;
}

// Runs a script file with an interpreter; the script is written beside the tables.
std::string RunScript(const std::string& interpreter, const std::string& script, const std::string& arg) {
  std::string file = std::filesystem::path(arg).parent_path() / "script.txt";
  std::ofstream(file) << script;
  return Capture("PYTHONIOENCODING=utf-8 " + interpreter + " '" + file + "' '" + arg + "' 2>&1");
}

std::string PythonRead(const std::string& path) {
  const char* script = R"PY(
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
def fmt(v):
    if v is None: return '<null>'
    if isinstance(v, bool): return 'T' if v else 'F'
    if isinstance(v, str): return v.rstrip()
    if hasattr(v, 'isoformat'): return v.isoformat()
    return '%g' % v
for r in t:
    if dbf.is_deleted(r): continue
    print('|'.join(fmt(r[i]) for i in range(len(r))))
)PY";
  return RunScript("/usr/bin/python3", script, path);
}

std::string PerlRead(const std::string& path) {
  const char* script =
      "use XBase; my $t = XBase->new(shift) or die XBase->errstr;"
      "for my $i (0 .. $t->last_record) { my ($del, @v) = $t->get_record($i); next if $del;"
      "print join('|', map { defined $_ ? $_ : '<null>' } @v), \"\\n\"; }";
  return Utf8From1251(RunScript("/usr/bin/perl", script, path));
}

TEST_F(Readers, EngineTablesReadByPythonDbfAndPerlXBase) {
  Ok("CREATE TABLE people (name CHAR(12), qty INTEGER, price NUMERIC(8,2), born DATE, ok BOOLEAN, note MEMO)");
  Ok("INSERT INTO people VALUES ('  Иван', 42, 3.5, '2001-03-05', TRUE, 'первая заметка')");
  Ok("INSERT INTO people VALUES ('Пётр', -7, -0.25, '1999-12-31', FALSE, NULL)");
  Ok("INSERT INTO people VALUES ('gone', 0, 0, NULL, NULL, 'deleted')");
  Ok("INSERT INTO people (name) VALUES ('пусто')");
  Ok("DELETE FROM people WHERE name = 'gone'");
  Ok("UPDATE people SET note = 'новая заметка, подлиннее' WHERE qty = -7");
  ASSERT_EQ(Save("SELECT name, qty * 2 AS twice, born, note FROM people WHERE qty IS NOT NULL", "saved", "DBASE"), 0)
      << last_error_;

  EXPECT_EQ(PythonRead(dir_ + "/people.dbf"),
            "  Иван|42|3.5|2001-03-05|T|первая заметка\n"
            "Пётр|-7|-0.25|1999-12-31|F|новая заметка, подлиннее\n"
            "пусто|<null>|<null>|<null>|<null>|\n");
  EXPECT_EQ(PythonRead(dir_ + "/saved.dbf"),
            "  Иван|84|2001-03-05|первая заметка\n"
            "Пётр|-14|1999-12-31|новая заметка, подлиннее\n");
  EXPECT_EQ(PerlRead(dir_ + "/people.dbf"),
            "  Иван|42|3.5|20010305|1|первая заметка\n"
            "Пётр|-7|-0.25|19991231|0|новая заметка, подлиннее\n"
            "пусто|<null>|<null>|<null>|<null>|<null>\n");
  EXPECT_EQ(PerlRead(dir_ + "/saved.dbf"),
            "  Иван|84|20010305|первая заметка\n"
            "Пётр|-14|19991231|новая заметка, подлиннее\n");
}

TEST_F(Readers, EngineReadsTablesMadeByPythonDbf) {
  const std::string script =
      "import dbf, datetime, sys\n"
      "t = dbf.Table(sys.argv[1], 'name C(12); qty N(5,0); price N(8,2); born D; ok L; note M', "
      "codepage='cp1251', dbf_type='db3')\n"
      "t.open(dbf.READ_WRITE)\n"
      "t.append(('Иван', 42, 3.5, datetime.date(2001, 3, 5), True, 'заметка'))\n"
      "t.append(('Пётр', None, None, None, False, None))\n"
      "t.append(('удалён', 1, 1, None, None, None))\n"
      "dbf.delete(t[2])\n"
      "t.close()\n";
  std::string out = RunScript("/usr/bin/python3", script, dir_ + "/made.dbf");
  ASSERT_EQ(out, "");
  Rows r = Query("SELECT * FROM made");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"Иван", "42", "3.5", "2001-03-05", "1", "заметка"}));
  EXPECT_EQ(r.rows[1][0], "Пётр");
  EXPECT_EQ(r.rows[1][1], "<null>");
  EXPECT_EQ(r.rows[1][4], "0");
  // And the engine's writes to it stay readable by its maker.
  Ok("INSERT INTO made VALUES ('Анна', 5, 1.25, '2020-02-29', TRUE, 'ещё')");
  EXPECT_EQ(PythonRead(dir_ + "/made.dbf"),
            "Иван|42|3.5|2001-03-05|T|заметка\n"
            "Пётр|<null>|<null>|<null>|F|\n"
            "Анна|5|1.25|2020-02-29|T|ещё\n");
}

// Every value of a dBASE table as python3-dbf reads it, in the engine's own
// text form (the cursor text of engine_test_util.h), one row a line.
std::string PythonReadAsEngine(const std::string& path) {
  const char* script = R"PY(
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
def fmt(v, kind):
    if v is None: return '<null>'
    if isinstance(v, bool): return '1' if v else '0'
    if isinstance(v, str):
        v = v.rstrip()
        return '<null>' if kind == 'M' and v == '' else v
    if hasattr(v, 'isoformat'): return v.isoformat()
    return '%.10g' % v
kinds = [t.field_info(n).field_type for n in t.field_names]
kinds = [chr(k) if isinstance(k, int) else str(k)[-1] for k in kinds]
for r in t:
    if dbf.is_deleted(r): continue
    print('|'.join(fmt(r[i], kinds[i]) for i in range(len(r))))
)PY";
  return RunScript("/usr/bin/python3", script, path);
}

std::string PerlReadAsEngine(const std::string& path) {
  const char* script =
      "use XBase; my $t = XBase->new(shift) or die XBase->errstr; my @k = $t->field_types;"
      "for my $i (0 .. $t->last_record) { my ($del, @v) = $t->get_record($i); next if $del;"
      "my @o; for my $j (0 .. $#v) { my $v = $v[$j]; my $k = $k[$j];"
      "if (!defined $v || ($k eq 'M' && $v eq '')) { push @o, '<null>'; }"
      "elsif ($k eq 'D') { push @o, substr($v,0,4).'-'.substr($v,4,2).'-'.substr($v,6,2); }"
      "elsif ($k eq 'N' || $k eq 'F') { push @o, sprintf('%.10g', $v); }"
      "else { push @o, $v; } }"
      "print join('|', @o), \"\\n\"; }";
  return Utf8From1251(RunScript("/usr/bin/perl", script, path));
}

// One row a line; with `lengths`, memo and blob values as "<n bytes>" (the
// bytes of the table's code page, 1251).
std::string Lines(const Rows& rows, bool lengths = false) {
  std::string out;
  for (const auto& row : rows.rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      std::string v = row[i];
      const auto type = rows.descs[i].iFldType;
      if (lengths && v != "<null>" && (type == fldMEMO || type == fldBLOB))
        v = "<" + std::to_string(type == fldMEMO ? Cp(v).size() : v.size()) + " bytes>";
      out += (i ? "|" : "") + v;
    }
    out += "\n";
  }
  return out;
}

// Every kind of dBASE table the engine writes, read by both readers with
// the values the engine itself reads from it.
TEST_F(Readers, EveryKindOfDbaseTableReadsAlikeInBothReaders) {
  // An F field comes only from other programs: the engine's own FLOAT column
  // with its type letter changed, as another program would have made it.
  Ok("CREATE TABLE floats (amount FLOAT, name CHAR(8), day DATE, ok BOOLEAN, note MEMO)");
  {
    std::fstream f(dir_ + "/floats.dbf", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(32 + 11);
    f.put('F');
  }
  Ok("INSERT INTO floats VALUES (-1234.5, 'минус', '2024-02-29', TRUE, 'заметка'), "
     "(0.000125, 'мало', '1812-09-07', FALSE, NULL), (NULL, NULL, NULL, NULL, NULL)");
  Ok("UPDATE floats SET note = 'другая заметка' WHERE ok");
  Ok("CREATE TABLE empty (name CHAR(5), note MEMO, day DATE)");
  // More rows than one write block of a statement holds, in one statement.
  Ok("CREATE TABLE big (id INTEGER, name CHAR(40), ok BOOLEAN)");
  Ok("INSERT INTO big SELECT x, 'строка ' || x, x % 2 FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
     "SELECT x + 1 FROM c WHERE x < 45000) SELECT x FROM c)");
  Ok("UPDATE big SET name = 'изменена' WHERE id % 1000 = 0");
  Ok("DELETE FROM big WHERE id % 777 = 0");
  ASSERT_EQ(Save("SELECT * FROM floats", "savedf", "DBASE"), 0) << last_error_;
  // Every type that CREATE TABLE takes, in its dBASE form.
  Ok("CREATE TABLE sqltypes (c VARCHAR(10), w CHAR(300), s SMALLINT, i INT, d DECIMAL(9,3), f REAL, day DATE, "
     "t TIME, ts TIMESTAMP, b BOOLEAN, bl BLOB)");
  Ok("INSERT INTO sqltypes VALUES ('Ёж', 'широкий текст', -32768, 2147483647, -123456.789, 1.5e-3, '2000-02-29', "
     "'23:59:59', '1970-01-01 00:00:01', FALSE, 'байты')");
  Ok("INSERT INTO sqltypes (c) VALUES (NULL)");

  for (const char* table : {"floats", "empty", "big", "savedf", "sqltypes"}) {
    SCOPED_TRACE(table);
    const std::string want = Lines(Query(std::string("SELECT * FROM ") + table));
    EXPECT_EQ(PythonReadAsEngine(dir_ + "/" + table + ".dbf"), want);
    EXPECT_EQ(PerlReadAsEngine(dir_ + "/" + table + ".dbf"), want);
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM big").rows[0][0], std::to_string(45000 - 45000 / 777));
}

// Every value of a Paradox table as pxlib reads it, in the engine's text
// form. pxlib 0.6.8 aborts in PX_set_blob_file on every .mb of whole 4 KiB
// units (its own too), so memo and blob values are compared by the length
// that their reference in the record gives, as "<n bytes>".
std::string PxlibRead(const std::string& path, std::vector<std::string>* names = nullptr) {
  pxdoc_t* doc = PX_new();
  if (PX_open_file(doc, path.c_str()) != 0) {
    PX_delete(doc);
    return "pxlib cannot open " + path;
  }
  const int fields = PX_get_num_fields(doc);
  std::string out;
  std::vector<char> rec(static_cast<size_t>(PX_get_recordsize(doc)));
  for (int i = 0; names && i < fields; ++i) names->push_back(Utf8From1251(PX_get_field(doc, i)->px_fname));
  for (int r = 0; r < PX_get_num_records(doc); ++r) {
    if (!PX_get_record(doc, r, rec.data())) return out + "pxlib cannot read record " + std::to_string(r);
    char* p = rec.data();
    for (int i = 0; i < fields; ++i) {
      const pxfield_t* f = PX_get_field(doc, i);
      std::string v = "<null>";
      char buf[64];
      char* text = nullptr;
      double d = 0;
      long l = 0;
      short s = 0;
      char b = 0;
      int mod = 0, size = 0;
      // pxlib gives no blank for I, +, D and T fields: all zero bytes are
      // Paradox's blank, which it reads as -2^31.
      const bool zero = std::all_of(p, p + f->px_flen, [](char c) { return c == 0; });
      const bool four = f->px_ftype == pxfLong || f->px_ftype == pxfAutoInc || f->px_ftype == pxfDate ||
                        f->px_ftype == pxfTime;
      switch (four && zero ? 0 : f->px_ftype) {
        case 0:
          break;
        case pxfAlpha:
          if (PX_get_data_alpha(doc, p, f->px_flen, &text) > 0) v = Utf8From1251(text);
          break;
        case pxfShort:
          if (PX_get_data_short(doc, p, f->px_flen, &s) > 0) v = std::to_string(s);
          break;
        case pxfLong:
        case pxfAutoInc:
          if (PX_get_data_long(doc, p, f->px_flen, &l) > 0) v = std::to_string(l);
          break;
        case pxfNumber:
        case pxfCurrency:
          if (PX_get_data_double(doc, p, f->px_flen, &d) > 0) v = (snprintf(buf, sizeof buf, "%.10g", d), buf);
          break;
        case pxfBCD:
          if (PX_get_data_bcd(doc, reinterpret_cast<unsigned char*>(p), f->px_fdc, &text) > 0)
            v = (snprintf(buf, sizeof buf, "%.10g", strtod(text, nullptr)), buf);
          break;
        case pxfLogical:
          if (PX_get_data_byte(doc, p, f->px_flen, &b) > 0) v = b ? "1" : "0";
          break;
        case pxfDate:
          if (PX_get_data_long(doc, p, f->px_flen, &l) > 0) {
            int y, m, dd;
            PX_SdnToGregorian(l + 1721425, &y, &m, &dd);
            v = (snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, dd), buf);
          }
          break;
        case pxfTime:
          if (PX_get_data_long(doc, p, f->px_flen, &l) > 0)
            v = (snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", l / 3600000, l / 60000 % 60, l / 1000 % 60), buf);
          break;
        case pxfTimestamp:
          if (PX_get_data_double(doc, p, f->px_flen, &d) > 0) {
            const long day = static_cast<long>(d / 86400000.0), ms = static_cast<long>(d - day * 86400000.0);
            int y, m, dd;
            PX_SdnToGregorian(day + 1721425, &y, &m, &dd);
            v = (snprintf(buf, sizeof buf, "%04d-%02d-%02d %02ld:%02ld:%02ld", y, m, dd, ms / 3600000, ms / 60000 % 60,
                          ms / 1000 % 60),
                 buf);
          }
          break;
        case pxfMemoBLOb:
        case pxfBLOb:
          if (PX_get_data_blob(doc, p, f->px_flen, &mod, &size, &text) != 0 && size > 0)
            v = "<" + std::to_string(size) + " bytes>";
          break;
        default:
          v = "type " + std::to_string(f->px_ftype);
      }
      if (text) doc->free(doc, text);
      out += (i ? "|" : "") + v;
      p += f->px_flen;
    }
    out += "\n";
  }
  PX_close(doc);
  PX_delete(doc);
  return out;
}

// Every kind of Paradox table the engine writes, read by pxlib with the
// values and names the engine itself reads from it.
TEST_F(Readers, EveryKindOfParadoxTableReadsAlikeInPxlib) {
  // Money and autoincrement fields come only from other programs: made by
  // the Paradox layer itself, then written through SQL.
  std::vector<Field> all;
  for (auto [name, type, length, decimals] :
       std::initializer_list<std::tuple<const char*, char, uint16_t, uint16_t>>{
           {"Имя", 'A', 20, 0}, {"Num", 'N', 8, 0}, {"Money", '$', 8, 0}, {"Short", 'S', 2, 0},
           {"Long", 'I', 4, 0}, {"Auto", '+', 4, 0}, {"Day", 'D', 4, 0}, {"Clock", 'T', 4, 0},
           {"Stamp", '@', 8, 0}, {"Flag", 'L', 1, 0}, {"Amount", '#', 17, 2}, {"Note", 'M', 15, 0},
           {"Picture", 'B', 10, 0}}) {
    Field f;
    f.name = name;
    f.native = type;
    f.length = length;
    f.decimals = decimals;
    all.push_back(f);
  }
  CreateParadoxTable(dir_ + "/all.db", all);
  const std::string long_note = std::string(3000, 'n') + " конец";
  Ok("INSERT INTO \"all.db\" VALUES ('Привет', 2.25, 19.99, -5, 123456, NULL, '2024-02-29', '01:02:03', "
     "'1999-12-31 23:59:59', TRUE, -123.45, 'короткая', X'0001FF807A7A')");
  Ok("INSERT INTO \"all.db\" VALUES ('x', -1.5, 0, 0, -2147483647, NULL, '0001-01-01', '00:00:00', "
     "'2000-01-01 00:00:00', FALSE, 7, '" + long_note + "', zeroblob(2500))");
  Ok("INSERT INTO \"all.db\" (\"Имя\") VALUES ('пусто')");
  Ok("INSERT INTO \"all.db\" (\"Имя\", Note) VALUES ('уйдёт', 'удалённая')");
  Ok("UPDATE \"all.db\" SET Note = 'новая, ' || Note WHERE Short = -5");
  Ok("DELETE FROM \"all.db\" WHERE \"Имя\" = 'уйдёт'");
  // In-place appends over several blocks, in single rows and in whole statements.
  Ok("CREATE TABLE \"grown.db\" (id INTEGER, name CHAR(60))");
  for (int i = 0; i < 5; ++i) Ok("INSERT INTO \"grown.db\" VALUES (" + std::to_string(i) + ", 'одна " + std::to_string(i) + "')");
  for (int i = 0; i < 4; ++i)
    Ok("INSERT INTO \"grown.db\" SELECT x, 'много ' || x FROM (WITH RECURSIVE c(x) AS (SELECT 100 UNION ALL "
       "SELECT x + 1 FROM c WHERE x < 220) SELECT x FROM c)");
  Ok("CREATE TABLE \"empty.db\" (name CHAR(5), note MEMO, pic BLOB)");
  // Every type that CREATE TABLE takes, in its Paradox form.
  Ok("CREATE TABLE \"sqltypes.db\" (c VARCHAR(10), w CHAR(300), s SMALLINT, i INT, d DECIMAL(9,3), f REAL, "
     "day DATE, t TIME, ts TIMESTAMP, b BOOLEAN, bl BLOB, m MEMO)");
  Ok("INSERT INTO \"sqltypes.db\" VALUES ('Ёж', 'широкий текст', -32767, 2147483647, -123456.789, 1.5e-3, "
     "'2000-02-29', '23:59:59', '1970-01-01 00:00:01', FALSE, X'00FF', 'памятка')");
  Ok("INSERT INTO \"sqltypes.db\" (c) VALUES (NULL)");
  ASSERT_EQ(Save("SELECT * FROM \"all.db\" ORDER BY Long", "saved", "PARADOX"), 0) << last_error_;

  for (const char* table : {"all", "grown", "empty", "saved", "sqltypes"}) {
    SCOPED_TRACE(table);
    const Rows engine = Query(std::string("SELECT * FROM \"") + table + ".db\"");
    std::vector<std::string> names;
    EXPECT_EQ(PxlibRead(dir_ + "/" + table + ".db", &names), Lines(engine, true));
    EXPECT_EQ(names, engine.names);
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM \"grown.db\"").rows[0][0], std::to_string(5 + 4 * 121));
}

}  // namespace
}  // namespace engine::testing
