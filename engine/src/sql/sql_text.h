// The SQL text as the engine reads it before SQLite does: tokens, the
// statement's leading keywords, identifier case folding for Cyrillic, and
// the engine's own CREATE TABLE and DROP TABLE.
//
// Pure functions over UTF-8 text; errors are EngineError with the position
// of the offending token (1-based characters) in a context text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/table_file.h"

namespace engine {

struct Token {
  enum Kind { Word, Quoted, String, Punct } kind;
  size_t begin = 0, end = 0;  // byte range in the text, quotes included
  std::string text;           // Word: as written; Quoted: without quotes; String: without quotes
};

// Throws on an unterminated literal, identifier or comment.
std::vector<Token> Tokenize(std::string_view sql);

// Upper-cases every identifier that holds a non-ASCII letter, so that
// SQLite, which folds only ASCII, sees one spelling of a Cyrillic name.
std::string FoldIdentifiers(std::string_view sql, const std::vector<Token>& tokens);
// The name under which a field or table reaches SQLite.
std::string SqlName(const std::string& name);
// The distinct names (as SqlName gives them, each spelling once) of the
// statement's words and quoted identifiers: every table that it can name
// is among them.
std::vector<std::string> NamesIn(const std::vector<Token>& tokens);

// True when the text holds a token other than ';'.
bool HasStatement(std::string_view text);

struct ColumnDef {
  std::string name;
  Field field;  // generic type, length and decimals; native 0
};
struct CreateTableStmt {
  std::string table;
  std::vector<ColumnDef> columns;
};
struct DropTableStmt {
  std::string table;
  bool if_exists = false;
};

// Parse the engine's own statements; throw EngineError on bad syntax.
CreateTableStmt ParseCreateTable(std::string_view sql, const std::vector<Token>& tokens);
DropTableStmt ParseDropTable(std::string_view sql, const std::vector<Token>& tokens);

// INSERT or REPLACE ... VALUES (...) with each value that is a single
// literal taken out as a parameter, so that statements of one shape share
// one compiled form. Only there: elsewhere a number may name a column
// (ORDER BY 2). A value keeps exactly its literal's type: an integer is
// bound as one, a real literal goes in as its text under CAST(? AS REAL),
// which SQLite converts as it converts the literal.
struct LiftedValue {
  enum Kind { Null, Int, Real, Text, Blob } kind = Null;
  int64_t i = 0;
  std::string text;  // Real: the literal; Text: its value; Blob: the bytes
};
struct LiftedStatement {
  std::string text;  // identifiers folded as FoldIdentifiers does
  std::vector<LiftedValue> values;
};
// Empty when the statement is of another form or holds no such literal.
std::optional<LiftedStatement> LiftInsertValues(std::string_view sql, const std::vector<Token>& tokens);

// 1-based character position of a byte offset, for error texts.
size_t CharPosition(std::string_view sql, size_t byte_offset);

}  // namespace engine
