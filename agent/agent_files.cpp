/*
 * Converts text between UTF-16 units and single bytes through fixed tables for the Cyrillic block,
 * lower-cases names, and reads a small ini file through a file stream that can pick its encoding
 * from a leading mark. A stream works only after open(), which swaps in a new buffer and then, for
 * the detect encoding, reads the mark. read_line and write_text then convert each line by the
 * encoding; for code-page text the encoding number also serves as the table column. xTIniFile
 * reads all lines at construction and parse() files keys under lower-cased section names.
 * ReadRestartFile chains ReplaceExtension, the ini reader and one lookup, and turns any failure
 * into an empty result.
 */
#include "agent/agent_files.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <sstream>

#include "kel/core/fd/open_file.h"
#include "kel/core/path/path.h"
#include "kel/core/text/text.h"

namespace kel {
inline namespace ctl {
namespace {

// One column of a block: byte -> unit, and low byte of U+04xx -> byte.
struct sTCodePage {
  std::array<wchar_t, 256> to_wide{};
  std::array<unsigned char, 256> from_wide{};
};

// Indexed by the high byte of a unit below 0x500. case_delta holds the amount to add for each low
// byte: positive for capitals, negative for small letters. Only blocks with has_case use it, and
// only block 4 has pages.
struct sTBlock {
  std::array<int, 256> case_delta{};
  bool has_case = false;
  std::vector<sTCodePage> pages;  // column 1 at index 0
};

// Records the byte both ways. The reverse entry is kept only inside the Cyrillic block, because
// from_wide is indexed by the low byte alone. Example: byte 0xC0 with unit 0x0410 sets
// to_wide[0xC0] = 0x0410 and from_wide[0x10] = 0xC0.
void AddLetter(sTCodePage& page, unsigned char byte, wchar_t unit) {
  page.to_wide[byte] = unit;
  if ((unit & 0xFF00) == 0x0400) page.from_wide[unit & 0xFF] = byte;
}

// Column 1: every byte first maps to the unit of the same value, then letters override it. 0xC0 +
// i gives 0x0410 + i for 64 letters, so 0xFF gives 0x044F. Byte 0xB9 maps only one way, since its
// unit lies outside the block; WideToNarrow handles that unit by itself.
sTCodePage MakeAnsiPage() {
  sTCodePage page;
  for (int b = 0; b < 256; ++b) page.to_wide[b] = static_cast<wchar_t>(b);
  AddLetter(page, 0xA8, 0x0401);
  AddLetter(page, 0xB8, 0x0451);
  page.to_wide[0xB9] = 0x2116;
  for (int i = 0; i < 64; ++i) AddLetter(page, static_cast<unsigned char>(0xC0 + i), 0x0410 + i);
  return page;
}

// Column 2 splits the letters into two runs. 0x80-0xAF gives 0x0410-0x043F (0xAF is 0x0410 + 47),
// and 0xE0-0xEF gives 0x0440-0x044F. Bytes that are not overridden, such as 0xC0, keep their own
// value.
sTCodePage MakeOemPage() {
  sTCodePage page;
  for (int b = 0; b < 256; ++b) page.to_wide[b] = static_cast<wchar_t>(b);
  for (int i = 0; i < 48; ++i) AddLetter(page, static_cast<unsigned char>(0x80 + i), 0x0410 + i);
  for (int i = 0; i < 16; ++i) AddLetter(page, static_cast<unsigned char>(0xE0 + i), 0x0440 + i);
  AddLetter(page, 0xF0, 0x0401);
  AddLetter(page, 0xF1, 0x0451);
  page.to_wide[0xFC] = 0x2116;
  return page;
}

// Built once, on first use, as a function-local static. Block 0 lowers A-Z by +32. Block 4 lowers
// 0x0410-0x042F by +32 and 0x0401 by +80 to 0x0451. LowerText never applies the negative deltas on
// small letters. Blocks 1-3 stay empty, with no case tables and no pages.
const std::array<sTBlock, 5>& Blocks() {
  static const std::array<sTBlock, 5> blocks = [] {
    std::array<sTBlock, 5> b;
    b[0].has_case = true;
    for (int c = 'A'; c <= 'Z'; ++c) b[0].case_delta[c] = 32;
    for (int c = 'a'; c <= 'z'; ++c) b[0].case_delta[c] = -32;
    b[4].has_case = true;
    b[4].case_delta[0x01] = 80;
    for (int c = 0x10; c <= 0x2F; ++c) b[4].case_delta[c] = 32;
    for (int c = 0x30; c <= 0x4F; ++c) b[4].case_delta[c] = -32;
    b[4].case_delta[0x51] = -80;
    b[4].pages = {MakeAnsiPage(), MakeOemPage()};
    return b;
  }();
  return blocks;
}

// The code page of (column, region), or null.
const sTCodePage* Page(int column, int region) {
  // Column 0 counts as 1 and region 254 as block 4. Any other region number is taken as a block
  // index. Blocks without pages (0-3) give null, and so do columns 3 and 4 on block 4, which has
  // only two pages.
  if (column == 0) column = 1;
  if (region == kRegionCyrillic) region = 4;
  if (column < 1 || column > 4 || region < 0 || region > 4) return nullptr;
  const sTBlock& block = Blocks()[region];
  if (static_cast<std::size_t>(column) > block.pages.size()) return nullptr;
  return &block.pages[column - 1];
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Strips spaces and tabs from both ends only. An all-blank text gives an empty one.
std::wstring TrimBlanks(const std::wstring& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// A std::iostream over an owned std::filebuf, with a fixed encoding and region chosen at open
// time.
class xTFileStreamImpl : public xIFileStream {
 public:
  // buffer_ is declared before file_, so the buffer already exists when file_ is constructed from
  // its pointer.
  xTFileStreamImpl() : buffer_(std::make_unique<std::filebuf>()), file_(buffer_.get()) {}
  xTFileStreamImpl(const xTFileStreamImpl&) = delete;
  xTFileStreamImpl& operator=(const xTFileStreamImpl&) = delete;

  xIFileStream& read(char* data, std::streamsize count) override {
    file_.read(data, count);
    return *this;
  }
  xIFileStream& write(const char* data, std::streamsize count) override {
    file_.write(data, count);
    return *this;
  }
  int get() override { return file_.get(); }
  xIFileStream& put(char c) override {
    file_.put(c);
    return *this;
  }
  xIFileStream& flush() override {
    file_.flush();
    return *this;
  }
  void clear() override { file_.clear(); }
  // Only a real failure counts; the end of the file does not.
  bool error() const override { return file_.bad(); }
  bool eof() const override { return file_.eof(); }
  bool good() const override { return file_.good(); }
  // Clears the state first, so a seek after end of file still takes effect. The get and put
  // positions move together.
  xIFileStream& seek(std::streamoff pos) override {
    file_.clear();
    file_.seekg(pos);
    file_.seekp(pos);
    return *this;
  }
  std::streamoff tell() override { return file_.tellg(); }
  // Seeks the get position to the end and back again. Returns the end offset and leaves the read
  // position where it was.
  std::streamoff size() override {
    const std::streamoff here = file_.tellg();
    file_.seekg(0, std::ios::end);
    const std::streamoff end = file_.tellg();
    file_.seekg(here);
    return end;
  }

  bool open(const std::wstring& file_name, std::ios::openmode mode, int encoding,
            int region) override;
  void close() override {
    // The closed buffer stays, so that the state bits stay as they were.
    if (buffer_->is_open() && buffer_->close() == nullptr) file_.setstate(std::ios::failbit);
  }
  bool is_open() const override { return buffer_->is_open(); }
  std::optional<sTFileStamp> stamp() const override { return stamp_; }
  void read_line(std::wstring& line, wchar_t delimiter) override;
  void write_line(const std::wstring& line, wchar_t delimiter) override;
  void write_text(const std::wstring& text) override;
  void write_char(wchar_t c) override;
  int encoding() const override { return encoding_; }
  int region() const override { return region_; }

 private:
  // Marks the stream failed. is_open() stays false, because buffer_ still holds the closed buffer.
  bool Fail() {
    file_.setstate(std::ios::failbit);
    return false;
  }
  void Detect(std::ios::openmode mode);
  // Writes one unit little-endian, low byte first: 0xFEFF goes out as FF FE.
  void WriteUnit(wchar_t c) {
    const char bytes[2] = {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF)};
    file_.write(bytes, 2);
  }

  // A closed buffer until a file is open, as in a closed std::fstream.
  std::unique_ptr<std::filebuf> buffer_;
  std::iostream file_;
  // Reset on every open, and set only after fstat has succeeded on the new descriptor.
  std::optional<sTFileStamp> stamp_;
  // Used until open() stores the caller's values.
  int encoding_ = kEncodingCodePage;
  int region_ = kRegionCyrillic;
};

bool xTFileStreamImpl::open(const std::wstring& file_name, std::ios::openmode mode, int encoding,
                            int region) {
  // Closing first lets one object be reopened. Stamp and state from the previous file are dropped
  // before anything here can fail.
  close();
  file_.clear();
  stamp_.reset();
  encoding_ = encoding;
  region_ = region;
  // File names are UTF-8 on this system, never narrowed to a code page.
  std::string name;
  if (!PathToFileName(file_name, name)) return Fail();
  // The server's folder may hold anything at the name: the open never
  // waits, and only a regular file is read.
  UniqueFd fd = OpenRegularFile(name, OpenFlagsOf(mode));
  struct stat info;
  if (!fd || fstat(fd.get(), &info) != 0) return Fail();
  std::unique_ptr<std::filebuf> opened = FileBufferOf(std::move(fd), mode);
  if (opened == nullptr) return Fail();
  // The stream is pointed at the new buffer before buffer_ replaces the old one, so file_ never
  // refers to a destroyed buffer. rdbuf also clears the state bits.
  file_.rdbuf(opened.get());
  buffer_ = std::move(opened);
  stamp_ = FileStampOf(info);
  // Detect runs only after the buffer is in place, because it reads the first bytes of the file.
  if (encoding_ == kEncodingDetect) Detect(mode);
  // Text and binary are one on this system: the mark goes into the file as it is.
  if (encoding_ == kEncodingUtf16LE && (mode & std::ios::out) && !(mode & std::ios::app)) WriteUnit(0xFEFF);
  return true;
}

void xTFileStreamImpl::Detect(std::ios::openmode mode) {
  // A stream that cannot read has no mark to look at, so it writes code-page text.
  if (!(mode & std::ios::in)) {
    encoding_ = kEncodingCodePage;
    return;
  }
  unsigned char mark[3] = {0, 0, 0};
  // Reads two bytes first. The third is read only after EF BB, so for a two-byte EF BB file the
  // failed third read falls through to code page.
  file_.read(reinterpret_cast<char*>(mark), 2);
  if (file_.gcount() < 2) return;  // stays "detect": lines read as empty
  std::streamoff start = 0;
  if (mark[0] == 0xFF && mark[1] == 0xFE) {
    encoding_ = kEncodingUtf16LE;
    start = 2;
  } else if (mark[0] == 0xEF && mark[1] == 0xBB && file_.read(reinterpret_cast<char*>(mark + 2), 1) &&
             mark[2] == 0xBF) {
    encoding_ = kEncodingUtf8;
    start = 3;
  } else {
    encoding_ = kEncodingCodePage;
  }
  // seek clears the eof and fail bits left by a short read and places both positions just past the
  // mark, or at 0 when there is none. Example: after EF BB BF, reading starts at offset 3.
  seek(start);
}

void xTFileStreamImpl::read_line(std::wstring& line, wchar_t delimiter) {
  line.clear();
  // UTF-16 reads two bytes per unit. Every CR is dropped, wherever it stands. An odd trailing byte
  // ends the line the same way end of file does.
  if (encoding_ == kEncodingUtf16LE) {
    unsigned char unit[2];
    while (file_.read(reinterpret_cast<char*>(unit), 2)) {
      const wchar_t c = static_cast<wchar_t>(unit[0] | (unit[1] << 8));
      if (c == L'\r') continue;
      if (c == delimiter) return;
      line.push_back(c);
    }
    return;
  }
  if (encoding_ == kEncodingDetect) {
    // No encoding was found, so the read reports end of file and leaves the line empty; the ini
    // reader then stops.
    file_.setstate(std::ios::eofbit | std::ios::failbit);
    return;
  }
  std::string bytes;
  // Only the delimiter's low byte is compared in byte encodings.
  const char end = static_cast<char>(delimiter & 0xFF);
  for (int c = file_.get(); c != std::char_traits<char>::eof(); c = file_.get()) {
    if (static_cast<char>(c) == end) break;
    bytes.push_back(static_cast<char>(c));
  }
  // Lines end in CR LF in the files this reads; the CR is no part of the text.
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  // For code-page text the encoding number is the table column: kEncodingCodePage is 0, which Page
  // turns into column 1. NarrowToWide also stops at a zero byte.
  line = encoding_ == kEncodingUtf8 ? Utf8ToUtf16(bytes) : NarrowToWide(bytes, encoding_, region_);
}

// Writes no mark and no delimiter. UTF-16 units go out one by one; the other encodings convert the
// whole text first. In code-page text, a character without a byte in the column is written as '_'.
void xTFileStreamImpl::write_text(const std::wstring& text) {
  if (encoding_ == kEncodingUtf16LE) {
    for (wchar_t c : text) WriteUnit(c);
  } else if (encoding_ == kEncodingUtf8) {
    const std::string bytes = Utf16ToUtf8(text);
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } else {
    const std::string bytes = WideToNarrow(text, encoding_, region_, nullptr);
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// Only UTF-16 files get a CR before the delimiter. Byte encodings end the line with the delimiter
// alone; read_line accepts either form.
void xTFileStreamImpl::write_line(const std::wstring& line, wchar_t delimiter) {
  write_text(line);
  if (encoding_ == kEncodingUtf16LE) WriteUnit(L'\r');
  write_char(delimiter);
}

// Goes through write_text, so the character is converted like any other text.
void xTFileStreamImpl::write_char(wchar_t c) { write_text(std::wstring(1, c)); }

}  // namespace

// Units up to 0xFF keep their value as a byte. Cyrillic units go through from_wide. 0x2116 takes
// 0xB9 in column 1 and 0xFC otherwise. A zero byte from any other unit means no mapping and
// becomes '_'. Example: L"a\x0402" in column 1 gives "a_", because from_wide[0x02] is zero.
std::string WideToNarrow(const std::wstring& text, int column, int region, bool* all_mapped) {
  // Cleared first, so a missing page leaves it false.
  if (all_mapped) *all_mapped = false;
  const sTCodePage* page = Page(column, region);
  if (!page) return std::string();
  const int col = column == 0 ? 1 : column;
  bool all = true;
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    unsigned char byte = 0;
    if (c <= 0xFF) {
      byte = static_cast<unsigned char>(c);
    } else if ((c & 0xFF00) == 0x0400) {
      byte = page->from_wide[c & 0xFF];
    } else if (c == 0x2116) {
      byte = col == 1 ? 0xB9 : 0xFC;
    }
    if (byte == 0 && c != 0) {
      byte = '_';
      all = false;
    }
    out.push_back(static_cast<char>(byte));
  }
  if (all_mapped) *all_mapped = all;
  return out;
}

// Converts byte by byte through to_wide and stops at the first zero byte. An unknown column or
// region gives an empty text.
std::wstring NarrowToWide(const std::string& text, int column, int region) {
  const sTCodePage* page = Page(column, region);
  std::wstring out;
  if (!page) return out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == 0) break;
    out.push_back(page->to_wide[static_cast<unsigned char>(c)]);
  }
  return out;
}

std::wstring AnsiToWide(const std::string& text) { return NarrowToWide(text, 1, kRegionCyrillic); }

// In a block with case tables, units below 0x500 are only ever raised by a positive delta, so
// small letters and non-letters there stay as they are. Example: 0x0401 is block 4, low byte 0x01,
// delta 80, giving 0x0451. All other units go to WinCharLower.
std::wstring LowerText(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) {
    if (c < 0x500) {
      const sTBlock& block = Blocks()[c >> 8];
      if (block.has_case) {
        const int delta = block.case_delta[c & 0xFF];
        if (delta > 0) c = static_cast<wchar_t>(c + delta);
        continue;
      }
    }
    c = WinCharLower(c);
  }
  return out;
}

// The stream is returned even when open failed; its state then shows the failure.
xIFileStream* xIFileStream::Factory(const std::wstring& file_name, std::ios::openmode mode,
                                    int encoding, int region) {
  auto* stream = new xTFileStreamImpl;
  stream->open(file_name, mode, encoding, region);
  return stream;
}

// A file that cannot be opened leaves the stream failed, so no line is read and no stamp is kept.
// error() ignores end of file, so a last line without a delimiter is still stored. The empty read
// that follows a final delimiter is stored too, and parse skips it.
xTIniFile::xTIniFile(const std::wstring& file_name) : file_name_(file_name) {
  std::unique_ptr<xIFileStream> in(
      xIFileStream::Factory(file_name, std::ios::in, kEncodingDetect, kRegionCyrillic));
  stamp_ = in->stamp();
  while (in->good()) {
    std::wstring line;
    in->read_line(line, L'\n');
    if (!in->error()) lines_.push_back(std::move(line));
  }
  parse();
}

void xTIniFile::parse() {
  xTKeys* current = nullptr;
  for (const std::wstring& line : lines_) {
    // Only a ';' in the first column marks a comment.
    if (line.empty() || line[0] == L';') continue;
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size()) continue;
    // A '[' without a closing ']' is not a header; the line is tried as a key line below.
    if (line[first] == L'[') {
      const std::size_t close = line.find(L']', first + 1);
      if (close != std::wstring::npos) {
        const std::wstring name = LowerText(TrimBlanks(line.substr(first + 1, close - first - 1)));
        current = &sections_[name];  // a repeated section continues the first
        continue;
      }
    }
    // The search starts after the first non-blank character, so the key has at least one character
    // before trimming. Keys that come before any header are dropped.
    const std::size_t eq = line.find(L'=', first + 1);
    if (eq == std::wstring::npos) continue;
    const std::wstring key = TrimBlanks(line.substr(first, eq - first));
    if (key.empty() || !current) continue;
    current->emplace(LowerText(key), TrimBlanks(line.substr(eq + 1)));  // first one wins
  }
}

// A null name counts as an empty one.
std::wstring xTIniFile::get_string(const char* section, const char* key,
                                   const std::wstring& def) const {
  return get_string(AnsiToWide(section ? section : ""), AnsiToWide(key ? key : ""), def);
}

std::wstring xTIniFile::get_string(const std::wstring& section, const std::wstring& key,
                                   const std::wstring& def) const {
  // Both names are lower-cased the same way parse() stored them.
  const auto s = sections_.find(LowerText(section));
  if (s == sections_.end()) return def;
  const auto k = s->second.find(LowerText(key));
  return k == s->second.end() ? def : k->second;
}

// The number is written in decimal; for example 1060 gives (name, "1060").
xTNarrowParam MsgParam(const std::string& name, unsigned number) {
  std::ostringstream text;
  text << number;
  return {name, text.str()};
}

std::string ParamMarker(const std::string& name) { return "%" + name + "%"; }

// Only the first marker changes, and the value is inserted as it is, so a marker inside the value
// is not replaced again. Example: "%E% %E%" with (E, 7) gives "7 %E%".
std::string ReplaceParam(const std::string& text, const xTNarrowParam& param) {
  const std::string marker = ParamMarker(param.first);
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  std::string out = text;
  out.replace(at, marker.size(), param.second);
  return out;
}

// Example: a 252-character folder with the name "abcde.e" fits at 259 characters. Swapping ".e"
// for ".rst" gives 261, which is more than kMaxPath, so the result is empty.
std::wstring ReplaceExtension(const std::wstring& path, const std::wstring& extension) {
  if (path.size() > kMaxPath) return std::wstring();
  std::wstring folder, name, old_extension;
  PathSplit(path, folder, name, old_extension);
  // A part cut short by the split would name another file.
  if (folder.size() + name.size() + old_extension.size() != path.size()) return std::wstring();
  std::wstring out = folder + name + extension;
  if (out.size() > kMaxPath) return std::wstring();
  return out;
}

// Any exception, including one from the ini reader, gives an empty run and no stamp.
sTRestartFile ReadRestartFile(const std::wstring& binary_path) {
  try {
    const std::wstring file = ReplaceExtension(binary_path, L".rst");
    if (file.empty()) return {};
    const xTIniFile ini(file);
    return {ini.get_string("last_err", "run", std::wstring()), ini.stamp()};
  } catch (...) {
    return {};
  }
}

std::wstring ReadLastError(const std::wstring& binary_path) { return ReadRestartFile(binary_path).run; }

}  // namespace ctl
}  // namespace kel
