// What a connection keeps between statements: the virtual tables declared
// in SQLite and the statements compiled over them, and when each must be
// dropped. Apart from running a statement, because what is kept outlives
// every single statement and has rules of its own (a declaration is good
// while its folder entry and fields stay; a compiled statement while every
// declaration it uses stays).
#include <sqlite3.h>

#include <algorithm>

#include "engine/src/sql/connection_internal.h"
#include "engine/src/sql/sql_connection.h"
#include "engine/src/sql/sql_text.h"

namespace engine {

std::string QuoteName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}
namespace {

// A name as SQLite compares names: ASCII letters without regard to case.
void NameKey(std::string_view name, std::string& key) {
  key.assign(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}
std::string NameKey(std::string_view name) {
  std::string key;
  NameKey(name, key);
  return key;
}

// Kept between statements, per connection.
constexpr size_t kMaxKeptStatements = 64;
constexpr size_t kMaxKeptText = 16384;
constexpr size_t kMaxDeclared = 256;

}  // namespace

Declared* SqlConnection::Declaration(uint64_t id) const {
  auto it = cache_->by_id.find(id);
  return it == cache_->by_id.end() ? nullptr : it->second.get();
}

Declared* SqlConnection::DeclarationNamed(std::string_view name) const {
  if (cache_->by_name.empty()) return nullptr;
  std::string& key = cache_->key;
  NameKey(name, key);
  auto it = cache_->by_name.find(key);
  return it == cache_->by_name.end() ? nullptr : it->second;
}

void SqlConnection::ForgetStatements() {
  for (auto& [text, c] : cache_->statements) sqlite3_finalize(c.stmt);
  cache_->statements.clear();
  cache_->lru.clear();
}

void SqlConnection::Bind(RunningStatement& run, const std::string& name) {
  auto found = FindTable(run.folder, name);
  if (!found) throw EngineError(DBIERR_NOSUCHTABLE, "table " + name + " does not exist", {"table " + name, "", "", ""});
  Declare(run, name, BindNew(run, *found));
}

void SqlConnection::Declare(RunningStatement& run, const std::string& name, Binding& b) {
  // A new table changes SQLite's schema, which every compiled statement
  // depends on.
  ForgetStatements();
  auto owned = std::make_unique<Declared>();
  Declared& d = *owned;
  d.id = cache_->next_id++;
  d.name = name;
  d.table = b.table;
  d.fields = b.fields;
  d.rows = b.rows;
  cache_->by_id.emplace(d.id, std::move(owned));
  try {
    Internal(run, "CREATE VIRTUAL TABLE temp." + QuoteName(name) + " USING tarn(" + std::to_string(d.id) + ")");
  } catch (...) {
    cache_->by_id.erase(d.id);
    throw;
  }
  cache_->by_name[NameKey(name)] = &d;
  d.bound = &b;
  b.sql_names.push_back(name);
  run.used.push_back(&d);
}

void SqlConnection::Undeclare(RunningStatement& run, Declared& d) {
  ForgetStatements();
  Internal(run, "DROP TABLE temp." + QuoteName(d.name));
  const uint64_t id = d.id;
  cache_->by_name.erase(NameKey(d.name));
  cache_->by_id.erase(id);
}

void SqlConnection::DropStale(RunningStatement& run) {
  std::vector<Declared*> stale;
  stale.swap(run.stale);
  for (Declared* d : stale) Undeclare(run, *d);
}

void SqlConnection::UndeclareAll(RunningStatement& run) {
  while (!cache_->by_id.empty()) Undeclare(run, *cache_->by_id.begin()->second);
}

// Declarations that a statement would not see as it sees a new table are
// dropped before it is compiled, so that it binds them afresh:
// - a name qualified by "temp" names no table of the folder, but would
//   find a declared one;
// - SQLite matches names without regard to ASCII case, where the folder
//   lookup prefers the exact spelling, which may be another file.
void SqlConnection::DropUnseen(RunningStatement& run, const std::vector<Token>& tokens) {
  if (cache_->by_id.empty()) return;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if ((t.kind == Token::Word || t.kind == Token::Quoted) && tokens[i + 1].kind == Token::Punct &&
        tokens[i + 1].text == "." && sqlite3_stricmp(t.text.c_str(), "temp") == 0)
      return UndeclareAll(run);
  }
  for (const std::string& name : run.names)
    if (Declared* d = DeclarationNamed(name); d && d->name != name) Undeclare(run, *d);
}

// After a compile that failed: each declaration that the statement names
// whose folder entry or fields are no longer those it was declared for is
// marked stale (the header read under a lock let go at once). A compile
// that succeeds meets such a change when its tables are locked, but one
// against the old fields may fail first (a write of every new field, a
// field that is new). True when one is marked; a header that cannot be
// read leaves the compile's own error to be reported.
bool SqlConnection::FindStaleDeclarations(RunningStatement& run) {
  run.declarations_checked = true;
  for (const std::string& name : run.names) {
    Declared* d = DeclarationNamed(name);
    if (!d || std::find(run.stale.begin(), run.stale.end(), d) != run.stale.end()) continue;
    try {
      const auto found = FindTable(run.folder, d->name);
      if (found && *found == d->table &&
          SameFields(OpenTable(*found, OpenMode::Read, run.LockWaitLeft())->Fields(), d->fields))
        continue;
    } catch (const std::exception&) {
      continue;
    }
    run.stale.push_back(d);
  }
  return !run.stale.empty();
}

bool SqlConnection::Reuse(RunningStatement& run, const std::string& text, sqlite3_stmt*& stmt) {
  auto it = cache_->statements.find(text);
  if (it == cache_->statements.end()) return false;
  Compiled& c = it->second;
  for (Declared* d : c.uses) Use(run, *d);
  if (!run.stale.empty()) {
    DropStale(run);  // and with it this statement
    return false;
  }
  stmt = c.stmt;
  run.written = c.written;
  cache_->lru.splice(cache_->lru.begin(), cache_->lru, c.age);
  return true;
}

bool SqlConnection::Keep(RunningStatement& run, const std::string& text, sqlite3_stmt* stmt) {
  // A plan over several tables depends on their sizes when compiled; a
  // statement over one table or none always gets the same plan.
  if (run.used.size() > 1 || text.size() > kMaxKeptText || cache_->statements.count(text)) return false;
  if (cache_->statements.size() >= kMaxKeptStatements) {
    auto old = cache_->statements.find(cache_->lru.back());
    sqlite3_finalize(old->second.stmt);
    cache_->statements.erase(old);
    cache_->lru.pop_back();
  }
  cache_->lru.push_front(text);
  cache_->statements.emplace(text, Compiled{stmt, run.used, run.written, cache_->lru.begin()});
  return true;
}

void SqlConnection::Unbind(RunningStatement& run) {
  for (Declared* d : run.used) d->bound = nullptr;
  run.used.clear();
  run.bindings.clear();
  run.locked = false;
}

void SqlConnection::EndStatement(RunningStatement& run) noexcept {
  Unbind(run);
  try {
    DropStale(run);  // found stale by a statement that failed before it could drop them
    if (cache_->by_id.size() > kMaxDeclared) UndeclareAll(run);
  } catch (...) {
  }
}

}  // namespace engine
