// The status server over real loopback connections, behind a test host.
#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <atomic>

#include "kel/core/path/path.h"
#include "kel/core/testing/path_swap.h"
#include "kel/core/text/text.h"
#include "server/app/host_info.h"
#include "server/config/config.h"
#include "server/config/errors.h"
#include "server/config/log.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

class xTTestHost final : public xIServiceHost {
 public:
  xTTestHost(const xTConfig& config, xTLog& log)
      : log_(log), stat_(xIStat::Factory()), info_(RUN_CONSOLE, config) {}
  xTLog& GetLog() override { return log_; }
  xIStat* GetStat() override { return stat_.get(); }
  const xIInfo& GetInfo() const override { return info_; }
  xIInfo& GetInfo() override { return info_; }

 private:
  xTLog& log_;
  std::unique_ptr<xIStat> stat_;
  xTInfo info_;
};

// A client of the tests: raw bytes over a loopback TCP connection.
class xTPeer {
 public:
  // receive_buffer > 0 keeps the peer's window small, so that a peer that
  // stops reading soon holds the server up.
  explicit xTPeer(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~xTPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
  }
  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  // Up to `count` bytes, fewer when the server closes first (bounded by 20 s).
  std::string Read(std::size_t count) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Everything until the server closes the connection (bounded by 20 s).
  std::string ReadAll() { return Read(std::numeric_limits<std::size_t>::max()); }

 private:
  int fd_;
  bool connected_ = false;
};

struct sTResponse {
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

sTResponse Split(const std::string& raw) {
  sTResponse r;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.head = raw;
    return r;
  }
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

std::string Utf8To1251(const std::string& utf8) { return kel::ToNarrow(kel::Utf8ToUtf16(utf8)); }

class StatusServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_http_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/app/www/sub");
    fs::create_directories(dir_ + "/app/www/Папка");
    Write("app/tarnval2.ini",
          "[HTTP]\r\nPort = 0\r\nFolder = www\r\n[Common]\r\nLogLevel = 5\r\n"
          "[Server]\r\nPort = 8123\r\nSecurityLevel = 3\r\nExecPoolSize = 77\r\nTrace = 1\r\n");
    Write("app/www/index.html", "<html>index</html>");
    Write("app/www/stat.htm",
          "<meta name=\"keywords\" content=\"Statistics\"><p>#DBCOUNT# #ERRCOUNT# #WEBREQCOUNT# "
          "#SYSTIME# [#SERVTIME#] #DBCOUNT#</p>");
    Write("app/www/version.html",
          "<meta name=\"keywords\" content=\"version\">#SRVPORT# #SECLEVEL# #EXECPOOL# #REQTRACE# "
          "#LOGLEVEL# #RUNMODE# #BDEVER#");
    Write("app/www/notes.txt", "#DBCOUNT# stays");
    Write("app/www/pic.GIF", std::string("GIF89a\0\1", 8));
    Write("app/www/image.png", "png");
    Write("app/www/a.htm?x=1", "query name");
    Write("app/outside.txt", "secret");
    Write("app/trace.log", "trace line\r\n");
    fs::create_symlink(dir_ + "/app/outside.txt", dir_ + "/app/www/link.txt");
    big_ = std::string(3 * 1024 * 1024 + 17, 'x');
    big_.replace(100, 10, "#DBCOUNT#");
    Write("app/www/big.html", "<meta name=\"keywords\" content=\"statistics\">" + big_);
    SetAppFolder(kel::Utf8ToUtf16(dir_ + "/app"));
    config_ = std::make_unique<xTConfig>();
    log_ = std::make_unique<xTLog>(config_->LogFile(), config_->LogLevel());
    host_ = std::make_unique<xTTestHost>(*config_, *log_);
    host_->GetInfo().SetVersionInfo(L"Engine 1.00");
    server_.reset(xIHTTPServer::Factory(host_.get(), *config_));
    port_ = server_->BoundPort();
  }
  void TearDown() override {
    server_.reset();
    SetAppFolder(L"");
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  sTResponse Get(const std::string& request) {
    xTPeer peer(port_);
    EXPECT_TRUE(peer.connected());
    peer.Send(request);
    return Split(peer.ReadAll());
  }
  std::string LogText() {
    std::ifstream in(dir_ + "/app/tarnval2.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::string big_;
  std::unique_ptr<xTConfig> config_;
  std::unique_ptr<xTLog> log_;
  std::unique_ptr<xTTestHost> host_;
  std::unique_ptr<xIHTTPServer> server_;
  int port_ = 0;
};

TEST_F(StatusServer, PathRulesAndContentTypes) {
  const std::string nfnd = Utf8To1251(kel::Utf16ToUtf8(LocalizedText("http_file_nfnd")));
  struct Case {
    std::string path;
    std::string type;
    std::string body;  // empty: an error page
  } cases[] = {
      {"/", "text/html", "<html>index</html>"},
      {"/index.html", "text/html", "<html>index</html>"},
      {"/notes.txt", "text/plain", "#DBCOUNT# stays"},
      {"/pic.GIF", "image/gif", std::string("GIF89a\0\1", 8)},
      {"/image.png", "", "png"},
      {"/trace", "text/plain", "trace line\r\n"},
      {"/a.htm?x=1", "", "query name"},  // the extension is ".htm?x=1"
      {"/LOG", "text/html", ""},        // a file of that name in the folder: none
      {"/missing.html", "text/html", ""},
      {"/sub", "text/html", ""},         // a folder is not a page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sTResponse r = Get("GET " + c.path + " HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.head.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(r.Header("Server"), "Tarnvale/2.03");
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-length"), std::to_string(r.body.size()));
    if (c.body.empty()) {
      EXPECT_NE(r.body.find("<html><head>"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(StatusServer, LogIsServedAsItIsAtOpen) {
  LogKey(*log_, LOG_WARNING, 3, "auto_restart");
  sTResponse r = Get("GET /log HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Content-length"), std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("WARNING"), std::string::npos);
}

TEST_F(StatusServer, OutsideTheFolderIsRefused) {
  const std::string nacc = kel::ToNarrow(kel::ReplaceParam(
      LocalizedText("http_file_nacc"), kel::MsgParam(L"FILE", std::wstring(L"../outside.txt"))));
  for (const char* path : {"/../outside.txt", "/link.txt", "/sub/../../outside.txt", "//etc/passwd"}) {
    SCOPED_TRACE(path);
    sTResponse r = Get(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
  }
  EXPECT_NE(Get("GET /../outside.txt HTTP/1.0\r\n\r\n").body.find(nacc), std::string::npos);
}

// The answer never depends on what exists outside the folder: ".." goes
// as text, and a link is followed only where its target lies inside.
TEST_F(StatusServer, NoAnswerTellsWhatExistsOutside) {
  fs::create_symlink(dir_ + "/app/zz_missing.txt", dir_ + "/app/www/gone.txt");
  fs::create_symlink(dir_ + "/app", dir_ + "/app/www/up");
  fs::create_symlink("index.html", dir_ + "/app/www/alias.html");
  fs::create_symlink("../www/sub", dir_ + "/app/www/around");
  const fs::path www = fs::path(dir_) / "app" / "www";
  std::string climb;  // from the folder to "/"
  for (auto it = www.begin(); it != www.end(); ++it) {
    if (*it != "/") climb += "../";
  }
  const std::string back = www.relative_path().string();  // from "/" to the folder
  const std::string page = "<html>index</html>";
  std::string nacc = kel::ToNarrow(LocalizedText("http_file_nacc"));
  nacc = nacc.substr(0, nacc.find('%'));
  const struct {
    std::string path;
    std::string body;  // the page, or the start of the error's text
  } cases[] = {
      {"/" + climb + "etc/ssl/../../" + back + "/index.html", page},
      {"/" + climb + "zz_missing/deeper/../../" + back + "/index.html", page},
      {"/" + climb + "etc/../etc/zz.txt", nacc},
      {"/" + climb + "zz_missing/../etc/zz.txt", nacc},
      {"/sub/../index.html", page},
      {"/alias.html", page},
      {"/around/../index.html", page},  // the ".." goes before the link is looked at
      {"/link.txt", nacc},              // to an outside file
      {"/gone.txt", nacc},              // to a missing one: the same answer
      {"/up/outside.txt", nacc},
      {"/up/zz_missing.txt", nacc},
      {"/up/www/index.html", nacc},  // out, whatever comes after
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const sTResponse r = Get("GET " + c.path + " HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

// A folder of the path swapped for a link to the same names outside, at
// each moment of the walk: the answer is the same whether the names outside
// exist (here a link to the outside file) or not. Before the walk reaches
// the folder the link is refused by its text; after, the file found is no
// longer at its path and is not opened.
TEST_F(StatusServer, AFolderSwappedForALinkOnTheWayGetsOneAnswer) {
  const std::string www = dir_ + "/app/www", out = dir_ + "/app/out";
  const auto start = [](const char* key) {
    const std::string text = kel::ToNarrow(LocalizedText(key));
    return text.substr(0, text.find('%'));
  };
  const struct {
    const char* before;
    std::string text;
  } cases[] = {{"sub", start("http_file_nacc")}, {"page.html", start("http_file_nfnd")}};
  for (const auto& c : cases) {
    std::string bodies[2];
    for (const bool outside_exists : {true, false}) {
      SCOPED_TRACE(std::string("swapped before ") + c.before + (outside_exists ? ", outside there" : ", outside missing"));
      fs::remove_all(out);
      if (fs::is_symlink(www + "/sub")) {
        fs::remove(www + "/sub");
        fs::rename(www + "/sub_away", www + "/sub");
      }
      Write("app/www/sub/page.html", "<html>page</html>");
      fs::create_directories(out + "/sub");
      if (outside_exists) fs::create_symlink(dir_ + "/app/outside.txt", out + "/sub/page.html");
      kel::testing::ArmPathSwap(c.before, www + "/sub", out + "/sub");
      std::string& body = bodies[outside_exists ? 0 : 1];
      body = Get("GET /sub/page.html HTTP/1.0\r\n\r\n").body;
      kel::SetPathStepHookForTest(nullptr);
      EXPECT_TRUE(kel::testing::ArmedPathSwap().done);
      EXPECT_FALSE(kel::testing::ArmedPathSwap().failed);
      EXPECT_NE(body.find(c.text), std::string::npos) << body;
      EXPECT_EQ(body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(bodies[0], bodies[1]) << "swapped before " << c.before;
  }
}

TEST_F(StatusServer, ErrorPagesEscapeThePathInWindows1251) {
  struct Case {
    std::string path;    // as sent, Windows-1251
    std::string shown;   // in the page
  } cases[] = {
      {Utf8To1251("/Папка/нет.html"), Utf8To1251("Папка/нет.html")},
      {Utf8To1251("/‹b›<script>x</script>.html"),
       Utf8To1251("‹b›&lt;script&gt;x&lt;/script&gt;.html")},
  };
  for (const Case& c : cases) {
    sTResponse r = Get("GET " + c.path + " HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.body.find("charset=windows-1251"), std::string::npos);
    EXPECT_NE(r.body.find(c.shown), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  }
}

TEST_F(StatusServer, MarkersAreFilled) {
  host_->GetStat()->SetDbCount(4);
  host_->GetStat()->IncErrorCount();
  sTResponse r = Get("GET /stat.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.Header("Content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body.find("#SYSTIME#"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<p>4 1 0 "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("] #DBCOUNT#</p>"), std::string::npos) << r.body;  // only the first
  r = Get("GET /version.html HTTP/1.0\r\n\r\n");
  const std::string mode = kel::ToNarrow(LocalizedText("mode_console"));
  EXPECT_NE(r.body.find(">8123 3 10 1 5 " + mode + " Engine 1.00"), std::string::npos) << r.body;
  EXPECT_EQ(host_->GetStat()->GetHttpRequestCount(), 2);
}

TEST_F(StatusServer, LargePageIsSentWholeAndUnfilled) {
  sTResponse r = Get("GET /big.html HTTP/1.0\r\n\r\n");
  const std::string want = "<meta name=\"keywords\" content=\"statistics\">" + big_;
  EXPECT_EQ(r.Header("Content-length"), std::to_string(want.size()));
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want);
}

TEST_F(StatusServer, RequestsWithoutAnAnswer) {
  for (const char* request : {"HEAD / HTTP/1.0\r\n\r\n", "POST / HTTP/1.0\r\n\r\n", "get / HTTP/1.0\r\n\r\n", ""}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Get(request).head, "");
  }
  EXPECT_NE(LogText().find(kel::ToNarrow(LocalizedText("unsup_http_req"))), std::string::npos);
  // Only the three letters count: what follows them is no matter.
  EXPECT_EQ(Get("GETX /notes.txt HTTP/1.0\r\n\r\n").body, "#DBCOUNT# stays");
  // A peer that closes right after its request line still gets its answer.
  xTPeer peer(port_);
  peer.Send("GET /notes.txt\r\n");
  peer.ShutdownSend();
  EXPECT_EQ(Split(peer.ReadAll()).body, "#DBCOUNT# stays");
}

TEST_F(StatusServer, ATricklingPeerIsCutOffAndOthersAreServed) {
  // One byte a second, each well inside the further-receive wait: only the
  // request's own deadline ends it, and the next client is served.
  xTPeer slow(port_);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /notes.txt HTTP/1.0\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (std::size_t i = 0; i < head.size() && !done; ++i) {
      slow.Send(head.substr(i, 1));
      for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  sTResponse r = Get("GET /notes.txt HTTP/1.0\r\n\r\n");  // reads for at most 20 s
  done = true;
  trickle.join();
  EXPECT_EQ(r.body, "#DBCOUNT# stays");
}

TEST_F(StatusServer, AResettingPeerIsNoError) {
  {
    xTPeer peer(port_);
    peer.Send("GET /big.html HTTP/1.0\r\n\r\n");
    peer.Reset();
  }
  EXPECT_EQ(Get("GET / HTTP/1.0\r\n\r\n").body, "<html>index</html>");
  EXPECT_NO_THROW(server_->Check());
}

// A file far larger than what both socket buffers hold, so that a peer
// that pauses holds the server's send up.
std::string StreamedFile() {
  std::string bytes(24 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST_F(StatusServer, ASlowReaderGetsTheWholeFile) {
  const std::string file = StreamedFile();
  Write("app/www/stream.bin", file);
  xTPeer peer(port_, 64 * 1024);
  peer.Send("GET /stream.bin HTTP/1.0\r\n\r\n");
  // The reader's own pace: it stops three times for longer than one send
  // wait, each time with the server's buffers full, then reads on.
  std::string raw;
  for (int pause = 0; pause < 3; ++pause) {
    raw += peer.Read(1 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  raw += peer.ReadAll();
  sTResponse r = Split(raw);
  EXPECT_EQ(r.Header("Content-length"), std::to_string(file.size()));
  ASSERT_EQ(r.body.size(), file.size());
  EXPECT_TRUE(r.body == file);
  EXPECT_EQ(host_->GetStat()->GetHttpRequestCount(), 1);
  EXPECT_EQ(host_->GetStat()->GetErrorCount(), 0);
}

// The largest send buffer that the system lets a socket's grow to (the last
// value of net.ipv4.tcp_wmem); 4 MiB when that cannot be read.
std::size_t LargestSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, first = 0, largest = 0;
  if (in >> least >> first >> largest && largest > 0) return largest;
  return 4u << 20;
}

// The server's own descriptor of a peer's connection (the test runs in the
// server's process), or -1 while it has none.
int ServerSideOf(int server_port, int peer_port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
      continue;
    }
    len = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) continue;
    if (ntohs(local.sin_port) == server_port && ntohs(remote.sin_port) == peer_port) return fd;
  }
  return -1;
}

// A reader that takes steadily while the server's send buffer is far below
// what it holds queued, as the system makes it under memory pressure (it
// cuts a socket's buffer to half its queue; here the test does that): the
// server sees room again only once two thirds of the queue have gone, yet
// the peer takes bytes all along. The idle limit is cut to half a second, so
// that the reader runs four limits long at a pace that takes those two
// thirds in that time.
TEST_F(StatusServer, ASteadyReaderIsServedWhileTheSendQueueDrains) {
  constexpr std::chrono::milliseconds kIdle(500);
  server_.reset();
  server_ = std::make_unique<xTHTTPServer>(host_.get(), *config_, kIdle);
  port_ = server_->BoundPort();
  // More than the largest send buffer, the reader's own and what it takes
  // at its pace hold together: the server is held up all through.
  const std::size_t largest = LargestSendBuffer();
  std::string file(largest * 5 / 3 + (1u << 20), '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 23);
  Write("app/www/steady.bin", file);
  xTPeer peer(port_, 64 * 1024);
  peer.Send("GET /steady.bin HTTP/1.0\r\n\r\n");

  // The server's queue fills (bounded): it holds half its buffer or more.
  int fd = -1, queued = 0, buffer = 0;
  for (int i = 0; i < 500 && (fd < 0 || queued < buffer / 2 || queued == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = ServerSideOf(port_, peer.LocalPort());
    socklen_t len = sizeof buffer;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &len) != 0 ||
        ::ioctl(fd, SIOCOUTQ, &queued) != 0) {
      queued = 0;
    }
  }
  ASSERT_GT(queued, 0) << "the server's queue did not fill";
  const int quarter = queued / 4;  // the system doubles what it is given
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &quarter, sizeof quarter), 0);

  const auto steady = 4 * kIdle;
  const double per_ms = queued * 2.0 / 3 / static_cast<double>(steady.count());
  std::string raw;
  const auto begin = std::chrono::steady_clock::now();
  for (auto now = begin; now - begin < steady; now = std::chrono::steady_clock::now()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - begin).count();
    const auto due = static_cast<std::size_t>(per_ms * static_cast<double>(ms));
    if (due > raw.size()) {
      const std::size_t want = due - raw.size();
      const std::string got = peer.Read(want);
      raw += got;
      if (got.size() < want) break;  // the server has closed
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  raw += peer.ReadAll();
  sTResponse r = Split(raw);
  ASSERT_EQ(r.body.size(), file.size()) << LogText();
  EXPECT_TRUE(r.body == file);
  EXPECT_EQ(host_->GetStat()->GetHttpRequestCount(), 1);
  EXPECT_EQ(host_->GetStat()->GetErrorCount(), 0);
}

// The cut entry's byte count, or -1 when the log has none.
long CutBytesInLog(const std::string& log) {
  const std::wstring text = LocalizedText("http_resp_cut");
  const std::string before = kel::ToNarrow(text.substr(0, text.find(L"%SENT%")));
  const std::size_t at = log.find(before);
  if (at == std::string::npos) return -1;
  return std::stol(log.substr(at + before.size()));
}

TEST_F(StatusServer, APeerThatStopsTakingIsDroppedAndTheCutLogged) {
  Write("app/www/stream.bin", StreamedFile());
  xTPeer peer(port_, 64 * 1024);
  peer.Send("GET /stream.bin HTTP/1.0\r\n\r\n");
  std::string raw = peer.Read(1 << 20);
  ASSERT_EQ(raw.size(), 1u << 20);
  // The peer takes nothing more: the server gives up after its idle limit.
  long cut = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while ((cut = CutBytesInLog(LogText())) < 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(cut, 0) << LogText();
  raw += peer.ReadAll();
  sTResponse r = Split(raw);
  EXPECT_EQ(static_cast<long>(r.body.size()), cut);  // the entry says what the peer got
  EXPECT_LT(r.body.size(), 24u << 20);
  EXPECT_EQ(host_->GetStat()->GetHttpRequestCount(), 0);
  EXPECT_EQ(host_->GetStat()->GetErrorCount(), 1);
  // The thread serves the next one.
  EXPECT_EQ(Get("GET / HTTP/1.0\r\n\r\n").body, "<html>index</html>");
}

TEST_F(StatusServer, AStopCutsAResponseInHandAndLogsIt) {
  Write("app/www/stream.bin", StreamedFile());
  xTPeer peer(port_, 64 * 1024);
  peer.Send("GET /stream.bin HTTP/1.0\r\n\r\n");
  ASSERT_EQ(peer.Read(1 << 20).size(), 1u << 20);  // the server is in the response
  server_.reset();
  EXPECT_GE(CutBytesInLog(LogText()), 1 << 20) << LogText();
  EXPECT_EQ(host_->GetStat()->GetHttpRequestCount(), 0);
}

TEST_F(StatusServer, PortInUseFailsTheStart) {
  std::ofstream(dir_ + "/app/tarnval2.ini", std::ios::binary)
      << "[HTTP]\r\nPort = " << port_ << "\r\nFolder = www\r\n";
  xTConfig same_port;
  try {
    std::unique_ptr<xIHTTPServer> second(xIHTTPServer::Factory(host_.get(), same_port));
    FAIL() << "a second server on the same port started";
  } catch (const srv_error& e) {
    EXPECT_NE(std::string(e.what()).find("10048"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tarn
