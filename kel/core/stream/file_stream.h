// The file type of the system: a byte stream over a file with text
// operations that convert between wide strings and the file's encoding.
//
// The encoding is named by a format word (kel/core/text/text.h) and carried
// out by a stateless text format policy chosen when the file is opened: the
// single-byte code pages (ids 0, 1), UTF-16LE (2), UTF-16BE (3), UTF-8 (4),
// or a dummy that does nothing (other ids, binary opens, closed streams).
// With the detect bit (0x4000000) the encoding of an existing file comes
// from its byte-order mark; a Unicode file written from its start gets one.
//
// Line ends: text lines end with CR LF in the file in every encoding; text
// reads drop every CR, so CR LF reads as one line end and a CR never reaches
// a text that is read. Byte operations (read, write, get, put) move bytes
// unchanged.
//
// File names go through kel::PathToFileName: '\' and '/' separators, UTF-8
// names, drive and network names through the path resolver. Only a regular
// file (or a link to one) is opened, and the open never waits: a FIFO, a
// socket, a device or a folder at the name fails the open at once
// (kel/core/fd/open_file.h).
//
// Ownership: xIFileStream::Factory returns a new object that the caller
// deletes (usually through kel::xTHolder); it is returned also when opening
// failed. Errors: nothing throws; every failure shows in the standard state
// bits (failbit for opening, closing and decoding, badbit for a failed
// flush or write) through error(), good() and is_open(). Threads: one
// stream is used by one thread at a time; the policies are shared constants.
#pragma once

#include <fstream>
#include <ios>
#include <istream>
#include <memory>
#include <string>

#include "kel/core/text/text.h"

namespace kel {

class xIStream {
 public:
  virtual ~xIStream() = default;
  // Reads up to `count` bytes; the number read goes to *got when not null.
  virtual void read(char* buffer, int count, int* got) = 0;
  virtual void write(const char* buffer, int count) = 0;
  // The next byte, 0 at the end of the file.
  virtual char get() = 0;
  virtual void put(char c) = 0;
  // Synchronises the buffer when no error bit is set; failure sets badbit.
  virtual void flush() = 0;
  virtual void clear() = 0;
  // badbit, or failbit without eofbit.
  virtual bool error() const = 0;
  virtual bool eof() const = 0;
  virtual bool good() const = 0;
  virtual std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction,
                              std::ios_base::openmode which) = 0;
  virtual std::streampos tell() = 0;
  // The file's size in bytes; the position is kept.
  virtual std::streampos size() = 0;
};

class xIFileStream : public xIStream {
 public:
  // `mode` holds std::ios_base open-mode flags: in, in|binary, out, out|app...
  static xIFileStream* Factory(const std::wstring& file_name, int mode, xTTextFormat format);

  // Fails (failbit) on a stream that is already open: close it first.
  virtual bool open(const std::wstring& file_name, int mode, xTTextFormat format) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual wchar_t read_char() = 0;
  virtual void write_char(wchar_t c) = 0;
  // The characters up to the next line end, which is consumed.
  virtual void read_line(std::wstring& line) = 0;
  // The text, then a line end. A null text is an empty text.
  virtual void write_line(const wchar_t* text) = 0;
  virtual void write_line(const std::wstring& text) = 0;
  // The rest of the file.
  virtual void read_all(std::wstring& text) = 0;
  // The text without a line end.
  virtual void write_text(const wchar_t* text) = 0;
  virtual void write_text(const std::wstring& text) = 0;
  // The stored format word; after opening with detection, the detected word.
  virtual xTTextFormat format() const = 0;
};

// How one encoding reads and writes characters on an open file. Stateless;
// one global instance each.
class xIFileFormatPolicy {
 public:
  virtual bool is_unicode() const = 0;
  virtual void write_bom(std::iostream& s) const = 0;
  virtual wchar_t read_char(std::iostream& s, xTTextFormat f) const = 0;
  virtual void write_char(std::iostream& s, xTTextFormat f, wchar_t c) const = 0;
  virtual void read_line(std::iostream& s, xTTextFormat f, std::wstring& line) const = 0;
  virtual void write_line(std::iostream& s, xTTextFormat f, const wchar_t* text) const = 0;
  virtual void read_all(std::iostream& s, xTTextFormat f, std::wstring& text) const = 0;
  virtual void write_text(std::iostream& s, xTTextFormat f, const wchar_t* text) const = 0;

 protected:
  ~xIFileFormatPolicy() = default;
};

class xTDummyFormatPolicy final : public xIFileFormatPolicy {
 public:
  bool is_unicode() const override { return false; }
  void write_bom(std::iostream&) const override {}
  wchar_t read_char(std::iostream&, xTTextFormat) const override { return 0; }
  void write_char(std::iostream&, xTTextFormat, wchar_t) const override {}
  void read_line(std::iostream&, xTTextFormat, std::wstring&) const override {}
  void write_line(std::iostream&, xTTextFormat, const wchar_t*) const override {}
  void read_all(std::iostream&, xTTextFormat, std::wstring&) const override {}
  void write_text(std::iostream&, xTTextFormat, const wchar_t*) const override {}
};

// Single-byte code pages (ids 0 and 1) through the format word's table.
class xTCharFormatPolicy final : public xIFileFormatPolicy {
 public:
  bool is_unicode() const override { return false; }
  void write_bom(std::iostream&) const override {}
  wchar_t read_char(std::iostream& s, xTTextFormat f) const override;
  void write_char(std::iostream& s, xTTextFormat f, wchar_t c) const override;
  void read_line(std::iostream& s, xTTextFormat f, std::wstring& line) const override;
  void write_line(std::iostream& s, xTTextFormat f, const wchar_t* text) const override;
  void read_all(std::iostream& s, xTTextFormat f, std::wstring& text) const override;
  void write_text(std::iostream& s, xTTextFormat f, const wchar_t* text) const override;
};

// The Unicode encodings on top of one raw character read and write. CR,
// U+FEFF and U+FFFE are skipped wherever they stand when reading.
class xTFormatPolicy_Unicode : public xIFileFormatPolicy {
 public:
  bool is_unicode() const override { return true; }
  wchar_t read_char(std::iostream& s, xTTextFormat f) const override;
  void write_char(std::iostream& s, xTTextFormat f, wchar_t c) const override;
  void read_line(std::iostream& s, xTTextFormat f, std::wstring& line) const override;
  void write_line(std::iostream& s, xTTextFormat f, const wchar_t* text) const override;
  void read_all(std::iostream& s, xTTextFormat f, std::wstring& text) const override;
  void write_text(std::iostream& s, xTTextFormat f, const wchar_t* text) const override;
  virtual wchar_t read_raw(std::iostream& s) const = 0;
  virtual void write_raw(std::iostream& s, wchar_t c) const = 0;

 protected:
  ~xTFormatPolicy_Unicode() = default;
};

class xTFormatPolicy_UTF16_LE final : public xTFormatPolicy_Unicode {
 public:
  void write_bom(std::iostream& s) const override;
  wchar_t read_raw(std::iostream& s) const override;
  void write_raw(std::iostream& s, wchar_t c) const override;
};

class xTFormatPolicy_UTF16_BE final : public xTFormatPolicy_Unicode {
 public:
  void write_bom(std::iostream& s) const override;
  wchar_t read_raw(std::iostream& s) const override;
  void write_raw(std::iostream& s, wchar_t c) const override;
};

// A surrogate pair is written as the four-byte form of its character, also
// when its halves come in two write_raw calls: the high half waits in the
// stream until the next unit. A four-byte form reads back as the pair, and
// the three-byte forms of the two halves read back as well.
class xTFormatPolicy_UTF8 final : public xTFormatPolicy_Unicode {
 public:
  void write_bom(std::iostream& s) const override;
  wchar_t read_raw(std::iostream& s) const override;
  void write_raw(std::iostream& s, wchar_t c) const override;
  // Writes a high surrogate that still waits (in its three-byte form);
  // before any other write, a seek or the close.
  static void settle(std::iostream& s);
  // Drops what waits on either side (a seek, a new file).
  static void forget(std::iostream& s);
};

// Looks at up to 400 bytes from the start of `in`: a byte-order mark, or
// UTF-16LE text without one. False when nothing was read or nothing found.
bool DetectTextFormat(std::istream& in, xTTextFormat& format, int& mark_length, int& bytes_read);

class xTFileStreamImpl final : public xIFileStream {
 public:
  xTFileStreamImpl();
  ~xTFileStreamImpl() override;
  xTFileStreamImpl(const xTFileStreamImpl&) = delete;
  xTFileStreamImpl& operator=(const xTFileStreamImpl&) = delete;

  void read(char* buffer, int count, int* got) override;
  void write(const char* buffer, int count) override;
  char get() override;
  void put(char c) override;
  void flush() override;
  void clear() override;
  bool error() const override;
  bool eof() const override;
  bool good() const override;
  std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction,
                      std::ios_base::openmode which) override;
  std::streampos tell() override;
  std::streampos size() override;

  bool open(const std::wstring& file_name, int mode, xTTextFormat format) override;
  void close() override;
  bool is_open() const override;
  wchar_t read_char() override;
  void write_char(wchar_t c) override;
  void read_line(std::wstring& line) override;
  void write_line(const wchar_t* text) override;
  void write_line(const std::wstring& text) override;
  void read_all(std::wstring& text) override;
  void write_text(const wchar_t* text) override;
  void write_text(const std::wstring& text) override;
  xTTextFormat format() const override;

 private:
  bool open_for_reading(const std::string& name, std::ios_base::openmode mode, xTTextFormat format);
  bool open_for_writing(const std::string& name, std::ios_base::openmode mode, xTTextFormat format);
  // Opens `name` in `mode` as the stream's buffer; failbit when it cannot.
  bool open_buffer(const std::string& name, std::ios_base::openmode mode);
  // Writes what a UTF-8 text write left waiting, before anything else.
  void settle();

  // A closed buffer until a file is open, so that the stream's state
  // bits mean what they mean on a closed std::fstream.
  std::unique_ptr<std::filebuf> buffer_;
  std::iostream stream_;
  xTTextFormat format_;
  const xIFileFormatPolicy* policy_;
};

}  // namespace kel
