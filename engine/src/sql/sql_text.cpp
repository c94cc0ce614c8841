// Tokenizer and the engine's DDL. The tokenizer follows SQLite's lexical
// rules closely enough to tell names from literals and comments: '...'
// literals with '' inside, "..." [...] `...` identifiers, -- and /* */
// comments.
#include "engine/src/sql/sql_text.h"

#include <unordered_set>

#include "engine/src/codepage.h"
#include "engine/src/errors.h"

namespace engine {

namespace {

bool WordChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

[[noreturn]] void SyntaxError(std::string_view sql, size_t at, const std::string& what) {
  throw EngineError(DBIERR_SQL, what, {"", "", "at character " + std::to_string(CharPosition(sql, at)), ""});
}

bool HasNonAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

class Parser {
 public:
  Parser(std::string_view sql, const std::vector<Token>& t) : sql_(sql), t_(t) {}
  bool AtEnd() {
    while (i_ < t_.size() && t_[i_].kind == Token::Punct && t_[i_].text == ";") ++i_;
    return i_ >= t_.size();
  }
  size_t Offset() const { return i_ < t_.size() ? t_[i_].begin : sql_.size(); }
  bool PeekWord(const char* w) const {
    return i_ < t_.size() && t_[i_].kind == Token::Word && Upper(t_[i_].text) == w;
  }
  bool TakeWord(const char* w) {
    if (!PeekWord(w)) return false;
    ++i_;
    return true;
  }
  void ExpectWord(const char* w) {
    if (!TakeWord(w)) SyntaxError(sql_, Offset(), std::string("expected ") + w);
  }
  bool TakePunct(const char* p) {
    if (i_ < t_.size() && t_[i_].kind == Token::Punct && t_[i_].text == p) {
      ++i_;
      return true;
    }
    return false;
  }
  void ExpectPunct(const char* p) {
    if (!TakePunct(p)) SyntaxError(sql_, Offset(), std::string("expected '") + p + "'");
  }
  std::string Name(const char* what) {
    if (i_ < t_.size() && (t_[i_].kind == Token::Word || t_[i_].kind == Token::Quoted)) {
      std::string n = t_[i_].text;
      ++i_;
      // "a"."b" would name another database: not ours.
      if (i_ < t_.size() && t_[i_].kind == Token::Punct && t_[i_].text == ".")
        SyntaxError(sql_, Offset(), "qualified names are not supported; quote a name with a dot");
      return n;
    }
    SyntaxError(sql_, Offset(), std::string("expected ") + what);
  }
  int Number() {
    if (i_ < t_.size() && t_[i_].kind == Token::Word) {
      const std::string& s = t_[i_].text;
      if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos) {
        ++i_;
        return std::stoi(s);
      }
    }
    SyntaxError(sql_, Offset(), "expected a number");
  }
  std::string_view sql() const { return sql_; }

 private:
  std::string_view sql_;
  const std::vector<Token>& t_;
  size_t i_ = 0;
};

Field TypeOf(Parser& p) {
  size_t at = p.Offset();
  auto args = [&](int& a, int& b, bool two) {
    a = b = -1;
    if (!p.TakePunct("(")) return;
    a = p.Number();
    if (two && p.TakePunct(",")) b = p.Number();
    p.ExpectPunct(")");
  };
  int a, b;
  auto range = [&](int v, int lo, int hi, const char* what) {
    if (v < lo || v > hi)
      SyntaxError(p.sql(), at, std::string(what) + " must be from " + std::to_string(lo) + " to " + std::to_string(hi));
  };
  if (p.TakeWord("CHAR") || p.TakeWord("CHARACTER")) {
    if (p.TakeWord("VARYING")) {
      args(a, b, false);
      if (a < 0) SyntaxError(p.sql(), at, "VARCHAR needs a length");
    } else {
      args(a, b, false);
      if (a < 0) a = 1;
    }
    range(a, 1, 65535, "a text length");
    return {"", 0, FieldType::String, static_cast<uint16_t>(a), 0};
  }
  if (p.TakeWord("VARCHAR")) {
    args(a, b, false);
    if (a < 0) SyntaxError(p.sql(), at, "VARCHAR needs a length");
    range(a, 1, 65535, "a text length");
    return {"", 0, FieldType::String, static_cast<uint16_t>(a), 0};
  }
  if (p.TakeWord("SMALLINT")) return {"", 0, FieldType::Int16, 2, 0};
  if (p.TakeWord("INTEGER") || p.TakeWord("INT")) return {"", 0, FieldType::Int32, 4, 0};
  if (p.TakeWord("NUMERIC") || p.TakeWord("DECIMAL")) {
    args(a, b, true);
    if (a < 0) a = 15;
    if (b < 0) b = 0;
    range(a, 1, 32, "the precision");
    range(b, 0, a, "the scale");
    return {"", 0, FieldType::Bcd, static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
  }
  if (p.TakeWord("FLOAT") || p.TakeWord("REAL")) {
    args(a, b, false);
    return {"", 0, FieldType::Float, 8, 0};
  }
  if (p.TakeWord("DOUBLE")) {
    p.TakeWord("PRECISION");
    return {"", 0, FieldType::Float, 8, 0};
  }
  if (p.TakeWord("DATE")) return {"", 0, FieldType::Date, 4, 0};
  if (p.TakeWord("TIME")) return {"", 0, FieldType::Time, 4, 0};
  if (p.TakeWord("TIMESTAMP")) return {"", 0, FieldType::Timestamp, 8, 0};
  if (p.TakeWord("BOOLEAN")) return {"", 0, FieldType::Logical, 1, 0};
  if (p.TakeWord("BLOB")) return {"", 0, FieldType::Blob, 0, 0};
  if (p.TakeWord("MEMO")) return {"", 0, FieldType::Memo, 0, 0};
  SyntaxError(p.sql(), at, "unknown field type");
}

}  // namespace

size_t CharPosition(std::string_view sql, size_t byte_offset) {
  return Utf8Length(sql.substr(0, std::min(byte_offset, sql.size()))) + 1;
}

std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) SyntaxError(s, i, "unterminated comment");
      i = end + 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : static_cast<char>(c);
      Token t{c == '\'' ? Token::String : Token::Quoted, i, 0, ""};
      size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) SyntaxError(s, i, c == '\'' ? "unterminated text literal" : "unterminated quoted name");
        if (s[j] == close) {
          if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
            t.text += close;
            j += 2;
            continue;
          }
          break;
        }
        t.text += s[j++];
      }
      t.end = j + 1;
      out.push_back(std::move(t));
      i = j + 1;
      continue;
    }
    if (WordChar(c)) {
      size_t j = i;
      while (j < s.size() && WordChar(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back(Token{Token::Word, i, j, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    out.push_back(Token{Token::Punct, i, i + 1, std::string(1, static_cast<char>(c))});
    ++i;
  }
  return out;
}

std::string SqlName(const std::string& name) { return HasNonAscii(name) ? FoldUpper(name) : name; }

std::vector<std::string> NamesIn(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Token& t : tokens) {
    if (t.kind != Token::Word && t.kind != Token::Quoted) continue;
    if (t.kind == Token::Word && t.text[0] >= '0' && t.text[0] <= '9') continue;  // a number
    std::string name = SqlName(t.text);
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::string FoldIdentifiers(std::string_view sql, const std::vector<Token>& tokens) {
  std::string out;
  out.reserve(sql.size());
  size_t at = 0;
  for (const auto& t : tokens) {
    if ((t.kind != Token::Word && t.kind != Token::Quoted) || !HasNonAscii(sql.substr(t.begin, t.end - t.begin)))
      continue;
    out.append(sql.substr(at, t.begin - at));
    out.append(FoldUpper(sql.substr(t.begin, t.end - t.begin)));
    at = t.end;
  }
  out.append(sql.substr(at));
  return out;
}

bool HasStatement(std::string_view text) {
  for (const auto& t : Tokenize(text))
    if (!(t.kind == Token::Punct && t.text == ";")) return true;
  return false;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A numeric literal as SQLite reads one, with an optional leading minus:
// [-]digits[.digits][e[+-]digits] or [-].digits[...]. Hex is left alone.
bool ScanNumber(std::string_view s, bool& integral) {
  size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  integral = true;
  if (i < s.size() && s[i] == '.') {
    integral = false;
    for (++i; i < s.size() && IsDigit(s[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The literal that tokens [a, b) spell, if they spell exactly one.
std::optional<LiftedValue> Literal(std::string_view sql, const std::vector<Token>& t, size_t a, size_t b) {
  if (b == a + 1 && t[a].kind == Token::String) return LiftedValue{LiftedValue::Text, 0, t[a].text};
  if (b == a + 1 && t[a].kind == Token::Word && Upper(t[a].text) == "NULL") return LiftedValue{};
  if (b == a + 2 && t[a].kind == Token::Word && Upper(t[a].text) == "X" && t[a + 1].kind == Token::String &&
      t[a + 1].begin == t[a].end) {
    const std::string& hex = t[a + 1].text;
    if (hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    LiftedValue v{LiftedValue::Blob, 0, ""};
    for (size_t i = 0; i < hex.size(); i += 2) v.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return v;
  }
  const std::string_view raw = sql.substr(t[a].begin, t[b - 1].end - t[a].begin);
  bool integral = false;
  if (!ScanNumber(raw, integral)) return std::nullopt;
  if (!integral) return LiftedValue{LiftedValue::Real, 0, std::string(raw)};
  // Whole numbers beyond 64 bits are reals to SQLite: left in the text.
  const bool negative = raw[0] == '-';
  uint64_t magnitude = 0;
  for (char c : raw.substr(negative ? 1 : 0)) {
    if (magnitude > (uint64_t{INT64_MAX} - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  const auto value = static_cast<int64_t>(magnitude);
  return LiftedValue{LiftedValue::Int, negative ? -value : value, ""};
}

bool IsPunct(const std::vector<Token>& t, size_t i, char c) {
  return i < t.size() && t[i].kind == Token::Punct && t[i].text[0] == c;
}
bool IsWord(const std::vector<Token>& t, size_t i, const char* w) {
  return i < t.size() && t[i].kind == Token::Word && Upper(t[i].text) == w;
}

}  // namespace

std::optional<LiftedStatement> LiftInsertValues(std::string_view sql, const std::vector<Token>& t) {
  // Parameters of the client's own would take the numbers of ours.
  for (const auto& tok : t)
    if ((tok.kind == Token::Punct && (tok.text == "?" || tok.text == ":" || tok.text == "@")) ||
        (tok.kind == Token::Word && tok.text[0] == '$'))
      return std::nullopt;
  size_t i = 1;
  if (IsWord(t, 0, "INSERT")) {
    if (IsWord(t, 1, "OR")) i = 3;
  } else if (!IsWord(t, 0, "REPLACE")) {
    return std::nullopt;
  }
  if (!IsWord(t, i, "INTO") || i + 1 >= t.size() || (t[i + 1].kind != Token::Word && t[i + 1].kind != Token::Quoted))
    return std::nullopt;
  i += 2;
  if (IsPunct(t, i, '(')) {
    for (++i; i < t.size() && !IsPunct(t, i, ')'); ++i)
      if (t[i].kind != Token::Word && t[i].kind != Token::Quoted && !IsPunct(t, i, ',')) return std::nullopt;
    ++i;
  }
  if (!IsWord(t, i, "VALUES")) return std::nullopt;
  ++i;
  struct Item {
    size_t first, last;  // tokens replaced by the parameter
  };
  std::vector<Item> items;
  LiftedStatement out;
  for (;;) {
    if (!IsPunct(t, i, '(')) return std::nullopt;
    ++i;
    for (;;) {
      const size_t a = i;
      int depth = 0;
      while (i < t.size() && !(depth == 0 && (IsPunct(t, i, ',') || IsPunct(t, i, ')')))) {
        if (IsPunct(t, i, '(')) ++depth;
        if (IsPunct(t, i, ')')) --depth;
        ++i;
      }
      if (i >= t.size() || i == a) return std::nullopt;
      if (auto v = Literal(sql, t, a, i)) {
        items.push_back({a, i - 1});
        out.values.push_back(std::move(*v));
      }
      if (IsPunct(t, i++, ')')) break;
    }
    if (!IsPunct(t, i, ',')) break;
    ++i;
  }
  // Nothing but ';' may follow (no RETURNING, no second statement).
  for (; i < t.size(); ++i)
    if (!IsPunct(t, i, ';')) return std::nullopt;
  if (items.empty()) return std::nullopt;

  out.text.reserve(sql.size());
  size_t at = 0, next = 0;
  for (size_t k = 0; k < t.size(); ++k) {
    if (next < items.size() && items[next].first == k) {
      out.text.append(sql.substr(at, t[k].begin - at));
      out.text += out.values[next].kind == LiftedValue::Real ? "CAST(? AS REAL)" : "?";
      k = items[next++].last;
      at = t[k].end;
      continue;
    }
    if ((t[k].kind != Token::Word && t[k].kind != Token::Quoted) || !HasNonAscii(sql.substr(t[k].begin, t[k].end - t[k].begin)))
      continue;
    out.text.append(sql.substr(at, t[k].begin - at));
    out.text.append(FoldUpper(sql.substr(t[k].begin, t[k].end - t[k].begin)));
    at = t[k].end;
  }
  out.text.append(sql.substr(at));
  return out;
}

CreateTableStmt ParseCreateTable(std::string_view sql, const std::vector<Token>& tokens) {
  Parser p(sql, tokens);
  p.ExpectWord("CREATE");
  p.ExpectWord("TABLE");
  CreateTableStmt st;
  st.table = p.Name("a table name");
  p.ExpectPunct("(");
  do {
    size_t at = p.Offset();
    ColumnDef col;
    col.name = p.Name("a field name");
    col.field = TypeOf(p);
    col.field.name = col.name;
    for (const auto& other : st.columns)
      if (EqualNoCase(other.name, col.name)) SyntaxError(sql, at, "field " + col.name + " appears twice");
    st.columns.push_back(std::move(col));
  } while (p.TakePunct(","));
  if (!p.TakePunct(")"))
    SyntaxError(sql, p.Offset(), "expected ',' or ')': field constraints are not supported");
  if (!p.AtEnd()) SyntaxError(sql, p.Offset(), "unexpected text after the statement");
  return st;
}

DropTableStmt ParseDropTable(std::string_view sql, const std::vector<Token>& tokens) {
  Parser p(sql, tokens);
  p.ExpectWord("DROP");
  p.ExpectWord("TABLE");
  DropTableStmt st;
  if (p.TakeWord("IF")) {
    p.ExpectWord("EXISTS");
    st.if_exists = true;
  }
  st.table = p.Name("a table name");
  if (!p.AtEnd()) SyntaxError(sql, p.Offset(), "unexpected text after the statement");
  return st;
}

}  // namespace engine
