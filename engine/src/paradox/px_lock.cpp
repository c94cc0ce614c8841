// OFD locks with a bounded wait, and the replaced-file check.
#include "engine/src/paradox/px_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include "engine/src/table_file.h"

namespace engine::paradox {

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
  while (true) {
    UniqueFd fd = OpenTableFile(path, exclusive ? O_RDWR : O_RDONLY, what);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw TableError(kErrIo, "cannot open " + what + ": " + strerror(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    LockWholeFile(fd.get(), exclusive, std::max(left, std::chrono::milliseconds(0)), what);
    struct stat now;
    if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return fd;
    // Replaced while we waited: try the file that the path names now.
    if (Clock::now() >= deadline) throw TableError(kErrTableLocked, "table locked: " + what);
  }
}

}  // namespace engine::paradox
