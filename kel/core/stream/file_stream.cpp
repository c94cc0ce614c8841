// File stream and its text format policies. Linux has no text mode, so the
// CR LF line ends of text files are written and folded here, by the
// policies; the standard stream always works in binary.
#include "kel/core/stream/file_stream.h"

#include <string>
#include <vector>

#include "kel/core/fd/open_file.h"
#include "kel/core/path/path.h"
#include "kel/core/text/utf8.h"

namespace kel {

namespace {

constexpr std::uint32_t kWordUtf16Le = 0x1000002u;
constexpr std::uint32_t kWordUtf16Be = 0x1000003u;
constexpr std::uint32_t kWordUtf8 = 0x1000004u;
constexpr int kDetectBytes = 400;

const xTDummyFormatPolicy kDummyPolicy;
const xTCharFormatPolicy kCharPolicy;
const xTFormatPolicy_UTF16_LE kUtf16LePolicy;
const xTFormatPolicy_UTF16_BE kUtf16BePolicy;
const xTFormatPolicy_UTF8 kUtf8Policy;

int IdOf(xTTextFormat format) {
  std::uint32_t word = format.Word();
  return (word & TEXT_FORMAT_ID_VALID) != 0 ? static_cast<int>(word & 0xFF) : 0;
}

const xIFileFormatPolicy* PolicyFor(xTTextFormat format) {
  switch (IdOf(format)) {
    case TEXT_ID_ANSI:
    case TEXT_ID_OEM:
      return &kCharPolicy;
    case TEXT_ID_UTF16LE:
      return &kUtf16LePolicy;
    case TEXT_ID_UTF16BE:
      return &kUtf16BePolicy;
    case TEXT_ID_UTF8:
      return &kUtf8Policy;
    default:
      return &kDummyPolicy;
  }
}

const wchar_t* OrEmpty(const wchar_t* text) { return text == nullptr ? L"" : text; }

// Narrow text with every LF written as CR LF.
void WriteNarrowLines(std::iostream& s, const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  s.write(out.data(), static_cast<std::streamsize>(out.size()));
}

std::streamoff SizeOf(std::iostream& s) {
  std::streambuf* buf = s.rdbuf();
  std::streampos here = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  std::streampos end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  if (here != std::streampos(-1)) buf->pubseekpos(here, std::ios_base::in);
  return end == std::streampos(-1) || here == std::streampos(-1) ? 0 : static_cast<std::streamoff>(end - here);
}

}  // namespace

// ---- detection -------------------------------------------------------------

bool DetectTextFormat(std::istream& in, xTTextFormat& format, int& mark_length, int& bytes_read) {
  unsigned char bytes[kDetectBytes];
  in.read(reinterpret_cast<char*>(bytes), kDetectBytes);
  bytes_read = static_cast<int>(in.gcount());
  mark_length = 0;
  if (bytes_read == 0) return false;
  if (bytes_read >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    format = kWordUtf16Le;
    mark_length = 2;
  } else if (bytes_read >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    format = kWordUtf16Be;
    mark_length = 2;
  } else if (bytes_read >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    format = kWordUtf8;
    mark_length = 3;
  } else if (WinIsTextUnicode(bytes, bytes_read)) {
    format = kWordUtf16Le;
  } else {
    return false;
  }
  return true;
}

// ---- single-byte code pages --------------------------------------------------

// Text reads drop every CR, as the Unicode policies do: CR LF is one line
// end, and a stray CR never reaches a parsed value.
wchar_t xTCharFormatPolicy::read_char(std::iostream& s, xTTextFormat f) const {
  int c = s.get();
  while (c == '\r') c = s.get();
  if (c == std::char_traits<char>::eof()) return CharToWide('\0', f);
  return CharToWide(static_cast<char>(c), f);
}

void xTCharFormatPolicy::write_char(std::iostream& s, xTTextFormat f, wchar_t c) const {
  if (c == L'\n') s.put('\r');
  s.put(WideToChar(c, f));
}

void xTCharFormatPolicy::read_line(std::iostream& s, xTTextFormat f, std::wstring& line) const {
  std::string bytes;
  for (;;) {
    int c = s.get();
    if (c == std::char_traits<char>::eof() || c == '\n') break;
    if (c != '\r') bytes += static_cast<char>(c);
  }
  NarrowToWide(bytes, line, f);
}

void xTCharFormatPolicy::write_line(std::iostream& s, xTTextFormat f, const wchar_t* text) const {
  std::string bytes;
  WideToNarrow(OrEmpty(text), bytes, f);
  bytes += '\n';
  WriteNarrowLines(s, bytes);
}

void xTCharFormatPolicy::read_all(std::iostream& s, xTTextFormat f, std::wstring& text) const {
  std::streamoff size = SizeOf(s);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  text.reserve(static_cast<std::size_t>(size));
  std::vector<char> chunk(4096);
  while (s) {
    s.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize got = s.gcount();
    for (std::streamsize i = 0; i < got; ++i) {
      if (chunk[i] != '\r') bytes += chunk[i];
    }
  }
  NarrowToWide(bytes, text, f);
}

void xTCharFormatPolicy::write_text(std::iostream& s, xTTextFormat f, const wchar_t* text) const {
  std::string bytes;
  WideToNarrow(OrEmpty(text), bytes, f);
  WriteNarrowLines(s, bytes);
}

// ---- Unicode -------------------------------------------------------------------

wchar_t xTFormatPolicy_Unicode::read_char(std::iostream& s, xTTextFormat) const {
  for (;;) {
    wchar_t c = read_raw(s);
    if (c != L'\r' && c != 0xFEFF && c != 0xFFFE) return c;
    if (!s.good()) return 0;
  }
}

void xTFormatPolicy_Unicode::write_char(std::iostream& s, xTTextFormat, wchar_t c) const {
  if (c == L'\n') write_raw(s, L'\r');
  write_raw(s, c);
}

void xTFormatPolicy_Unicode::read_line(std::iostream& s, xTTextFormat f, std::wstring& line) const {
  while (s.good()) {
    wchar_t c = read_char(s, f);
    if (!s.good() || c == L'\n') break;
    line += c;
  }
}

void xTFormatPolicy_Unicode::write_line(std::iostream& s, xTTextFormat f, const wchar_t* text) const {
  write_text(s, f, text);
  write_raw(s, L'\r');
  write_raw(s, L'\n');
}

void xTFormatPolicy_Unicode::read_all(std::iostream& s, xTTextFormat f, std::wstring& text) const {
  text.reserve(static_cast<std::size_t>(SizeOf(s) / 2 + 1));
  while (s.good()) {
    wchar_t c = read_char(s, f);
    if (!s.good()) break;
    text += c;
  }
}

void xTFormatPolicy_Unicode::write_text(std::iostream& s, xTTextFormat f, const wchar_t* text) const {
  for (const wchar_t* p = OrEmpty(text); *p != 0; ++p) write_char(s, f, *p);
}

namespace {

// Two bytes of the file; a missing byte at the end counts as 0.
void ReadPair(std::iostream& s, int& first, int& second) {
  first = s.get();
  second = first == std::char_traits<char>::eof() ? first : s.get();
  if (first == std::char_traits<char>::eof()) first = 0;
  if (second == std::char_traits<char>::eof()) second = 0;
}

}  // namespace

void xTFormatPolicy_UTF16_LE::write_bom(std::iostream& s) const { s.write("\xFF\xFE", 2); }

wchar_t xTFormatPolicy_UTF16_LE::read_raw(std::iostream& s) const {
  int lo = 0, hi = 0;
  ReadPair(s, lo, hi);
  return static_cast<wchar_t>((hi << 8) | lo);
}

void xTFormatPolicy_UTF16_LE::write_raw(std::iostream& s, wchar_t c) const {
  s.put(static_cast<char>(c & 0xFF));
  s.put(static_cast<char>((c >> 8) & 0xFF));
}

void xTFormatPolicy_UTF16_BE::write_bom(std::iostream& s) const { s.write("\xFE\xFF", 2); }

wchar_t xTFormatPolicy_UTF16_BE::read_raw(std::iostream& s) const {
  int hi = 0, lo = 0;
  ReadPair(s, hi, lo);
  return static_cast<wchar_t>((hi << 8) | lo);
}

void xTFormatPolicy_UTF16_BE::write_raw(std::iostream& s, wchar_t c) const {
  s.put(static_cast<char>((c >> 8) & 0xFF));
  s.put(static_cast<char>(c & 0xFF));
}

void xTFormatPolicy_UTF8::write_bom(std::iostream& s) const { s.write("\xEF\xBB\xBF", 3); }

namespace {

// The policies are shared and stateless; what one stream must carry from one
// UTF-8 unit to the next lives in the stream's own storage words: a high
// surrogate that waits for its low one on writing, and the low half of a
// four-byte character on reading.
const int kWaitingWrite = std::ios_base::xalloc();
const int kWaitingRead = std::ios_base::xalloc();

// The file's bytes for the shared decoder. Looking past the end is not an
// end of the stream yet: the character read so far still counts.
struct FileBytes {
  std::iostream& s;
  int peek() {
    const int c = s.peek();
    if (c != std::char_traits<char>::eof()) return c;
    s.clear(s.rdstate() & ~std::ios_base::eofbit);
    return -1;
  }
  void take() { s.get(); }
};

}  // namespace

wchar_t xTFormatPolicy_UTF8::read_raw(std::iostream& s) const {
  long& waiting = s.iword(kWaitingRead);
  if (waiting != 0) {
    const auto low = static_cast<wchar_t>(waiting);
    waiting = 0;
    return low;
  }
  FileBytes in{s};
  char32_t c = 0;
  switch (utf8::Decode(in, c)) {
    case utf8::eTDecoded::kChar:
      if (c > 0xFFFF) {
        c -= 0x10000;
        waiting = static_cast<long>(0xDC00 + (c & 0x3FF));
        return static_cast<wchar_t>(0xD800 + (c >> 10));
      }
      return static_cast<wchar_t>(c);
    case utf8::eTDecoded::kTooLong:
      return L'?';
    case utf8::eTDecoded::kEnd:
      s.setstate(std::ios_base::eofbit | std::ios_base::failbit);
      return 0;
    case utf8::eTDecoded::kMalformed:
      break;
  }
  // Also a sequence cut off by the end of the file: the bytes of the broken
  // character were not read, so it is an error, not a clean end.
  s.setstate(std::ios_base::failbit);
  return 0;
}

void xTFormatPolicy_UTF8::write_raw(std::iostream& s, wchar_t c) const {
  long& waiting = s.iword(kWaitingWrite);
  auto pending = static_cast<std::uint32_t>(waiting);
  std::string bytes;
  utf8::AppendUnit(pending, static_cast<std::uint32_t>(c), bytes, utf8::eTLoneSurrogate::kKeep);
  waiting = static_cast<long>(pending);
  s.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void xTFormatPolicy_UTF8::settle(std::iostream& s) {
  long& waiting = s.iword(kWaitingWrite);
  if (waiting == 0) return;
  auto pending = static_cast<std::uint32_t>(waiting);
  std::string bytes;
  utf8::Finish(pending, bytes, utf8::eTLoneSurrogate::kKeep);
  waiting = 0;
  s.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void xTFormatPolicy_UTF8::forget(std::iostream& s) {
  s.iword(kWaitingWrite) = 0;
  s.iword(kWaitingRead) = 0;
}

// ---- the stream -----------------------------------------------------------------

xIFileStream* xIFileStream::Factory(const std::wstring& file_name, int mode, xTTextFormat format) {
  auto* stream = new xTFileStreamImpl();
  stream->open(file_name, mode, format);
  return stream;
}

xTFileStreamImpl::xTFileStreamImpl()
    : buffer_(std::make_unique<std::filebuf>()), stream_(buffer_.get()), format_(0), policy_(&kDummyPolicy) {}

xTFileStreamImpl::~xTFileStreamImpl() { close(); }

void xTFileStreamImpl::read(char* buffer, int count, int* got) {
  std::streamsize n = 0;
  if (buffer != nullptr && count > 0) {
    stream_.read(buffer, count);
    n = stream_.gcount();
  }
  if (got != nullptr) *got = static_cast<int>(n);
}

void xTFileStreamImpl::write(const char* buffer, int count) {
  settle();
  if (buffer != nullptr && count > 0) stream_.write(buffer, count);
}

char xTFileStreamImpl::get() {
  int c = stream_.get();
  return c == std::char_traits<char>::eof() ? '\0' : static_cast<char>(c);
}

void xTFileStreamImpl::put(char c) {
  settle();
  stream_.put(c);
}

void xTFileStreamImpl::flush() {
  settle();
  if (stream_.fail()) return;  // failbit or badbit; eofbit alone is no error
  if (stream_.rdbuf()->pubsync() == -1) stream_.setstate(std::ios_base::badbit);
}

void xTFileStreamImpl::clear() { stream_.clear(); }

bool xTFileStreamImpl::error() const {
  return stream_.bad() || (stream_.fail() && !stream_.eof());
}

bool xTFileStreamImpl::eof() const { return stream_.eof(); }

bool xTFileStreamImpl::good() const { return stream_.good(); }

std::streampos xTFileStreamImpl::seek(std::streamoff offset, std::ios_base::seekdir direction,
                                      std::ios_base::openmode which) {
  settle();
  xTFormatPolicy_UTF8::forget(stream_);
  std::streampos pos = stream_.rdbuf()->pubseekoff(offset, direction, which);
  if (pos == std::streampos(-1)) stream_.setstate(std::ios_base::failbit);
  return pos;
}

std::streampos xTFileStreamImpl::tell() {
  settle();
  return stream_.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in | std::ios_base::out);
}

std::streampos xTFileStreamImpl::size() {
  settle();
  std::streambuf* buf = stream_.rdbuf();
  std::streampos here = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in | std::ios_base::out);
  std::streampos end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in | std::ios_base::out);
  if (here != std::streampos(-1)) buf->pubseekpos(here, std::ios_base::in | std::ios_base::out);
  return end;
}

bool xTFileStreamImpl::open(const std::wstring& file_name, int mode, xTTextFormat format) {
  if (is_open()) {
    // The open file and its encoding stay as they are.
    stream_.setstate(std::ios_base::failbit);
    return false;
  }
  stream_.clear();
  policy_ = &kDummyPolicy;
  format_ = 0;
  std::string name;
  if (!PathToFileName(file_name, name)) {
    stream_.setstate(std::ios_base::failbit);
    return false;
  }
  const auto m = static_cast<std::ios_base::openmode>(mode);
  const bool in = (m & std::ios_base::in) != 0;
  const bool out = (m & std::ios_base::out) != 0;
  if (in && !out) return open_for_reading(name, m, format);
  if (out && !in) return open_for_writing(name, m, format);
  return open_buffer(name, m | std::ios_base::binary);
}

bool xTFileStreamImpl::open_buffer(const std::string& name, std::ios_base::openmode mode) {
  std::unique_ptr<std::filebuf> opened = OpenFileBuffer(name, mode);
  if (opened == nullptr) {
    stream_.setstate(std::ios_base::failbit);
    return false;
  }
  stream_.rdbuf(opened.get());
  buffer_ = std::move(opened);
  return true;
}

bool xTFileStreamImpl::open_for_reading(const std::string& name, std::ios_base::openmode mode,
                                        xTTextFormat format) {
  if (!open_buffer(name, mode | std::ios_base::binary)) return false;
  if ((mode & std::ios_base::binary) != 0) return true;  // bytes only
  format_ = format;
  if (format.IsDetect()) {
    xTTextFormat detected;
    int mark = 0, got = 0;
    bool found = DetectTextFormat(stream_, detected, mark, got);
    if (got > 0) {
      stream_.clear();
      stream_.seekg(mark);
    }
    if (found) format_ = detected;
  }
  policy_ = PolicyFor(format_);
  return true;
}

bool xTFileStreamImpl::open_for_writing(const std::string& name, std::ios_base::openmode mode,
                                        xTTextFormat format) {
  if ((mode & std::ios_base::binary) != 0) return open_buffer(name, mode);
  format_ = format;
  if (format.IsDetect()) {
    // The old file's mark, read before the open for writing empties it.
    std::unique_ptr<std::filebuf> probe = OpenFileBuffer(name, std::ios_base::in | std::ios_base::binary);
    if (probe != nullptr) {
      std::istream bytes(probe.get());
      xTTextFormat detected;
      int mark = 0, got = 0;
      format_ = DetectTextFormat(bytes, detected, mark, got) ? detected : xTTextFormat(0);
    }
  }
  policy_ = PolicyFor(format_);
  if (!open_buffer(name, mode | std::ios_base::binary)) return false;
  if (policy_->is_unicode() && (mode & std::ios_base::app) == 0) policy_->write_bom(stream_);
  return true;
}

void xTFileStreamImpl::close() {
  settle();
  xTFormatPolicy_UTF8::forget(stream_);
  // The closed buffer stays the stream's, so that the state bits stay as
  // they were.
  if (buffer_->is_open() && buffer_->close() == nullptr) stream_.setstate(std::ios_base::failbit);
  policy_ = &kDummyPolicy;
  format_ = 0;
}

bool xTFileStreamImpl::is_open() const { return buffer_->is_open(); }

wchar_t xTFileStreamImpl::read_char() { return policy_->read_char(stream_, format_); }

void xTFileStreamImpl::write_char(wchar_t c) { policy_->write_char(stream_, format_, c); }

void xTFileStreamImpl::read_line(std::wstring& line) {
  line.clear();
  policy_->read_line(stream_, format_, line);
}

void xTFileStreamImpl::write_line(const wchar_t* text) { policy_->write_line(stream_, format_, text); }

void xTFileStreamImpl::write_line(const std::wstring& text) { write_line(text.c_str()); }

void xTFileStreamImpl::read_all(std::wstring& text) {
  text.clear();
  policy_->read_all(stream_, format_, text);
}

void xTFileStreamImpl::write_text(const wchar_t* text) { policy_->write_text(stream_, format_, text); }

void xTFileStreamImpl::write_text(const std::wstring& text) { write_text(text.c_str()); }

xTTextFormat xTFileStreamImpl::format() const { return format_; }

void xTFileStreamImpl::settle() {
  if (policy_ == &kUtf8Policy) xTFormatPolicy_UTF8::settle(stream_);
}

}  // namespace kel
