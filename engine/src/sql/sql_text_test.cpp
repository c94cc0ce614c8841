// The engine's reading of SQL text before SQLite sees it.
#include "engine/src/sql/sql_text.h"

#include <gtest/gtest.h>

#include "engine/src/errors.h"

namespace engine {
namespace {

std::string Fold(const std::string& sql) { return FoldIdentifiers(sql, Tokenize(sql)); }

TEST(SqlText, FoldsCyrillicNamesButNotLiteralsOrComments) {
  EXPECT_EQ(Fold("SELECT имя, \"Сумма\" FROM заказы WHERE имя = 'иван' -- имя\n"),
            "SELECT ИМЯ, \"СУММА\" FROM ЗАКАЗЫ WHERE ИМЯ = 'иван' -- имя\n");
  EXPECT_EQ(Fold("SELECT 'it''s имя', [поле], `x` /* коммент */ FROM t"),
            "SELECT 'it''s имя', [ПОЛЕ], `x` /* коммент */ FROM t");
  EXPECT_EQ(Fold("select Name from Orders"), "select Name from Orders");  // ASCII is SQLite's own
  EXPECT_THROW(Tokenize("SELECT 'open"), EngineError);
  EXPECT_THROW(Tokenize("SELECT 1 /* open"), EngineError);
  EXPECT_TRUE(HasStatement(" ; SELECT 2"));
  EXPECT_FALSE(HasStatement(" ; -- only a comment\n ;"));
}

TEST(SqlText, ParsesCreateTable) {
  std::string sql =
      "CREATE TABLE \"t.db\" (a CHAR(5), b VARCHAR(300), c SMALLINT, d INT, e NUMERIC(10,2), f DECIMAL, "
      "g DOUBLE PRECISION, h DATE, i TIME, j TIMESTAMP, k BOOLEAN, l BLOB, m MEMO, n CHAR);";
  CreateTableStmt st = ParseCreateTable(sql, Tokenize(sql));
  EXPECT_EQ(st.table, "t.db");
  ASSERT_EQ(st.columns.size(), 14u);
  struct Want {
    FieldType type;
    uint16_t length, decimals;
  } want[] = {{FieldType::String, 5, 0}, {FieldType::String, 300, 0}, {FieldType::Int16, 2, 0},
              {FieldType::Int32, 4, 0},  {FieldType::Bcd, 10, 2},     {FieldType::Bcd, 15, 0},
              {FieldType::Float, 8, 0},  {FieldType::Date, 4, 0},     {FieldType::Time, 4, 0},
              {FieldType::Timestamp, 8, 0}, {FieldType::Logical, 1, 0}, {FieldType::Blob, 0, 0},
              {FieldType::Memo, 0, 0},   {FieldType::String, 1, 0}};
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(st.columns[i].field.type, want[i].type) << i;
    EXPECT_EQ(st.columns[i].field.length, want[i].length) << i;
    EXPECT_EQ(st.columns[i].field.decimals, want[i].decimals) << i;
  }
  for (const char* bad : {"CREATE TABLE t (a CHAR(5) NOT NULL)", "CREATE TABLE t (a WHATEVER)",
                          "CREATE TABLE t (a INT, A INT)", "CREATE TABLE t (a VARCHAR)",
                          "CREATE TABLE t (a NUMERIC(5,6))", "CREATE TABLE main.t (a INT)",
                          "CREATE TABLE t (a INT) extra"}) {
    try {
      ParseCreateTable(bad, Tokenize(bad));
      ADD_FAILURE() << bad;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), DBIERR_SQL) << bad;
      EXPECT_NE(e.contexts()[2].find("at character"), std::string::npos) << bad;
    }
  }
  std::string drop = "drop table if exists \"Заказы.dbf\"";
  DropTableStmt d = ParseDropTable(drop, Tokenize(drop));
  EXPECT_TRUE(d.if_exists);
  EXPECT_EQ(d.table, "Заказы.dbf");
}

}  // namespace
}  // namespace engine
