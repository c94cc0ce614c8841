// LaunchProc: start a program and wait for it to end.
#include "utilites/setupaid/launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utilites/setupaid/host.h"
#include "utilites/setupaid/setupaid.h"
#include "utilites/setupaid/win_text.h"

extern char** environ;

namespace setupaid {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  // The program name: no escapes, only the quotes that enclose it.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    size_t end = line.find('"', i + 1);
    program = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    i = end == std::string::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && !IsBlank(line[i])) program.push_back(line[i++]);
  }
  if (program.empty()) return args;
  args.push_back(program);

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindProgram(const std::string& name, const std::string& caller_folder) {
  if (name.find_first_of("/\\") != std::string::npos) {
    std::string path = name;
    for (char& c : path)
      if (c == '\\') c = '/';
    if (path[0] != '/') path = caller_folder + "/" + path;
    return IsExecutableFile(path) ? path : "";
  }
  const char* env = std::getenv("PATH");
  std::string list = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      std::string path = dir + "/" + name;
      if (IsExecutableFile(path)) return path[0] == '/' ? path : caller_folder + "/" + path;
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

namespace {

struct sTSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  sTSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~sTSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  sTSpawnSetup(const sTSpawnSetup&) = delete;
  sTSpawnSetup& operator=(const sTSpawnSetup&) = delete;
};

// Fills the start-up of the child: folder, descriptors, signals, session.
bool Prepare(sTSpawnSetup& s, const char* folder, bool no_terminal) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (posix_spawnattr_setsigmask(&s.attr, &none) || posix_spawnattr_setsigdefault(&s.attr, &all))
    return false;
  if (no_terminal) {
    flags |= POSIX_SPAWN_SETSID;
    for (int fd = 0; fd < 3; ++fd)
      if (posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0))
        return false;
  }
  if (posix_spawnattr_setflags(&s.attr, flags)) return false;
  // Handles are not inherited.
  if (posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return false;
  if (folder && posix_spawn_file_actions_addchdir_np(&s.actions, folder)) return false;
  return true;
}

// The exit status of a wait, or 128 + the signal that ended the program.
std::uint32_t ExitCode(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

// What the helper process sends back: the spawn's error (0: it started) and
// the program's wait status.
struct sTOutcome {
  int spawn_error;
  int status;
};

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The helper's body, in a fresh child: it starts the program, waits for it
// and writes the outcome. Only async-signal-safe calls from here on.
[[noreturn]] void RunHelper(int out, const char* program, sTSpawnSetup& setup, char** argv) {
  // The caller may ignore SIGCHLD, which would let the system reap the
  // program and lose its status; the helper's own setting is ours to choose.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);
  sTOutcome outcome{0, 0};
  pid_t pid = 0;
  outcome.spawn_error = posix_spawn(&pid, program, &setup.actions, &setup.attr, argv, environ);
  if (outcome.spawn_error == 0) {
    while (waitpid(pid, &outcome.status, 0) < 0) {
      if (errno != EINTR) {
        outcome.spawn_error = errno;
        break;
      }
    }
  }
  ssize_t ignored = write(out, &outcome, sizeof outcome);
  (void)ignored;
  _exit(0);
}

// Runs the program through a helper process, so that its status reaches us
// whatever the caller's SIGCHLD setting (changing that setting would change
// it for the whole calling process). False when it could not be started.
bool RunAndWait(const char* program, sTSpawnSetup& setup, char** argv, std::uint32_t& code) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // The helper runs none of the caller's signal handlers: it starts with
  // every signal blocked (the program's own mask is reset by the spawn).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t helper = fork();
  if (helper == 0) {
    close(fds[0]);
    RunHelper(fds[1], program, setup, argv);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(fds[1]);
  sTOutcome outcome{};
  bool told = helper > 0 && ReadAll(fds[0], &outcome, sizeof outcome);
  close(fds[0]);
  // With SIGCHLD ignored the system has reaped it already (ECHILD).
  if (helper > 0)
    while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
  if (!told || outcome.spawn_error != 0) return false;
  code = ExitCode(outcome.status);
  return true;
}

}  // namespace

}  // namespace setupaid

extern "C" int LaunchProc(const char* command_line, const char* folder, const char* options,
                          uint32_t* exit_code) {
  using namespace setupaid;
  if (!command_line) return 0;
  std::vector<std::string> args = SplitCommandLine(Utf8FromAnsi(command_line));
  if (args.empty()) return 0;
  std::string program = FindProgram(args[0], CurrentFolder());
  if (program.empty()) return 0;
  // 'x' (maximised) and 'i' (minimised) name window states that a Linux
  // program does not have.
  bool no_terminal = options && std::strchr(options, 'h');
  std::string work = folder ? Utf8FromAnsi(folder) : "";

  sTSpawnSetup setup;
  if (!Prepare(setup, folder ? work.c_str() : nullptr, no_terminal)) return 0;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::uint32_t code = 0;
  if (!RunAndWait(program.c_str(), setup, argv.data(), code)) return 0;
  if (exit_code) *exit_code = code;
  return 1;
}
