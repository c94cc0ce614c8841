// Opens that never wait; see open_file.h.
#include "kel/core/fd/open_file.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kel {

UniqueFd OpenNoWait(const std::string& name, int flags, mode_t mode) {
  int raw;
  do {
    // O_NONBLOCK lets a FIFO without a peer, or a device, return at once. The loop retries an open
    // that a signal interrupted.
    raw = ::open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  // An empty descriptor returns with open's errno, and a caller who asked for O_NONBLOCK keeps it.
  if (!fd || (flags & O_NONBLOCK) != 0) return fd;
  const int status = ::fcntl(fd.get(), F_GETFL);
  // Otherwise O_NONBLOCK is cleared so later I/O blocks as usual. On failure the descriptor is
  // closed, and errno is saved around Reset because close may change it.
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int error = errno;
    fd.Reset();
    errno = error;
  }
  return fd;
}

UniqueFd OpenRegularFile(const std::string& name, int flags, mode_t mode) {
  UniqueFd fd = OpenNoWait(name, flags, mode);
  if (!fd) return fd;
  struct stat info;
  // The kind is read through the descriptor, so it is that of the object actually opened.
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    fd.Reset();
    errno = error;
  } else if (!S_ISREG(info.st_mode)) {
    fd.Reset();
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  }
  return fd;
}

int OpenFlagsOf(std::ios_base::openmode mode) {
  using std::ios_base;
  // binary and ate do not change the open flags; ate is applied afterwards by a seek in
  // FileBufferOf. For example, in|out|ate gives O_RDWR.
  const ios_base::openmode m = mode & ~(ios_base::binary | ios_base::ate);
  if (m == ios_base::in) return O_RDONLY;
  if (m == ios_base::out || m == (ios_base::out | ios_base::trunc)) return O_WRONLY | O_CREAT | O_TRUNC;
  if (m == ios_base::app || m == (ios_base::out | ios_base::app)) return O_WRONLY | O_CREAT | O_APPEND;
  if (m == (ios_base::in | ios_base::out)) return O_RDWR;
  if (m == (ios_base::in | ios_base::out | ios_base::trunc)) return O_RDWR | O_CREAT | O_TRUNC;
  if (m == (ios_base::in | ios_base::app) || m == (ios_base::in | ios_base::out | ios_base::app))
    return O_RDWR | O_CREAT | O_APPEND;
  return -1;
}

std::unique_ptr<std::filebuf> FileBufferOf(UniqueFd fd, std::ios_base::openmode mode) {
  // On these early returns the UniqueFd parameter still owns the descriptor and closes it.
  if (!fd || OpenFlagsOf(mode) < 0) return nullptr;
  // libstdc++'s buffer over a descriptor is a std::filebuf in all but its
  // constructor; from here on it closes the descriptor.
  auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd.get(), mode);
  if (!buffer->is_open()) return nullptr;
  // Released only once the buffer is open and owns the descriptor, so it is closed once, by the
  // buffer.
  fd.Release();
  // A failed seek to the end returns null, and the buffer's destructor closes the descriptor.
  if ((mode & std::ios_base::ate) != 0 &&
      buffer->pubseekoff(0, std::ios_base::end, mode) == std::streampos(-1))
    return nullptr;
  return buffer;
}

std::unique_ptr<std::filebuf> OpenFileBuffer(const std::string& name, std::ios_base::openmode mode) {
  const int flags = OpenFlagsOf(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  return FileBufferOf(OpenRegularFile(name, flags), mode);
}

}  // namespace kel
