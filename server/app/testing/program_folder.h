// Test helper: the built program in an application folder of its own.
//
// tarnval2 reads tarnval2.ini, locale/ and writes its log and restart file
// beside itself (the folder of /proc/self/exe), so each test copies the
// program into a fresh folder /tmp/<prefix>.XXXXXX together with the
// language files, a registry file naming the engine's folder, and a data
// folder with the demo tables. The folder is removed at the end.
//
// Programs are run without a shell, standard input on /dev/null, standard
// output and error into a file, each with a time limit after which it is
// killed: no test waits without a bound. One helper per test; not shared
// between threads.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteWhole(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Loopback TCP ports that the system hands out now, all different; each is
// free again when this returns, for the program under test to bind.
inline std::vector<int> FreePorts(size_t n) {
  std::vector<int> fds, ports;
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  for (size_t i = 0; i < n; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      close_all();
      throw std::runtime_error("socket");
    }
    fds.push_back(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close_all();
      throw std::runtime_error("no free port");
    }
    ports.push_back(ntohs(a.sin_port));
  }
  close_all();
  return ports;
}

inline int FreePort() { return FreePorts(1)[0]; }

// The whole answer of the status server on loopback `port` to a GET of
// `path` (HTTP/1.0: it closes when done); "" when it cannot be had within
// `limit`.
inline std::string HttpGet(int port, const std::string& path, std::chrono::milliseconds limit = 10s) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  std::string answer;
  bool whole = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        whole = n == 0;
        break;
      }
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return whole ? answer : "";
}

// Holds a loopback port (bound and listening) for as long as it lives, as
// another program would.
class xTPortHolder {
 public:
  explicit xTPortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
  }
  ~xTPortHolder() { Release(); }
  xTPortHolder(const xTPortHolder&) = delete;
  xTPortHolder& operator=(const xTPortHolder&) = delete;
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A started program. Its end is waited for with a bound; a program still
// running when the object goes is killed.
class xTChild {
 public:
  xTChild() = default;
  // `env` entries replace the test's own of the same name. `user` other
  // than -1: the program runs as that user and group (root only).
  // `through_pipe`: its output goes into a pipe, which a thread of the test
  // copies into `output`. `open_files` above 0: its descriptor limit.
  // The program is killed when the thread that started it ends, so that a
  // test that crashes leaves no server behind on its ports.
  xTChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const fs::path& output, const fs::path& folder, uid_t user = static_cast<uid_t>(-1),
          bool through_pipe = false, long open_files = 0)
      : output_(output) {
    int pipe_fds[2] = {-1, -1};
    if (through_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_store;
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const auto& mine : env) replaced = replaced || name_of(mine) == name_of(entry);
      if (!replaced) env_store.push_back(entry);
    }
    for (const auto& e : env) env_store.push_back(e);
    const rlimit limit{static_cast<rlim_t>(open_files), static_cast<rlim_t>(open_files)};
    const pid_t parent = ::getpid();
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);  // a group of its own: signals reach it alone
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = through_pipe ? pipe_fds[1]
                                   : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      if (in < 0 || out < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
      if (open_files > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      if (user != static_cast<uid_t>(-1) &&
          (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
        ::_exit(126);
      }
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (through_pipe) {
      ::close(pipe_fds[1]);
      WriteWhole(output, "");
      copier_ = std::thread([from = pipe_fds[0], to = output] {
        std::ofstream out(to, std::ios::binary | std::ios::app);
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(from, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          out.write(buf, n);
          out.flush();
        }
        ::close(from);
      });
    }
  }
  ~xTChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (copier_.joinable()) copier_.join();  // ends with the last writer
  }
  xTChild(const xTChild&) = delete;
  xTChild& operator=(const xTChild&) = delete;
  xTChild(xTChild&& o) noexcept
      : pid_(o.pid_), status_(o.status_), output_(std::move(o.output_)), copier_(std::move(o.copier_)) {
    o.pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadWhole(output_); }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Whether the output holds `text` within `limit`; false also when the
  // program ended without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Output().find(text) != std::string::npos) return true;
      if (!Running() || std::chrono::steady_clock::now() >= end) {
        return Output().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // The exit code (128 + the signal for a program that a signal ended);
  // -1 when it still ran after `limit`, and then it is killed.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Running()) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (copier_.joinable()) copier_.join();  // the whole output is in the file
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return 128 + (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0);
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  fs::path output_;
  std::thread copier_;
};

struct sTRun {
  int code;  // as xTChild::Wait gives it
  std::string output;
};

class xTProgramFolder {
 public:
  // `bin` is the build's program folder: tarnval2, the engine, locale/.
  // `demo_tables`: the data folder gets the demo tables; else it is empty.
  explicit xTProgramFolder(const std::string& prefix, const fs::path& bin = TARN_TEST_BIN_DIR,
                           bool demo_tables = true)
      : bin_(bin) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
    fs::permissions(path_, fs::perms(0755));
    // A hard link where the file system allows: a sanitizer build's program
    // is large.
    std::error_code linked;
    fs::create_hard_link(bin_ / "tarnval2", path_ / "tarnval2", linked);
    if (linked) fs::copy_file(bin_ / "tarnval2", path_ / "tarnval2");
    fs::copy(bin_ / "locale", path_ / "locale", fs::copy_options::recursive);
    fs::create_directory(path_ / "data");
    WriteWhole(path_ / "registry.ini",
               "[SOFTWARE\\Borland\\Database Engine]\r\nDLLPATH = " + bin_.string() + "\r\n");
    if (demo_tables && Run({(bin_ / "tarn-demo-tables").string(), (path_ / "data").string()}, 60s).code != 0) {
      throw std::runtime_error("tarn-demo-tables failed");
    }
  }
  // TARN_KEEP_SERVER_FOLDER keeps the folder for a look after a failure.
  ~xTProgramFolder() {
    std::error_code ec;
    if (std::getenv("TARN_KEEP_SERVER_FOLDER") == nullptr) fs::remove_all(path_, ec);
  }
  xTProgramFolder(const xTProgramFolder&) = delete;
  xTProgramFolder& operator=(const xTProgramFolder&) = delete;

  const fs::path& path() const { return path_; }
  fs::path program() const { return path_ / "tarnval2"; }
  fs::path bin() const { return bin_; }
  std::string Read(const std::string& name) const { return ReadWhole(path_ / name); }
  void Write(const std::string& name, const std::string& bytes) const { WriteWhole(path_ / name, bytes); }

  // A plain-TCP configuration on the given ports (0: none chosen yet),
  // clients reaching the data folder only; an empty `data_roots` leaves
  // the program's default roots (the mapped drives and the share table).
  void WriteIni(int port, int http_port, const std::string& more = "") const {
    WriteIniWithRoots(port, http_port, (path_ / "data").string(), more);
  }
  void WriteIniWithRoots(int port, int http_port, const std::string& data_roots, const std::string& more) const {
    const std::string roots = data_roots.empty() ? "" : "DataRoots = " + data_roots + "\r\n";
    Write("tarnval2.ini", "[Common]\r\nLogLevel = 5\r\n[Server]\r\nPort = " + std::to_string(port) +
                              "\r\nSecurityLevel = 0\r\n" + roots + "[HTTP]\r\nPort = " +
                              std::to_string(http_port) + "\r\n" + more);
  }

  // What every program run here gets in its environment.
  std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env{"TARN_REGISTRY=" + (path_ / "registry.ini").string()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // Starts `argv` (argv[0] a path) in the folder; output into `output`.
  xTChild Start(const std::vector<std::string>& argv, const std::string& output = "out.txt",
                const std::vector<std::string>& env = {}) const {
    return xTChild(argv, Env(env), path_ / output, path_);
  }
  xTChild StartProgram(const std::vector<std::string>& args, const std::string& output = "out.txt",
                       bool through_pipe = false, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return xTChild(argv, Env(env), path_ / output, path_, static_cast<uid_t>(-1), through_pipe);
  }

  sTRun Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
            const std::vector<std::string>& env = {}, uid_t user = static_cast<uid_t>(-1)) const {
    xTChild child(argv, Env(env), path_ / "run.txt", path_, user);
    const int code = child.Wait(limit);
    return {code, child.Output()};
  }
  sTRun RunProgram(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s,
                   const std::vector<std::string>& env = {},
                   uid_t user = static_cast<uid_t>(-1)) const {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, limit, env, user);
  }

  // A request through the build's tarnclient: its exit code and answer.
  sTRun Request(int port, const std::string& folder, const std::string& sql) const {
    return Run({(bin_ / "tarnclient").string(), "--port", std::to_string(port), "--db", folder,
                "--timeout", "20000", "sql", sql},
               40s);
  }
  // Any tarnclient command as the given user.
  sTRun Client(int port, const std::string& folder, const std::string& user,
               const std::vector<std::string>& command) const {
    std::vector<std::string> argv{(bin_ / "tarnclient").string(), "--port", std::to_string(port), "--db", folder,
                                  "--user", user, "--timeout", "20000"};
    argv.insert(argv.end(), command.begin(), command.end());
    return Run(argv, 40s);
  }

 private:
  fs::path bin_;
  fs::path path_;
};

}  // namespace tarn::testing
