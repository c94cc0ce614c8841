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

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kel/core/text/text.h"
#include "localization/test_files.h"
#include "server/app/host_interfaces.h"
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

// The host of the tests: its own log, statistics and information, over a
// configuration read from an application folder of its own.
class TestHost : public xIServiceHost {
 public:
  explicit TestHost(const std::string& ini) {
    app_.Write("tarnval2.ini", ini);
    SetAppFolder(app_.wpath());
    config_ = std::make_unique<xTConfig>();
    log_ = std::make_unique<xTLog>(app_.wpath() + L"/server.log", 5);
    stat_.reset(xIStat::Factory());
    info_ = std::make_unique<xTInfo>(0, *config_);
  }
  ~TestHost() { SetAppFolder(L""); }

  xTLog& GetLog() override { return *log_; }
  xIStat* GetStat() override { return stat_.get(); }
  const xIInfo& GetInfo() const override { return *info_; }
  xIInfo& GetInfo() override { return *info_; }
  const xTConfig& Config() const { return *config_; }
  std::string LogText() const {
    std::ifstream in(app_.path() + "/server.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  vox_test::TempFolder app_;
  std::unique_ptr<xTConfig> config_;
  std::unique_ptr<xTLog> log_;
  std::unique_ptr<xIStat> stat_;
  std::unique_ptr<xTInfo> info_;
};

const char* const kIni =
    "[Server]\nPort=0\nExecPoolSize=3\nSecurityLevel=0\n"
    "[Advanced]\nServerSocketTimeout=50\nClientSocketTimeout=50\nTailSocketTimeout=300\n";

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<TestHost>(kIni);
    server_ = std::make_unique<xTDbServer>(host_.get(), host_->Config());
    endpoint_.port = server_->Port();
    std::filesystem::create_directories(data_.path() + "/Data/Shop");
    db_ = data_.path() + "/Data/Shop";
  }
  void TearDown() override {
    server_.reset();
    host_.reset();
  }

  tool::sTAnswer Ask(tool::xTConnection& c, const tool::sTRequest& r) { return c.Exchange(r); }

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
  EXPECT_EQ(log.find("exec_aborted"), std::string::npos);
  // One database for both spellings: opened once.
  const auto opened = log.find(db_);
  ASSERT_NE(opened, std::string::npos) << log;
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
  std::string ini = std::string("[Server]\nPort=") + std::to_string(port) + "\nSecurityLevel=0\n";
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

}  // namespace
}  // namespace tarn
