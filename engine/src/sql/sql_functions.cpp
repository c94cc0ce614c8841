// The SQL functions and collations that the engine puts in place of
// SQLite's ASCII-only ones: upper, lower and LIKE that know Cyrillic, NOCASE,
// and TARNDATE, which compares dates also in the session's format. Apart
// because they are called by SQLite and share nothing with the statement
// but its date style.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "engine/src/sql/connection_internal.h"
#include "engine/src/values.h"

namespace engine {

namespace {

void CaseFunction(sqlite3_context* ctx, int, sqlite3_value** argv, bool upper) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string in(t ? t : "", static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  std::string out = upper ? FoldUpper(in) : FoldLower(in);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void UpperFn(sqlite3_context* c, int n, sqlite3_value** v) { CaseFunction(c, n, v, true); }
void LowerFn(sqlite3_context* c, int n, sqlite3_value** v) { CaseFunction(c, n, v, false); }

void LikeFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  auto text = [&](int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return std::string(t ? t : "", static_cast<size_t>(sqlite3_value_bytes(argv[i])));
  };
  char32_t escape = 0;
  if (argc == 3) {
    std::string e = text(2);
    size_t pos = 0;
    if (e.empty() || (escape = NextCodePoint(e, pos), pos != e.size()))
      return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
  }
  sqlite3_result_int(ctx, LikeMatch(text(0), text(1), escape) ? 1 : 0);
}
namespace {

// A date or timestamp text in ISO form: session-format dates ("05.03.2001")
// and ISO timestamps without seconds become what the tables give SQL.
std::string IsoForm(std::string_view t, const DateStyle& style) {
  if (t.size() == 10 && t[4] == '-') return std::string(t);  // ISO date, the common case
  if (auto ts = ParseIsoTimestamp(t)) return t.size() == 10 ? IsoDate(ts->date) : IsoTimestamp(*ts);
  const size_t blank = t.find(' ');
  if (auto d = ParseDateInFormat(t.substr(0, blank), style.separator, style.mode)) {
    if (blank == std::string_view::npos) return IsoDate(*d);
    if (auto ms = ParseTime(t.substr(blank + 1))) return IsoTimestamp(Timestamp{*d, *ms});
  }
  return std::string(t);
}

}  // namespace

int DateCollation(void* self, int na, const void* a, int nb, const void* b) {
  RunningStatement* run = static_cast<SqlConnection*>(self)->current();
  const DateStyle style = run ? run->style : DateStyle{};
  const std::string x = IsoForm(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)), style);
  const std::string y = IsoForm(std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)), style);
  return x.compare(y);
}

int NoCaseCollation(void*, int na, const void* a, int nb, const void* b) {
  return CompareNoCase(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)),
                       std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)));
}

}  // namespace engine
