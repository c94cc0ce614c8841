// The host: security settings, drive mapping, the start cycle and the
// automatic restart, with servers of the tests in place of the real ones.
#include "server/app/content.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kel/core/path/path.h"
#include "kel/core/text/text.h"
#include "kel/kel_socket2/kel_socket2.h"
#include "platform/netconn/netconn.h"
#include "server/config/errors.h"
#include "server/http/http_server.h"
#include "server/protocol/db_server.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// What the host told its strategy, one line per call.
struct sTRecord {
  // One mutex guards every field: the fakes and the recording strategy write from the run thread
  // while the test thread reads and waits.
  std::mutex lock;
  // Notified on each Add and each fake construction, so WaitFor checks its condition again then;
  // the destructors do not notify.
  std::condition_variable changed;
  std::vector<std::string> calls;
  int http_made = 0, http_deleted = 0, db_made = 0, db_deleted = 0;
  // Read by the fakes and by MakeHost's factories. fail_db_check is cleared by the first Check
  // that fails.
  bool fail_db_check = false;
  bool fail_db_start = false;
  bool fail_http_start = false;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(call);
    changed.notify_all();
  }
  std::string Joined() {
    std::lock_guard<std::mutex> g(lock);
    std::string out;
    for (const auto& c : calls) out += c + "\n";
    return out;
  }
  // Waits (bounded) until `done` holds.
  template <class F>
  bool WaitFor(F done) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(20), done);
  }
};

class xTRecordingStrategy final : public xIAppStrategy {
 public:
  explicit xTRecordingStrategy(sTRecord& r) : r_(r) {}
  void Init() override { r_.Add("Init"); }
  void BeginStart() override { r_.Add("BeginStart"); }
  void EndStart() override { r_.Add("EndStart"); }
  void BeginStop() override { r_.Add("BeginStop"); }
  void EndStop() override { r_.Add("EndStop"); }
  void Finish() override { r_.Add("Finish"); }
  // Wide texts become UTF-8 so the tests can search Joined() for lines such as "Fail port 8080 in
  // use".
  void Progress(const std::wstring& t) override { r_.Add("Progress " + kel::Utf16ToUtf8(t)); }
  void Ok(const std::wstring& d) override { r_.Add("Ok " + kel::Utf16ToUtf8(d)); }
  void Fail(const std::wstring& d) override { r_.Add("Fail " + kel::Utf16ToUtf8(d)); }
  void ShowStat(xIStat*) override { r_.Add("ShowStat"); }

 private:
  sTRecord& r_;
};

class xTFakeHttp final : public xIHTTPServer {
 public:
  explicit xTFakeHttp(sTRecord& r) : r_(r) {
    std::lock_guard<std::mutex> g(r_.lock);
    ++r_.http_made;
    r_.changed.notify_all();
  }
  ~xTFakeHttp() override {
    std::lock_guard<std::mutex> g(r_.lock);
    ++r_.http_deleted;
  }
  void Check() override {}
  int BoundPort() const override { return 0; }

 private:
  sTRecord& r_;
};

class xTFakeDb final : public xIDbServer {
 public:
  xTFakeDb(sTRecord& r, xIServiceHost* host) : r_(r) {
    // Sets the version info through the host while being constructed; StartDbServer then reports
    // it, which gives "Ok Engine 1.00".
    host->GetInfo().SetVersionInfo(L"Engine 1.00");
    std::lock_guard<std::mutex> g(r_.lock);
    ++r_.db_made;
    r_.changed.notify_all();
  }
  ~xTFakeDb() override {
    std::lock_guard<std::mutex> g(r_.lock);
    ++r_.db_deleted;
  }
  // Throws at most once per setting of the flag, so the listener made by the restart passes its
  // checks.
  void Check() override {
    std::lock_guard<std::mutex> g(r_.lock);
    if (r_.fail_db_check) {
      r_.fail_db_check = false;  // once
      throw srv_error(std::wstring(L"listener thread ended"));
    }
  }

 private:
  sTRecord& r_;
};

class xTTestApp final : public xIApp {
 public:
  // log_ is built from config_'s values, which works because config_ is declared, and so
  // constructed, before log_.
  xTTestApp(sTRecord& r) : r_(r), log_(config_.LogFile(), config_.LogLevel()) {}
  const xTConfig& GetConfig() override { return config_; }
  xTLog& GetLog() override { return log_; }
  // Each call makes a new strategy, and the host takes ownership of it.
  xIAppStrategy* NewStrategy(int) override { return new xTRecordingStrategy(r_); }

 private:
  sTRecord& r_;
  xTConfig config_;
  xTLog log_;
};

class Host : public ::testing::Test {
 protected:
  // Each test gets its own temporary app folder and a netconn.ini that maps the \\fs\sales share
  // onto a local folder, found through TARN_NETCONN. The resolver installed last turns mapped
  // drive paths into local ones, and TearDown undoes each step.
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_host_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/app");
    fs::create_directories(dir_ + "/shares/sales");
    SetAppFolder(kel::Utf8ToUtf16(dir_ + "/app"));
    std::ofstream(dir_ + "/netconn.ini") << "[Shares]\n\\\\fs\\sales = " << dir_ << "/shares/sales\n";
    setenv("TARN_NETCONN", (dir_ + "/netconn.ini").c_str(), 1);
    netconn::ForgetMappingsForTest();
    netconn::InstallPathResolver();
  }
  void TearDown() override {
    kel::SetPathResolver(nullptr);
    netconn::ForgetMappingsForTest();
    unsetenv("TARN_NETCONN");
    SetAppFolder(L"");
    fs::remove_all(dir_);
  }
  void Ini(const std::string& text) {
    std::ofstream(dir_ + "/app/tarnval2.ini", std::ios::binary) << "[Common]\nLogLevel = 5\n" << text;
  }
  // The factories throw the configured start errors or make fakes bound to record_. A 5 ms pass
  // keeps the run loop quick enough for WaitFor.
  std::unique_ptr<xTContent> MakeHost(xTTestApp& app) {
    sTServerFactories f;
    f.http = [this](xIServiceHost*, const xTConfig&) -> xIHTTPServer* {
      if (record_.fail_http_start) throw srv_error(std::wstring(L"port 8080 in use"));
      return new xTFakeHttp(record_);
    };
    f.db = [this](xIServiceHost* host, const xTConfig&) -> xIDbServer* {
      if (record_.fail_db_start) throw srv_error(std::wstring(L"no engine"));
      return new xTFakeDb(record_, host);
    };
    auto host = std::make_unique<xTContent>(&app, RUN_CONSOLE, f);
    host->SetPassInterval(5);
    return host;
  }
  std::string Log() {
    std::ifstream in(dir_ + "/app/tarnval2.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The localized text narrowed, for searching the log and an exception's what().
  static std::string Key(const char* key) { return kel::ToNarrow(LocalizedText(key)); }

  std::string dir_;
  sTRecord record_;
};

// Empty pieces vanish wherever they fall, and the blanks inside a piece are kept.
TEST(HostSecurity, CipherPieces) {
  struct Case {
    const wchar_t* ciphers;
    std::vector<std::wstring> pieces;
  } cases[] = {
      {L"A;;B;", {L"A", L"B"}},
      {L"", {}},
      {L";", {}},
      {L";;HIGH", {L"HIGH"}},
      {L" A ; B", {L" A ", L" B"}},
      {L"HIGH:!aNULL;MEDIUM", {L"HIGH:!aNULL", L"MEDIUM"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCiphers(c.ciphers), c.pieces) << kel::Utf16ToUtf8(c.ciphers);
}

TEST_F(Host, SecuritySettingsReachTheSocketLibrary) {
  struct Case {
    std::string security;
    std::wstring log_file;  // below the app folder
    int log_level;
    std::wstring ca, cert, key, password;
  } cases[] = {
      // Empty values keep the library's: its log file made absolute, its level.
      {"", L"/lib.log", 2, L"/lib-ca.pem", L"/lib-cert.pem", L"", L""},
      {"SSLLog = tls\\ssl.txt\nSSLLogLevel = 3\nCAFile = ca.pem\nKeyPswd = se;cret\n",
       L"/tls/ssl.txt", 3, L"/ca.pem", L"/lib-cert.pem", L"", L"se;cret"},
  };
  // The library's own values are set first in each case. The empty [Security] case shows them
  // kept, the second shows which values override them, and relative names end up below the app
  // folder.
  const std::wstring app = kel::Utf8ToUtf16(dir_ + "/app");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security);
    kel::sTSocketSecurityParam lib;
    lib.ca_file = app + L"/lib-ca.pem";
    lib.cert_file = app + L"/lib-cert.pem";
    kel::SetSocketSecurityParams(lib);
    kel::SetSocketSecurityLog(L"lib.log", 2);
    Ini("[Security]\n" + c.security);
    xTConfig config;
    ApplySecurity(config);
    kel::sTSocketSecurityParam got;
    kel::GetSocketSecurityParams(got);
    EXPECT_TRUE(kel::PathEqual(got.ca_file, app + c.ca)) << kel::Utf16ToUtf8(got.ca_file);
    EXPECT_TRUE(kel::PathEqual(got.cert_file, app + c.cert));
    EXPECT_EQ(got.key_password, c.password);
    std::wstring file;
    int level = 0;
    kel::GetSocketSecurityLog(file, level);
    EXPECT_TRUE(kel::PathEqual(file, app + c.log_file)) << kel::Utf16ToUtf8(file);
    EXPECT_EQ(level, c.log_level);
  }
  // Puts the library's global settings back so no later test inherits this test's values.
  kel::SetSocketSecurityParams(kel::sTSocketSecurityParam());
  kel::SetSocketSecurityLog(L"ssl.log", 0);
}

TEST_F(Host, DriveMappingsAtStart) {
  // Z maps a known share, Y: a share the netconn file does not name, and X has an empty value;
  // HTTP is off, so only the listener could start.
  Ini("[HTTP]\nEnable = 0\n[DriveMapping]\nZ = \\\\FS\\Sales\nY: = \\\\nowhere\\x\nX = \n");
  {
    xTTestApp app(record_);
    auto host = MakeHost(app);
    host->Stop();  // asked before the run: the drives are mapped, no server starts
    host->Run();
  }
  const std::string calls = record_.Joined();
  EXPECT_NE(calls.find("Ok \\\\FS\\Sales"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Fail The network name cannot be found."), std::string::npos) << calls;
  EXPECT_EQ(calls.find("X:"), std::string::npos) << calls;  // an empty value maps nothing
  EXPECT_EQ(record_.db_made, 0);
  std::string name;
  // With Z: mapped, a Z: path resolves through the netconn file into the local share folder.
  ASSERT_TRUE(kel::PathToFileName(L"Z:\\2024\\orders.dbf", name));
  EXPECT_EQ(name, dir_ + "/shares/sales/2024/orders.dbf");
  EXPECT_NE(Log().find("Y:"), std::string::npos);
  // A second run finds Z: connected to the same place and keeps it.
  record_.calls.clear();
  {
    xTTestApp app(record_);
    auto host = MakeHost(app);
    host->Stop();
    host->Run();
  }
  EXPECT_EQ(record_.Joined().find("Ok \\\\FS\\Sales"), std::string::npos);
}

TEST_F(Host, FailedListenerCheckRestartsBothServersWithTheCountersKept) {
  Ini("[HTTP]\nEnable = 1\n");
  xTTestApp app(record_);
  auto host = MakeHost(app);
  std::thread run([&] { host->Run(); });
  // Once db_made is 1, the run thread has made its first listener; the request count set now must
  // survive the restart.
  ASSERT_TRUE(record_.WaitFor([&] { return record_.db_made == 1; }));
  host->GetStat()->SetRequestCount(41);
  {
    std::lock_guard<std::mutex> g(record_.lock);
    // Set under the lock, because the fake's Check reads it from the run thread.
    record_.fail_db_check = true;
  }
  // A second fake of each kind shows that the automatic restart made both servers again.
  ASSERT_TRUE(record_.WaitFor([&] { return record_.db_made == 2 && record_.http_made == 2; }));
  host->Stop();
  run.join();
  // Two deletions each. Poll drops the failed listener and the restart's Shutdown stops the first
  // status server; the Shutdown after Stop deletes the second of each.
  EXPECT_EQ(record_.db_deleted, 2);
  EXPECT_EQ(record_.http_deleted, 2);
  EXPECT_EQ(host->GetStat()->GetRequestCount(), 41);
  // The one error is the failed Check; the start cycles added none.
  EXPECT_EQ(host->GetStat()->GetErrorCount(), 1);
  const std::string log = Log();
  const std::size_t abort = log.find(Key("db_server_abort"));
  ASSERT_NE(abort, std::string::npos) << log;
  // Searching from the abort's position checks the order: the restart and the status server's stop
  // are logged after it.
  EXPECT_NE(log.find(Key("auto_restart"), abort), std::string::npos);
  EXPECT_NE(log.find(Key("http_server_stoped"), abort), std::string::npos);
  const std::string calls = record_.Joined();
  EXPECT_NE(calls.find("Ok Engine 1.00"), std::string::npos);
  // Finish comes last, after the final Shutdown's EndStop.
  EXPECT_EQ(calls.substr(calls.size() - 7), "Finish\n");
}

TEST_F(Host, StartFailures) {
  // The status server cannot start: the run goes on with the listener.
  Ini("[HTTP]\nEnable = 1\n");
  record_.fail_http_start = true;
  {
    xTTestApp app(record_);
    auto host = MakeHost(app);
    std::thread run([&] { host->Run(); });
    ASSERT_TRUE(record_.WaitFor([&] { return record_.db_made == 1; }));
    host->Stop();
    run.join();
    // The failed start of the status server is the only error counted.
    EXPECT_EQ(host->GetStat()->GetErrorCount(), 1);
  }
  EXPECT_NE(record_.Joined().find("Fail port 8080 in use"), std::string::npos);
  EXPECT_NE(Log().find(Key("cant_start_http_server")), std::string::npos);

  // The listener cannot start: the status server started before it stops
  // again and the run ends with "cant_start_db_server".
  record_.fail_http_start = false;
  record_.fail_db_start = true;
  xTTestApp app(record_);
  auto host = MakeHost(app);
  try {
    // Run must throw. Its handler stopped the status server before rethrowing, which the counts
    // below show.
    host->Run();
    FAIL() << "the run went on without a listener";
  } catch (const srv_error& e) {
    EXPECT_EQ(std::string(e.what()), Key("cant_start_db_server"));
  }
  EXPECT_EQ(record_.http_made, 1);
  EXPECT_EQ(record_.http_deleted, 1);
}

TEST_F(Host, RunModeTexts) {
  Ini("");
  xTTestApp app(record_);
  for (int mode : {0, 1, 2}) {
    // The empty factories are never called, since Run is not.
    xTContent host(&app, mode, sTServerFactories{});
    // Modes 0 and 1 have their own texts, and mode 2 reads as "?".
    const std::wstring want = mode == 0 ? LocalizedText("mode_console")
                              : mode == 1 ? LocalizedText("mode_service") : L"?";
    EXPECT_EQ(host.GetRunMode(), want);
    EXPECT_EQ(host.GetVersionInfo(), L"");
  }
}

}  // namespace
}  // namespace tarn
