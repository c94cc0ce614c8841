// Log file stream: one file open per record, one mutex per stream, one
// write per record.
#include "kel/core/log/log_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "kel/core/fd/open_file.h"
#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/text/text.h"
#include "kel/core/time/chrono.h"

namespace kel {

namespace {

// A large record's buffer is not kept for the life of the stream.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// Narrow text as it goes into the file: every LF as CR LF.
std::string CrLf(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The log at `name`, for appending: a regular file, or a character device
// that a caller names on purpose (/dev/null, a terminal). The open never
// waits, and a FIFO or a socket is refused: a reader that stops reading
// would hold every thread that logs. -1 with errno set otherwise.
int OpenForAppend(const std::string& name, int flags) {
  UniqueFd fd = OpenNoWait(name, O_WRONLY | O_APPEND | flags, 0666);
  if (!fd) return -1;
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return fd.Release();
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the file with its header already in it: the header goes into a new
// file beside it, which is then linked under the name. The link fails when
// another opener made the file first, so the header is written exactly once
// and no record of another stream or process can come before it. -1 with
// errno EEXIST when the file is there by now.
int CreateWithHeader(const std::string& name, const std::string& header) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd = OpenForAppend(temp, O_CREAT | O_EXCL);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  bool linked = false;
  int error = 0;
  if (WriteAll(fd, header.data(), header.size())) {
    linked = link(temp.c_str(), name.c_str()) == 0;
    error = errno;
  } else {
    error = errno;
  }
  unlink(temp.c_str());
  if (linked) return fd;
  close(fd);
  if (error == EPERM || error == ENOTSUP || error == ENOSYS) {
    // A file system without links: created here, the header at once.
    fd = OpenForAppend(name, O_CREAT | O_EXCL);
    if (fd >= 0 && !WriteAll(fd, header.data(), header.size())) {
      close(fd);
      return -1;
    }
    return fd;
  }
  errno = error;
  return -1;
}

}  // namespace

bool xTDefaultLogTraits::can_open(xILogFileStream*) { return true; }

void xTDefaultLogTraits::after_close(xILogFileStream*) {}

void xTDefaultLogTraits::narrow(const std::wstring& text, std::string& out) {
  WideToNarrow(text, out, DefaultTextFormat());
}

void xTDefaultLogTraits::write_date(xILogFileStream* stream) {
  xTDate today;
  today.set_current();
  std::wstring text;
  DateText(today, text);
  stream->write(text);
}

void xTDefaultLogTraits::write_time(xILogFileStream* stream) {
  xTTime now;
  now.set_current();
  std::wstring text;
  TimeText(now, text);
  stream->write(text);
}

xILogFileStream* xILogFileStream::Factory(const std::wstring& file_name, const std::wstring& header,
                                          bool date_stamp, bool time_stamp, xILogTraits* traits) {
  return new xTLogFileStream(file_name, header, date_stamp, time_stamp, traits);
}

xILogFileStream* xILogFileStream::Factory(const std::wstring& file_name) {
  return new xTLogFileStream(file_name, new xTDefaultLogTraits());
}

xTLogFileStream::xTLogFileStream(const std::wstring& file_name, xILogTraits* traits)
    : xTLogFileStream(file_name, std::wstring(), true, true, traits) {}

xTLogFileStream::xTLogFileStream(const std::wstring& file_name, const std::wstring& header,
                                 bool date_stamp, bool time_stamp, xILogTraits* traits)
    : mutex_(nullptr),
      traits_(traits),
      file_name_(file_name),
      header_(header),
      date_stamp_(date_stamp),
      time_stamp_(time_stamp),
      fd_(-1) {
  try {
    mutex_ = xIMutex::Factory(false);
    if (traits_ == nullptr) traits_ = new xTDefaultLogTraits();
  } catch (...) {
    delete traits_;
    delete mutex_;
    throw;
  }
}

xTLogFileStream::~xTLogFileStream() {
  if (fd_ >= 0) close(fd_);
  delete traits_;
  delete mutex_;
}

void xTLogFileStream::lock() { mutex_->Lock(); }

void xTLogFileStream::unlock() { mutex_->Unlock(); }

bool xTLogFileStream::begin_record() {
  mutex_->Lock();
  xTScopedLock guard(mutex_);
  if (!traits_->can_open(this)) return false;
  if (fd_ >= 0) return false;  // this thread's record is under way

  std::string name;
  if (!PathToFileName(file_name_, name)) return false;
  // An existing file is only appended to. Only the opener that makes the
  // file writes the header; another one that loses the race appends.
  std::string header;
  if (!header_.empty()) {
    traits_->narrow(header_, header);
    header = CrLf(header) + "\r\n";
  }
  for (int attempt = 0; attempt < 3 && fd_ < 0; ++attempt) {
    fd_ = OpenForAppend(name, 0);
    if (fd_ >= 0 || errno != ENOENT) break;
    fd_ = header.empty() ? OpenForAppend(name, O_CREAT) : CreateWithHeader(name, header);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0 && errno == ENOENT) fd_ = OpenForAppend(name, O_CREAT);  // a link to a missing file
  if (fd_ < 0) return false;
  record_.clear();
  try {
    if (date_stamp_) {
      traits_->write_date(this);
      write('\t');
    }
    if (time_stamp_) {
      traits_->write_time(this);
      write('\t');
    }
  } catch (...) {
    // A file left open would refuse every later record.
    close(fd_);
    fd_ = -1;
    throw;
  }
  guard.Release();
  return true;
}

void xTLogFileStream::end_record() {
  xTScopedLock guard(mutex_);  // releases the lock that begin_record left held
  if (fd_ >= 0) {
    // The whole record in one write on an O_APPEND descriptor: records of
    // other streams and processes on the same file never cut into it.
    record_ += "\r\n";
    WriteAll(fd_, record_.data(), record_.size());
    close(fd_);
    fd_ = -1;
  }
  record_.clear();
  if (record_.capacity() > kKeptCapacity) record_.shrink_to_fit();
  traits_->after_close(this);
}

std::wstring xTLogFileStream::file_name() {
  xTLockGuard guard(mutex_);
  return file_name_;
}

void xTLogFileStream::set_file_name(const std::wstring& name) {
  xTLockGuard guard(mutex_);
  file_name_ = name;
}

std::wstring xTLogFileStream::header() {
  xTLockGuard guard(mutex_);
  return header_;
}

void xTLogFileStream::set_header(const std::wstring& header) {
  xTLockGuard guard(mutex_);
  header_ = header;
}

bool xTLogFileStream::date_stamp() {
  xTLockGuard guard(mutex_);
  return date_stamp_;
}

void xTLogFileStream::set_date_stamp(bool on) {
  xTLockGuard guard(mutex_);
  date_stamp_ = on;
}

bool xTLogFileStream::time_stamp() {
  xTLockGuard guard(mutex_);
  return time_stamp_;
}

void xTLogFileStream::set_time_stamp(bool on) {
  xTLockGuard guard(mutex_);
  time_stamp_ = on;
}

bool xTLogFileStream::writable() const { return fd_ >= 0; }

void xTLogFileStream::write_bytes(const std::string& bytes) {
  if (writable()) record_ += CrLf(bytes);
}

template <class T>
void xTLogFileStream::write_number(T value) {
  if (!writable()) return;
  char text[32];
  std::to_chars_result done;
  if constexpr (std::is_floating_point_v<T>) {
    done = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  } else {
    done = std::to_chars(text, text + sizeof text, value);
  }
  record_.append(text, done.ptr);
}

void xTLogFileStream::write(const std::wstring& text) {
  if (!writable()) return;
  std::string out;
  traits_->narrow(text, out);
  write_bytes(out);
}

void xTLogFileStream::write(const std::string& text) { write_bytes(text); }

void xTLogFileStream::write(unsigned short value) { write_number(value); }

void xTLogFileStream::write(char c) { write_bytes(std::string(1, c)); }

void xTLogFileStream::write(const wchar_t* text) {
  if (text != nullptr) write(std::wstring(text));
}

void xTLogFileStream::write(const char* text) {
  if (text != nullptr) write_bytes(text);
}

void xTLogFileStream::write(int value) { write_number(value); }

void xTLogFileStream::write(unsigned int value) { write_number(value); }

void xTLogFileStream::write(double value) { write_number(value); }

}  // namespace kel
