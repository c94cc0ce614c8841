// The result of a statement in the engine's types: each column's name as
// the statement spelled it, a plain column in its source field's type, any
// other column in a type that holds all its values. Apart because it works
// on rows that SQLite has already given and never goes back to SQLite's
// statement once the columns are described.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "engine/src/ascii.h"
#include "engine/src/sql/connection_internal.h"
#include "engine/src/sql/value_convert.h"

namespace engine {

// The name of each result column and, for a plain column reference, its
// source field.
void DescribeColumns(RunningStatement& run, sqlite3_stmt* stmt, std::vector<std::string>& names,
                     std::vector<const Field*>& source) {
  const int ncol = sqlite3_column_count(stmt);
  source.assign(static_cast<size_t>(ncol), nullptr);
  names.assign(static_cast<size_t>(ncol), std::string());
  for (int i = 0; i < ncol; ++i) {
    const char* n = sqlite3_column_name(stmt, i);
    names[static_cast<size_t>(i)] = n ? n : "";
    // An alias or expression keeps its spelling from the statement as written.
    std::string& name = names[static_cast<size_t>(i)];
    if (run.folded.size() == run.sql.size() && !name.empty() && FoldUpper(name) == name && FoldLower(name) != name) {
      size_t at = run.folded.find(name);
      if (at != std::string::npos && FoldUpper(run.sql.substr(at, name.size())) == name)
        name = run.sql.substr(at, name.size());
    }
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* column = sqlite3_column_origin_name(stmt, i);
    if (!table || !column) continue;
    Binding* b = run.Find(table);
    if (!b) continue;
    for (size_t f = 0; f < b->columns.size(); ++f)
      if (EqualNoCase(b->columns[f], column)) {
        source[static_cast<size_t>(i)] = &b->fields[f];
        if (EqualNoCase(names[static_cast<size_t>(i)], b->columns[f])) names[static_cast<size_t>(i)] = b->fields[f].name;
        break;
      }
  }
}
namespace {

// Field types of a result column, from its values or from its source field.
struct ColumnStats {
  bool any_text = false, any_blob = false, all_int32 = true;
  size_t longest = 0;  // in Windows-1251 bytes
};

// A cell of the rows as SQLite gave them.
ScalarView RawCell(const ResultRows& raw, size_t r, size_t c) {
  ScalarView s;
  switch (raw.kind(r, c)) {
    case ResultRows::kInt: s.kind = Scalar::Int; s.i = raw.Int(r, c); break;
    case ResultRows::kReal: s.kind = Scalar::Real; s.r = raw.Real(r, c); break;
    case ResultRows::kText: s.kind = Scalar::Text; s.s = raw.Bytes(r, c); break;
    case ResultRows::kBlob: s.kind = Scalar::Bytes; s.s = raw.Bytes(r, c); break;
    default: break;
  }
  return s;
}

size_t Length1251(std::string_view utf8) { return IsAscii(utf8) ? utf8.size() : FromUtf8(utf8, 1251).size(); }

// A plain column's values in its source field's type; false (and the
// column left to be filled again) when one of them does not fit the field.
bool FillFromSource(const RunningStatement& run, const ResultRows& raw, size_t c, const Field& src, ResultRows& out) {
  Value v;
  try {
    for (size_t r = 0; r < raw.size(); ++r) {
      CoerceInto(RawCell(raw, r, c), src, run.style, v);
      if (src.type == FieldType::String)
        if (auto* s = std::get_if<std::string>(&v); s && Length1251(*s) > src.length) return false;
      out.Set(r, c, v);
    }
  } catch (const TableError&) {
    return false;
  }
  return true;
}

// Any other column: a type that holds all its values.
Field FillDerived(const RunningStatement& run, const ResultRows& raw, size_t c, const std::string& name,
                  ResultRows& out) {
  ColumnStats st;
  for (size_t r = 0; r < raw.size(); ++r) {
    const ScalarView s = RawCell(raw, r, c);
    switch (s.kind) {
      case Scalar::Null: break;
      case Scalar::Int: st.all_int32 = st.all_int32 && s.i >= INT32_MIN && s.i <= INT32_MAX; break;
      case Scalar::Real:
        st.all_int32 = st.all_int32 && s.r >= INT32_MIN && s.r <= INT32_MAX && s.r == std::floor(s.r);
        break;
      case Scalar::Text: st.any_text = true; break;
      case Scalar::Bytes: st.any_blob = true; break;
    }
  }
  const Field text_field{name, 0, FieldType::String, 0, 0};
  Field derived{name, 0, FieldType::Int32, 4, 0};
  if (st.any_blob)
    derived.type = FieldType::Blob, derived.length = 0;
  else if (st.any_text)
    derived.type = FieldType::String, derived.length = 1;
  else if (!st.all_int32)
    derived.type = FieldType::Float, derived.length = 8;
  Value v;
  for (size_t r = 0; r < raw.size(); ++r) {
    const ScalarView s = RawCell(raw, r, c);
    if (s.kind == Scalar::Null) {
      out.SetNull(r, c);
      continue;
    }
    switch (derived.type) {
      case FieldType::Int32: out.SetInt(r, c, s.kind == Scalar::Int ? s.i : static_cast<int64_t>(s.r)); break;
      case FieldType::Float: out.SetReal(r, c, s.kind == Scalar::Int ? static_cast<double>(s.i) : s.r); break;
      case FieldType::Blob:
        CoerceInto(s, text_field, run.style, v);
        out.SetBytes(r, c, ResultRows::kBlob, std::get<std::string>(v));
        break;
      default: {
        CoerceInto(s, text_field, run.style, v);
        const std::string& t = std::get<std::string>(v);
        st.longest = std::max(st.longest, Length1251(t));
        out.SetBytes(r, c, ResultRows::kText, t);
      }
    }
  }
  if (derived.type == FieldType::String)
    derived.length = static_cast<uint16_t>(std::clamp<size_t>(st.longest, 1, 65535));
  return derived;
}

}  // namespace

// The result in the engine's types: a plain column keeps its source field,
// any other column gets a type that holds all its values.
std::unique_ptr<ResultSet> BuildResult(const RunningStatement& run, const ResultRows& raw,
                                       const std::vector<std::string>& names, const std::vector<const Field*>& source) {
  const size_t ncol = names.size();
  auto result = std::make_unique<ResultSet>();
  result->rows.Reset(ncol);
  for (size_t r = 0; r < raw.size(); ++r) result->rows.AddRow();
  for (size_t c = 0; c < ncol; ++c) {
    if (const Field* src = source[c]; src && FillFromSource(run, raw, c, *src, result->rows)) {
      // A plain column keeps its field's type, width and decimals.
      Field field = *src;
      field.name = names[c];
      result->fields.push_back(std::move(field));
      continue;
    }
    result->fields.push_back(FillDerived(run, raw, c, names[c], result->rows));
  }
  return result;
}

}  // namespace engine
