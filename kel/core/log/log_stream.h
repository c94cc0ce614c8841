// Record-oriented log files that several threads and other programs share.
//
// The file is opened for every record and closed at its end, so others may
// read, move or delete it between records; a record that finds no file
// creates it and writes the header line first. An existing file is only ever
// appended to, never truncated, whether or not this process can read it.
// A record line is ["dd.mm.yyyy" TAB] ["hh:mm:ss:ii" TAB] fields CR LF, all
// narrow text (traits decide the conversion; by default word 0, Windows-1251).
// A record is gathered in memory and written with one write on a descriptor
// opened for appending, and a new file gets its header before anyone can
// append to it, so any number of streams and processes may share one file.
//
// Threads: one recursive mutex per stream is held from begin_record to
// end_record, so records of different threads never mix. The write
// operations take no lock: only the thread that holds the record calls them.
// Use xTLogRecordGuard, which ends the record exactly once, also when an
// exception leaves the writer.
//
// Ownership: Factory returns a new stream that the caller deletes; the
// stream owns its traits. Errors: file errors are never thrown; a record
// that cannot open or create its file is refused (begin_record returns
// false and leaves the mutex free); a write error makes the rest of that
// record's writes do nothing. Only the mutex throws kel::sync_obj_error.
#pragma once

#include <string>

#include "kel/core/sync/sync.h"

namespace kel {

class xILogFileStream;

// Hooks of one stream; called with the record's lock held.
class xILogTraits {
 public:
  virtual ~xILogTraits() = default;
  // Asked at the start of every record; false refuses the record.
  virtual bool can_open(xILogFileStream* stream) = 0;
  // Called at the end of every record, after the file is closed.
  virtual void after_close(xILogFileStream* stream) = 0;
  virtual void narrow(const std::wstring& text, std::string& out) = 0;
  virtual void write_date(xILogFileStream* stream) = 0;
  virtual void write_time(xILogFileStream* stream) = 0;
};

// Always opens; narrow text with format word 0; today's date and the local
// time, each read from the clock by itself.
class xTDefaultLogTraits : public xILogTraits {
 public:
  bool can_open(xILogFileStream* stream) override;
  void after_close(xILogFileStream* stream) override;
  void narrow(const std::wstring& text, std::string& out) override;
  void write_date(xILogFileStream* stream) override;
  void write_time(xILogFileStream* stream) override;
};

class xILogFileStream {
 public:
  // A null `traits` gets xTDefaultLogTraits; the stream owns the traits.
  // Nothing is opened or created before the first record.
  static xILogFileStream* Factory(const std::wstring& file_name, const std::wstring& header,
                                  bool date_stamp, bool time_stamp, xILogTraits* traits = nullptr);
  // The short form for logs that want neither header nor choice of stamps
  // (the TLS log): default traits, no header line, date and time stamps.
  static xILogFileStream* Factory(const std::wstring& file_name);

  virtual ~xILogFileStream() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // Locks, opens the file (creating it with the header) and writes the
  // stamps; true leaves the lock held for end_record. False (lock released)
  // when the traits refuse, the file cannot be opened, or this thread's
  // record is already open.
  virtual bool begin_record() = 0;
  // Writes the line end, closes the file and unlocks. Exactly once after
  // every begin_record that returned true, never otherwise.
  virtual void end_record() = 0;
  // Guarded getters and setters; a new name counts from the next record.
  virtual std::wstring file_name() = 0;
  virtual void set_file_name(const std::wstring& name) = 0;
  virtual std::wstring header() = 0;
  virtual void set_header(const std::wstring& header) = 0;
  virtual bool date_stamp() = 0;
  virtual void set_date_stamp(bool on) = 0;
  virtual bool time_stamp() = 0;
  virtual void set_time_stamp(bool on) = 0;
  // Fields of the open record. Wide text through the traits, narrow text
  // byte for byte (an LF becomes CR LF), numbers as decimal text (a double
  // with six significant digits). Null texts write nothing.
  virtual void write(const std::wstring& text) = 0;
  virtual void write(const std::string& text) = 0;
  virtual void write(unsigned short value) = 0;
  virtual void write(char c) = 0;
  virtual void write(const wchar_t* text) = 0;
  virtual void write(const char* text) = 0;
  virtual void write(int value) = 0;
  virtual void write(unsigned int value) = 0;
  virtual void write(double value) = 0;
};

class xTLogFileStream final : public xILogFileStream {
 public:
  xTLogFileStream(const std::wstring& file_name, const std::wstring& header, bool date_stamp,
                  bool time_stamp, xILogTraits* traits);
  // No header, both stamps; the stream owns `traits`.
  xTLogFileStream(const std::wstring& file_name, xILogTraits* traits);
  ~xTLogFileStream() override;
  xTLogFileStream(const xTLogFileStream&) = delete;
  xTLogFileStream& operator=(const xTLogFileStream&) = delete;

  void lock() override;
  void unlock() override;
  bool begin_record() override;
  void end_record() override;
  std::wstring file_name() override;
  void set_file_name(const std::wstring& name) override;
  std::wstring header() override;
  void set_header(const std::wstring& header) override;
  bool date_stamp() override;
  void set_date_stamp(bool on) override;
  bool time_stamp() override;
  void set_time_stamp(bool on) override;
  void write(const std::wstring& text) override;
  void write(const std::string& text) override;
  void write(unsigned short value) override;
  void write(char c) override;
  void write(const wchar_t* text) override;
  void write(const char* text) override;
  void write(int value) override;
  void write(unsigned int value) override;
  void write(double value) override;

 private:
  bool writable() const;
  void write_bytes(const std::string& bytes);
  template <class T>
  void write_number(T value);

  xIMutex* mutex_;
  xILogTraits* traits_;
  std::wstring file_name_;
  std::wstring header_;
  bool date_stamp_;
  bool time_stamp_;
  int fd_;  // open from begin_record to end_record only
  std::string record_;  // the record so far, written whole at its end
};

// Opens a record when made and ends it when its scope ends. Holds the stream
// only when begin_record succeeded: write the fields only when it does.
template <class TLog = xILogFileStream>
class xTLogRecordGuard {
 public:
  explicit xTLogRecordGuard(TLog* stream)
      : stream_(stream != nullptr && stream->begin_record() ? stream : nullptr) {}
  ~xTLogRecordGuard() {
    if (stream_ != nullptr) stream_->end_record();
  }
  xTLogRecordGuard(const xTLogRecordGuard&) = delete;
  xTLogRecordGuard& operator=(const xTLogRecordGuard&) = delete;

  TLog* get() const { return stream_; }
  TLog* operator->() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  TLog* stream_;
};

}  // namespace kel
