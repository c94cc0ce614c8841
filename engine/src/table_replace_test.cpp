// Putting a table's files in place and what a crash leaves of it, through
// the engine's C interface: saves, commits and creates stopped at their
// steps, and journals and records of creates that the next opener cannot read.
#include "engine/src/table_replace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <tuple>

#include "engine/include/idapi.h"
#include "engine/src/engine_test_util.h"
#include "engine/src/file_util.h"
#include "engine/src/formats.h"
#include "kel/core/testing/unprivileged.h"

namespace engine::testing {
namespace {

using V = std::vector<std::string>;

std::string FileBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Ends the fault seam however a test ends.
struct FaultSeam {
  explicit FaultSeam(std::function<int(FileCall, const std::string&)> fault) {
    SetFileFaultForTesting(std::move(fault));
  }
  FaultSeam(const FaultSeam&) = delete;
  FaultSeam& operator=(const FaultSeam&) = delete;
  ~FaultSeam() { SetFileFaultForTesting(nullptr); }
};

// A pipe's two ends, closed when it goes.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void Signal() const { EXPECT_EQ(write(fd[1], "x", 1), 1); }
  // False when nothing comes within a few seconds.
  bool Wait() const {
    struct pollfd p{fd[0], POLLIN, 0};
    char c;
    return poll(&p, 1, 10000) == 1 && read(fd[0], &c, 1) == 1;
  }
};

class Replace : public EngineFixture {
 public:
  // For the road's users below.
  using EngineFixture::Exec;
  using EngineFixture::Ok;
  using EngineFixture::Save;

  // A table src of three rows whose memos read "new 1" to "new 3", and s.
  void SetUp() override {
    EngineFixture::SetUp();
    Ok("CREATE TABLE src (id INTEGER, note MEMO)");
    for (int i = 1; i <= 3; ++i)
      Ok("INSERT INTO src VALUES (" + std::to_string(i) + ", 'new " + std::to_string(i) + "')");
    MakeOld();
  }

  // s: two rows whose memos read "old".
  void MakeOld() {
    ASSERT_EQ(Save("SELECT id, note FROM src WHERE id < 3", "s", "DBASE"), 0) << last_error_;
    Ok("UPDATE s SET note = 'old'");
  }

  // `run` in a process that ends at `step`.
  void StoppedAt(const std::string& step, const std::function<void()>& run) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetReplaceStepHookForTesting([&](const std::string& s) {
        if (s == step) _exit(0);
      });
      run();
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it did not stop at " << step;
  }

  // The save of src over s, in a process that ends at `step`.
  void SaveStoppedAt(const std::string& step) {
    StoppedAt(step, [&] { Save("SELECT id, note FROM src", "s", "DBASE"); });
  }

  // The rows of a table, or the code of the failed query.
  struct Read {
    DBIResult rc = 0;
    std::vector<V> rows;
    bool operator==(const Read&) const = default;
    friend void PrintTo(const Read& r, std::ostream* os) {
      *os << "code " << r.rc << ",";
      for (const V& row : r.rows) *os << " (" << row.at(0) << ", " << row.at(1).substr(0, 20) << ")";
    }
  };
  Read ReadTable(const std::string& table, hDBIDb db = 0) {
    hDBIStmt st = 0;
    hDBICur cur = 0;
    Read out;
    EXPECT_EQ(DbiQAlloc(db ? db : db_, qrylangSQL, &st), 0);
    EXPECT_EQ(DbiQPrepare(st, Cp("SELECT id, note FROM " + table + " ORDER BY id").c_str()), 0);
    out.rc = DbiQExec(st, &cur);
    if (out.rc) last_error_ = LastError();
    DbiQFree(&st);
    if (cur) {
      out.rows = ReadCursor(cur).rows;
      DbiCloseCursor(&cur);
    }
    return out;
  }

  // The names in the folder that are not the tables src, s and c.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      const std::string stem = n.substr(0, n.find('.'));
      if (n[0] == '.' || (stem != "src" && stem != "s" && stem != "c")) out.push_back(n);
    }
    return out;
  }

  std::vector<std::string> WorkFolders() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("~tarn", 0) == 0) out.push_back(n);
    }
    return out;
  }

  void CleanUp(const struct RoadUser& u);

  const std::vector<V> old_rows_{{"1", "old"}, {"2", "old"}};
  const std::vector<V> new_rows_{{"1", "new 1"}, {"2", "new 2"}, {"3", "new 3"}};
};

// Each user of the road: the statement, its table as SQL names it, the
// table before it (an error code when there is none) and after it, and the
// steps of the road it passes.
struct RoadUser {
  const char* what;
  std::string table;
  std::function<void(Replace&)> prepare;
  std::function<DBIResult(Replace&)> run;
  std::vector<std::string> steps;  // file names: "built", "written", "record x", "journal x", "moved x"
};

std::vector<RoadUser> RoadUsers() {
  auto old_paradox = [](Replace& t) {
    ASSERT_EQ(t.Save("SELECT id, note FROM src WHERE id < 3", "s", "PARADOX"), 0);
    t.Ok("UPDATE \"s.db\" SET note = 'old'");
  };
  return {
      {"dBASE save over a table", "s", [](Replace& t) { t.MakeOld(); },
       [](Replace& t) { return t.Save("SELECT id, note FROM src", "s", "DBASE"); },
       {"built", "journal s.dbf", "moved s.dbt", "moved s.dbf"}},
      {"Paradox save over a table", "\"s.db\"", old_paradox,
       [](Replace& t) { return t.Save("SELECT id, note FROM src", "s", "PARADOX"); },
       {"built", "journal s.db", "moved s.mb", "moved s.db"}},
      {"Paradox commit that writes the table anew", "\"s.db\"", old_paradox,
       [](Replace& t) { return t.Exec("UPDATE \"s.db\" SET note = 'new ' || id"); },
       {"written", "journal s.db", "moved s.mb", "moved s.db"}},
      {"dBASE create", "c", [](Replace& t) { t.Exec("DROP TABLE c"); },
       [](Replace& t) { return t.Exec("CREATE TABLE c (id INTEGER, note MEMO)"); },
       {"record c.dbf", "moved c.dbf", "moved c.dbt"}},
      {"dBASE save into a new name", "c", [](Replace& t) { t.Exec("DROP TABLE c"); },
       [](Replace& t) { return t.Save("SELECT id, note FROM src", "c", "DBASE"); },
       {"record c.dbf", "moved c.dbf", "moved c.dbt"}},
      {"Paradox create", "\"c.db\"", [](Replace& t) { t.Exec("DROP TABLE \"c.db\""); },
       [](Replace& t) { return t.Exec("CREATE TABLE \"c.db\" (id INTEGER, note MEMO)"); },
       {"record c.db", "moved c.db", "moved c.mb"}},
  };
}

// The ways the road's record `name` (a journal, a create's record) cannot
// be read: its open or read fails, or its bytes are not those written
// (`damaged`, with bytes after its closing line, with CR LF line ends, cut
// short, empty, or longer than any the engine writes). A record is written
// whole before it is acted on, so none of these is one never finished.
struct Unreadable {
  const char* what;
  std::function<int(FileCall, const std::string&)> fault;  // else the record's bytes are changed
  std::function<std::string(const std::string& written)> damage;
  // What is at its name while it cannot be read.
  std::string Bytes(const std::string& written) const { return fault ? written : damage(written); }
};
std::vector<Unreadable> UnreadableCases(const std::string& name, const std::string& damaged) {
  return {
      {"its open fails",
       [=](FileCall c, const std::string& n) { return c == FileCall::Open && n == name ? EMFILE : 0; }, nullptr},
      {"its read fails",
       [=](FileCall c, const std::string& n) { return c == FileCall::Read && n.find(name) != std::string::npos ? EIO : 0; },
       nullptr},
      {"it is damaged", nullptr, [=](const std::string&) { return damaged; }},
      {"it is over 1 MiB", nullptr, [](const std::string&) { return std::string(1 << 20, '\n') + "end\n"; }},
      {"bytes follow its closing line", nullptr, [](const std::string& w) { return w + "\n"; }},
      {"its lines end in CR LF", nullptr,
       [](const std::string& w) { return std::regex_replace(w, std::regex("\n"), "\r\n"); }},
      {"it is cut short", nullptr, [](const std::string& w) { return w.substr(0, w.size() - 9); }},
      {"it is empty", nullptr, [](const std::string&) { return std::string(); }},
  };
}

// The step as the road names it: with the file's path.
std::string StepIn(const std::string& dir, const std::string& step) {
  const size_t blank = step.find(' ');
  return blank == std::string::npos ? step : step.substr(0, blank + 1) + dir + "/" + step.substr(blank + 1);
}

// A save stopped after its memo file went into place leaves the new .dbt
// beside the old .dbf and the journal that finishes the pair. A journal
// that cannot be read at that moment (its open or read fails, it is not as
// written) is neither finished nor taken for an unfinished one: the table
// does not open for writing, and the journal and its work folder stay until
// an open can read it.
TEST_F(Replace, AJournalThatCannotBeReadStaysAndTheTableIsNotWritten) {
  const std::string journal = dir_ + "/.s.dbf.replace";
  for (const Unreadable& c :
       UnreadableCases(".s.dbf.replace", "tarn replacement 1\nmove\t../elsewhere/s.dbf\ts.dbf\nend\n")) {
    SCOPED_TRACE(c.what);
    SaveStoppedAt("moved " + dir_ + "/s.dbt");
    ASSERT_TRUE(std::filesystem::exists(journal));
    ASSERT_EQ(WorkFolders().size(), 1u);
    const std::string written = FileBytes(journal);
    {
      FaultSeam seam(c.fault);
      if (!c.fault) WriteFile(journal, c.Bytes(written));
      hDBIDb db = Open(dir_);  // the open's clean-up leaves what it cannot read
      EXPECT_EQ(Exec("INSERT INTO s VALUES (9, 'nine')", db), DBIERR_IO);
      EXPECT_NE(last_error_.find(".s.dbf.replace"), std::string::npos) << last_error_;
      DbiCloseDatabase(&db);
      EXPECT_EQ(FileBytes(journal), c.Bytes(written));
      EXPECT_EQ(WorkFolders().size(), 1u) << "the work folder that the journal may name stays";
    }
    WriteFile(journal, written);
    Ok("INSERT INTO s VALUES (4, 'four')");
    std::vector<V> expected = new_rows_;
    expected.push_back({"4", "four"});
    EXPECT_EQ(Query("SELECT id, note FROM s ORDER BY id").rows, expected);
    hDBIDb db = Open(dir_);
    DbiCloseDatabase(&db);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
    MakeOld();
  }
}

// A journal without its closing line was never finished: nothing was
// renamed after it, so it goes and the table is the old one.
TEST_F(Replace, AnUnfinishedJournalGoesAndTheTableStaysTheOldOne) {
  SaveStoppedAt("built");
  const std::string work = WorkFolders().at(0);
  WriteFile(dir_ + "/.s.dbf.replace", "tarn replacement 1\nmove\t" + work + "/s.dbt\ts.dbt\nmove\t" + work + "/s.d");
  EXPECT_EQ(Query("SELECT id, note FROM s ORDER BY id").rows, old_rows_);
  Ok("INSERT INTO s VALUES (3, 'three')");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.s.dbf.replace"));
  hDBIDb db = Open(dir_);
  DbiCloseDatabase(&db);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM s").rows, (std::vector<V>{{"3"}}));
}

// Once the folder is opened again and the table opened for writing, nothing
// of the road is left.
void Replace::CleanUp(const RoadUser& u) {
  hDBIDb db = Open(dir_);
  DbiCloseDatabase(&db);
  Exec("DELETE FROM " + u.table + " WHERE id < 0");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Every user of the road, in a process that ends at each of its steps:
// this process (whose folder was opened before, so no clean-up of an open
// runs) then reads the table old or new, never old files beside new ones,
// since a reader that finds a journal or a create's record has it finished
// first; and once the folder is opened again nothing of the road is left.
TEST_F(Replace, EveryUserStoppedAtEachStepLeavesTheOldTableOrTheNew) {
  for (const RoadUser& u : RoadUsers()) {
    u.prepare(*this);
    const Read before = ReadTable(u.table);
    ASSERT_EQ(u.run(*this), 0) << u.what << ": " << last_error_;
    const Read after = ReadTable(u.table);
    ASSERT_NE(before, after) << u.what;
    for (size_t i = 0; i < u.steps.size(); ++i) {
      const std::string step = StepIn(dir_, u.steps[i]);
      SCOPED_TRACE(std::string(u.what) + ", stopped at " + step);
      u.prepare(*this);
      ASSERT_EQ(ReadTable(u.table), before);
      StoppedAt(step, [&] { u.run(*this); });
      const bool done = u.steps[i].rfind("journal", 0) == 0 || u.steps[i].rfind("moved", 0) == 0;
      EXPECT_EQ(ReadTable(u.table), done ? after : before) << last_error_;
      CleanUp(u);
    }
  }
}

// Every user of the road, with each call that changes a file (write, sync,
// rename, link, unlink, new folder) failing alone, and with every call from
// that one on failing (as a crash would stop them): the statement fails
// with an I/O error, and the table is old or new, never a mix: old when the
// error says the table is as it was, new when it says the next open
// finishes the replacement. Once the folder is opened again nothing of the
// road is left.
TEST_F(Replace, EveryUserWithEachFileCallFailingLeavesTheOldTableOrTheNew) {
  for (const RoadUser& u : RoadUsers()) {
    u.prepare(*this);
    const Read before = ReadTable(u.table);
    ASSERT_EQ(u.run(*this), 0) << u.what << ": " << last_error_;
    const Read after = ReadTable(u.table);
    // The calls before the first sync write the new table aside, which
    // nothing else sees; the road starts there.
    int first = -1, calls = 0;
    {
      u.prepare(*this);
      FaultSeam count([&](FileCall c, const std::string&) {
        if (c != FileCall::Open && c != FileCall::Read && first < 0) {
          if (c == FileCall::Sync) first = calls;
          ++calls;
        }
        return 0;
      });
      ASSERT_EQ(u.run(*this), 0);
    }
    ASSERT_GE(first, 0);
    for (int failures : {1, 1000}) {
      for (int k = first;; ++k) {
        SCOPED_TRACE(std::string(u.what) + ": " + std::to_string(failures) + " from change " + std::to_string(k));
        ASSERT_LT(k, first + 40);
        u.prepare(*this);
        FailWritesAfterForTesting(k, failures);
        const DBIResult rc = u.run(*this);
        FailWritesAfterForTesting(-1);
        const std::string what = last_error_;
        const Read now = ReadTable(u.table);
        if (rc == 0) {
          EXPECT_EQ(now, after);
          break;
        }
        EXPECT_EQ(rc, DBIERR_IO) << what;
        if (what.find("is as it was") != std::string::npos || what.find("was not made") != std::string::npos) {
          EXPECT_EQ(now, before) << what;
        } else if (what.find("replacement is finished when") != std::string::npos ||
                   what.find("new table is in place") != std::string::npos) {
          EXPECT_EQ(now, after) << what;
        } else {
          EXPECT_TRUE(now == before || now == after) << what;
        }
        CleanUp(u);
      }
    }
  }
}

// Every user of the road, and DROP TABLE, with each listing of a folder
// failing in turn (its open, as with a full descriptor table, or its read):
// the statement fails with an I/O error or succeeds, and the table is old
// or new, whole: a memo file is never taken for a stale one and removed, a
// table dropped leaves no file of its own behind, and a dropped or new one
// none at all when it is not there.
TEST_F(Replace, EveryUserWithEachListingFailingLeavesTheOldTableOrTheNew) {
  std::vector<RoadUser> users = RoadUsers();
  users.push_back({"dBASE DROP", "s", [](Replace& t) { t.MakeOld(); },
                   [](Replace& t) { return t.Exec("DROP TABLE s"); }, {}});
  users.push_back({"Paradox DROP", "\"s.db\"",
                   [](Replace& t) { ASSERT_EQ(t.Save("SELECT id, note FROM src", "s", "PARADOX"), 0); },
                   [](Replace& t) { return t.Exec("DROP TABLE \"s.db\""); }, {}});
  // The files of the table as SQL names it.
  auto files_of = [&](const std::string& table) {
    const bool px = table[0] == '"';
    const std::string stem = px ? table.substr(1, 1) : table;
    std::vector<std::string> out;
    for (const char* ext : px ? std::vector<const char*>{".db", ".mb"} : std::vector<const char*>{".dbf", ".dbt"})
      if (std::filesystem::exists(dir_ + "/" + stem + ext)) out.push_back(stem + ext);
    return out;
  };
  for (const RoadUser& u : users) {
    u.prepare(*this);
    const Read before = ReadTable(u.table);
    ASSERT_EQ(u.run(*this), 0) << u.what << ": " << last_error_;
    const Read after = ReadTable(u.table);
    for (FileCall failing : {FileCall::Open, FileCall::Read}) {
      for (int k = 0;; ++k) {
        SCOPED_TRACE(std::string(u.what) + ": listing " + std::to_string(k) + (failing == FileCall::Open ? " cannot be opened" : " cannot be read"));
        ASSERT_LT(k, 100);
        u.prepare(*this);
        int listings = 0;
        std::string failed;
        DBIResult rc;
        {
          FaultSeam seam([&](FileCall c, const std::string& name) {
            if (c != failing || name.rfind(dir_, 0) != 0 || listings++ != k) return 0;
            failed = name;
            return c == FileCall::Open ? EMFILE : EIO;
          });
          rc = u.run(*this);
        }
        const std::string what = last_error_;
        const Read now = ReadTable(u.table);
        if (failed.empty()) {
          EXPECT_EQ(rc, 0) << what;
          EXPECT_EQ(now, after);
          break;
        }
        EXPECT_TRUE(rc == 0 || rc == DBIERR_IO) << what;
        EXPECT_TRUE(now == before || now == after) << "listing of " << failed << " failed; " << what;
        if (now.rc == DBIERR_NOSUCHTABLE) {
          EXPECT_EQ(files_of(u.table), std::vector<std::string>{});
        }
        CleanUp(u);
      }
    }
  }
}

// A reader that finds a journal, or the record of a create of its table
// file, but may not write the table cannot finish it: it gets an error
// naming the table, never the old table file beside the new memo file, nor
// a table file without its memo file.
TEST_F(Replace, AReaderThatCannotFinishAJournalOrACreateGetsAnError) {
  struct Case {
    const char* what;
    std::string table;
    std::function<void()> stop;
    std::vector<V> rows;
  } cases[] = {
      {"a save's journal", "s", [&] { SaveStoppedAt("moved " + dir_ + "/s.dbt"); }, new_rows_},
      {"a create's record", "c",
       [&] { StoppedAt("moved " + dir_ + "/c.dbf", [&] { Exec("CREATE TABLE c (id INTEGER, note MEMO)"); }); }, {}},
  };
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.stop();
    std::string why;
    const int failed = kel::testing::RunUnprivileged(
        [&] {
          const Read r = ReadTable(c.table);
          if (r.rc != DBIERR_IO) return 1;
          if (last_error_.find(c.table + ".dbf") == std::string::npos ||
              last_error_.find("half replaced") == std::string::npos)
            return 2;
          return 0;
        },
        &why);
    if (failed < 0) GTEST_SKIP() << why;
    EXPECT_EQ(failed, 0) << "first failed check";
    EXPECT_EQ(ReadTable(c.table), (Read{0, c.rows})) << last_error_;
  }
}

// Two processes create one table at once, the first stopped just after its
// first step until the second has tried: one gets the table, the other
// "table exists" having moved nothing, and the table is whole (its memo
// file is its maker's).
TEST_F(Replace, TwoProcessesCreatingOneTableNeverTakeEachOthersFiles) {
  for (const std::string& table : {std::string("c"), std::string("\"c.db\"")}) {
    SCOPED_TRACE(table);
    Pipe paused, go;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool once = true;
      SetReplaceStepHookForTesting([&](const std::string& s) {
        if (!once || s.rfind("moved " + dir_ + "/", 0) != 0) return;
        once = false;
        paused.Signal();
        if (!go.Wait()) _exit(3);
      });
      const DBIResult rc = Exec("CREATE TABLE " + table + " (id INTEGER, note MEMO)");
      _exit(rc == 0 ? 0 : rc == DBIERR_TABLEEXISTS ? 1 : 2);
    }
    ASSERT_TRUE(paused.Wait());
    const DBIResult here = Exec("CREATE TABLE " + table + " (id INTEGER, note MEMO)");
    go.Signal();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int there = WEXITSTATUS(status);
    EXPECT_TRUE((here == 0 && there == 1) || (here == DBIERR_TABLEEXISTS && there == 0))
        << "here " << here << " (" << last_error_ << "), there " << there;
    Ok("INSERT INTO " + table + " VALUES (1, '" + std::string(600, 'm') + "')");
    EXPECT_EQ(ReadTable(table).rows, (std::vector<V>{{"1", std::string(600, 'm')}}));
    hDBIDb db = Open(dir_);
    DbiCloseDatabase(&db);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    Ok("DROP TABLE " + table);
  }
}

// A new table is locked from the moment its table file is in place until
// its companions are too: a writer that finds it meanwhile waits, and a
// memo file it commits is not replaced by the create's.
TEST_F(Replace, ANewTableIsLockedUntilItsCompanionsAreInPlace) {
  struct Case {
    const char* table;
    std::string file;
    TableKind kind;
  };
  for (const Case& c : {Case{"c", "c.dbf", TableKind::Dbase}, Case{"\"c.db\"", "c.db", TableKind::Paradox}}) {
    const std::string& file = c.file;
    const char* table = c.table;
    const TableKind kind = c.kind;
    uint16_t code = 0;
    SetReplaceStepHookForTesting([&](const std::string& step) {
      if (step != "moved " + dir_ + "/" + file) return;
      try {
        OpenTable(FoundTable{Folder::Open(dir_), file, kind}, OpenMode::Write, std::chrono::milliseconds(50));
      } catch (const TableError& e) {
        code = e.code();
      }
    });
    Ok(std::string("CREATE TABLE ") + table + " (id INTEGER, note MEMO)");
    SetReplaceStepHookForTesting(nullptr);
    EXPECT_EQ(code, kErrTableLocked) << file;
  }
}

// Where the file system refuses RENAME_NOREPLACE, a new table goes into its
// place by a link and the old name's removal; where links are refused too,
// the create fails with an I/O error and nothing is moved: never a plain
// rename, which would replace a table made meanwhile.
TEST_F(Replace, ACreateWhereNoReplaceIsRefusedLinksOrFails) {
  for (const std::string& table : {std::string("c"), std::string("\"c.db\"")}) {
    SCOPED_TRACE(table);
    const std::string file = table == "c" ? "c.dbf" : "c.db";
    int links = 0;
    {
      FaultSeam refused([&](FileCall c, const std::string& name) {
        if (name != file) return 0;
        if (c == FileCall::Link) ++links;
        return c == FileCall::Rename ? EINVAL : 0;
      });
      Ok("CREATE TABLE " + table + " (id INTEGER, note MEMO)");
    }
    EXPECT_EQ(links, 1);
    Ok("INSERT INTO " + table + " VALUES (1, 'one')");
    EXPECT_EQ(ReadTable(table).rows, (std::vector<V>{{"1", "one"}}));
    Ok("DROP TABLE " + table);
    {
      FaultSeam refused([&](FileCall c, const std::string& name) {
        return name == file && (c == FileCall::Rename || c == FileCall::Link) ? (c == FileCall::Rename ? EINVAL : EPERM)
                                                                              : 0;
      });
      EXPECT_EQ(Exec("CREATE TABLE " + table + " (id INTEGER, note MEMO)"), DBIERR_IO);
    }
    EXPECT_EQ(ReadTable(table).rc, DBIERR_NOSUCHTABLE);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// A new table, made by CREATE TABLE or by a save into a new name, in a
// process killed at each step of its road: whoever comes next, a reader
// that opens the table itself or the next open of the folder, finds the
// whole new table (its rows and memos read back, and it takes new ones) or
// no table and the name free again; never a table without its memo file.
// Once the folder is opened no work folder is left.
TEST_F(Replace, ANewTableKilledAtEachStepIsWholeOrNotThere) {
  const std::string memo(600, 'm');  // longer than either format keeps in the table file
  Ok("UPDATE src SET note = 'new ' || id || '" + memo + "'");
  const std::vector<V> saved{{"1", "new 1" + memo}, {"2", "new 2" + memo}, {"3", "new 3" + memo}};
  struct Case {
    const char* what;
    std::string table, file;
    TableKind kind;
    std::function<DBIResult(Replace&)> run;
    std::vector<V> rows;
  } cases[] = {
      {"dBASE create", "c", "c.dbf", TableKind::Dbase,
       [](Replace& t) { return t.Exec("CREATE TABLE c (id INTEGER, note MEMO)"); }, {}},
      {"Paradox create", "\"c.db\"", "c.db", TableKind::Paradox,
       [](Replace& t) { return t.Exec("CREATE TABLE \"c.db\" (id INTEGER, note MEMO)"); }, {}},
      {"dBASE save into a new name", "c", "c.dbf", TableKind::Dbase,
       [](Replace& t) { return t.Save("SELECT id, note FROM src", "c", "DBASE"); }, saved},
      {"Paradox save into a new name", "\"c.db\"", "c.db", TableKind::Paradox,
       [](Replace& t) { return t.Save("SELECT id, note FROM src", "c", "PARADOX"); }, saved},
  };
  for (const Case& c : cases) {
    // Its steps, a work folder's name left out (each run makes its own).
    auto step_of = [](const std::string& s) { return std::regex_replace(s, std::regex("/~tarn[^/]*/"), "/~tarn/"); };
    std::vector<std::string> steps;
    SetReplaceStepHookForTesting([&](const std::string& s) {
      if (std::find(steps.begin(), steps.end(), step_of(s)) == steps.end()) steps.push_back(step_of(s));
    });
    ASSERT_EQ(c.run(*this), 0) << c.what << ": " << last_error_;
    SetReplaceStepHookForTesting(nullptr);
    Ok("DROP TABLE " + c.table);
    ASSERT_FALSE(steps.empty()) << c.what;
    // The memos a reader of the table's own files finds, or the code it fails with.
    auto read_directly = [&]() -> std::pair<int, V> {
      try {
        auto table = OpenTable(FoundTable{Folder::Open(dir_), c.file, c.kind}, OpenMode::Read, std::chrono::seconds(5));
        V memos;
        for (uint64_t row = 0; row < table->RowCount(); ++row)
          memos.push_back(std::get<std::string>(table->ReadField(row, 1)));
        return {0, memos};
      } catch (const TableError& e) {
        return {e.code(), {}};
      }
    };
    auto whole_or_not_there = [&] {
      const auto [code, memos] = read_directly();
      if (code == kErrNoSuchTable) {
        EXPECT_EQ(ReadTable(c.table).rc, DBIERR_NOSUCHTABLE) << last_error_;
        ASSERT_EQ(c.run(*this), 0) << "the name is not free again: " << last_error_;
      } else {
        ASSERT_EQ(code, 0) << "the table is there, but not whole";
        V expected;
        for (const V& row : c.rows) expected.push_back(row[1]);
        EXPECT_EQ(memos, expected);
      }
      EXPECT_EQ(ReadTable(c.table), (Read{0, c.rows})) << last_error_;
      Ok("INSERT INTO " + c.table + " VALUES (9, 'nine " + memo + "')");
      EXPECT_EQ(Query("SELECT note FROM " + c.table + " WHERE id = 9").rows, (std::vector<V>{{"nine " + memo}}));
    };
    auto open_folder = [&] {
      hDBIDb db = Open(dir_);
      DbiCloseDatabase(&db);
      EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
    };
    for (const std::string& step : steps) {
      for (bool reader_first : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + ", killed at " + step +
                     (reader_first ? ", read first" : ", folder opened first"));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          SetReplaceStepHookForTesting([&](const std::string& s) {
            if (step_of(s) == step) kill(getpid(), SIGKILL);
          });
          c.run(*this);
          _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it did not stop there";
        if (reader_first) {
          whole_or_not_there();
          open_folder();
        } else {
          open_folder();
          whole_or_not_there();
        }
        Ok("DROP TABLE " + c.table);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
      }
    }
  }
}

// A create stopped once its table file is in place leaves the record that
// finishes it in its work folder. A record that cannot be read at that
// moment (its open or read fails, it is not as written) is never taken for
// none: the table is not read (it lacks its memo file), and the record and
// its work folder stay until an open can read it.
TEST_F(Replace, ARecordOfACreateThatCannotBeReadStaysAndTheTableIsNotRead) {
  for (const Unreadable& c :
       UnreadableCases("~tarn.create", "tarn create 1\ntable\tc.dbf\t1\t2\nmove\tc.dbt\t../c.dbt\nend\n")) {
    SCOPED_TRACE(c.what);
    StoppedAt("moved " + dir_ + "/c.dbf", [&] { Exec("CREATE TABLE c (id INTEGER, note MEMO)"); });
    ASSERT_EQ(WorkFolders().size(), 1u);
    const std::string work = WorkFolders().at(0);
    const std::string record = dir_ + "/" + work + "/~tarn.create";
    const std::string written = FileBytes(record);
    ASSERT_NE(written, "");
    {
      FaultSeam seam(c.fault);
      if (!c.fault) WriteFile(record, c.Bytes(written));
      EXPECT_EQ(ReadTable("c").rc, DBIERR_IO);
      EXPECT_NE(last_error_.find(work), std::string::npos) << last_error_;
      hDBIDb db = Open(dir_);  // the open's clean-up leaves what it cannot read
      DbiCloseDatabase(&db);
      EXPECT_EQ(FileBytes(record), c.Bytes(written));
    }
    WriteFile(record, written);
    Ok("INSERT INTO c VALUES (1, 'one')");
    EXPECT_EQ(ReadTable("c").rows, (std::vector<V>{{"1", "one"}}));
    hDBIDb db = Open(dir_);
    DbiCloseDatabase(&db);
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
    Ok("DROP TABLE c");
  }
}

// A create that died before its table file went into place leaves a work
// folder whose record names a file that never got there, and an empty memo
// file. Another table saved under that name meanwhile is not the recorded
// file: its readers and the next open of the folder leave it alone (the
// dead create's memo file is not put over its own), and the work folder
// goes.
TEST_F(Replace, ACreateThatDiedBeforeItsTableFileLeavesAnotherTableOfItsNameAlone) {
  const std::string memo(600, 'm');
  Ok("UPDATE src SET note = '" + memo + "' || id");
  const Read saved{0, {{"1", memo + "1"}, {"2", memo + "2"}, {"3", memo + "3"}}};
  for (const auto& [table, file, type] :
       {std::tuple{"c", "c.dbf", "DBASE"}, std::tuple{"\"c.db\"", "c.db", "PARADOX"}}) {
    SCOPED_TRACE(type);
    const std::string create = std::string("CREATE TABLE ") + table + " (id INTEGER, note MEMO)";
    StoppedAt("record " + dir_ + "/" + file, [&] { Exec(create); });
    ASSERT_EQ(WorkFolders().size(), 1u);
    ASSERT_EQ(Save("SELECT id, note FROM src", "c", type), 0) << last_error_;
    EXPECT_EQ(ReadTable(table), saved);
    hDBIDb db = Open(dir_);
    DbiCloseDatabase(&db);
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
    EXPECT_EQ(ReadTable(table), saved);
    Ok(std::string("DROP TABLE ") + table);
  }
}

// A save over a table gives the new files the owner and mode of the old
// ones, in both formats.
TEST_F(Replace, ASaveKeepsTheModeOfTheFilesItReplaces) {
  ASSERT_EQ(Save("SELECT id, note FROM src", "p", "PARADOX"), 0) << last_error_;
  for (const auto& [type, file, memo] :
       {std::tuple{"DBASE", "s.dbf", "s.dbt"}, std::tuple{"PARADOX", "p.db", "p.mb"}}) {
    SCOPED_TRACE(type);
    const std::string table = std::string(file).substr(0, 1);
    ASSERT_EQ(chmod((dir_ + "/" + file).c_str(), 0640), 0);
    ASSERT_EQ(chmod((dir_ + "/" + memo).c_str(), 0604), 0);
    ASSERT_EQ(Save("SELECT id, note FROM src", table, type), 0) << last_error_;
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((dir_ + "/" + memo).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
  }
}


// The owner and mode bits of a file, without following a link.
struct Owned {
  uid_t uid;
  mode_t mode;  // file type and every mode bit
  bool operator==(const Owned&) const = default;
  friend void PrintTo(const Owned& o, std::ostream* os) { *os << "uid " << o.uid << std::oct << " mode " << o.mode; }
};
Owned OwnedOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_mode};
}

// A file outside the database folder, root's and set-user-id, as a
// program such as passwd is; removed when it goes.
struct OutsideFile {
  std::string path;
  explicit OutsideFile(const std::string& p, const std::string& bytes) : path(p) {
    WriteFile(path, bytes);
    EXPECT_EQ(chmod(path.c_str(), 04755), 0);
  }
  OutsideFile(const OutsideFile&) = delete;
  OutsideFile& operator=(const OutsideFile&) = delete;
  ~OutsideFile() { std::filesystem::remove(path); }
};

// A user of the folder owns its tables, and while a save or a commit runs
// swaps the table or memo file for a link to a root-owned set-user-id file
// outside, and renames his own program over any new file he finds beside
// the table. The new files take the owner and mode of the table file that
// the statement locked (through its descriptor) or of a companion that is
// a regular file, never a set-id bit; the link's target is never looked
// at; and the new files are never within his reach: they wait, 0600, in a
// work folder of mode 0700, and nothing new is beside the table.
TEST_F(Replace, NewFilesTakeTheOwnerAndModeOfTheLockedTableOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to other users";
  const OutsideFile outside(dir_ + "-outside", "a program of root's");
  const Owned outside_was = OwnedOf(outside.path);
  const std::string mine = dir_ + "/.mine";  // the user's own program
  WriteFile(mine, "his own program");
  ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(mine.c_str(), 0755), 0);
  auto give = [&](const std::string& file, mode_t mode) {
    ASSERT_EQ(chown((dir_ + "/" + file).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir_ + "/" + file).c_str(), mode), 0);
  };
  auto link_out = [&](const std::string& file, const std::string& kept_as) {
    ASSERT_EQ(rename((dir_ + "/" + file).c_str(), (dir_ + "/" + kept_as).c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), (dir_ + "/" + file).c_str()), 0);
  };

  // A dBASE save over s, the user's table (set-user-id and set-group-id
  // bits on), its memo file swapped for a link out once the new files are
  // built.
  give("s.dbf", 06750);
  SetReplaceStepHookForTesting([&](const std::string& step) {
    if (step == "built") link_out("s.dbt", ".s.dbt.kept");
  });
  ASSERT_EQ(Save("SELECT id, note FROM src", "s", "DBASE"), 0) << last_error_;
  SetReplaceStepHookForTesting(nullptr);
  EXPECT_EQ(OwnedOf(dir_ + "/s.dbf"), (Owned{65534, S_IFREG | 0750}));
  EXPECT_EQ(OwnedOf(dir_ + "/s.dbt"), (Owned{65534, S_IFREG | 0750})) << "a link out gives the table file's";
  EXPECT_EQ(ReadTable("s"), (Read{0, new_rows_}));

  // A Paradox commit that writes p anew, while the user swaps p.db for a
  // link out once its new files are written.
  ASSERT_EQ(Save("SELECT id, note FROM src WHERE id < 3", "p", "PARADOX"), 0) << last_error_;
  give("p.db", 0640);
  give("p.mb", 0604);
  std::vector<std::string> reached;  // what he could reach, or was not as it should be
  SetReplaceStepHookForTesting([&](const std::string& step) {
    if (step != "written") return;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("~tarn", 0) == 0) {
        if (OwnedOf(e.path()) != (Owned{0, S_IFDIR | 0700})) reached.push_back(n);
        for (const auto& f : std::filesystem::directory_iterator(e.path()))
          if (f.path().filename().string().rfind("~tarn", 0) != 0 && (OwnedOf(f.path()).mode & 07777) != 0600)
            reached.push_back(f.path().filename().string());
      } else if (n.rfind(".p.", 0) == 0) {
        reached.push_back(n);  // a new file beside the table: his own goes in its place
        EXPECT_EQ(rename(mine.c_str(), e.path().c_str()), 0);
      }
    }
    link_out("p.db", ".p.db.kept");
  });
  Ok("UPDATE \"p.db\" SET note = 'changed'");
  SetReplaceStepHookForTesting(nullptr);
  EXPECT_EQ(reached, std::vector<std::string>{});
  EXPECT_EQ(OwnedOf(dir_ + "/p.db"), (Owned{65534, S_IFREG | 0640}));
  EXPECT_EQ(OwnedOf(dir_ + "/p.mb"), (Owned{65534, S_IFREG | 0604}));
  EXPECT_EQ(ReadTable("\"p.db\""), (Read{0, {{"1", "changed"}, {"2", "changed"}}}));
  EXPECT_EQ(OwnedOf(outside.path), outside_was);
  EXPECT_EQ(FileBytes(outside.path), "a program of root's");
}

// In a folder that every user may write (1777, as a share may be), a user
// writes a journal for t.dbf that moves his own file over it and removes
// t.db, root's Paradox table of the same stem. The root-run engine acts on
// no journal it did not write: the read of t fails naming the journal,
// which stays, and both tables stay as they were.
TEST_F(Replace, AJournalThatAUserWroteIsNeverActedOn) {
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  Ok("CREATE TABLE t (id INTEGER)");
  Ok("INSERT INTO t VALUES (1)");
  ASSERT_EQ(Save("SELECT id FROM t", "u", "PARADOX"), 0) << last_error_;
  ASSERT_EQ(rename((dir_ + "/u.db").c_str(), (dir_ + "/t.db").c_str()), 0);
  const std::string dbf = FileBytes(dir_ + "/t.dbf"), db = FileBytes(dir_ + "/t.db");
  const std::string journal = dir_ + "/.t.dbf.replace";
  const std::string text = "tarn replacement 1\nmove\t.mine\tt.dbf\nremove\tt.db\nend\n";
  std::string why;
  const int failed = kel::testing::RunUnprivileged(
      [&] {
        WriteFile(dir_ + "/.mine", "his own bytes");
        WriteFile(journal, text);
        return FileBytes(journal) == text ? 0 : 1;
      },
      &why);
  if (failed < 0) GTEST_SKIP() << why;
  ASSERT_EQ(failed, 0);
  EXPECT_EQ(Exec("SELECT id FROM t"), DBIERR_IO);
  EXPECT_NE(last_error_.find(".t.dbf.replace"), std::string::npos) << last_error_;
  EXPECT_EQ(FileBytes(dir_ + "/t.dbf"), dbf);
  EXPECT_EQ(FileBytes(dir_ + "/t.db"), db);
  EXPECT_EQ(FileBytes(journal), text);
}

// Journals that this engine could not have written, though its own user
// may have placed them: one that names a file that is not the table's own
// (another table of its stem), a source that no replacement makes, a work
// folder not of the engine's making, a waiting file not the engine's, or
// that is not itself a file of one link of the engine's user. Each is
// damaged: the table is not read, nothing moves, and the journal stays.
TEST_F(Replace, AJournalThatTheEngineCouldNotHaveWrittenIsDamaged) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to other users";
  const Read before = ReadTable("s");
  const std::string journal = dir_ + "/.s.dbf.replace";
  auto moves = [](const std::string& work) {
    return "move\t" + work + "/s.dbt\ts.dbt\nmove\t" + work + "/s.dbf\ts.dbf\n";
  };
  const std::string v1 = "tarn replacement 1\n";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& work)> text;
    std::function<void(const std::string& work)> change;  // of the folder
  } cases[] = {
      {"it removes another table of its stem",
       [&](const std::string& w) { return v1 + moves(w) + "remove\ts.db\nend\n"; }, nullptr},
      {"it moves a file over another table of its stem",
       [&](const std::string& w) { return v1 + "move\t" + w + "/s.dbt\ts.mb\nend\n"; }, nullptr},
      {"its source is a plain name beside the table",
       [&](const std::string&) { return v1 + "move\t.mine\ts.dbf\nend\n"; },
       [&](const std::string&) { WriteFile(dir_ + "/.mine", "not the engine's"); }},
      {"its work folder is another user's", [&](const std::string& w) { return v1 + moves(w) + "end\n"; },
       [&](const std::string& w) { ASSERT_EQ(chown((dir_ + "/" + w).c_str(), 65534, 65534), 0); }},
      {"its work folder is open to others", [&](const std::string& w) { return v1 + moves(w) + "end\n"; },
       [&](const std::string& w) { ASSERT_EQ(chmod((dir_ + "/" + w).c_str(), 0755), 0); }},
      {"its work folder holds no lock file", [&](const std::string& w) { return v1 + moves(w) + "end\n"; },
       [&](const std::string& w) { ASSERT_EQ(unlink((dir_ + "/" + w + "/~tarn.lock").c_str()), 0); }},
      {"a file it moves is another user's", [&](const std::string& w) { return v1 + moves(w) + "end\n"; },
       [&](const std::string& w) { ASSERT_EQ(chown((dir_ + "/" + w + "/s.dbf").c_str(), 65534, 65534), 0); }},
      {"a file it moves has a second name", [&](const std::string& w) { return v1 + moves(w) + "end\n"; },
       [&](const std::string& w) {
         ASSERT_EQ(link((dir_ + "/" + w + "/s.dbf").c_str(), (dir_ + "/.mine").c_str()), 0);
       }},
      {"it has a second name", [&](const std::string& w) { return v1 + moves(w) + "end\n"; },
       [&](const std::string&) { ASSERT_EQ(link(journal.c_str(), (dir_ + "/.mine").c_str()), 0); }},
      {"it is another user's", [&](const std::string& w) { return v1 + moves(w) + "end\n"; },
       [&](const std::string&) { ASSERT_EQ(chown(journal.c_str(), 65534, 65534), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SaveStoppedAt("built");  // the new files wait in the engine's work folder
    const std::string work = WorkFolders().at(0);
    const std::string dbf = FileBytes(dir_ + "/s.dbf"), dbt = FileBytes(dir_ + "/s.dbt");
    const std::string text = c.text(work);
    WriteFile(journal, text);
    if (c.change) c.change(work);
    EXPECT_EQ(ReadTable("s").rc, DBIERR_IO);
    EXPECT_NE(last_error_.find(".s.dbf.replace"), std::string::npos) << last_error_;
    EXPECT_EQ(FileBytes(journal), text);
    EXPECT_EQ(FileBytes(dir_ + "/s.dbf"), dbf);
    EXPECT_EQ(FileBytes(dir_ + "/s.dbt"), dbt);
    std::filesystem::remove(journal);
    std::filesystem::remove(dir_ + "/.mine");
    std::filesystem::remove_all(dir_ + "/" + work);
    EXPECT_EQ(ReadTable("s"), before);
  }
}

// A journal of the version before ("tarn replacement 1", without proofs),
// left whole by a crash, is still finished: a save's, whose files wait in
// its work folder, and a Paradox commit's, whose files that version wrote
// beside the table under temporary names.
TEST_F(Replace, AWholeJournalOfTheVersionBeforeIsFinished) {
  SaveStoppedAt("moved " + dir_ + "/s.dbt");
  const std::string work = WorkFolders().at(0);
  WriteFile(dir_ + "/.s.dbf.replace",
            "tarn replacement 1\nmove\t" + work + "/s.dbt\ts.dbt\nmove\t" + work + "/s.dbf\ts.dbf\nend\n");
  EXPECT_EQ(ReadTable("s"), (Read{0, new_rows_}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.s.dbf.replace"));

  ASSERT_EQ(Save("SELECT id, note FROM src WHERE id < 3", "p", "PARADOX"), 0) << last_error_;
  StoppedAt("journal " + dir_ + "/p.db", [&] { Exec("UPDATE \"p.db\" SET note = 'changed'"); });
  std::filesystem::remove(dir_ + "/.p.db.replace");
  for (const std::string& w : WorkFolders())
    for (const char* f : {"p.db", "p.mb"})
      if (std::filesystem::exists(dir_ + "/" + w + "/" + f))
        std::filesystem::rename(dir_ + "/" + w + "/" + f, dir_ + "/." + f + ".00000000abcd");
  WriteFile(dir_ + "/.p.db.replace",
            "tarn replacement 1\nmove\t.p.mb.00000000abcd\tp.mb\nmove\t.p.db.00000000abcd\tp.db\nend\n");
  EXPECT_EQ(ReadTable("\"p.db\""), (Read{0, {{"1", "changed"}, {"2", "changed"}}}));
  Ok("DELETE FROM \"p.db\" WHERE id < 0");  // a writer clears what is left of the commit
  hDBIDb db = Open(dir_);
  DbiCloseDatabase(&db);
  EXPECT_EQ(Leftovers(), (std::vector<std::string>{"p.db", "p.mb"}));
}

// A whole journal whose moves cannot all be done as it records them (its
// work folder gone, the new table file waiting there another, the new memo
// file in place another) is damaged: it is neither finished, which would
// pair the old table file with the new memo file, nor removed; the table
// is not read.
TEST_F(Replace, AJournalWhoseMovesCannotAllBeDoneIsDamaged) {
  const std::string journal = dir_ + "/.s.dbf.replace";
  struct Case {
    const char* what;
    std::function<void(const std::string& work)> change;
  } cases[] = {
      {"its work folder is gone", [&](const std::string& w) { std::filesystem::remove_all(dir_ + "/" + w); }},
      {"the new table file that waits is another",
       [&](const std::string& w) {
         WriteFile(dir_ + "/" + w + "/other", FileBytes(dir_ + "/s.dbf"));
         std::filesystem::rename(dir_ + "/" + w + "/other", dir_ + "/" + w + "/s.dbf");
       }},
      {"the new memo file in place is another",
       [&](const std::string&) {
         WriteFile(dir_ + "/other", FileBytes(dir_ + "/s.dbt") + "x");
         std::filesystem::rename(dir_ + "/other", dir_ + "/s.dbt");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SaveStoppedAt("moved " + dir_ + "/s.dbt");
    const std::string work = WorkFolders().at(0);
    const std::string text = FileBytes(journal);
    c.change(work);
    EXPECT_EQ(ReadTable("s").rc, DBIERR_IO);
    EXPECT_NE(last_error_.find(".s.dbf.replace"), std::string::npos) << last_error_;
    EXPECT_EQ(FileBytes(journal), text);
    // What a person does: takes the journal away and makes the table anew.
    for (const std::string& f : {std::string(".s.dbf.replace"), std::string("s.dbf"), std::string("s.dbt"), work})
      std::filesystem::remove_all(dir_ + "/" + f);
    MakeOld();
  }
}

// A create stopped once its table file is in place, and its folder copied
// (cp -a: every file gets a new identity): the copy's table file is the
// recorded one by its content, so its next opener finishes the create, and
// the table there is whole. A copy whose table file another program
// changed since is neither finished nor cleared: the open says why, and
// the work folder with the memo file stays.
TEST_F(Replace, ACreateCopiedWithItsFolderIsFinishedByItsContent) {
  StoppedAt("moved " + dir_ + "/c.dbf", [&] { Exec("CREATE TABLE c (id INTEGER, note MEMO)"); });
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "its table file changed since" : "copied as it was");
    const std::string copy = dir_ + (changed ? "-changed" : "-copy");
    ASSERT_EQ(std::system(("cp -a " + dir_ + " " + copy).c_str()), 0);
    const std::string work = WorkFolders().at(0);
    if (changed) {
      std::fstream f(copy + "/c.dbf", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(1);
      f.put('\x7f');  // the date of its last change
    }
    hDBIDb db = Open(copy);
    const Read read = ReadTable("c", db);
    if (changed) {
      EXPECT_EQ(read.rc, DBIERR_IO);
      EXPECT_NE(last_error_.find(work), std::string::npos) << last_error_;
      EXPECT_TRUE(std::filesystem::exists(copy + "/" + work + "/c.dbt"));
    } else {
      EXPECT_EQ(read, (Read{0, {}})) << last_error_;
      EXPECT_EQ(Exec("INSERT INTO c VALUES (1, '" + std::string(600, 'm') + "')", db), 0) << last_error_;
      EXPECT_EQ(ReadTable("c", db), (Read{0, {{"1", std::string(600, 'm')}}}));
      EXPECT_FALSE(std::filesystem::exists(copy + "/" + work));
    }
    DbiCloseDatabase(&db);
    std::filesystem::remove_all(copy);
  }
}

// Folders named as the engine's work folders but not of its making:
// another user's folder renamed into the served folder, root's open to
// others, without the engine's lock file or with another user's. The
// clean-up of an open leaves each and what it holds. In a work folder of
// its own it removes only its own files, and keeps the folder while others
// are left; beside a Paradox table, of the temporary names that an earlier
// version's commit made, a writer removes only those of the engine's user.
TEST_F(Replace, TheCleanUpRemovesOnlyWhatTheEngineMade) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to other users";
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    int lock_owner;  // -1: no lock file
  } cases[] = {
      {"another user's folder", 65534, 0755, -1},
      {"another user's folder with a lock file of his", 65534, 0700, 65534},
      {"root's folder open to others", 0, 0755, 0},
      {"root's folder without a lock file", 0, 0700, -1},
      {"root's folder with another user's lock file", 0, 0700, 65534},
  };
  std::vector<std::string> kept;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string work = dir_ + "/~tarnV" + std::to_string(i);
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    WriteFile(work + "/his", c.what);
    ASSERT_EQ(chown((work + "/his").c_str(), c.owner, c.owner), 0);
    if (c.lock_owner >= 0) {
      WriteFile(work + "/~tarn.lock", "");
      ASSERT_EQ(chown((work + "/~tarn.lock").c_str(), c.lock_owner, c.lock_owner), 0);
    }
    ASSERT_EQ(chown(work.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(work.c_str(), c.mode), 0);
    kept.push_back(work + "/his");
  }
  // The engine's own, with another user's file and a folder in it.
  const std::string own = dir_ + "/~tarnOwn";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((own + "/folder").c_str(), 0700), 0);
  WriteFile(own + "/~tarn.lock", "");
  WriteFile(own + "/ours", "");
  WriteFile(own + "/his", "");
  ASSERT_EQ(chown((own + "/his").c_str(), 65534, 65534), 0);
  kept.insert(kept.end(), {own + "/his", own + "/folder", own + "/~tarn.lock"});
  // An earlier version's temporary files of a Paradox table, root's and another user's.
  ASSERT_EQ(Save("SELECT id, note FROM src", "p", "PARADOX"), 0) << last_error_;
  WriteFile(dir_ + "/.p.db.00000000abcd", "root's");
  WriteFile(dir_ + "/.p.mb.00000000abcd", "his");
  ASSERT_EQ(chown((dir_ + "/.p.mb.00000000abcd").c_str(), 65534, 65534), 0);
  kept.push_back(dir_ + "/.p.mb.00000000abcd");

  hDBIDb db = Open(dir_);
  DbiCloseDatabase(&db);
  Ok("DELETE FROM \"p.db\" WHERE id < 0");
  for (const std::string& k : kept) EXPECT_TRUE(std::filesystem::exists(k)) << k;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(FileBytes(dir_ + "/~tarnV" + std::to_string(i) + "/his"), cases[i].what);
  EXPECT_FALSE(std::filesystem::exists(own + "/ours"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.p.db.00000000abcd"));
}

// A file put at a journal's name while a commit runs, here a hard link to
// a file of root's outside the folder, is never written through: the
// commit fails before it replaces anything, the file outside keeps its
// bytes, the table its rows; and the link is no journal of the engine's to
// the next reader, never one left unfinished.
TEST_F(Replace, AJournalIsNeverWrittenThroughAFileAtItsName) {
  const std::string outside = dir_ + "-outside";
  WriteFile(outside, "root's own bytes");
  ASSERT_EQ(Save("SELECT id, note FROM src WHERE id < 3", "p", "PARADOX"), 0) << last_error_;
  const Read before = ReadTable("\"p.db\"");
  const std::string journal = dir_ + "/.p.db.replace";
  SetReplaceStepHookForTesting([&](const std::string& step) {
    if (step == "written") {
      EXPECT_EQ(link(outside.c_str(), journal.c_str()), 0);
    }
  });
  EXPECT_EQ(Exec("UPDATE \"p.db\" SET note = 'changed'"), DBIERR_IO);
  SetReplaceStepHookForTesting(nullptr);
  EXPECT_NE(last_error_.find("is as it was"), std::string::npos) << last_error_;
  EXPECT_EQ(FileBytes(outside), "root's own bytes");
  EXPECT_EQ(ReadTable("\"p.db\"").rc, DBIERR_IO);
  EXPECT_NE(last_error_.find(".p.db.replace"), std::string::npos) << last_error_;
  EXPECT_EQ(FileBytes(outside), "root's own bytes");
  std::filesystem::remove(journal);
  std::filesystem::remove(outside);
  EXPECT_EQ(ReadTable("\"p.db\""), before);
}

}  // namespace
}  // namespace engine::testing
