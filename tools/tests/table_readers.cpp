/*
 * Reads tables back for the tests, either through the engine in this process or by running an
 * outside reader as a shell command and splitting its standard output into lines. The Python and
 * Perl readers are scripts held as text here. They are written into one temporary folder when
 * first used, and that folder is removed at exit. Capture runs each command through popen and
 * sends its standard error to a temporary file. Every reader fills an sTReadResult: the rows are
 * the output lines, and the error text holds the complaint of a failed run.
 */
#include "tools/tests/table_readers.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "engine/src/engine_test_util.h"

namespace tarn::tool::testing {
namespace {

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so a'b becomes 'a'\''b' and still reaches the command as one argument.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Rows are the reader's standard output; what it says on standard error
// (pxlib warns of a table whose counts disagree, for one) is no row and
// goes into the error text of a failed run.
sTReadResult Capture(const std::string& command) {
  sTReadResult r;
  std::string err_path = (std::filesystem::temp_directory_path() / "tarn_reader_err_XXXXXX").string();
  // mkstemp rewrites the trailing XXXXXX in place, so the writable buffer from data() is passed;
  // the descriptor is closed at once because only the name is used, for the shell redirection.
  const int err_fd = ::mkstemp(err_path.data());
  if (err_fd < 0) {
    r.error = "mkstemp failed";
    return r;
  }
  ::close(err_fd);
  // The redirection is appended to the whole command, so it catches the standard error of the
  // command's last part.
  FILE* p = ::popen((command + " 2>" + Quote(err_path)).c_str(), "r");
  if (p == nullptr) {
    std::filesystem::remove(err_path);
    r.error = "popen failed";
    return r;
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns its raw wait status, so on Linux an exit code of 1
  // shows in the error text as 256.
  const int status = ::pclose(p);
  std::ifstream err_in(err_path, std::ios::binary);
  const std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing.
  std::filesystem::remove(err_path, ec);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) r.rows.push_back(line);
  // Success depends on the exit status alone; anything written to standard error by a run that
  // succeeds is dropped.
  r.ok = status == 0;
  // Standard output follows the error text, so rows printed before a failure are kept in the
  // message.
  if (!r.ok) r.error = "exit status " + std::to_string(status) + ": " + err + out;
  return r;
}

// The scripts live in a folder of their own for the whole test program.
std::string Script(const std::string& name, const char* text) {
  // The folder is shared by every call, and the mutex makes its creation happen once even when
  // tests run in parallel.
  static std::mutex m;
  static std::string dir;
  std::lock_guard<std::mutex> g(m);
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn_readers_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    std::atexit([] { std::filesystem::remove_all(dir); });
  }
  const std::string path = dir + "/" + name;
  // A script is written only if its file is absent, so a later call with the same name gets the
  // first text whatever it passes.
  if (!std::filesystem::exists(path)) std::ofstream(path) << text;
  return path;
}

// Skips deleted records, prints a null as <null>, strips trailing blanks from strings and prints a
// whole float without decimals, joining the fields with '|'.
const char kPython[] = R"PY(
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
def fmt(v):
    if v is None: return '<null>'
    if isinstance(v, str): return v.rstrip()
    if isinstance(v, float) and v.is_integer(): return '%d' % v
    return '%s' % v
for r in t:
    if dbf.is_deleted(r): continue
    print('|'.join(fmt(r[i]) for i in range(len(r))))
)PY";

// get_record gives the deletion flag first and then the values. A value that looks numeric is
// turned into a number, so " 12.50 " prints 12.5; other values lose their trailing blanks.
const char kPerl[] =
    "use XBase; my $t = XBase->new(shift) or die XBase->errstr;\n"
    "for my $i (0 .. $t->last_record) { my ($del, @v) = $t->get_record($i);\n"
    "  die XBase->errstr unless defined $del; next if $del;\n"
    "  print join('|', map { !defined $_ ? '<null>' : /^\\s*-?\\d+(\\.\\d+)?\\s*$/ ? $_ + 0 : s/\\s+$//r } @v),"
    " \"\\n\"; }\n";

}  // namespace

sTReadResult EngineRows(const std::string& folder, const std::string& sql) {
  using namespace engine::testing;
  static std::once_flag started;
  // The engine is started once per process, the first time any test reads through it.
  std::call_once(started, [] { DbiInitFn(300, nullptr); });
  sTReadResult r;
  hDBIDb db = 0;
  if (DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db) != 0 ||
      DbiSetDirectory(db, Cp(folder).c_str()) != 0) {
    r.error = "folder does not open: " + LastError();
    // Opening may have made a handle even when setting the directory failed, so a nonzero db is
    // closed.
    if (db) DbiCloseDatabase(&db);
    return r;
  }
  hDBIStmt st = 0;
  hDBICur cur = 0;
  // Each step runs only if the previous one returned 0, and rc keeps the first failure.
  DBIResult rc = DbiQAlloc(db, qrylangSQL, &st);
  if (rc == 0) rc = DbiQPrepare(st, Cp(sql).c_str());
  if (rc == 0) rc = DbiQExec(st, &cur);
  if (rc != 0) {
    r.error = LastError();
  } else if (cur) {
    const Rows rows = ReadCursor(cur);
    for (const auto& row : rows.rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
      r.rows.push_back(line);
    }
    r.ok = true;
    DbiCloseCursor(&cur);
  }
  // The statement is freed before the database it belongs to is closed.
  if (st) DbiQFree(&st);
  DbiCloseDatabase(&db);
  return r;
}

sTReadResult PythonDbfRows(const std::string& file) {
  // PYTHONIOENCODING makes the script write UTF-8 whatever the locale, so non-ASCII text prints
  // instead of failing.
  return Capture("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + Quote(Script("read.py", kPython)) + " " + Quote(file));
}

sTReadResult PerlXBaseRows(const std::string& file) {
  return Capture("/usr/bin/perl " + Quote(Script("read.pl", kPerl)) + " " + Quote(file));
}

// The pxlib reader is a program of its own, run with the table file as its only argument.
sTReadResult PxlibRows(const std::string& file) { return Capture(Quote(TARN_PXREAD) + " " + Quote(file)); }

}  // namespace tarn::tool::testing
