// Log file stream: one file open per record, one mutex per stream.
#include "kel/core/log/log_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <locale>
#include <sstream>

#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/text/text.h"
#include "kel/core/time/chrono.h"

namespace kel {

namespace {

// Existence without reading: a file that we may not read must still be
// appended to, never recreated. Anything but "no such file" counts as there.
bool FileExists(const std::string& name) {
  struct stat info;
  return stat(name.c_str(), &info) == 0 || errno != ENOENT;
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
      time_stamp_(time_stamp) {
  try {
    mutex_ = xIMutex::Factory(false);
    if (traits_ == nullptr) traits_ = new xTDefaultLogTraits();
  } catch (...) {
    delete traits_;
    delete mutex_;
    throw;
  }
  file_.imbue(std::locale::classic());
}

xTLogFileStream::~xTLogFileStream() {
  if (file_.is_open()) file_.close();
  delete traits_;
  delete mutex_;
}

void xTLogFileStream::lock() { mutex_->Lock(); }

void xTLogFileStream::unlock() { mutex_->Unlock(); }

bool xTLogFileStream::begin_record() {
  mutex_->Lock();
  xTScopedLock guard(mutex_);
  if (!traits_->can_open(this)) return false;
  if (file_.is_open()) return false;  // this thread's record is under way

  std::string name;
  if (!PathToFileName(file_name_, name)) return false;
  const bool exists = FileExists(name);
  // Appending in both cases: a file that appeared in between is kept.
  file_.clear();
  file_.open(name, std::ios_base::out | std::ios_base::app | std::ios_base::binary);
  if (!file_.is_open() || file_.fail()) {
    if (file_.is_open()) file_.close();
    file_.clear();
    return false;
  }
  try {
    if (!exists && !header_.empty()) {
      std::string text;
      traits_->narrow(header_, text);
      write_bytes(text);
      file_.write("\r\n", 2);
      file_.flush();
    }
    if (writable()) {
      if (date_stamp_) {
        traits_->write_date(this);
        write('\t');
      }
      if (time_stamp_) {
        traits_->write_time(this);
        write('\t');
      }
    }
  } catch (...) {
    // A file left open would refuse every later record.
    file_.close();
    file_.clear();
    throw;
  }
  guard.Release();
  return true;
}

void xTLogFileStream::end_record() {
  xTScopedLock guard(mutex_);  // releases the lock that begin_record left held
  if (file_.is_open()) {
    file_.write("\r\n", 2);
    file_.flush();
    file_.close();
  }
  file_.clear();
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

bool xTLogFileStream::writable() const { return file_.is_open() && !file_.fail(); }

void xTLogFileStream::write_bytes(const std::string& bytes) {
  if (!writable()) return;
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  file_.write(out.data(), static_cast<std::streamsize>(out.size()));
}

template <class T>
void xTLogFileStream::write_number(T value) {
  if (!writable()) return;
  file_ << value;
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
