// A program for the launch tests. It writes what it was given to the file
// named by $SETUPAID_PROBE_REPORT (arguments, folder, open descriptors,
// session, signal state), then: "exit N" ends with N, "signal N" ends by
// that signal, anything else ends with 0.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (const char* report = std::getenv("SETUPAID_PROBE_REPORT")) {
    // Gathered before the report is opened, which takes a descriptor.
    std::ostringstream out;
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    char cwd[PATH_MAX] = {};
    out << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    if (DIR* d = opendir("/proc/self/fd")) {
      int own = dirfd(d);
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || std::stoi(n) == own) continue;
        char target[PATH_MAX] = {};
        ssize_t len = readlink(("/proc/self/fd/" + n).c_str(), target, sizeof target - 1);
        out << "fd" << n << "=" << (len > 0 ? std::string(target, static_cast<size_t>(len)) : "?") << "\n";
      }
      closedir(d);
    }
    out << "session_leader=" << (getsid(0) == getpid() ? 1 : 0) << "\n";
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    out << "blocked_usr2=" << sigismember(&mask, SIGUSR2) << "\n";
    struct sigaction sa{};
    sigaction(SIGUSR1, nullptr, &sa);
    out << "ignored_usr1=" << (sa.sa_handler == SIG_IGN ? 1 : 0) << "\n";
    std::ofstream(report) << out.str();
  }
  if (argc > 2 && std::string(argv[1]) == "exit") return std::atoi(argv[2]);
  if (argc > 2 && std::string(argv[1]) == "signal") {
    int sig = std::atoi(argv[2]);
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return 0;
}
