// Test helpers: files that even root cannot write, as on a full disk or
// with a file that may not be changed.
//
// xTImmutableFile sets the immutable flag of a file (chattr +i) for as long
// as it lives: no process, root's included, may write, replace or remove it.
// xTFullFolder mounts a small tmpfs on an empty folder and fills it, so that
// nothing more can be written there, and unmounts it at its end. Both need
// root (CAP_LINUX_IMMUTABLE, CAP_SYS_ADMIN) and a file system that has the
// flag (ext4, not tmpfs); ok() is false where they could not be set up, and
// why() says why: the test then skips. Every way out undoes what was done.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kel::testing {

class xTImmutableFile {
 public:
  explicit xTImmutableFile(const std::string& path) : path_(path) { ok_ = Set(true); }
  ~xTImmutableFile() {
    if (ok_) Set(false);
  }
  xTImmutableFile(const xTImmutableFile&) = delete;
  xTImmutableFile& operator=(const xTImmutableFile&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  bool Set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (!done) why_ = path_ + ": cannot make it immutable: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return done;
  }

  std::string path_;
  std::string why_;
  bool ok_ = false;
};

class xTFullFolder {
 public:
  // `path` must be an empty folder; `files` (name, bytes) are put there
  // before it is filled.
  explicit xTFullFolder(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& files = {})
      : path_(path) {
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0777") != 0) {
      why_ = path_ + ": cannot mount a tmpfs: " + std::strerror(errno);
      return;
    }
    mounted_ = true;
    for (const auto& [name, bytes] : files) {
      const int put = ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const bool whole = put >= 0 && ::write(put, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      if (put >= 0) ::close(put);
      if (!whole) {
        why_ = path_ + "/" + name + ": cannot be put there";
        return;
      }
    }
    const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[4096] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    const bool full = fd >= 0 && errno == ENOSPC;
    if (fd >= 0) ::close(fd);
    if (!full) why_ = path_ + ": cannot fill the tmpfs: " + std::strerror(errno);
    ok_ = full;
  }
  ~xTFullFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  xTFullFolder(const xTFullFolder&) = delete;
  xTFullFolder& operator=(const xTFullFolder&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
  bool ok_ = false;
};

}  // namespace kel::testing
