// Test helper: runs checks as a user without privileges.
//
// Tests of access rules mean nothing as root, who may read and write
// anything, and the test command runs as root. Run as root, RunUnprivileged
// runs the checks in a child process that has become user and group 65534
// (nobody; no account entry is needed for that), with no supplementary
// groups; run as anybody else, in a child process as that user. The checks
// return 0 when all held, else the number of the first that failed. The
// fixture hands its files to UnprivilegedUser() first.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kel::testing {

struct UnprivilegedId {
  uid_t uid;
  gid_t gid;
};

inline UnprivilegedId UnprivilegedUser() {
  if (::geteuid() == 0) return {65534, 65534};
  return {::geteuid(), ::getegid()};
}

// The checks' result (128 + the signal for checks that crashed), or -1 with
// the reason in *why when they could not be run as such a user (the caller
// skips). The checks run in a forked child: they return a number and make
// no test assertions.
template <typename Checks>
int RunUnprivileged(Checks checks, std::string* why) {
  const UnprivilegedId id = UnprivilegedUser();
  pid_t child = ::fork();
  if (child < 0) {
    *why = "cannot fork";
    return -1;
  }
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(id.gid) != 0 || ::setuid(id.uid) != 0))
      ::_exit(200);
    if (::geteuid() == 0) ::_exit(200);  // still privileged
    ::_exit(checks());
  }
  int st = 0;
  while (::waitpid(child, &st, 0) < 0) {
    if (errno != EINTR) {
      *why = "lost the child process";
      return -1;
    }
  }
  if (!WIFEXITED(st)) return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (WEXITSTATUS(st) == 200) {
    *why = "cannot become an unprivileged user";
    return -1;
  }
  return WEXITSTATUS(st);
}

}  // namespace kel::testing
