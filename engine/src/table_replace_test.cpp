// Putting a table's files in place and what a crash leaves of it, through
// the engine's C interface: saves, commits and creates stopped at their
// steps, and journals that the next opener cannot read.
#include "engine/src/table_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/include/idapi.h"
#include "engine/src/engine_test_util.h"
#include "engine/src/file_util.h"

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

class Replace : public EngineFixture {
 protected:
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

  // The save of src over s, in a process that ends at `step`.
  void SaveStoppedAt(const std::string& step) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetReplaceStepHookForTesting([&](const std::string& s) {
        if (s == step) _exit(0);
      });
      Save("SELECT id, note FROM src", "s", "DBASE");
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not stop at " << step;
  }

  std::vector<std::string> WorkFolders() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("~tarn", 0) == 0) out.push_back(n);
    }
    return out;
  }

  const std::vector<V> old_rows_{{"1", "old"}, {"2", "old"}};
  const std::vector<V> new_rows_{{"1", "new 1"}, {"2", "new 2"}, {"3", "new 3"}};
};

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
    SaveStoppedAt("moved s.dbt");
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

}  // namespace
}  // namespace engine::testing
