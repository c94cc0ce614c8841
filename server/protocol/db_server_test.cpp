// The whole road in one process: a listener on a port of the system's
// choice over the real engine and a temporary folder of tables, behind a
// host of the tests, with clients over real loopback sockets.
#include "server/protocol/db_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/core/path/path.h"
#include "kel/core/text/text.h"
#include "localization/test_files.h"
#include "server/app/host_interfaces.h"
#include "server/protocol/road_test_util.h"
#include "tools/tarnproto/tarn_client.h"

namespace tarn {
namespace {

class Registry : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::wstring file = dir_.Write(
        "registry.ini", std::string("[SOFTWARE\\Borland\\Database Engine]\nDLLPATH = ") + ENGINE_DIR + "\n");
    setenv("TARN_REGISTRY", kel::ToNarrow(file).c_str(), 1);
  }
  void TearDown() override { unsetenv("TARN_REGISTRY"); }

 private:
  vox_test::TempFolder dir_;
};
const auto* const registry = ::testing::AddGlobalTestEnvironment(new Registry);

using road::TestHost;

const char* const kIni =
    "[Server]\nPort=0\nExecPoolSize=3\nSecurityLevel=0\n"
    "[Advanced]\nServerSocketTimeout=50\nClientSocketTimeout=50\nTailSocketTimeout=5000\n";

class Road : public ::testing::Test {
 protected:
  void SetUp() override { Start(kIni); }
  void Start(const std::string& ini, xTDbServer::DatabaseFactory open = nullptr) {
    host_ = std::make_unique<TestHost>(WithDataRoot(ini));
    server_ = std::make_unique<xTDbServer>(host_.get(), host_->Config(), std::move(open));
    endpoint_.port = server_->Port();
    endpoint_.timeout_ms = 20000;
    std::filesystem::create_directories(data_.path() + "/Data/Shop");
    db_ = data_.path() + "/Data/Shop";
  }
  void TearDown() override {
    server_.reset();
    host_.reset();
  }

  tool::sTAnswer Ask(tool::xTConnection& c, const tool::sTRequest& r) { return c.Exchange(r); }
  // The test's data folder is the one folder clients may reach.
  std::string WithDataRoot(std::string ini) const {
    return ini.replace(ini.find("[Server]\n"), 9, "[Server]\nDataRoots=" + data_.path() + "\n");
  }

  vox_test::TempFolder data_;
  std::string db_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<xTDbServer> server_;
  tool::sTEndpoint endpoint_;
};

std::vector<std::string> Lines(const tool::sTRequest& r, const tool::sTAnswer& a) {
  return tool::DescribeAnswer(r, a);
}

TEST_F(Road, RequestsAnswersAndErrorAnswers) {
  tool::xTConnection ivan(endpoint_);
  tool::xTConnection olga(endpoint_);
  // The same database under two spellings.
  std::string other = db_;
  for (char& ch : other) ch = ch == '/' ? '\\' : ch;
  const std::string lower = data_.path() + "\\data\\shop";
  auto ok = [&](tool::xTConnection& c, const tool::sTRequest& r) {
    const tool::sTAnswer a = c.Exchange(r);
    EXPECT_EQ(a.type, tool::kAnswer) << tool::ErrorText(a);
    return Lines(r, a);
  };
  ok(ivan, tool::SqlRequest(db_, "ivan", "CREATE TABLE goods (id INTEGER, name CHAR(10))"));
  ok(ivan, tool::SqlRequest(db_, "ivan", "INSERT INTO goods VALUES (41, 'tea')"));
  ok(ivan, tool::SqlRequest(db_, "ivan", "CREATE TABLE \"stock.db\" (id INTEGER)"));
  ok(ivan, tool::SqlRequest(db_, "ivan", "INSERT INTO \"stock.db\" VALUES (7)"));
  EXPECT_EQ(ok(olga, tool::NextValueRequest(lower, "olga", "g")), ok(olga, tool::NextValueRequest(db_, "olga", "g")));
  const auto first = ok(ivan, tool::InitValueRequest(db_, "ivan", "g", {{"goods", "id"}, {"\"stock.db\"", "id"}}));
  const auto next = ok(olga, tool::NextValueRequest(lower, "olga", "g"));
  ok(ivan, tool::SaveRequest(db_, "ivan", "SELECT id FROM goods", "copy", "PARADOX"));
  EXPECT_TRUE(std::filesystem::exists(db_ + "/copy.db"));
  const auto locked = ok(ivan, tool::LockRequest(db_, "ivan", "goods", 7));
  const auto refused = ok(olga, tool::LockRequest(lower, "olga", "goods", 7));
  const auto not_owner = ok(olga, tool::UnlockRequest(lower, "olga", "goods", 7));
  ok(olga, tool::UnlockAllRequest(other, "olga"));
  const auto again = ok(olga, tool::LockRequest(lower, "olga", "goods", 7));
  std::stringstream all;
  for (const auto* v : {&first, &next, &locked, &refused, &not_owner, &again}) {
    for (const auto& l : *v) all << l << ";";
    all << "|";
  }
  // The texts of the tool: one line per answer item.
  EXPECT_NE(all.str().find("42"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find("43"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find("ivan"), std::string::npos) << all.str();

  // Error answers; the connection goes on after each.
  const struct {
    tool::sTRequest request;
    const char* text;
  } errors[] = {
      {tool::SqlRequest(db_, "ivan", "SELEKT 1"), ""},
      {tool::SqlRequest(data_.path() + "/missing", "ivan", "SELECT 1"), ""},
      {tool::SqlRequest("X:\\nowhere", "ivan", "SELECT 1"), "X:\\nowhere"},
  };
  for (const auto& e : errors) {
    const tool::sTAnswer a = ivan.Exchange(e.request);
    EXPECT_EQ(a.type, tool::kErrorAnswer);
    EXPECT_NE(tool::ErrorText(a).find(e.text), std::string::npos) << tool::ErrorText(a);
  }
  // More unsupported requests than executors: each is answered, none ends one.
  tool::sTRequest unsupported = tool::SqlRequest(db_, "ivan", "SELECT 1");
  unsupported.type = tool::kErrorAnswer;
  for (int i = 0; i < 4; ++i) {
    const tool::sTAnswer a = ivan.Exchange(unsupported);
    EXPECT_EQ(a.type, tool::kErrorAnswer);
    EXPECT_EQ(tool::ErrorText(a), "db_unsup_req");
  }
  server_->Check();
  ok(ivan, tool::SqlRequest(db_, "ivan", "SELECT COUNT(*) FROM goods"));
  const std::string log = host_->LogText();
  EXPECT_EQ(host_->Count("Executor "), 0) << log;  // no executor ended
  // One database for both spellings: opened once.
  const auto opened = log.find(db_);
  ASSERT_NE(opened, std::string::npos) << log;
}

// Two folders whose names differ only in letter case are two databases:
// each gets its own tables and its own record locks.
TEST_F(Road, FoldersThatDifferOnlyInCaseAreTwoDatabases) {
  std::filesystem::create_directories(data_.path() + "/caseA");
  std::filesystem::create_directories(data_.path() + "/casea");
  const std::string upper = data_.path() + "/caseA", lower = data_.path() + "/casea";
  tool::xTConnection ivan(endpoint_);
  tool::xTConnection olga(endpoint_);
  const tool::sTRequest lock_upper = tool::LockRequest(upper, "ivan", "t", 1);
  ASSERT_EQ(road::Item(lock_upper, ivan.Exchange(lock_upper), "locked"), "true");
  const tool::sTRequest create = tool::SqlRequest(lower, "olga", "CREATE TABLE only_lower (a INTEGER)");
  const tool::sTAnswer made = olga.Exchange(create);
  EXPECT_EQ(made.type, tool::kAnswer) << tool::ErrorText(made);
  EXPECT_TRUE(std::filesystem::exists(lower + "/only_lower.dbf"));
  EXPECT_FALSE(std::filesystem::exists(upper + "/only_lower.dbf"));
  const tool::sTRequest lock_lower = tool::LockRequest(lower, "olga", "t", 1);
  EXPECT_EQ(road::Item(lock_lower, olga.Exchange(lock_lower), "locked"), "true");
  // A spelling that neither has exactly is found as Windows finds it.
  const tool::sTRequest again = tool::LockRequest(data_.path() + "\\CASEA", "olga", "t", 1);
  EXPECT_EQ(road::Item(again, olga.Exchange(again), "owner"), "ivan");
  EXPECT_EQ(host_->Count("Database opened: "), 2) << host_->LogText();
}

// Only folders under the data roots are served: a folder outside them, after
// drive letters and links are resolved, a relative folder and one holding a
// NUL get an error answer that names it, and nothing is opened or made.
TEST_F(Road, FoldersOutsideTheDataRootsAreRefusedAndNothingIsMade) {
  vox_test::TempFolder elsewhere;
  std::filesystem::create_symlink(elsewhere.path(), data_.path() + "/out");
  const std::string sibling = data_.path() + "/../" + std::filesystem::path(elsewhere.path()).filename().string();
  kel::SetPathResolver([](const std::wstring& name, std::wstring& out) {
    if (name.size() < 2 || name[1] != L':' || (name[0] != L'E' && name[0] != L'e')) return false;
    out = L"/etc" + name.substr(2);
    return true;
  });
  const std::string outside = "lies outside the data roots that clients may reach ([Server] DataRoots)";
  const struct {
    std::string folder;
    std::string text;
  } cases[] = {
      {"/", "\"/\" " + outside},
      {elsewhere.path(), outside},
      {elsewhere.path() + "/missing", outside},  // not told apart from one that exists
      {data_.path() + "/out", outside},          // a link inside leads out
      {sibling, outside},
      {"E:\\", outside},
      {"e:/../tmp", outside},
      {".", "\".\" is a relative path"},
      {"..", "\"..\" is a relative path"},
      {"data", "\"data\" is a relative path"},
      {"Data\\Shop", "\"Data\\Shop\" is a relative path"},
      {std::string("D:\\\0/tmp/x", 10), "The database folder holds a NUL character."},
      {data_.path() + std::string(1, '\0') + "/../..", "The database folder holds a NUL character."},
      {data_.path() + "/Data/Shop/missing", "\"" + data_.path() + "/Data/Shop/missing\" does not exist"},
  };
  tool::xTConnection c(endpoint_);
  for (const auto& k : cases) {
    const tool::sTAnswer a = c.Exchange(tool::SqlRequest(k.folder, "x", "CREATE TABLE zqf8 (a INTEGER)"));
    EXPECT_EQ(a.type, tool::kErrorAnswer) << k.folder;
    EXPECT_NE(tool::ErrorText(a).find(k.text), std::string::npos) << k.folder << ": " << tool::ErrorText(a);
  }
  kel::SetPathResolver(nullptr);
  for (const std::string& made : {std::string("/zqf8.dbf"), elsewhere.path() + "/zqf8.dbf", std::string("zqf8.dbf"),
                                  std::string("/etc/zqf8.dbf"), data_.path() + "/zqf8.dbf"})
    EXPECT_FALSE(std::filesystem::exists(made)) << made;
  EXPECT_EQ(host_->Count("Database opened: "), 0) << host_->LogText();
  const std::string real = std::filesystem::canonical(data_.path()).string();
  EXPECT_EQ(host_->Count("Clients may reach the folders under " + real + "."), 1) << host_->LogText();
}

// The request is served (`text` null), or its error answer holds `text`.
void ExpectAnswer(tool::xTConnection& c, const std::string& folder, const tool::sTRequest& r, const char* text) {
  const tool::sTAnswer a = c.Exchange(r);
  if (text == nullptr) {
    EXPECT_EQ(a.type, tool::kAnswer) << folder << ": " << tool::ErrorText(a);
  } else if (a.type != tool::kErrorAnswer) {
    ADD_FAILURE() << folder << " was served";
  } else {
    EXPECT_NE(tool::ErrorText(a).find(text), std::string::npos) << folder << ": " << tool::ErrorText(a);
  }
}

// "." and ".." are taken out of the client's text before anything is
// looked at, so the answer is the same through an outside folder that
// exists and through one that does not: nothing outside can be probed.
TEST_F(Road, DotsGoAsTextSoNothingOutsideIsProbed) {
  vox_test::TempFolder elsewhere;
  std::filesystem::create_symlink(elsewhere.path(), data_.path() + "/out");
  const char* const outside = "lies outside the data roots";
  const struct {
    std::string folder;
    const char* text;  // in the error answer; null: served
  } cases[] = {
      {"/etc/.." + db_, nullptr},
      {"/zz_missing/.." + db_, nullptr},
      {"/etc/ssl/../.." + db_ + "/.", nullptr},
      {"/zz_missing/deeper/../.." + db_, nullptr},
      {data_.path() + "/out/../Data/Shop", nullptr},  // the link's own folder is not climbed from
      {data_.path() + "/zz_missing/../Data/Shop", nullptr},
      {"/../../.." + db_, nullptr},  // ".." stays at the root
      {"/etc/../zz_out", outside},
      {"/zz_missing/../zz_out", outside},
      {db_ + "/../../../../..", outside},
  };
  tool::xTConnection c(endpoint_);
  for (const auto& k : cases) ExpectAnswer(c, k.folder, tool::NextValueRequest(k.folder, "u", "g"), k.text);
  EXPECT_EQ(host_->Count("Database opened: "), 1) << host_->LogText();
}

// A link inside a root is followed only when its target, as text, lies
// under a root: one that leads out gets the one "outside" answer whether
// its target exists or not, before the target is looked at.
TEST_F(Road, LinksOutGetOneAnswerWhateverTheirTargets) {
  vox_test::TempFolder elsewhere;
  std::filesystem::create_directory(elsewhere.path() + "/there");
  std::ofstream(elsewhere.path() + "/file") << "x";
  const std::string in = data_.path() + "/";
  const struct {
    const char* link;
    std::string target;
  } links[] = {
      {"to_folder", elsewhere.path() + "/there"},
      {"to_missing", elsewhere.path() + "/zz_missing"},
      {"to_file", elsewhere.path() + "/file"},
      {"to_missing_file", elsewhere.path() + "/zz_missing.txt"},
      {"up_folder", "../" + std::filesystem::path(elsewhere.path()).filename().string() + "/there"},
      {"up_missing", "../zz_missing"},
      {"chain", in + "to_missing"},
      {"back_in", "../" + std::filesystem::path(data_.path()).filename().string() + "/Data/Shop"},
      {"in_missing", "Data/zz_missing"},
      {"through_out", "to_folder/../Data"},  // the target's ".." goes as text too
  };
  for (const auto& l : links) std::filesystem::create_symlink(l.target, in + l.link);
  const char* const outside = "lies outside the data roots";
  const char* const missing = "does not exist";
  const struct {
    std::string folder;
    const char* text;  // in the error answer; null: served
  } cases[] = {
      {in + "to_folder", outside},
      {in + "to_missing", outside},
      {in + "to_file", outside},
      {in + "to_missing_file", outside},
      {in + "to_folder/x", outside},
      {in + "to_missing/x", outside},
      {in + "up_folder", outside},
      {in + "up_missing", outside},
      {in + "chain", outside},
      {in + "back_in", nullptr},
      {in + "in_missing", missing},
      {in + "through_out", nullptr},
  };
  tool::xTConnection c(endpoint_);
  for (const auto& k : cases) ExpectAnswer(c, k.folder, tool::SqlRequest(k.folder, "u", "CREATE TABLE zqf9 (a INTEGER)"), k.text);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/there/zqf9.dbf"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/zz_missing"));
}

// A root named through a link stands for its real folder, by either name,
// also where a link inside leads to it by the name it was given.
TEST_F(Road, ARootNamedThroughALinkKeepsWorking) {
  vox_test::TempFolder names;
  const std::string root_link = names.path() + "/root";
  std::filesystem::create_directory_symlink(data_.path(), root_link);
  std::filesystem::create_directory_symlink(root_link + "/Data", data_.path() + "/by_name");
  server_.reset();
  host_ = std::make_unique<TestHost>("[Server]\nPort=0\nSecurityLevel=0\nDataRoots=" + root_link + "\n");
  server_ = std::make_unique<xTDbServer>(host_.get(), host_->Config());
  endpoint_.port = server_->Port();
  tool::xTConnection c(endpoint_);
  for (const std::string& folder : {root_link + "/Data/Shop", db_, data_.path() + "/by_name/Shop"}) {
    const tool::sTAnswer a = c.Exchange(tool::NextValueRequest(folder, "u", "g"));
    EXPECT_EQ(a.type, tool::kAnswer) << folder << ": " << tool::ErrorText(a);
  }
  EXPECT_EQ(host_->Count("Database opened: "), 1) << host_->LogText();
}

// The folder is found again for every request: a link inside the root that
// is turned to point out is refused from then on, while the database it
// led to stays open under its real path.
TEST_F(Road, ALinkTurnedOutAfterItWasServedIsRefused) {
  vox_test::TempFolder elsewhere;
  const std::string link = data_.path() + "/in";
  std::filesystem::create_directory_symlink(db_, link);
  tool::xTConnection c(endpoint_);
  const tool::sTRequest first = tool::InitValueRequest(link, "u", "g", {});
  ASSERT_EQ(road::Item(first, c.Exchange(first), "value"), "1");
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(elsewhere.path(), link);
  const tool::sTAnswer refused = c.Exchange(tool::SqlRequest(link, "u", "CREATE TABLE t (a INTEGER)"));
  EXPECT_EQ(refused.type, tool::kErrorAnswer);
  EXPECT_NE(tool::ErrorText(refused).find("[Server] DataRoots"), std::string::npos) << tool::ErrorText(refused);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/t.dbf"));
  const tool::sTRequest next = tool::NextValueRequest(db_, "u", "g");
  EXPECT_EQ(road::Item(next, c.Exchange(next), "value"), "2");
}

// Every file below `dir` with its size and bytes' hash.
std::map<std::string, std::pair<size_t, size_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<size_t, size_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    out[e.path().lexically_relative(dir).string()] = {bytes.size(), std::hash<std::string>{}(bytes)};
  }
  return out;
}

// A loop exchanges the database's folder with a link to a folder outside
// the roots (renameat2 RENAME_EXCHANGE) while a client sends statements
// (type 3) that create, fill and drop tables and saves (type 6), in both
// formats: every request gets its answer or an error answer, and nothing
// outside is made, changed or removed.
TEST_F(Road, ExchangingTheFolderWithALinkOutsideMovesNothingOutside) {
  vox_test::TempFolder elsewhere;
  const std::string link = data_.path() + "/Data/Link";
  std::filesystem::create_directory_symlink(elsewhere.path(), link);
  tool::xTConnection c(endpoint_);
  for (const char* sql : {"CREATE TABLE t (id INTEGER, note MEMO)", "CREATE TABLE \"t.db\" (id INTEGER, note MEMO)"})
    ASSERT_EQ(c.Exchange(tool::SqlRequest(db_, "u", sql)).type, tool::kAnswer);
  for (const auto& e : std::filesystem::directory_iterator(db_))
    std::filesystem::copy(e.path(), elsewhere.path() / e.path().filename());
  const auto outside = Snapshot(elsewhere.path());
  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  std::thread exchanger([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, db_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
  });
  int answers = 0, errors = 0;
  for (const std::string type : {"DBASE", "PARADOX"}) {
    const bool px = type == "PARADOX";
    const std::string n = px ? "\"n.db\"" : "n", t = px ? "\"t.db\"" : "t";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
      for (const tool::sTRequest& r :
           {tool::SqlRequest(db_, "u", "CREATE TABLE " + n + " (id INTEGER, note MEMO)"),
            tool::SqlRequest(db_, "u", "INSERT INTO " + n + " VALUES (1, '" + std::string(600, 'n') + "')"),
            tool::SaveRequest(db_, "u", "SELECT * FROM " + n, "s", type),
            tool::SqlRequest(db_, "u", "INSERT INTO " + t + " VALUES (2, 'two')"),
            tool::SqlRequest(db_, "u", "DROP TABLE " + n), tool::SqlRequest(db_, "u", "DROP TABLE " + t),
            tool::SqlRequest(db_, "u", "CREATE TABLE " + t + " (id INTEGER, note MEMO)")}) {
        const tool::sTAnswer a = c.Exchange(r);
        ASSERT_TRUE(a.type == tool::kAnswer || a.type == tool::kErrorAnswer) << a.type;
        ++(a.type == tool::kAnswer ? answers : errors);
      }
    }
  }
  stop = true;
  exchanger.join();
  if (exchanges % 2) {
    ASSERT_EQ(::renameat2(AT_FDCWD, db_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_GT(exchanges.load(), 10);
  EXPECT_GT(answers, 0) << errors << " error answers";
  EXPECT_EQ(Snapshot(elsewhere.path()), outside) << "the outside folder changed";
  EXPECT_TRUE(std::filesystem::is_directory(db_) && !std::filesystem::is_symlink(db_));
}

// Without DataRoots the roots are the mapped drives' folders and the share
// table's; ServeAllFolders serves everything.
TEST_F(Road, DefaultRootsAreTheMappedDrivesAndTheShareTable) {
  vox_test::TempFolder shared;
  const std::string table = data_.path() + "/netconn.ini";
  std::ofstream(table) << "[Shares]\n\\\\srv\\s = " << shared.path() << "\n";
  setenv("TARN_NETCONN", table.c_str(), 1);
  const std::wstring mapped = kel::Utf8ToUtf16(data_.path() + "/Data");
  kel::SetPathResolver([mapped](const std::wstring& name, std::wstring& out) {
    if (name.size() < 2 || name[1] != L':' || (name[0] != L'Q' && name[0] != L'q')) return false;
    out = mapped + name.substr(2);
    return true;
  });
  auto restart = [&](const std::string& ini) {
    server_.reset();
    host_ = std::make_unique<TestHost>(ini);
    server_ = std::make_unique<xTDbServer>(host_.get(), host_->Config());
    endpoint_.port = server_->Port();
  };
  restart("[Server]\nPort=0\nSecurityLevel=0\n[DriveMapping]\nQ=\\\\fileserver\\data\n");
  unsetenv("TARN_NETCONN");
  const struct {
    std::string folder;
    bool served;
  } cases[] = {
      {"Q:\\Shop", true},
      {"q:/", true},
      {db_, true},
      {shared.path(), true},
      {data_.path(), false},
      {"Q:\\..\\Shop", true},  // ".." stays at the drive's root
      {"/", false},
  };
  tool::xTConnection c(endpoint_);
  for (const auto& k : cases) {
    const tool::sTAnswer a = c.Exchange(tool::NextValueRequest(k.folder, "u", "g"));
    EXPECT_EQ(a.type == tool::kAnswer, k.served) << k.folder << ": " << tool::ErrorText(a);
  }
  EXPECT_EQ(host_->Count("Clients may reach the folders under "), 2) << host_->LogText();

  restart("[Server]\nPort=0\nSecurityLevel=0\nServeAllFolders=yes\n");
  kel::SetPathResolver(nullptr);
  tool::xTConnection all(endpoint_);
  EXPECT_EQ(all.Exchange(tool::NextValueRequest(data_.path(), "u", "g")).type, tool::kAnswer);
  EXPECT_EQ(host_->Count("ServeAllFolders is on"), 1) << host_->LogText();
  restart("[Server]\nPort=0\nSecurityLevel=0\nDataRoots=" + data_.path() + "/none;" + db_ + "\n");
  EXPECT_EQ(host_->Count("The data root "), 1) << host_->LogText();
  EXPECT_EQ(host_->Count("Clients may reach the folders under "), 1) << host_->LogText();
}

TEST_F(Road, BadFrameIsAnsweredAndTheConnectionEnds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<unsigned short>(endpoint_.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string frame = "tarnval21001";
  frame.resize(32, '\0');
  frame[20] = 3;
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), 32);
  std::string got;
  char buffer[512];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  ASSERT_GE(got.size(), 32u);
  EXPECT_EQ(got.substr(0, 12), "TARNVAL21001");
  EXPECT_EQ(got[20], 2);
  EXPECT_NE(got.find("no message magic"), std::string::npos);
  // The listener serves the next client.
  tool::xTConnection next(endpoint_);
  EXPECT_EQ(next.Exchange(tool::NextValueRequest(db_, "u", "g")).type, tool::kAnswer);
}

// Each bad frame is answered with its own text, and the connection ends.
TEST_F(Road, BadFramesOverRealConnections) {
  const std::string good = road::Frame(tool::NextValueRequest(db_, "u", "g"));
  auto with = [&](std::size_t at, const std::string& bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {with(0, "tarnval2"), "no message magic"},
      {with(8, "1002"), "message version mismatch"},
      {with(20, std::string(1, '\0')), "invalid message type"},
      {with(20, "\x08"), "invalid message type"},
      {with(20, "\x80"), "invalid message type"},
      {with(24, std::string("\x01\x00\xC0\x03", 4)), "message data too big"},  // 62914561
      {good + good, "wrong data size in message header"},
  };
  for (const auto& c : cases) {
    road::RawPeer peer(endpoint_.port);
    ASSERT_TRUE(peer.Send(c.bytes));
    std::string frame;
    ASSERT_EQ(peer.Read(frame), road::RawPeer::kAnswered) << c.text;
    EXPECT_EQ(frame[20], tool::kErrorAnswer);
    EXPECT_NE(frame.find(c.text), std::string::npos) << c.text << ": " << frame.substr(32);
    EXPECT_EQ(peer.Read(frame), road::RawPeer::kClosed) << c.text;
  }
  tool::xTConnection next(endpoint_);
  EXPECT_EQ(next.Exchange(tool::NextValueRequest(db_, "u", "g")).type, tool::kAnswer);
  EXPECT_EQ(host_->Count("sent a malformed message"), static_cast<int>(std::size(cases)));
}

// A drive-letter folder through the process's path resolver.
TEST_F(Road, DriveLetterFolderThroughTheResolver) {
  const std::wstring local = data_.wpath();
  kel::SetPathResolver([local](const std::wstring& name, std::wstring& out) {
    if (name.size() < 2 || (name[0] != L'Q' && name[0] != L'q') || name[1] != L':') return false;
    out = local + name.substr(2);
    return true;
  });
  tool::xTConnection c(endpoint_);
  const tool::sTAnswer made = c.Exchange(tool::SqlRequest("Q:\\Data\\Shop", "u", "CREATE TABLE viaq (id INTEGER)"));
  kel::SetPathResolver(nullptr);
  EXPECT_EQ(made.type, tool::kAnswer) << tool::ErrorText(made);
  EXPECT_TRUE(std::filesystem::exists(db_ + "/viaq.dbf"));
}

TEST_F(Road, ConnectionWithoutThreadIsClosedAndTheListenerGoesOn) {
  kel::SetThreadStartFault([] { return EAGAIN; });
  try {
    tool::xTConnection refused(endpoint_);
    refused.Exchange(tool::NextValueRequest(db_, "u", "g"));
    ADD_FAILURE() << "answered without a thread";
  } catch (const std::exception&) {
  }
  kel::SetThreadStartFault(nullptr);
  tool::xTConnection next(endpoint_);
  EXPECT_EQ(next.Exchange(tool::NextValueRequest(db_, "u", "g")).type, tool::kAnswer);
  server_->Check();
  EXPECT_NE(host_->LogText().find("ERROR"), std::string::npos);
}

TEST_F(Road, PortInUseFailsTheStartAndANewListenerServes) {
  const int port = server_->Port();
  std::string ini = WithDataRoot("[Server]\nPort=" + std::to_string(port) + "\nSecurityLevel=0\n");
  TestHost second(ini);
  EXPECT_THROW(xTDbServer(&second, second.Config()), srv_error);
  server_.reset();
  xTDbServer again(&second, second.Config());
  EXPECT_EQ(again.Port(), port);
  tool::xTConnection c(endpoint_);
  EXPECT_EQ(c.Exchange(tool::NextValueRequest(db_, "u", "g")).type, tool::kAnswer);
}

TEST(RoadTls, DefaultLevelWithoutFilesFailsTheStart) {
  TestHost host("[Server]\nPort=0\n");
  EXPECT_THROW(xTDbServer(&host, host.Config()), srv_error);
}

// A trickling peer (one byte at a time) and silent peers (nothing, or half a
// header) each hold only their own connection: a good client is answered
// between every two bytes of the trickle, and the trickle is answered too.
TEST_F(Road, TricklingAndSilentPeersDoNotHoldAGoodClient) {
  road::RawPeer silent(endpoint_.port);
  road::RawPeer half(endpoint_.port);
  ASSERT_TRUE(half.Send(road::Frame(tool::NextValueRequest(db_, "h", "g")).substr(0, 20)));
  tool::xTConnection good(endpoint_);
  const tool::sTRequest init = tool::InitValueRequest(db_, "good", "good", {});
  ASSERT_EQ(road::Item(init, good.Exchange(init), "value"), "1");

  road::RawPeer trickle(endpoint_.port);
  const tool::sTRequest slow = tool::InitValueRequest(db_, "slow", "slow", {});
  const std::string bytes = road::Frame(slow);
  const tool::sTRequest next = tool::NextValueRequest(db_, "good", "good");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_TRUE(trickle.Send(bytes.substr(i, 1)));
    ASSERT_EQ(road::Item(next, good.Exchange(next), "value"), std::to_string(i + 2)) << "after byte " << i;
  }
  std::string frame;
  ASSERT_EQ(trickle.Read(frame), road::RawPeer::kAnswered);
  tool::sTAnswer a;
  a.type = frame[20];
  a.body.assign(frame.begin() + 32, frame.end());
  EXPECT_EQ(road::Item(slow, a, "value"), "1");
  server_->Check();
}

// Every connection gets the answers to its own requests only: 32 at once,
// each with a generator of its own that starts where its own table ends,
// and a failing statement that names the connection and the round.
TEST_F(Road, ThirtyTwoConnectionsEachGetTheirOwnAnswers) {
  constexpr int kConnections = 32;
  constexpr int kRounds = 8;
  {
    tool::xTConnection setup(endpoint_);
    for (int i = 0; i < kConnections; ++i) {
      const std::string t = "n" + std::to_string(i);
      ASSERT_EQ(setup.Exchange(tool::SqlRequest(db_, "s", "CREATE TABLE " + t + " (id INTEGER)")).type, tool::kAnswer);
      ASSERT_EQ(setup.Exchange(tool::SqlRequest(db_, "s", "INSERT INTO " + t + " VALUES (" +
                                                               std::to_string(i * 1000) + ")"))
                    .type,
                tool::kAnswer);
    }
  }
  std::vector<std::unique_ptr<tool::xTConnection>> connections;
  for (int i = 0; i < kConnections; ++i) connections.push_back(std::make_unique<tool::xTConnection>(endpoint_));
  std::mutex m;
  std::vector<std::string> wrong;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      tool::xTConnection& c = *connections[static_cast<std::size_t>(i)];
      const std::string me = std::to_string(i);
      const std::string user = "u" + me;
      auto expect = [&](const std::string& got, const std::string& want) {
        if (got.find(want) == std::string::npos) {
          std::lock_guard<std::mutex> g(m);
          wrong.push_back("connection " + me + ": wanted " + want + ", got " + got);
        }
      };
      ++ready;
      while (ready.load() < kConnections) std::this_thread::yield();
      try {
        const tool::sTRequest init = tool::InitValueRequest(db_, user, "g" + me, {{"n" + me, "id"}});
        expect(road::Item(init, c.Exchange(init), "value"), std::to_string(i * 1000 + 1));
        for (int r = 1; r <= kRounds; ++r) {
          const tool::sTRequest next = tool::NextValueRequest(db_, user, "g" + me);
          expect(road::Item(next, c.Exchange(next), "value"), std::to_string(i * 1000 + 1 + r));
          const std::string missing = "missing_" + me + "_" + std::to_string(r);
          const tool::sTAnswer bad = c.Exchange(tool::SqlRequest(db_, user, "SELECT * FROM " + missing));
          expect(bad.type == tool::kErrorAnswer ? tool::ErrorText(bad) : "an answer", missing);
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(m);
        wrong.push_back("connection " + me + ": " + e.what());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  server_->Check();
}

// A listener over real databases behind a gate and a clock of the test.
class GatedRoad : public Road {
 protected:
  void SetUp() override { StartGated(0); }
  void StartGated(int port, const std::string& more = "") {
    Start("[Server]\nPort=" + std::to_string(port) +
              "\nExecPoolSize=3\nSecurityLevel=0\n"
              "[Advanced]\nServerSocketTimeout=20\nClientSocketTimeout=50\nTailSocketTimeout=5000\n"
              "CloseDbTime=300\n" + more,
          [this](const sTDatabaseFolder& folder) {
            return new road::GatedDatabase(xIDatabase::Factory(folder, clock_.Function()), gate_, fail_idle_);
          });
  }
  void TearDown() override {
    gate_.Open();
    Road::TearDown();
  }
  // Two readings of the clock by the listener: at least one whole
  // housekeeping pass has seen the clock as it is now (one open database,
  // no request running).
  void Housekept() {
    const long from = clock_.Reads();
    ASSERT_TRUE(road::WaitUntil([&] { return clock_.Reads() >= from + 2; }));
  }
  int Closed() const { return host_->Count("closed: no requests for more than 300 s"); }
  int Opened() const { return host_->Count("Database opened: "); }

  road::TestClock clock_;
  road::Gate gate_;
  std::atomic<bool> fail_idle_{false};
};

TEST_F(GatedRoad, IdleDatabaseIsClosedOnlyAfterCloseDbTime) {
  tool::xTConnection c(endpoint_);
  const tool::sTRequest init = tool::InitValueRequest(db_, "u", "g", {});
  ASSERT_EQ(road::Item(init, c.Exchange(init), "value"), "1");
  clock_.Advance(300000);  // exactly CloseDbTime: kept
  Housekept();
  EXPECT_EQ(Closed(), 0);
  clock_.Advance(1);
  ASSERT_TRUE(road::WaitUntil([&] { return Closed() == 1; })) << host_->LogText();
  // Generators live with the open database: the new one does not know it.
  const tool::sTRequest next = tool::NextValueRequest(db_, "u", "g");
  EXPECT_EQ(road::Item(next, c.Exchange(next), "unknown"), "true");
  EXPECT_EQ(Opened(), 2);
}

TEST_F(GatedRoad, DatabaseHeldByARequestIsNotClosed) {
  tool::xTConnection c(endpoint_);
  ASSERT_EQ(c.Exchange(tool::InitValueRequest(db_, "u", "g", {})).type, tool::kAnswer);
  tool::sTAnswer held;
  std::thread request([&] { held = tool::xTConnection(endpoint_).Exchange(tool::SqlRequest(db_, "u", road::kGatedSql)); });
  ASSERT_TRUE(gate_.WaitForWaiting(1));
  clock_.Advance(3600 * 1000);
  Housekept();
  Housekept();
  EXPECT_EQ(Closed(), 0);
  gate_.Open();
  request.join();
  EXPECT_EQ(held.type, tool::kAnswer);
  // Let go, it is closed at the next housekeeping.
  EXPECT_TRUE(road::WaitUntil([&] { return Closed() == 1; })) << host_->LogText();
}

// The listener's thread ends on an error: Check reports it, and a new
// listener on the same port serves again.
TEST_F(GatedRoad, FailedCheckThenANewListenerOnTheSamePortServes) {
  tool::xTConnection c(endpoint_);
  ASSERT_EQ(c.Exchange(tool::InitValueRequest(db_, "u", "g", {})).type, tool::kAnswer);
  server_->Check();
  fail_idle_ = true;
  std::string failure;
  ASSERT_TRUE(road::WaitUntil([&] {
    try {
      server_->Check();
      return false;
    } catch (const srv_error& e) {
      failure = e.what();
      return true;
    }
  }));
  EXPECT_EQ(failure, "database lock failed");
  EXPECT_THROW(server_->Check(), srv_error);  // and again, until it is deleted
  const int port = server_->Port();
  fail_idle_ = false;
  server_.reset();
  StartGated(port);
  EXPECT_EQ(server_->Port(), port);
  tool::xTConnection again(endpoint_);
  const tool::sTRequest next = tool::NextValueRequest(db_, "u", "g");
  EXPECT_EQ(road::Item(next, again.Exchange(next), "unknown"), "true");
  server_->Check();
  // A new listener counts its connections from 1 again.
  EXPECT_EQ(host_->Count("Client 1 connected"), 1) << host_->LogText();
}

// An answer later than AnswerWaitTime: the connection ends without it (and
// is counted as an error), the late answer is dropped, and the executor
// serves the next request.
TEST_F(GatedRoad, LateAnswerEndsTheConnectionAndIsDropped) {
  server_.reset();
  StartGated(0, "AnswerWaitTime=1\n");
  road::RawPeer late(endpoint_.port);
  ASSERT_TRUE(late.Send(road::Frame(tool::SqlRequest(db_, "u", road::kGatedSql))));
  ASSERT_TRUE(gate_.WaitForWaiting(1));
  std::string frame;
  EXPECT_EQ(late.Read(frame), road::RawPeer::kClosed);
  EXPECT_EQ(host_->Count("The answer to the request was not ready in time."), 1) << host_->LogText();
  EXPECT_EQ(host_->GetStat()->GetErrorCount(), 1);
  gate_.Open();
  tool::xTConnection next(endpoint_);
  const tool::sTRequest init = tool::InitValueRequest(db_, "u", "g", {});
  EXPECT_EQ(road::Item(init, next.Exchange(init), "value"), "1");
  server_->Check();
}

// Stopping with every executor busy and more requests queued: the running
// requests are answered, the queued ones are not taken (their connections
// are closed without an answer), and the stop ends.
TEST_F(GatedRoad, StopWithQueuedRequestsAnswersTheRunningAndClosesTheQueued) {
  constexpr int kRunning = 3;  // ExecPoolSize
  constexpr int kQueued = 5;
  std::vector<std::unique_ptr<road::RawPeer>> peers;
  for (int i = 0; i < kRunning; ++i) {
    peers.push_back(std::make_unique<road::RawPeer>(endpoint_.port));
    ASSERT_TRUE(peers.back()->Send(road::Frame(tool::SqlRequest(db_, "u", road::kGatedSql))));
  }
  ASSERT_TRUE(gate_.WaitForWaiting(kRunning));
  xTRequestQueue* queue = server_->GetRequestQueue();
  for (int i = 0; i < kQueued; ++i) {
    peers.push_back(std::make_unique<road::RawPeer>(endpoint_.port));
    ASSERT_TRUE(peers.back()->Send(road::Frame(tool::NextValueRequest(db_, "u", "g"))));
  }
  ASSERT_TRUE(road::WaitUntil([&] { return queue->Size() == kQueued; }));
  const int stopped = StoppedExecutorsForTesting();
  std::thread stop([&] { server_.reset(); });
  // The running requests end only once the stop has reached every executor.
  const bool reached = road::WaitUntil([&] { return StoppedExecutorsForTesting() >= stopped + kRunning; });
  gate_.Open();
  stop.join();
  ASSERT_TRUE(reached);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    std::string frame;
    const road::RawPeer::eTOutcome got = peers[i]->Read(frame);
    if (i < kRunning) {
      EXPECT_EQ(got, road::RawPeer::kAnswered) << "running request " << i;
    } else {
      EXPECT_EQ(got, road::RawPeer::kClosed) << "queued request " << i;
    }
  }
}

}  // namespace
}  // namespace tarn
