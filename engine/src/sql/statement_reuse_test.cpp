// What a connection keeps between statements (its virtual tables and
// compiled statements) must never show: every statement answers as it would
// on a connection that runs its first statement.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "engine/src/engine_test_util.h"

namespace engine::testing {
namespace {

using V = std::vector<std::string>;

struct Answer {
  DBIResult rc = 0;
  std::string error;
  std::vector<std::string> names, types;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << "rc " << a.rc << " [" << a.error << "] fields:";
  for (size_t i = 0; i < a.names.size(); ++i) *os << " " << a.names[i] << "/" << a.types[i];
  for (const auto& r : a.rows) {
    *os << " |";
    for (const auto& v : r) *os << " " << v;
  }
}

class StatementReuse : public EngineFixture {
 protected:
  // The answer of a statement, with its rows and field types when it yields rows.
  Answer Run(const std::string& sql, hDBIDb db = 0) {
    Answer a;
    hDBIStmt st = 0;
    hDBICur cur = 0;
    EXPECT_EQ(DbiQAlloc(db ? db : db_, qrylangSQL, &st), 0);
    a.rc = DbiQPrepare(st, Cp(sql).c_str());
    if (!a.rc) a.rc = DbiQExec(st, &cur);
    if (a.rc) a.error = LastError();
    DbiQFree(&st);
    if (cur) {
      Rows r = ReadCursor(cur);
      DbiCloseCursor(&cur);
      a.names = r.names;
      for (const auto& d : r.descs)
        a.types.push_back(std::to_string(d.iFldType) + "," + std::to_string(d.iUnits1) + "," + std::to_string(d.iUnits2));
      a.rows = r.rows;
    }
    return a;
  }
  // The same statement on a connection that has run nothing yet.
  Answer Fresh(const std::string& sql) {
    hDBIDb db = Open(dir_);
    Answer a = Run(sql, db);
    DbiCloseDatabase(&db);
    return a;
  }
  // A statement that changes no table answers on the fixture's connection
  // as on a fresh one.
  void SameAsFresh(const std::string& sql) {
    Answer fresh = Fresh(sql);
    EXPECT_EQ(Run(sql), fresh) << sql;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
};

TEST_F(StatementReuse, TableReplacedByAnotherWithOtherFields) {
  Ok("CREATE TABLE t (a INTEGER, b CHAR(5))");
  Ok("INSERT INTO t VALUES (1, 'x')");
  SameAsFresh("SELECT * FROM t");
  SameAsFresh("SELECT b FROM t WHERE a = 1");

  // Another program moves a table of other fields over it.
  hDBIDb other = Open(dir_);
  Ok("CREATE TABLE u (c CHAR(3), a INTEGER, d DATE)", other);
  Ok("INSERT INTO u VALUES ('q', 7, '2024-01-02')", other);
  DbiCloseDatabase(&other);
  std::filesystem::rename(Path("u.dbf"), Path("t.dbf"));

  SameAsFresh("SELECT * FROM t");
  SameAsFresh("SELECT b FROM t WHERE a = 1");  // no field b any more
  EXPECT_EQ(Run("SELECT * FROM t").names, (V{"C", "A", "D"}));
  // The old shape fails as SQLite says, the new one goes in.
  Answer old_shape = Run("INSERT INTO t VALUES (2, 'y')");
  EXPECT_EQ(old_shape.rc, Fresh("INSERT INTO t VALUES (2, 'y')").rc);
  EXPECT_EQ(old_shape.error, Fresh("INSERT INTO t VALUES (2, 'y')").error);
  EXPECT_NE(old_shape.error.find("3 columns but 2 values"), std::string::npos) << old_shape.error;
  Ok("INSERT INTO t VALUES ('r', 8, '2024-01-03')");
  EXPECT_EQ(Run("SELECT a FROM t ORDER BY a").rows, (std::vector<V>{{"7"}, {"8"}}));
}

// A table that another program gave other fields is seen by the next
// statement of every kind, also by one that compiles only against the new
// fields (a write of all of them, a write or a read of a new one): it
// answers as on a fresh connection, with no SELECT needed first.
TEST_F(StatementReuse, AStatementOverFieldsThatAnotherProgramChanged) {
  const char* statements[] = {
      "INSERT INTO t VALUES ('r', 8, '2024-01-03')",
      "INSERT INTO t (d) VALUES ('2024-01-04')",
      "UPDATE t SET c = 'z' WHERE d IS NOT NULL",
      "SELECT c, a, d FROM t",
      "SELECT b FROM t",  // gone
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    Exec("DROP TABLE t");
    Ok("CREATE TABLE t (a INTEGER, b CHAR(5))");
    Ok("INSERT INTO t VALUES (1, 'x')");
    Ok("UPDATE t SET b = 'y'");
    EXPECT_EQ(Run("SELECT * FROM t").rows, (std::vector<V>{{"1", "y"}}));
    hDBIDb other = Open(dir_);
    Ok("DROP TABLE t", other);
    Ok("CREATE TABLE t (c CHAR(3), a INTEGER, d DATE)", other);
    Ok("INSERT INTO t VALUES ('q', 7, '2024-01-02')", other);
    DbiCloseDatabase(&other);
    const Answer here = Run(sql), fresh = Fresh(std::string(sql).rfind("SELECT", 0) == 0 ? sql : "SELECT * FROM t");
    if (std::string(sql).rfind("SELECT", 0) == 0) {
      EXPECT_EQ(here, fresh);
    } else {
      EXPECT_EQ(here.rc, 0) << here.error;
    }
    SameAsFresh("SELECT * FROM t");
  }
}

// A statement may name any number of tables that its connection has not
// seen: each is declared as the compile comes to it. Only tables that it
// uses are bound and locked: a column, alias or WITH name spelled like a
// table is not (that table is locked by another program meanwhile).
TEST_F(StatementReuse, AStatementMayNameAnyNumberOfTables) {
  constexpr int kTables = 100;
  std::string all;
  for (int i = 0; i < kTables; ++i) {
    const std::string w = "w" + std::to_string(i);
    Ok("CREATE TABLE " + w + " (id INTEGER)");
    Ok("INSERT INTO " + w + " VALUES (" + std::to_string(i) + ")");
    all += (i ? " UNION ALL SELECT id AS z FROM " : "SELECT id AS z FROM ") + w;
  }
  Ok("CREATE TABLE z (id INTEGER)");
  const std::string sql = "WITH z AS (SELECT 1 AS z) SELECT COUNT(*) + (SELECT z FROM z) - 1 AS z, SUM(z) FROM (" + all + ") AS z";
  ASSERT_LT(sql.size(), 8192u);
  const int fd = ::open(Path("z.dbf").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  const std::vector<V> rows{{std::to_string(kTables), std::to_string(kTables * (kTables - 1) / 2)}};
  EXPECT_EQ(Fresh(sql).rows, rows) << Fresh(sql).error;
  EXPECT_EQ(Run(sql).rows, rows);
  ::close(fd);
}

TEST_F(StatementReuse, TableDeletedAndMadeAgain) {
  Ok("CREATE TABLE t (a INTEGER)");
  Ok("INSERT INTO t VALUES (1)");
  SameAsFresh("SELECT * FROM t");

  hDBIDb other = Open(dir_);
  Ok("DROP TABLE t", other);
  SameAsFresh("SELECT * FROM t");
  Answer gone = Run("INSERT INTO t VALUES (2)");
  EXPECT_EQ(gone.rc, DBIERR_NOSUCHTABLE);
  EXPECT_EQ(gone.error, Fresh("INSERT INTO t VALUES (2)").error);

  // Made again in the other format, with the same fields.
  Ok("CREATE TABLE \"t.db\" (a INTEGER)", other);
  DbiCloseDatabase(&other);
  Ok("INSERT INTO t VALUES (3)");
  SameAsFresh("SELECT * FROM t");
  EXPECT_EQ(Run("SELECT * FROM t").rows, (std::vector<V>{{"3"}}));
  EXPECT_FALSE(std::filesystem::exists(Path("t.dbf")));
}

TEST_F(StatementReuse, AStatementAfterAFailedOneOfTheSameShape) {
  Ok("CREATE TABLE t (a INTEGER, b CHAR(3))");
  Ok("INSERT INTO t VALUES (1, 'ab')");
  // Fails when its value is staged: nothing of it is written.
  EXPECT_EQ(Exec("INSERT INTO t VALUES (2, 'abcd')"), DBIERR_VALUENOTFIT);
  EXPECT_EQ(Exec("INSERT INTO t VALUES (2, 'abcd'), (3, 'c')"), DBIERR_VALUENOTFIT);
  // Fails when it is compiled.
  EXPECT_EQ(Exec("INSERT INTO t VALUES (2, 'ab', 9)"), DBIERR_SQL);
  EXPECT_EQ(Exec("INSERT INTO t VALUES (2 'ab')"), DBIERR_SQL);
  Ok("INSERT INTO t VALUES (4, 'cd')");
  Ok("INSERT INTO t VALUES (5, 'ef'), (6, 'gh')");
  EXPECT_EQ(Run("SELECT a, b FROM t ORDER BY a").rows, (std::vector<V>{{"1", "ab"}, {"4", "cd"}, {"5", "ef"}, {"6", "gh"}}));
  SameAsFresh("SELECT a, b FROM t ORDER BY a");
}

TEST_F(StatementReuse, ChangesOfOneTextRepeated) {
  Ok("CREATE TABLE t (a INTEGER)");
  for (int i = 0; i < 3; ++i) {
    Ok("WITH v(x) AS (VALUES (10)) INSERT INTO t SELECT x FROM v");  // written, not named as the target
    Ok("UPDATE t SET a = a + 1");
  }
  Ok("DELETE FROM t WHERE a = (SELECT MIN(a) FROM t)");
  EXPECT_EQ(Run("SELECT a FROM t ORDER BY a").rows, (std::vector<V>{{"12"}, {"13"}}));
}

// Each literal of an INSERT goes in as SQLite takes the literal itself: the
// same statement with the literal in parentheses (never taken out) is the
// reference.
TEST_F(StatementReuse, LiteralsKeepTheirTypeInEveryKindOfField) {
  Ok("CREATE TABLE t (n INTEGER, c CHAR(40), x NUMERIC(12,3), d DATE, l BOOLEAN)");
  Ok("CREATE TABLE r (n INTEGER, c CHAR(40), x NUMERIC(12,3), d DATE, l BOOLEAN)");
  const char* literals[] = {"5", "-5", "007", "-0", "5.0", "-2.50", ".5", "5.", "1e3", "-1.5E-2", "0.1",
                            "9223372036854775807", "-9223372036854775807", "9223372036854775808",
                            "-9223372036854775808", "99999999999999999999", "'5'", "'05'", "''", "'it''s'",
                            "'2024-02-29'", "'29.02.2024'", "NULL", "null", "x'41'", "X''", "1e400", "0x10", "TRUE"};
  const char* fields[] = {"n", "c", "x", "d", "l"};
  for (const char* field : fields)
    for (const char* lit : literals) {
      const std::string f = field, l = lit;
      Answer lifted = Run("INSERT INTO t (" + f + ") VALUES (" + l + ")");
      Answer plain = Run("INSERT INTO r (" + f + ") VALUES ((" + l + "))");
      EXPECT_EQ(lifted.rc, plain.rc) << f << " " << l << ": " << lifted.error << " / " << plain.error;
      Ok("DELETE FROM t");
      Ok("DELETE FROM r");
    }
  // And the values that went in, all at once.
  for (const char* lit : literals) {
    const std::string l = lit;
    if (Exec("INSERT INTO t (c) VALUES (" + l + ")") == 0) Ok("INSERT INTO r (c) VALUES ((" + l + "))");
  }
  EXPECT_EQ(Run("SELECT c FROM t").rows, Run("SELECT c FROM r").rows);
  EXPECT_EQ(Run("SELECT c FROM t").rows.size(), std::size(literals));
}

TEST_F(StatementReuse, LiteralsOfOneShapeInOneStatement) {
  Ok("CREATE TABLE t (a INTEGER, b CHAR(10), c NUMERIC(8,2))");
  for (int i = 0; i < 50; ++i)
    Ok("INSERT INTO t VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " + std::to_string(i) + ".25)");
  Ok("INSERT INTO t (b, a) VALUES ('x', -1), (NULL, -2)");
  Ok("REPLACE INTO t VALUES (-3, 'r', -0.5)");
  Ok("INSERT OR ABORT INTO t VALUES (-4, upper('o'), 1 + 1)");  // expressions stay in the text
  Answer all = Run("SELECT a, b, c FROM t ORDER BY a");
  ASSERT_EQ(all.rows.size(), 54u);
  EXPECT_EQ(all.rows[0], (V{"-4", "O", "2"}));
  EXPECT_EQ(all.rows[1], (V{"-3", "r", "-0.5"}));
  EXPECT_EQ(all.rows[2], (V{"-2", "", "<null>"}));  // dBASE text has no blank
  EXPECT_EQ(all.rows[3], (V{"-1", "x", "<null>"}));
  EXPECT_EQ(all.rows[53], (V{"49", "n49", "49.25"}));
  // A number that names a column stays one.
  EXPECT_EQ(Run("SELECT a, b FROM t ORDER BY 1 DESC LIMIT 1").rows, (std::vector<V>{{"49", "n49"}}));
  EXPECT_EQ(Run("SELECT a, b FROM t ORDER BY 2 DESC LIMIT 1").rows, (std::vector<V>{{"-1", "x"}}));
  // Parameters of the client's own are not numbered with the literals.
  EXPECT_EQ(Exec("INSERT INTO t VALUES (?, 'p', 1)"), Fresh("INSERT INTO t VALUES (?, 'p', 1)").rc);
}

TEST_F(StatementReuse, NamesThatAnotherSpellingOrSchemaWouldFindElsewhere) {
  // Two files whose names differ in case only (made by another program):
  // each spelling finds its own.
  Ok("CREATE TABLE t (a INTEGER)");
  Ok("CREATE TABLE u (b CHAR(2))");
  std::filesystem::rename(Path("u.dbf"), Path("T.dbf"));
  Ok("INSERT INTO t VALUES (1)");
  Ok("INSERT INTO T VALUES ('x')");
  for (int round = 0; round < 2; ++round) {
    SameAsFresh("SELECT * FROM t");
    SameAsFresh("SELECT * FROM T");
  }
  EXPECT_EQ(Run("SELECT * FROM T").rows, (std::vector<V>{{"x"}}));
  // A schema name reaches no table of the folder, also once it is bound.
  SameAsFresh("SELECT * FROM t");
  SameAsFresh("SELECT * FROM temp.t");
  SameAsFresh("SELECT * FROM main.t");
  EXPECT_NE(Run("SELECT * FROM temp.t").rc, 0);
  SameAsFresh("SELECT * FROM t");
}

TEST_F(StatementReuse, TwoDatabasesOnOneFolderTakeTurns) {
  Ok("CREATE TABLE t (a INTEGER, who CHAR(1))");
  hDBIDb other = Open(dir_);
  for (int i = 0; i < 20; ++i) {
    Ok("INSERT INTO t VALUES (" + std::to_string(i) + ", 'a')");
    Ok("INSERT INTO t VALUES (" + std::to_string(i) + ", 'b')", other);
  }
  EXPECT_EQ(Run("SELECT COUNT(*) FROM t").rows, (std::vector<V>{{"40"}}));
  EXPECT_EQ(Run("SELECT COUNT(*) FROM t", other).rows, (std::vector<V>{{"40"}}));
  // No lock stays behind a statement: another program can take the file.
  int fd = ::open(Path("t.dbf").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0) << "a lock is held between statements";
  ::close(fd);
  DbiCloseDatabase(&other);
}

TEST_F(StatementReuse, CloseAndExitWithKeptStatements) {
  Ok("CREATE TABLE t (a INTEGER)");
  Ok("INSERT INTO t VALUES (1)");
  hDBIStmt st = 0;
  hDBICur cur = 0;
  ASSERT_EQ(DbiQAlloc(db_, qrylangSQL, &st), 0);
  ASSERT_EQ(DbiQPrepare(st, "SELECT a FROM t"), 0);
  ASSERT_EQ(DbiQExec(st, &cur), 0);
  DbiQFree(&st);
  ASSERT_EQ(DbiCloseDatabase(&db_), 0);
  EXPECT_EQ(ReadCursor(cur).rows, (std::vector<V>{{"1"}}));  // the cursor outlives its database
  DbiCloseCursor(&cur);

  db_ = Open(dir_);
  Ok("INSERT INTO t VALUES (2)");
  ASSERT_EQ(DbiExit(), 0);
  db_ = 0;
  ASSERT_EQ(DbiInitFn(300, nullptr), 0);
  db_ = Open(dir_);
  Ok("INSERT INTO t VALUES (3)");
  EXPECT_EQ(Run("SELECT a FROM t").rows, (std::vector<V>{{"1"}, {"2"}, {"3"}}));
}

}  // namespace
}  // namespace engine::testing
