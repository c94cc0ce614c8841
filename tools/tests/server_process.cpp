/*
 * Runs the server program as a child process for tests and talks to it over raw loopback sockets.
 * xTServerProcess lays out a private program folder with a status page, writes a fresh ini with
 * two newly chosen ports on each Start, launches the child and polls until both ports accept.
 * Stop, Kill, the /proc readers and Figures all act on that current child. xTRawConnection wraps
 * one TCP socket whose every call polls against its own deadline. xTSenders runs one request on
 * many threads, each on its own connection, and collects the outcomes by index.
 */
#include "tools/tests/server_process.h"

#include "server/app/testing/program_folder.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

namespace tarn::tool::testing {
namespace {

using tarn::testing::FreePorts;
using tarn::testing::ReadWhole;
using tarn::testing::xTChild;
using tarn::testing::xTProgramFolder;

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Uses a blocking connect on a throwaway socket; a refused port reads as not yet listening, so
// Start keeps polling.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The #...# tokens are left for the server to fill in; Figures keeps only name=number lines and
// needs exactly five of them.
const char kStatsPage[] =
    "<html><head><meta name=\"keywords\" content=\"statistics\"></head><body><pre>\n"
    "requests=#DBREQCOUNT#\n"
    "errors=#ERRCOUNT#\n"
    "connections=#CONCOUNT#\n"
    "web=#WEBREQCOUNT#\n"
    "databases=#DBCOUNT#\n"
    "</pre></body></html>\n";

}  // namespace

bool Sanitized() {
#ifdef TARN_TESTS_SANITIZED
  return true;
#else
  return false;
#endif
}

int EnvNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // Only a whole decimal in 1..999999 is taken: "12" gives 12, while "12x", "0", "-5" and
  // "1000000" all give the fallback.
  return *end == '\0' && n > 0 && n < 1000000 ? static_cast<int>(n) : fallback;
}

// root_ is built from folder_, so folder_ must stay declared before root_ in the class.
xTServerProcess::xTServerProcess()
    : folder_(std::make_unique<xTProgramFolder>("tarn_server", TARN_TEST_BIN_DIR, false)),
      root_(folder_->path().string()) {
  fs::create_directories(fs::path(root_) / "WWW");
  folder_->Write("WWW/stats.html", kStatsPage);
}

xTServerProcess::~xTServerProcess() = default;  // the child goes first: killed, then the folder

pid_t xTServerProcess::Pid() const { return child_ ? child_->pid() : -1; }

sTEndpoint xTServerProcess::Endpoint(int timeout_ms) const {
  sTEndpoint e;
  e.port = port_;
  e.timeout_ms = timeout_ms;
  return e;
}

void xTServerProcess::Start(const sTServerOptions& o) {
  if (Running()) throw std::runtime_error("the server runs already");
  std::string last_output;
  // Up to three attempts, each with two fresh ports, since a port found free may be taken before
  // the server binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::vector<int> ports = FreePorts(2);
    port_ = ports[0];
    http_port_ = ports[1];
    std::ostringstream ini;
    // DataRoots matches DataFolder(), and the HTTP Folder WWW is where the constructor wrote
    // stats.html.
    ini << "[Common]\nLogFile = tarnval2.log\nLogLevel = 4\n"
        << "[Server]\nPort = " << port_ << "\nSecurityLevel = 0\nExecPoolSize = " << o.exec_pool
        << "\nTrace = 0\nDataRoots = " << root_ << "/data\n"
        << "[HTTP]\nEnable = 1\nPort = " << http_port_ << "\nFolder = WWW\n"
        << "[Advanced]\nServerSocketTimeout = 100\nClientSocketTimeout = " << o.client_timeout_ms
        << "\nTailSocketTimeout = " << o.tail_timeout_ms << "\nAnswerWaitTime = " << o.answer_wait_s << "\n";
    folder_->Write("tarnval2.ini", ini.str());
    child_ = std::make_unique<xTChild>(std::vector<std::string>{folder_->program().string(), "/c"}, folder_->Env(),
                                       folder_->path() / "console.txt", folder_->path(), static_cast<uid_t>(-1),
                                       false, o.open_files);
    // The loop also ends early when the child exits, so a crash costs no full deadline.
    const auto deadline = Clock::now() + std::chrono::seconds(Sanitized() ? 120 : 60);
    while (Clock::now() < deadline && Running()) {
      // Both ports must accept, because tests use the request port and the status page.
      if (Accepts(port_) && Accepts(http_port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The output is taken before Kill so that the exception reports the last attempt's console
    // text.
    last_output = Output();
    Kill();
  }
  throw std::runtime_error("the server did not start; its output:\n" + last_output);
}

bool xTServerProcess::Running() { return child_ && child_->Running(); }

// A server that is not running also gives -1, the same value as one that had to be killed.
int xTServerProcess::Stop(std::chrono::seconds wait) {
  if (!Running()) return -1;
  child_->Signal(SIGINT);
  return child_->Wait(wait);  // -1 when it had to be killed
}

void xTServerProcess::Kill() { child_.reset(); }  // SIGKILL and reaped

std::string xTServerProcess::Output() const { return folder_->Read("console.txt"); }

std::string xTServerProcess::LogText() const { return folder_->Read("tarnval2.log"); }

// Finds the line that starts with "field:" and parses the number after it: "VmRSS:   5120 kB"
// gives 5120. Gives -1 when no line matches.
long xTServerProcess::StatusKiB(const char* field) const {
  std::istringstream in(ReadWhole("/proc/" + std::to_string(Pid()) + "/status"));
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

long xTServerProcess::PeakKiB() const { return StatusKiB("VmHWM"); }

long xTServerProcess::ResidentKiB() const { return StatusKiB("VmRSS"); }

int xTServerProcess::OpenDescriptors() const {
  std::error_code ec;
  int n = 0;
  // Stops at the first error and returns the count so far, so an unreadable fd folder gives 0.
  for (fs::directory_iterator it("/proc/" + std::to_string(Pid()) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::map<std::string, long> xTServerProcess::Figures() const {
  const std::string page = tarn::testing::HttpGet(http_port_, "/stats.html", std::chrono::seconds(20));
  if (page.empty()) throw std::runtime_error("status page not read");
  std::map<std::string, long> figures;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    // Skips lines with no '=' or with '=' first; the meta tag's line is dropped by the name check
    // below because its name holds '<'.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    char* end = nullptr;
    const long v = std::strtol(line.c_str() + eq + 1, &end, 10);
    // A line counts only when digits follow '=': "requests=12" sets requests to 12, while a token
    // the server left unfilled parses nothing and is skipped.
    if (end != line.c_str() + eq + 1 && name.find_first_of(" <>\"") == std::string::npos) figures[name] = v;
  }
  // Fewer than five parsed figures means the page was not filled in as expected.
  if (figures.size() != 5) throw std::runtime_error("status page without its figures:\n" + page);
  return figures;
}

// ---- raw connection ----

xTRawConnection::xTRawConnection(int port, int receive_buffer, int connect_ms) {
  // On any failure below fd_ ends as -1, so Valid() reports whether the connection stands.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The receive buffer is set before connect so that it already applies when the connection is set
  // up.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A listener whose backlog is full lets a blocking connect hang for minutes.
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in a = Loopback(port);
  // A nonblocking connect normally fails with EINPROGRESS; the socket is then polled for
  // writability up to connect_ms, and SO_ERROR tells whether the connect succeeded.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, connect_ms) <= 0 ||
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      Close();
      return;
    }
  }
  ::fcntl(fd_, F_SETFL, flags);
}

xTRawConnection::~xTRawConnection() { Close(); }

void xTRawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Linger on with a zero timeout makes the close send a reset and drop unsent data.
void xTRawConnection::Reset() {
  if (fd_ < 0) return;
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool xTRawConnection::Send(const std::vector<char>& bytes, int ms) { return Send(bytes.data(), bytes.size(), ms); }

// Each round waits for writability within the time left, then sends without blocking. MSG_NOSIGNAL
// turns a vanished peer into an error instead of SIGPIPE. An empty buffer returns true at once.
bool xTRawConnection::Send(const char* data, std::size_t size, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (size > 0 && fd_ >= 0) {
    pollfd p{fd_, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return size == 0;
}

// Same bounded loop as Send; a recv of 0 means the peer closed before n bytes came, so the result
// is false.
bool xTRawConnection::Read(char* p, std::size_t n, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (n > 0 && fd_ >= 0) {
    pollfd pf{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t k = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return n == 0;
}

// The first 12 header bytes must match exactly. The type is byte 20 and the body size is bytes
// 24..27, little-endian: bytes 10 00 00 00 give 16. An oversized size is refused before any
// allocation.
bool xTRawConnection::ReceiveFrame(sTAnswer& answer, int ms) {
  char h[kFrameHeaderSize];
  if (!Read(h, sizeof h, ms)) return false;
  if (std::memcmp(h, "TARNVAL21001", 12) != 0) return false;
  answer.type = static_cast<signed char>(h[20]);
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<unsigned char>(h[24 + i])) << (8 * i);
  if (size > kMaxBodySize) return false;
  answer.body.assign(size, 0);
  return Read(answer.body.data(), size, ms);
}

// Drains and discards incoming data until recv reports an orderly end (0) or a hard error; only a
// timeout or an invalid socket gives false.
bool xTRawConnection::ClosedByPeer(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // a reset ends it too
  }
  return false;
}

std::vector<char> Frame(const sTRequest& request) {
  std::vector<char> out;
  AppendFrameHeader(out, request.type, static_cast<std::uint32_t>(request.body.size()));
  out.insert(out.end(), request.body.begin(), request.body.end());
  return out;
}

xTSenders::xTSenders(const xTServerProcess& server, const sTRequest& request, int senders, int timeout_ms,
                     After after)
    : outcomes_(static_cast<std::size_t>(senders)) {
  const sTEndpoint endpoint = server.Endpoint(timeout_ms);
  for (int i = 0; i < senders; ++i) {
    // The endpoint is copied into each thread, while the request is shared by reference.
    threads_.emplace_back([this, endpoint, &request, after, i] {
      std::string& outcome = outcomes_[static_cast<std::size_t>(i)];
      try {
        xTConnection c(endpoint);
        const sTAnswer a = c.Exchange(request);
        // The error text is cut to 200 characters so that outcomes stay short.
        outcome = a.type == kErrorAnswer ? "error: " + ErrorText(a).substr(0, 200) : "answered";
        if (after) after(i, c, outcome);
      } catch (const std::exception& e) {
        outcome = std::string("broke: ") + e.what();
      }
    });
  }
}

xTSenders::~xTSenders() { Join(); }

// The joinable check makes a second Join, as the destructor does after an explicit one, harmless.
std::vector<std::string> xTSenders::Join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  return outcomes_;
}

}  // namespace tarn::tool::testing
