// The database folder through the C interface: the folder that
// DbiSetDirectory opens is the one the database uses, whatever is renamed
// afterwards, and a table's links are followed only within it.
#include "engine/src/folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <thread>

#include "engine/include/idapi.h"
#include "engine/src/engine_test_util.h"
#include "engine/src/file_util.h"
#include "engine/src/table_test_util.h"

namespace engine::testing {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Every file below `dir` with its size and a hash of its bytes.
std::map<std::string, std::pair<size_t, size_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<size_t, size_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    out[e.path().lexically_relative(dir).string()] = {bytes.size(), std::hash<std::string>{}(bytes)};
  }
  return out;
}

// A root holding the database folder and a link to a folder outside it,
// with tables of the same names there as in the database folder.
class FolderTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    root_ = dir_ + "/root";
    db_dir_ = root_ + "/db";
    outside_ = dir_ + "/outside";
    fs::create_directories(db_dir_);
    fs::create_directories(outside_);
    fs::create_directory_symlink(outside_, root_ + "/link");
    DbiCloseDatabase(&db_);
    db_ = Open(db_dir_);
    for (const std::string& t : {std::string("t"), std::string("\"t.db\"")}) {
      Ok("CREATE TABLE " + t + " (id INTEGER, note MEMO)");
      Ok("INSERT INTO " + t + " VALUES (1, 'one')");
    }
    for (const auto& e : fs::directory_iterator(db_dir_)) fs::copy(e.path(), outside_ / e.path().filename());
  }
  hDBIDb OpenAt(const std::string& folder) {
    hDBIDb db = 0;
    EXPECT_EQ(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db), 0);
    EXPECT_EQ(DbiSetDirectory(db, Cp(folder).c_str()), 0) << LastError();
    return db;
  }

  std::string root_, db_dir_, outside_;
};

// Renamed away, and another folder made under its name, the database's
// folder is still the one the database works in; a folder handed over as
// /proc/self/fd/N is opened too, and stays the database's after that
// descriptor is closed.
TEST_F(FolderTest, TheFolderGivenIsTheOneUsedWhateverIsRenamed) {
  fs::rename(db_dir_, root_ + "/moved");
  fs::create_directory(db_dir_);
  Ok("CREATE TABLE a (id INTEGER)");
  Ok("INSERT INTO a VALUES (7)");
  EXPECT_TRUE(fs::exists(root_ + "/moved/a.dbf"));
  EXPECT_TRUE(fs::is_empty(db_dir_));
  const int fd = ::open((root_ + "/moved").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  hDBIDb by_fd = OpenAt("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  fs::rename(root_ + "/moved", root_ + "/again");
  EXPECT_EQ(Query("SELECT id FROM a", by_fd).rows, (std::vector<V>{{"7"}}));
  Ok("DROP TABLE a", by_fd);
  EXPECT_FALSE(fs::exists(root_ + "/again/a.dbf"));
  DbiCloseDatabase(&by_fd);
}

// A loop exchanges the database folder with the link to the outside folder
// (renameat2 RENAME_EXCHANGE) while statements create, fill, save and drop
// tables, in both formats, on a database opened by the folder's path and on
// one opened as /proc/self/fd/N: every statement returns, and nothing
// outside is made, changed or removed.
TEST_F(FolderTest, ExchangingTheFolderWithALinkOutsideMovesNothingOutside) {
  const auto outside = Snapshot(outside_);
  const int fd = ::open(db_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  hDBIDb by_fd = OpenAt("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  std::thread exchanger([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, db_dir_.c_str(), AT_FDCWD, (root_ + "/link").c_str(), RENAME_EXCHANGE) == 0)
        ++exchanges;
    }
  });
  int done = 0, failed = 0;
  for (hDBIDb db : {db_, by_fd}) {
    for (const std::string type : {"DBASE", "PARADOX"}) {
      const bool px = type == "PARADOX";
      const std::string n = px ? "\"n.db\"" : "n", t = px ? "\"t.db\"" : "t";
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (std::chrono::steady_clock::now() < end) {
        for (const std::string& sql : {"CREATE TABLE " + n + " (id INTEGER, note MEMO)",
                                       "INSERT INTO " + n + " VALUES (1, '" + std::string(600, 'n') + "')",
                                       "INSERT INTO " + t + " VALUES (2, 'two')", "DELETE FROM " + t + " WHERE id = 2",
                                       "DROP TABLE " + n, "DROP TABLE " + t})
          ++(Exec(sql, db) == 0 ? done : failed);
        const hDBIDb saved = db_;
        db_ = db;
        ++(Save("SELECT * FROM " + t, "s", type) == 0 ? done : failed);
        db_ = saved;
        Exec("CREATE TABLE " + t + " (id INTEGER, note MEMO)", db);
      }
    }
  }
  stop = true;
  exchanger.join();
  if (exchanges % 2) {
    ASSERT_EQ(::renameat2(AT_FDCWD, db_dir_.c_str(), AT_FDCWD, (root_ + "/link").c_str(), RENAME_EXCHANGE), 0);
  }
  DbiCloseDatabase(&by_fd);
  EXPECT_GT(exchanges.load(), 10);
  EXPECT_GT(done, 0) << failed << " failed";
  EXPECT_EQ(Snapshot(outside_), outside) << "the outside folder changed";
  EXPECT_TRUE(fs::is_directory(db_dir_) && !fs::is_symlink(db_dir_));
}

// A table file or companion that is a link is followed only where it names
// a file of the same folder, however the link spells that.
TEST_F(FolderTest, TableLinksAreFollowedOnlyWithinTheFolder) {
  Ok("CREATE TABLE plain (id INTEGER)");
  Ok("INSERT INTO plain VALUES (1)");
  fs::create_directory_symlink(db_dir_, root_ + "/alias");
  struct Case {
    const char* target;  // of the link "l.dbf"
    DBIResult rc;
  } cases[] = {
      {"plain.dbf", 0},
      {"./plain.dbf", 0},
      {"../alias/plain.dbf", 0},  // the same folder by another name
      {"hop.dbf", 0},             // a link to a link to plain.dbf
      {"../link/t.dbf", DBIERR_BADNAME},
      {"../../outside/t.dbf", DBIERR_BADNAME},
      {"missing.dbf", DBIERR_NOSUCHTABLE},
  };
  fs::create_symlink("plain.dbf", db_dir_ + "/hop.dbf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(db_dir_ + "/l.dbf");
    fs::create_symlink(c.target, db_dir_ + "/l.dbf");
    EXPECT_EQ(Exec("INSERT INTO l VALUES (2)"), c.rc) << last_error_;
    if (c.rc == 0) Ok("DELETE FROM l WHERE id = 2");
  }
  EXPECT_EQ(Query("SELECT id FROM plain").rows, (std::vector<V>{{"1"}}));
}

// A link to a table of the same folder stands for that table: statements
// through it lock, read and write the table it names with that table's
// companion files, and a save over it, or a Paradox commit that writes the
// table anew, replaces that table's files while the link stays a link. A
// statement that names one file under two names (the link and the table, or
// a hard link) takes it once, never waiting for itself. DROP of the link
// removes the link alone, also one that leads nowhere. A save over a link to
// a table of the other format is refused.
TEST_F(FolderTest, ALinkToATableOfTheFolderIsWrittenThrough) {
  for (const std::string type : {"DBASE", "PARADOX"}) {
    SCOPED_TRACE(type);
    const bool px = type == "PARADOX";
    const std::string ext = px ? ".db" : ".dbf";
    auto sql = [&](const std::string& stem) { return px ? "\"" + stem + ".db\"" : stem; };
    const std::string t = sql("t"), u = sql("u"), w = sql("w"), v = sql("v"), h = sql("h");
    fs::create_symlink("t" + ext, db_dir_ + "/u" + ext);
    Ok("UPDATE " + u + " SET note = note || '!'");
    Ok("INSERT INTO " + u + " SELECT id + 1, note FROM " + t);
    const std::vector<V> rows{{"1", "one!"}, {"2", "one!"}};
    EXPECT_EQ(Query("SELECT id, note FROM " + t + " ORDER BY id").rows, rows);
    EXPECT_EQ(Query("SELECT id, note FROM " + u + " ORDER BY id").rows, rows);
    // Without a memo field, and by a hard link too.
    Ok("CREATE TABLE " + w + " (id INTEGER)");
    Ok("INSERT INTO " + w + " VALUES (1)");
    fs::create_symlink("w" + ext, db_dir_ + "/v" + ext);
    fs::create_hard_link(db_dir_ + "/w" + ext, db_dir_ + "/h" + ext);
    Ok("INSERT INTO " + v + " SELECT id + 1 FROM " + w);
    Ok("INSERT INTO " + h + " SELECT id + 10 FROM " + v);
    EXPECT_EQ(Query("SELECT id FROM " + w + " ORDER BY id").rows, (std::vector<V>{{"1"}, {"2"}, {"11"}, {"12"}}));
    ASSERT_EQ(Save("SELECT id + 100 AS id, note FROM " + t + " WHERE id < 10", "u", type), 0) << last_error_;
    const std::vector<V> saved{{"101", "one!"}, {"102", "one!"}};
    EXPECT_EQ(Query("SELECT id, note FROM " + t + " ORDER BY id").rows, saved);
    EXPECT_TRUE(fs::is_symlink(db_dir_ + "/u" + ext));
    Ok("DROP TABLE " + u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(db_dir_ + "/u" + ext)));
    EXPECT_EQ(Query("SELECT id, note FROM " + t + " ORDER BY id").rows, saved);
  }
  fs::create_symlink("t.db", db_dir_ + "/x.dbf");
  const auto before = Snapshot(db_dir_);
  EXPECT_EQ(Save("SELECT id FROM t", "x", "DBASE"), DBIERR_BADFILE) << last_error_;
  EXPECT_EQ(Exec("SELECT * FROM x"), DBIERR_BADFILE);
  EXPECT_EQ(Snapshot(db_dir_), before);
  Ok("DROP TABLE x");
  EXPECT_FALSE(fs::exists(fs::symlink_status(db_dir_ + "/x.dbf")));
  fs::create_symlink("missing.dbf", db_dir_ + "/gone.dbf");
  EXPECT_EQ(Exec("SELECT * FROM gone"), DBIERR_NOSUCHTABLE);
  Ok("DROP TABLE gone");
  EXPECT_FALSE(fs::exists(fs::symlink_status(db_dir_ + "/gone.dbf")));
  EXPECT_EQ(Query("SELECT id, note FROM \"t.db\" ORDER BY id").rows, (std::vector<V>{{"101", "one!"}, {"102", "one!"}}));
}

// A listing of the folder that fails (its open, as with a full descriptor
// table, or its read) is an I/O error naming the folder, never an empty
// folder: a statement or a DROP TABLE IF EXISTS then fails whole with the
// table as it was, and the next statement sees the table. So does the open
// of a folder whose name is matched without regard to case.
TEST_F(FolderTest, AFolderThatCannotBeListedIsAnErrorNeverAnEmptyFolder) {
  for (FileCall failing : {FileCall::Open, FileCall::Read}) {
    SCOPED_TRACE(failing == FileCall::Open ? "its open fails" : "its read fails");
    struct Seam {
      explicit Seam(std::function<int(FileCall, const std::string&)> f) { SetFileFaultForTesting(std::move(f)); }
      ~Seam() { SetFileFaultForTesting(nullptr); }
    };
    auto fails = [&](const std::string& folder) {
      return [=](FileCall c, const std::string& name) { return c == failing && name == folder ? EMFILE : 0; };
    };
    // Changed, then quiet long enough that a listing taken now would be kept.
    fs::remove(db_dir_ + "/x");
    std::ofstream(db_dir_ + "/x") << "x";
    std::this_thread::sleep_for(FolderStampGranularity(db_dir_) + std::chrono::milliseconds(10));
    {
      Seam seam(fails(db_dir_));
      EXPECT_EQ(Exec("SELECT id FROM t"), DBIERR_IO);
      EXPECT_NE(last_error_.find(db_dir_), std::string::npos) << last_error_;
      EXPECT_EQ(Exec("DROP TABLE IF EXISTS t"), DBIERR_IO);
    }
    EXPECT_EQ(Query("SELECT id, note FROM t").rows, (std::vector<V>{{"1", "one"}}));
    EXPECT_TRUE(fs::exists(db_dir_ + "/t.dbf") && fs::exists(db_dir_ + "/t.dbt"));
    {
      Seam seam(fails(root_));
      hDBIDb db = 0;
      ASSERT_EQ(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db), 0);
      EXPECT_EQ(DbiSetDirectory(db, Cp(root_ + "/DB").c_str()), DBIERR_IO);
      DbiCloseDatabase(&db);
    }
    hDBIDb db = OpenAt(root_ + "/DB");
    EXPECT_EQ(Query("SELECT id FROM t", db).rows, (std::vector<V>{{"1"}}));
    DbiCloseDatabase(&db);
  }
}

}  // namespace
}  // namespace engine::testing
