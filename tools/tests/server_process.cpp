#include "tools/tests/server_process.h"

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

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Hard links where the file system allows, so that a sanitizer build's
// large program costs nothing to lay out.
void Place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Two ports that the system hands out now; the server binds them a moment later.
std::pair<int, int> FreePorts() {
  int fds[2], ports[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fds[i] < 0 || ::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    }
    ports[i] = ntohs(a.sin_port);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return {ports[0], ports[1]};
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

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
  return *end == '\0' && n > 0 && n < 1000000 ? static_cast<int>(n) : fallback;
}

xTServerProcess::xTServerProcess() {
  std::string tmpl = (fs::temp_directory_path() / "tarn_server_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  const fs::path bin = TARN_BIN_DIR;
  Place(bin / "tarnval2", fs::path(root_) / "tarnval2");
  for (const auto& entry : fs::directory_iterator(bin)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("lib", 0) == 0 && entry.path().extension() == ".so") Place(entry.path(), fs::path(root_) / name);
  }
  fs::copy(bin / "locale", fs::path(root_) / "locale", fs::copy_options::recursive);
  fs::create_directories(fs::path(root_) / "WWW");
  fs::create_directories(DataFolder());
  WriteFile(root_ + "/WWW/stats.html", kStatsPage);
  WriteFile(root_ + "/registry.ini", "[SOFTWARE\\Borland\\Database Engine]\nDLLPATH = " + root_ + "\n");
}

xTServerProcess::~xTServerProcess() {
  if (pid_ > 0) Kill();
  std::error_code ec;
  if (std::getenv("TARN_KEEP_SERVER_FOLDER") == nullptr) fs::remove_all(root_, ec);
}

sTEndpoint xTServerProcess::Endpoint(int timeout_ms) const {
  sTEndpoint e;
  e.port = port_;
  e.timeout_ms = timeout_ms;
  return e;
}

void xTServerProcess::Start(const sTServerOptions& o) {
  if (pid_ > 0) throw std::runtime_error("the server runs already");
  std::string last_output;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::tie(port_, http_port_) = FreePorts();
    std::ostringstream ini;
    ini << "[Common]\nLogFile = tarnval2.log\nLogLevel = 4\n"
        << "[Server]\nPort = " << port_ << "\nSecurityLevel = 0\nExecPoolSize = " << o.exec_pool
        << "\nTrace = 0\n"
        << "[HTTP]\nEnable = 1\nPort = " << http_port_ << "\nFolder = WWW\n"
        << "[Advanced]\nServerSocketTimeout = 100\nClientSocketTimeout = " << o.client_timeout_ms
        << "\nTailSocketTimeout = " << o.tail_timeout_ms << "\nAnswerWaitTime = " << o.answer_wait_s << "\n";
    WriteFile(root_ + "/tarnval2.ini", ini.str());

    // Everything the child needs is made before fork: after it, only
    // calls that are safe in a child of a threaded process.
    const std::string program = root_ + "/tarnval2";
    const std::string out_file = root_ + "/console.txt";
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TARN_REGISTRY=", 14) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("TARN_REGISTRY=" + root_ + "/registry.ini");
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    char arg0[] = "tarnval2", arg1[] = "/c";
    char* argv[] = {arg0, arg1, nullptr};
    const rlimit limit{static_cast<rlim_t>(o.open_files), static_cast<rlim_t>(o.open_files)};
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      if (::chdir(root_.c_str()) != 0) ::_exit(127);
      if (o.open_files > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = Clock::now() + std::chrono::seconds(Sanitized() ? 120 : 60);
    while (Clock::now() < deadline && Running()) {
      if (Accepts(port_) && Accepts(http_port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    last_output = Output();
    if (pid_ > 0) Kill();
  }
  throw std::runtime_error("the server did not start; its output:\n" + last_output);
}

bool xTServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

int xTServerProcess::Stop(std::chrono::seconds wait) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGINT);
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return -1;
}

void xTServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string xTServerProcess::Output() const { return ReadFile(root_ + "/console.txt"); }

std::string xTServerProcess::LogText() const { return ReadFile(root_ + "/tarnval2.log"); }

long xTServerProcess::PeakKiB() const {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int xTServerProcess::OpenDescriptors() const {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::map<std::string, long> xTServerProcess::Figures() const {
  xTRawConnection c(http_port_);
  if (!c.Valid()) throw std::runtime_error("status server refused the connection");
  const std::string request = "GET /stats.html HTTP/1.0\r\n\r\n";
  if (!c.Send(request.data(), request.size())) throw std::runtime_error("status request not sent");
  std::string page;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    pollfd p{c.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    page.append(buf, static_cast<std::size_t>(n));
  }
  std::map<std::string, long> figures;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    char* end = nullptr;
    const long v = std::strtol(line.c_str() + eq + 1, &end, 10);
    if (end != line.c_str() + eq + 1 && name.find_first_of(" <>\"") == std::string::npos) figures[name] = v;
  }
  if (figures.size() != 5) throw std::runtime_error("status page without its figures:\n" + page);
  return figures;
}

// ---- raw connection ----

xTRawConnection::xTRawConnection(int port, int receive_buffer, int connect_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A listener whose backlog is full lets a blocking connect hang for minutes.
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in a = Loopback(port);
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

void xTRawConnection::Reset() {
  if (fd_ < 0) return;
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool xTRawConnection::Send(const std::vector<char>& bytes, int ms) { return Send(bytes.data(), bytes.size(), ms); }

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

}  // namespace tarn::tool::testing
