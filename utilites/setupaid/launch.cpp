// LaunchProc: start a program and wait for it to end.
#include "utilites/setupaid/launch.h"

#include <fcntl.h>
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

// Waits until the child has ended; its exit status, or 128 + the signal.
std::uint32_t WaitForEnd(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return 0;  // reaped elsewhere (SIGCHLD ignored): ended, code unknown
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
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
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0)
    return 0;
  std::uint32_t code = WaitForEnd(pid);
  if (exit_code) *exit_code = code;
  return 1;
}
