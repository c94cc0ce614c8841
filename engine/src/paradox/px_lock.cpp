// OFD locks with a bounded wait, and the replaced-file check.
#include "engine/src/paradox/px_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/src/table_file.h"

namespace engine::paradox {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool TryLock(int fd, bool exclusive) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (true) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

UniqueFd OpenLocked(const std::string& path, bool exclusive, std::chrono::milliseconds wait,
                    const std::string& what) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    UniqueFd fd(open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!fd) {
      int e = errno;
      if (e == ENOENT || e == ENOTDIR) throw TableError(kErrNoSuchTable, "no such table: " + what);
      throw TableError(kErrIo, "cannot open " + what + ": " + strerror(e));
    }
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw TableError(kErrBadFile, what + " is not a table file");
    }
    while (true) {
      if (TryLock(fd.get(), exclusive)) {
        struct stat now;
        if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
          return fd;
        }
        break;  // replaced while we waited: try the new file
      }
      if (errno != EAGAIN && errno != EACCES) {
        throw TableError(kErrIo, "cannot lock " + what + ": " + strerror(errno));
      }
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) throw TableError(kErrTableLocked, "table locked: " + what);
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (Clock::now() >= deadline) throw TableError(kErrTableLocked, "table locked: " + what);
  }
}

}  // namespace engine::paradox
