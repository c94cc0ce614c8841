// Putting a table's files in place and what a crash leaves of it, through
// the engine's C interface: saves, commits and creates stopped at their
// steps, and journals that the next opener cannot read.
#include "engine/src/table_replace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
  std::vector<std::string> steps;  // file names: "built", "written", "journal x", "moved x"
  bool creates = false;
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
       {"moved c.dbf", "journal c.dbf", "moved c.dbt"}, true},
      {"Paradox create", "\"c.db\"", [](Replace& t) { t.Exec("DROP TABLE \"c.db\""); },
       [](Replace& t) { return t.Exec("CREATE TABLE \"c.db\" (id INTEGER, note MEMO)"); },
       {"moved c.db", "journal c.db", "moved c.mb"}, true},
  };
}

// The step as the road names it: with the file's path.
std::string StepIn(const std::string& dir, const std::string& step) {
  const size_t blank = step.find(' ');
  return blank == std::string::npos ? step : step.substr(0, blank + 1) + dir + "/" + step.substr(blank + 1);
}

// A save stopped after its memo file went into place leaves the new .dbt
// beside the old .dbf and the journal that finishes the pair. A journal
// that cannot be read at that moment (its open or read fails, it is damaged
// or far too long) is neither finished nor taken for an unfinished one: the
// table does not open for writing, and the journal and its work folder
// stay until an open can read it.
TEST_F(Replace, AJournalThatCannotBeReadStaysAndTheTableIsNotWritten) {
  const std::string journal = dir_ + "/.s.dbf.replace";
  struct Case {
    const char* what;
    std::function<int(FileCall, const std::string&)> fault;  // else the journal's bytes are changed
    std::string bytes;
  } cases[] = {
      {"its open fails", [](FileCall c, const std::string& n) { return c == FileCall::Open && n == ".s.dbf.replace" ? EMFILE : 0; }, ""},
      {"its read fails", [](FileCall c, const std::string& n) { return c == FileCall::Read && n.find(".s.dbf.replace") != std::string::npos ? EIO : 0; }, ""},
      {"it is damaged", nullptr, "tarn replacement 1\nmove\t../elsewhere/s.dbf\ts.dbf\nend\n"},
      {"it is over 1 MiB", nullptr, std::string(1 << 20, '\n') + "end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SaveStoppedAt("moved " + dir_ + "/s.dbt");
    ASSERT_TRUE(std::filesystem::exists(journal));
    ASSERT_EQ(WorkFolders().size(), 1u);
    const std::string written = FileBytes(journal);
    {
      FaultSeam seam(c.fault);
      if (!c.fault) WriteFile(journal, c.bytes);
      hDBIDb db = Open(dir_);  // the open's clean-up leaves what it cannot read
      EXPECT_EQ(Exec("INSERT INTO s VALUES (9, 'nine')", db), DBIERR_IO);
      EXPECT_NE(last_error_.find(".s.dbf.replace"), std::string::npos) << last_error_;
      DbiCloseDatabase(&db);
      EXPECT_EQ(FileBytes(journal), c.fault ? written : c.bytes);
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
// since a reader that finds a journal has it finished first; and once the
// folder is opened again nothing of the road is left. A create that ends
// between its table file and its journal leaves the table without its
// companion files: the only state that is neither, and DROP TABLE takes it.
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
      const Read now = ReadTable(u.table);
      const bool done = u.steps[i].rfind("journal", 0) == 0 || u.steps[i].rfind("moved", 0) == 0;
      if (u.creates && i == 0 && now.rc != 0) {
        EXPECT_EQ(now.rc, DBIERR_BADFILE) << last_error_;  // no memo file yet
        EXPECT_EQ(Exec("DROP TABLE " + u.table), 0) << last_error_;
      } else {
        EXPECT_EQ(now, done ? after : before) << last_error_;
      }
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
        if (u.creates && now.rc == DBIERR_BADFILE) {
          // Stopped between its table file and its journal, as a crash.
          EXPECT_EQ(failures, 1000) << what;
          EXPECT_EQ(Exec("DROP TABLE " + u.table), 0) << last_error_;
        } else if (what.find("is as it was") != std::string::npos || what.find("was not made") != std::string::npos) {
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

// A reader that finds a journal but may not write the table cannot finish
// it: it gets an error naming the table, never the old table file beside
// the new memo file.
TEST_F(Replace, AReaderThatCannotFinishAJournalGetsAnError) {
  SaveStoppedAt("moved " + dir_ + "/s.dbt");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string why;
  const int failed = kel::testing::RunUnprivileged(
      [&] {
        const Read r = ReadTable("s");
        if (r.rc != DBIERR_IO) return 1;
        if (last_error_.find("s.dbf") == std::string::npos || last_error_.find("half replaced") == std::string::npos)
          return 2;
        return 0;
      },
      &why);
  if (failed < 0) GTEST_SKIP() << why;
  EXPECT_EQ(failed, 0) << "first failed check";
  EXPECT_EQ(ReadTable("s").rows, new_rows_);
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
  for (const auto& [table, file, kind] : {std::tuple{"c", "c.dbf", TableKind::Dbase},
                                          std::tuple{"\"c.db\"", "c.db", TableKind::Paradox}}) {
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

}  // namespace
}  // namespace engine::testing
