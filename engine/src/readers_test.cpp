// dBASE tables that the engine writes, read by independent readers
// (python3-dbf and Perl's DBD::XBase), and tables that python3-dbf writes,
// read by the engine.
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include "engine/src/engine_test_util.h"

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

}  // namespace
}  // namespace engine::testing
