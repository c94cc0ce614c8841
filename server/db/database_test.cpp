// Open databases against the real engine over a temporary folder of dBASE
// and Paradox tables: statements, saves, generators, record locks, the busy
// state and idle time through a clock of the test, keys and folders.
#include "server/db/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kel/core/path/path.h"
#include "kel/core/testing/path_swap.h"
#include "localization/test_files.h"
#include "server/config/errors.h"
#include "server/db/bde_env.h"
#include "server/db/data_roots.h"

namespace {

// The engine, started once for all tests of this program.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    registry_ = dir_.Write("registry.ini", std::string("[SOFTWARE\\Borland\\Database Engine]\nDLLPATH = ") +
                                               ENGINE_DIR + "\n");
    setenv("TARN_REGISTRY", std::string(registry_.begin(), registry_.end()).c_str(), 1);
    env_.reset(tarn::xIDatabaseEnv::Factory());
  }
  void TearDown() override {
    env_.reset();
    unsetenv("TARN_REGISTRY");
  }

 private:
  vox_test::TempFolder dir_;
  std::wstring registry_;
  std::unique_ptr<tarn::xIDatabaseEnv> env_;
};

const auto* const engine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

tarn::sTRequestContext User(const std::string& user) {
  tarn::sTRequestContext context;
  context.database = "db";
  context.user = user;
  context.client_id = 1;
  context.executor = 1;
  return context;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.reset(Open()); }

  tarn::xIDatabase* Open() { return tarn::xIDatabase::Factory(folder_.path(), [this] { return now_ms_.load(); }); }

  // One row's first field of a query, as text.
  std::string Value(const std::string& sql) {
    std::unique_ptr<tarn::bde_Connect> connection(tarn::bde_Connect::Factory(folder_.path()));
    std::unique_ptr<tarn::bde_Table> cursor(connection->NewTable());
    cursor->OpenQuery(sql);
    if (!cursor->Next()) return "<none>";
    if (cursor->IsBlank(1)) return "<blank>";
    if (cursor->FieldType(1) == fldINT32) return std::to_string(cursor->GetInt32(1));
    return cursor->GetString(1);
  }

  bool TableExists(const std::string& file) { return std::filesystem::exists(folder_.path() + "/" + file); }

  vox_test::TempFolder folder_;
  std::atomic<std::int64_t> now_ms_{1000};
  std::unique_ptr<tarn::xIDatabase> db_;
  const tarn::sTRequestContext ivan_ = User("ivan");
  const tarn::sTRequestContext olga_ = User("olga");
};

TEST_F(DatabaseTest, StatementsAndTheirErrors) {
  db_->Exec(ivan_, "CREATE TABLE t (id INTEGER, name CHAR(10))");
  db_->Exec(ivan_, "INSERT INTO t VALUES (1, 'one')");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM t"), "1");
  const struct {
    std::string sql;
    const char* why;
  } bad[] = {
      {"SELEKT 1", "syntax"},
      {"SELECT * FROM missing", "no such table"},
      {std::string("DELETE FROM t\0 WHERE id = 2", 27), "a NUL would cut the statement short"},
      {"SELECT '" + std::string(9000, 'x') + "'", "longer than the engine takes"},
  };
  for (const auto& b : bad) {
    try {
      db_->Exec(ivan_, b.sql);
      ADD_FAILURE() << b.why << ": ran";
    } catch (const tarn::db_error& e) {
      EXPECT_STRNE(e.what(), "") << b.why;
    }
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM t"), "1");
  EXPECT_FALSE(db_->IsBusy());
}

TEST_F(DatabaseTest, SavedQueries) {
  db_->Exec(ivan_, "CREATE TABLE src (id INTEGER)");
  db_->Exec(ivan_, "INSERT INTO src VALUES (1)");
  db_->Exec(ivan_, "INSERT INTO src VALUES (2)");

  db_->SaveQuery(ivan_, "SELECT id FROM src", "copy", "PARADOX");
  EXPECT_TRUE(TableExists("copy.db"));
  db_->SaveQuery(ivan_, "SELECT id FROM src", "lower", "paradox");
  EXPECT_TRUE(TableExists("lower.dbf"));
  EXPECT_FALSE(TableExists("lower.db"));
  // Saving over a table replaces it.
  db_->SaveQuery(ivan_, "SELECT id FROM src WHERE id = 2", "copy", "PARADOX");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM \"copy.db\""), "1");
  // An empty table name only runs the statement.
  db_->SaveQuery(ivan_, "INSERT INTO src VALUES (3)", "", "DBASE");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM src"), "3");
  // A statement without rows saves nothing and deletes nothing.
  EXPECT_THROW(db_->SaveQuery(ivan_, "INSERT INTO src VALUES (4)", "copy", "PARADOX"), tarn::db_error);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM \"copy.db\""), "1");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM src"), "4");
  // A failing query leaves the old table.
  EXPECT_THROW(db_->SaveQuery(ivan_, "SELECT nothing FROM src", "copy", "PARADOX"), tarn::db_error);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM \"copy.db\""), "1");
}

TEST_F(DatabaseTest, GeneratorsAcrossTwoContexts) {
  db_->Exec(ivan_, "CREATE TABLE a (id INTEGER)");
  db_->Exec(ivan_, "CREATE TABLE \"b.db\" (id INTEGER)");
  db_->Exec(ivan_, "CREATE TABLE \"empty.db\" (id INTEGER)");
  db_->Exec(ivan_, "INSERT INTO a VALUES (41)");
  db_->Exec(ivan_, "INSERT INTO a VALUES (7)");
  db_->Exec(ivan_, "INSERT INTO \"b.db\" VALUES (12)");

  bool unknown = false;
  std::uint32_t value = 99;
  db_->NextValue(ivan_, "g", unknown, value);
  EXPECT_TRUE(unknown);
  EXPECT_EQ(value, 0u);
  db_->NextValue(ivan_, "g", unknown, value);
  EXPECT_TRUE(unknown) << "an unknown name stays unknown";

  EXPECT_EQ(db_->NextValueFromMax(ivan_, "g", {{"a", "id"}}), 42u);
  db_->NextValue(olga_, "g", unknown, value);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(value, 43u);
  // A known generator ignores the pairs.
  EXPECT_EQ(db_->NextValueFromMax(olga_, "g", {{"\"b.db\"", "id"}}), 44u);
  EXPECT_EQ(db_->NextValueFromMax(ivan_, "two", {{"\"b.db\"", "id"}, {"a", "id"}}), 42u);
  EXPECT_EQ(db_->NextValueFromMax(ivan_, "none", {}), 1u);
  EXPECT_EQ(db_->NextValueFromMax(ivan_, "empty", {{"\"empty.db\"", "id"}}), 1u);
  // Names compare exactly.
  EXPECT_EQ(db_->NextValueFromMax(ivan_, "G", {}), 1u);

  // A failing query leaves the generator unknown; a later call starts it.
  EXPECT_THROW(db_->NextValueFromMax(ivan_, "late", {{"missing", "id"}}), tarn::db_error);
  db_->NextValue(ivan_, "late", unknown, value);
  EXPECT_TRUE(unknown);
  EXPECT_EQ(db_->NextValueFromMax(ivan_, "late", {{"a", "id"}}), 42u);

  // A new object for the folder starts without generators.
  db_.reset(Open());
  db_->NextValue(ivan_, "g", unknown, value);
  EXPECT_TRUE(unknown);
}

TEST_F(DatabaseTest, MaximaAreReadByTheirType) {
  db_->Exec(ivan_, "CREATE TABLE \"n.db\" (v FLOAT, t CHAR(10))");
  const struct {
    const char* value;
    bool fails;
    std::uint32_t first;
  } cases[] = {
      {"-5", false, 1},           {"0", false, 1},          {"41", false, 42},
      {"3000000000", false, 3000000001u}, {"4294967294", false, 4294967295u},
      {"4294967295", true, 0},    {"12.5", true, 0},        {"-12.5", false, 1},
      {"1e300", true, 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    db_->Exec(ivan_, "DELETE FROM n");
    db_->Exec(ivan_, std::string("INSERT INTO n VALUES (") + c.value + ", 'x')");
    const std::string name = "g" + std::to_string(round++);
    if (c.fails) {
      EXPECT_THROW(db_->NextValueFromMax(ivan_, name, {{"n", "v"}}), tarn::db_error) << c.value;
    } else {
      EXPECT_EQ(db_->NextValueFromMax(ivan_, name, {{"n", "v"}}), c.first) << c.value;
    }
  }
  // Text is no number; a blank maximum counts as none.
  EXPECT_THROW(db_->NextValueFromMax(ivan_, "text", {{"n", "t"}}), tarn::db_error);
  db_->Exec(ivan_, "DELETE FROM n");
  db_->Exec(ivan_, "INSERT INTO n (t) VALUES ('x')");
  EXPECT_EQ(db_->NextValueFromMax(ivan_, "blank", {{"n", "v"}}), 1u);
}

TEST_F(DatabaseTest, GeneratorStopsAtItsLastValue) {
  db_->Exec(ivan_, "CREATE TABLE n (v FLOAT)");
  db_->Exec(ivan_, "INSERT INTO n VALUES (4294967294)");
  EXPECT_EQ(db_->NextValueFromMax(ivan_, "top", {{"n", "v"}}), 4294967295u);
  bool unknown = true;
  std::uint32_t value = 0;
  try {
    db_->NextValue(ivan_, "top", unknown, value);
    ADD_FAILURE() << "passed 4294967295";
  } catch (const tarn::db_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"top\""), std::string::npos) << e.what();
  }
  EXPECT_THROW(db_->NextValueFromMax(ivan_, "top", {}), tarn::db_error);
  EXPECT_FALSE(db_->IsBusy());
}

TEST_F(DatabaseTest, RecordLocks) {
  std::string owner = "untouched";
  EXPECT_TRUE(db_->Lock(ivan_, "orders", 5, owner));
  EXPECT_EQ(owner, "untouched");
  EXPECT_FALSE(db_->Lock(ivan_, "orders", 5, owner));
  EXPECT_EQ(owner, "ivan");
  owner.clear();
  EXPECT_FALSE(db_->Lock(olga_, "orders", 5, owner));
  EXPECT_EQ(owner, "ivan");
  EXPECT_TRUE(db_->Lock(olga_, "ORDERS", 5, owner)) << "table names compare exactly";
  EXPECT_TRUE(db_->Lock(olga_, "orders", -1, owner)) << "record numbers above 2^31 arrive negative";

  const struct {
    const tarn::sTRequestContext* who;
    const char* table;
    int record;
    bool unlocked;
  } unlocks[] = {
      {&olga_, "orders", 5, false},  // not hers
      {&ivan_, "orders", 6, false},  // not locked
      {&ivan_, "never", 1, false},   // no such table entry
      {&ivan_, "orders", 5, true},
      {&ivan_, "orders", 5, false},  // gone already
  };
  for (const auto& u : unlocks) EXPECT_EQ(db_->Unlock(*u.who, u.table, u.record), u.unlocked) << u.table << u.record;

  // Locks of another database stay when this one unlocks all.
  vox_test::TempFolder other_folder;
  std::unique_ptr<tarn::xIDatabase> other(tarn::xIDatabase::Factory(other_folder.path()));
  EXPECT_TRUE(other->Lock(ivan_, "orders", 1, owner));
  db_->UnlockAll(olga_);
  EXPECT_TRUE(db_->Lock(ivan_, "ORDERS", 5, owner));
  EXPECT_TRUE(db_->Lock(ivan_, "orders", -1, owner));
  EXPECT_FALSE(other->Lock(olga_, "orders", 1, owner));
  EXPECT_EQ(owner, "ivan");
  // A new object for the folder starts without locks.
  db_.reset(Open());
  EXPECT_TRUE(db_->Lock(olga_, "ORDERS", 5, owner));
}

TEST_F(DatabaseTest, IdleTimeAndBusyStateOnTheTestsClock) {
  EXPECT_EQ(db_->IdleMilliseconds(), 0);
  now_ms_ += 300500;
  EXPECT_EQ(db_->IdleMilliseconds(), 300500);
  // Every operation, failed ones too, is busy while it runs and ends the idle time.
  std::atomic<bool> busy_at_end{false};
  tarn::xIDatabase* raw = nullptr;
  std::unique_ptr<tarn::xIDatabase> watched(tarn::xIDatabase::Factory(folder_.path(), [&] {
    if (raw != nullptr) busy_at_end = raw->IsBusy();
    return now_ms_.load();
  }));
  raw = watched.get();
  EXPECT_FALSE(watched->IsBusy());
  now_ms_ += 1000;
  EXPECT_THROW(watched->Exec(ivan_, "SELEKT"), tarn::db_error);
  EXPECT_TRUE(busy_at_end);
  EXPECT_FALSE(watched->IsBusy());
  EXPECT_EQ(watched->IdleMilliseconds(), 0);
  now_ms_ += 20;
  EXPECT_EQ(watched->IdleMilliseconds(), 20);
  std::string owner;
  busy_at_end = false;
  watched->Lock(ivan_, "t", 1, owner);
  EXPECT_TRUE(busy_at_end);
  EXPECT_EQ(watched->IdleMilliseconds(), 0);
  // The clock of the test going back gives no negative idle time.
  now_ms_ -= 5000;
  EXPECT_EQ(watched->IdleMilliseconds(), 0);
  kel::xTChrono wall;
  wall.set_current();
  EXPECT_LE(watched->LastUse().value(), wall.value());
}

// A tree of folders: two that differ only in letter case, one reached by a
// link, one with a Cyrillic name (UTF-8 on disk, Windows-1251 on the wire).
class DatabaseKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"caseA", "casea", "Data/Shop", "sub", "\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5"})
      std::filesystem::create_directories(base_ + "/" + sub);
    std::filesystem::create_symlink(base_ + "/sub", base_ + "/link");
    std::filesystem::create_symlink(base_ + "/Data/Shop", base_ + "/deep");
    std::ofstream(base_ + "/file") << "x";
    real_ = std::filesystem::canonical(base_).string();
  }
  tarn::DatabaseKey Key(const std::string& below) { return tarn::FindDatabaseFolder(base_ + below).key; }

  vox_test::TempFolder folder_;
  const std::string base_ = folder_.path();
  std::string real_;
};

TEST_F(DatabaseKeyTest, OneFolderHoweverItIsNamedTwoFoldersNever) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/caseA", "/casea", false},  // two folders side by side
      {"/caseA", "/CASEA", true},   // no exact spelling: the first that matches
      {"/Data/Shop", "\\data\\shop", true},
      {"/Data/Shop", "/DATA/SHOP/", true},
      {"/sub", "/sub/../sub", true},
      {"/sub", "/link", true},
      {"/sub", "/Link/.", true},
      {"/sub", "/zz_missing/../sub", true},  // ".." goes as text, before the disk is looked at
      {"/sub", "/deep/../sub", true},
      {"/sub", "/file/../sub", true},
      {"/sub", "/caseA", false},
      {"/\xC4\xE0\xED\xED\xFB\xE5", "/\xE4\xE0\xED\xED\xFB\xE5", true},  // Данные, данные
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.a) == Key(c.b), c.same) << c.a << " " << c.b;

  // The folder found is the one on disk, spelled as it is there, for the
  // engine in Windows-1251.
  const struct {
    const char* name;
    std::string path;
  } found[] = {
      {"/casea", "/casea"},
      {"/CaseA", "/caseA"},
      {"\\link\\", "/sub"},
      {"/data/shop", "/Data/Shop"},
      {"/\xE4\xE0\xED\xED\xFB\xE5", "/\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5"},
  };
  for (const auto& f : found) {
    const tarn::sTDatabaseFolder folder = tarn::FindDatabaseFolder(base_ + f.name);
    EXPECT_EQ(folder.path, real_ + f.path) << f.name;
  }
}

// A folder that is not there is not made: the error names it as sent.
TEST_F(DatabaseKeyTest, MissingFolderIsNamedAndNotMade) {
  for (const std::string below : {"/other", "/Data/Shop/deeper", "/file", "/file/x", "/Data/../other"}) {
    try {
      std::unique_ptr<tarn::xIDatabase> db(tarn::xIDatabase::Factory(base_ + below));
      ADD_FAILURE() << "opened " << below;
    } catch (const tarn::db_error& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + base_ + below + "\""), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(base_ + "/other"));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/Data/Shop/deeper"));
}

// A statement sent for one of two folders that differ only in case lands
// in that folder.
TEST_F(DatabaseKeyTest, TablesLandInTheFolderNamed) {
  const tarn::sTRequestContext context = User("u");
  std::unique_ptr<tarn::xIDatabase> lower(tarn::xIDatabase::Factory(base_ + "/casea"));
  lower->Exec(context, "CREATE TABLE only_lower (a INTEGER)");
  EXPECT_TRUE(std::filesystem::exists(base_ + "/casea/only_lower.dbf"));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/caseA/only_lower.dbf"));
}

int g_refusal = 0;
int RefusedOpenat2(const char*, int, unsigned long long) {
  errno = g_refusal;
  return -1;
}

// A folder found for a request and then swapped before its database opens
// (a name turned into a link, or another folder put in its place) is not
// opened: the database works on the folder that was found or on none.
// The descriptors this process holds open.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(DatabaseFolder, AFolderSwappedAfterItWasFoundIsNotOpened) {
  const struct {
    const char* what;
    void (*swap)(const std::string& root, const std::string& outside);
    const char* text;
  } cases[] = {
      {"the folder turned into a link",
       [](const std::string& root, const std::string& outside) {
         std::filesystem::rename(root + "/mid/db", root + "/mid/db_away");
         std::filesystem::create_directory_symlink(outside + "/mid/db", root + "/mid/db");
       },
       "cannot be opened"},
      {"a folder on its way turned into a link",
       [](const std::string& root, const std::string& outside) {
         std::filesystem::rename(root + "/mid", root + "/mid_away");
         std::filesystem::create_directory_symlink(outside + "/mid", root + "/mid");
       },
       "cannot be opened"},
      {"another folder in its place",
       [](const std::string& root, const std::string&) {
         std::filesystem::rename(root + "/mid/db", root + "/mid/db_away");
         std::filesystem::create_directory(root + "/mid/db");
       },
       "changed while it was opened"},
  };
  for (const int refusal : {0, EPERM}) {  // openat2, and part by part where it is refused
    g_refusal = refusal;
    kel::SetOpenat2ForTest(refusal != 0 ? RefusedOpenat2 : nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (refusal != 0 ? ", part by part" : ", openat2"));
      vox_test::TempFolder root, outside;
      std::filesystem::create_directories(root.path() + "/mid/db");
      std::filesystem::create_directories(outside.path() + "/mid/db");
      const tarn::sTDatabaseFolder found = tarn::FindDatabaseFolder(root.path() + "/mid/db");
      c.swap(root.path(), outside.path());
      const size_t descriptors = OpenDescriptors();
      try {
        std::unique_ptr<tarn::xIDatabase> db(tarn::xIDatabase::Factory(found));
        db->Exec(User("u"), "CREATE TABLE t (a INTEGER)");
        ADD_FAILURE() << "opened";
      } catch (const tarn::db_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"" + root.path() + "/mid/db\""), std::string::npos) << e.what();
      }
      EXPECT_EQ(OpenDescriptors(), descriptors) << "a refused open keeps its descriptor";
      EXPECT_FALSE(std::filesystem::exists(outside.path() + "/mid/db/t.dbf"));
      EXPECT_FALSE(std::filesystem::exists(root.path() + "/mid/db/t.dbf"));
    }
  }
  kel::SetOpenat2ForTest(nullptr);
}

// A folder on the way to a request's folder swapped for a link to the same
// names outside the data root, at each moment of the find: the request gets
// one answer whether the folders outside exist or not, and no table is made
// anywhere. Before the walk reaches it the link is refused by its target's
// text; after, the folder found is no longer at its path, and its open
// through no link refuses it.
TEST(DatabaseFolder, AFolderOnTheWaySwappedForALinkGetsOneAnswer) {
  const std::string outside = "lies outside the data roots", refused = "cannot be opened";
  const struct {
    const char* below;
    const char* before;  // the part before whose look-up "mid" is swapped
    const std::string* text;  // in the error; null: served
  } cases[] = {
      {"/mid/db", "mid", &outside}, {"/mid/db", "db", &refused}, {"/mid/db", "", nullptr},
      {"/mid/DB", "mid", &outside}, {"/mid/DB", "DB", &refused},  // "mid" is listed
  };
  for (const auto& c : cases) {
    std::string answers[2];
    for (const bool outside_exists : {true, false}) {
      SCOPED_TRACE(std::string(c.below) + " swapped before \"" + c.before + "\"" +
                   (outside_exists ? ", outside there" : ", outside missing"));
      vox_test::TempFolder root, elsewhere;
      std::filesystem::create_directories(root.path() + "/mid/db");
      if (outside_exists) std::filesystem::create_directories(elsewhere.path() + "/mid/db");
      const tarn::xTDataRoots roots({kel::Utf8ToUtf16(root.path())}, false);
      kel::testing::ArmPathSwap(c.before, root.path() + "/mid", elsewhere.path() + "/mid");
      std::string& answer = answers[outside_exists ? 0 : 1];
      try {
        const tarn::sTDatabaseFolder found = tarn::FindDatabaseFolder(root.path() + c.below, &roots);
        kel::SetPathStepHookForTest(nullptr);
        std::unique_ptr<tarn::xIDatabase> db(tarn::xIDatabase::Factory(found));
        db->Exec(User("u"), "CREATE TABLE t (a INTEGER)");
        answer = "served";
      } catch (const tarn::db_error& e) {
        answer = e.what();
        const std::string::size_type at = answer.find(root.path());  // each run has a folder of its own
        if (at != std::string::npos) answer.replace(at, root.path().size(), "<root>");
      }
      kel::SetPathStepHookForTest(nullptr);
      EXPECT_FALSE(kel::testing::ArmedPathSwap().failed);
      if (c.text == nullptr) {
        EXPECT_EQ(answer, "served");
      } else {
        EXPECT_NE(answer.find(*c.text), std::string::npos) << answer;
        EXPECT_FALSE(std::filesystem::exists(root.path() + "/mid_away/db/t.dbf"));
      }
      EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/mid/db/t.dbf"));
    }
    EXPECT_EQ(answers[0], answers[1]) << c.below << " swapped before " << c.before;
  }
}

int FailTheListing(kel::PathStep step, const std::string&, const std::string&) {
  return step == kel::PathStep::kList ? EIO : 0;
}

// A folder on the way whose listing fails while a part is matched ignoring
// letter case makes the request fail with the error, never "does not exist".
TEST(DatabaseFolder, AListingThatFailsIsAnErrorNotAMissingFolder) {
  vox_test::TempFolder root;
  std::filesystem::create_directories(root.path() + "/Data");
  std::string answer = "found";
  kel::SetPathStepHookForTest(FailTheListing);
  try {
    tarn::FindDatabaseFolder(root.path() + "/DATA");
  } catch (const tarn::db_error& e) {
    answer = e.what();
  }
  kel::SetPathStepHookForTest(nullptr);
  EXPECT_NE(answer.find("\"" + root.path() + "/DATA\" cannot be opened: Input/output error"), std::string::npos)
      << answer;
}

// A folder's identity is that of the folder at its path, reached through no
// link: never that of a folder which a link put on the way leads to.
TEST(DatabaseFolder, IdentityIsTakenThroughNoLink) {
  vox_test::TempFolder root, elsewhere;
  std::filesystem::create_directories(root.path() + "/mid/db");
  std::filesystem::create_directories(elsewhere.path() + "/mid/db");
  const std::string real = std::filesystem::canonical(root.path()).string() + "/mid/db";
  tarn::DatabaseKey key;
  ASSERT_TRUE(tarn::FolderIdentity(real, key));
  std::filesystem::rename(root.path() + "/mid", root.path() + "/mid_away");
  std::filesystem::create_directory_symlink(elsewhere.path() + "/mid", root.path() + "/mid");
  EXPECT_FALSE(tarn::FolderIdentity(real, key));
  std::filesystem::create_directory_symlink(root.path() + "/mid_away/db", root.path() + "/db_link");
  EXPECT_FALSE(tarn::FolderIdentity(std::filesystem::canonical(root.path()).string() + "/db_link", key));
}

TEST(DatabaseFolder, DriveLettersThroughTheResolver) {
  vox_test::TempFolder folder;
  const std::wstring local = folder.wpath();
  kel::SetPathResolver([local](const std::wstring& name, std::wstring& out) {
    if (name.size() < 2 || (name[0] != L'Q' && name[0] != L'q') || name[1] != L':') return false;
    out = local + name.substr(2);
    return true;
  });
  const tarn::sTRequestContext context = User("u");
  {
    std::unique_ptr<tarn::xIDatabase> db(tarn::xIDatabase::Factory("Q:\\"));
    db->Exec(context, "CREATE TABLE t (id INTEGER)");
  }
  EXPECT_TRUE(std::filesystem::exists(folder.path() + "/t.dbf"));
  EXPECT_TRUE(tarn::FindDatabaseFolder("q:/").key == tarn::FindDatabaseFolder(folder.path()).key);
  try {
    std::unique_ptr<tarn::xIDatabase> db(tarn::xIDatabase::Factory("X:\\nowhere"));
    ADD_FAILURE() << "opened an unmapped drive";
  } catch (const tarn::db_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"X:\\nowhere\""), std::string::npos) << e.what();
  }
  kel::SetPathResolver(nullptr);
  EXPECT_THROW(std::unique_ptr<tarn::xIDatabase>(tarn::xIDatabase::Factory("Q:\\")), tarn::db_error);
}

TEST(DatabaseFolder, LocalPathWithoutAWindows1251Form) {
  vox_test::TempFolder folder;
  std::filesystem::create_directories(folder.path() + "/\xE4\xB8\xAD");  // 中
  const std::wstring local = kel::Utf8ToUtf16(folder.path() + "/\xE4\xB8\xAD");
  kel::SetPathResolver([local](const std::wstring&, std::wstring& out) {
    out = local;
    return true;
  });
  try {
    tarn::FindDatabaseFolder("Z:\\data");
    ADD_FAILURE() << "found";
  } catch (const tarn::db_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"Z:\\data\""), std::string::npos) << e.what();
  }
  kel::SetPathResolver(nullptr);
}

TEST_F(DatabaseTest, CursorReadsAreSizedByTheFieldsType) {
  db_->Exec(ivan_, "CREATE TABLE \"f.db\" (name CHAR(20), qty INTEGER, small SMALLINT, price NUMERIC(10,2), day DATE)");
  db_->Exec(ivan_, "INSERT INTO \"f.db\" VALUES ('abc', 7, 3, 12.5, '05.03.2001')");
  std::unique_ptr<tarn::bde_Connect> connection(tarn::bde_Connect::Factory(folder_.path()));
  std::unique_ptr<tarn::bde_Table> cursor(connection->NewTable());
  cursor->OpenQuery("SELECT name, qty, small, price, day FROM \"f.db\"");
  ASSERT_EQ(cursor->FieldCount(), 5);
  EXPECT_EQ(cursor->FieldNumber("qty"), 2);
  EXPECT_EQ(cursor->FieldNumber("QTY"), 0);
  EXPECT_EQ(cursor->FieldName(0), "");
  EXPECT_EQ(cursor->FieldName(6), "");
  ASSERT_TRUE(cursor->Next());
  EXPECT_EQ(cursor->GetString(1), "abc");
  EXPECT_EQ(cursor->GetInt32(2), 7);
  EXPECT_EQ(cursor->GetInt16(3), 3);
  EXPECT_DOUBLE_EQ(cursor->GetBcd(4), 12.5);
  EXPECT_EQ(cursor->GetDate(5), kel::xTDate(5, 3, 2001));
  EXPECT_THROW(cursor->GetInt32(1), tarn::db_error);
  EXPECT_THROW(cursor->GetFloat(2), tarn::db_error);
  EXPECT_THROW(cursor->GetInt16(2), tarn::db_error);
  EXPECT_THROW(cursor->GetInt32(9), tarn::db_error);
  EXPECT_FALSE(cursor->Next());

  cursor->OpenQuery("SELECT qty FROM \"f.db\" WHERE qty > 100");
  EXPECT_FALSE(cursor->Next());
  cursor->Open("f");
  EXPECT_EQ(cursor->RecordCount(), 1u);
  EXPECT_TRUE(cursor->Next());
  EXPECT_TRUE(cursor->First());
}

// Prior and Move are part of the cursor's contract although the dispatch
// reads forward only: both read the row they reach and report the ends.
TEST_F(DatabaseTest, CursorWalksBackAndByOffsets) {
  db_->Exec(ivan_, "CREATE TABLE \"w.db\" (n INTEGER)");
  db_->Exec(ivan_, "INSERT INTO \"w.db\" VALUES (1)");
  db_->Exec(ivan_, "INSERT INTO \"w.db\" VALUES (2)");
  db_->Exec(ivan_, "INSERT INTO \"w.db\" VALUES (3)");
  std::unique_ptr<tarn::bde_Connect> connection(tarn::bde_Connect::Factory(folder_.path()));
  std::unique_ptr<tarn::bde_Table> cursor(connection->NewTable());
  cursor->OpenQuery("SELECT n FROM \"w.db\" ORDER BY n");
  ASSERT_TRUE(cursor->Next());
  ASSERT_TRUE(cursor->Next());
  ASSERT_TRUE(cursor->Next());
  EXPECT_EQ(cursor->GetInt32(1), 3);
  EXPECT_FALSE(cursor->Next());
  ASSERT_TRUE(cursor->Prior());
  EXPECT_EQ(cursor->GetInt32(1), 3);  // from past the end, the last row
  ASSERT_TRUE(cursor->Move(-1));
  EXPECT_EQ(cursor->GetInt32(1), 2);
  ASSERT_TRUE(cursor->Prior());
  EXPECT_EQ(cursor->GetInt32(1), 1);
  EXPECT_FALSE(cursor->Prior());  // before the first row
  EXPECT_FALSE(cursor->Move(-1));
  ASSERT_TRUE(cursor->First());
  ASSERT_TRUE(cursor->Move(2));
  EXPECT_EQ(cursor->GetInt32(1), 2);
  EXPECT_FALSE(cursor->Move(5));  // past the end
}

}  // namespace
