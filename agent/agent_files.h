// The agent's own text files: code-page tables, a small file stream, an ini
// reader, narrow message parameters and the extension swap of a path.
//
// The agent reads one file of the server with these: the restart file beside
// the service's program (section "last_err", key "run"). They are an older,
// smaller variant of the foundation library's stream and ini file, and live
// in the inline namespace kel::ctl, so that the agent's link never holds two
// definitions of one name (the service layer brings the foundation's text
// part with it).
//
// Text: wchar_t holds one UTF-16 unit. The code-page tables know only the
// Cyrillic block (U+0400-U+04FF): column 1 is the Windows-1251 letters,
// column 2 the CP866 letters; every other byte maps to the same code point.
//
// Files: only a regular file (or a link to one) is opened, and no open
// waits, so that a FIFO or a device placed at the restart file's name in the
// server's folder cannot hold the agent's window (kel/core/fd/open_file.h).
//
// Errors: nothing here throws but memory exhaustion. A stream shows failures
// in its state bits; a missing or unreadable ini file has no sections, so
// every lookup gives its default.
//
// Threads: no shared state; one thread uses an object at a time.
#pragma once

#include <climits>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/core/service/run_end.h"

namespace kel {
inline namespace ctl {

// The Cyrillic block as a region number: 254 stands for block 4.
inline constexpr int kRegionCyrillic = 254;

// Stream encodings: code-page text, UTF-16LE (mark FF FE), UTF-8 (mark
// EF BB BF, recognised so that the server's own restart file reads as
// written), and "detect from the mark when opening".
inline constexpr int kEncodingCodePage = 0;
inline constexpr int kEncodingUtf16LE = 3;
inline constexpr int kEncodingUtf8 = 4;
inline constexpr int kEncodingDetect = INT_MAX;

// Wide to narrow through column `column` (0 counts as 1) of block `region`
// (254 counts as 4). Characters without a byte become '_' and make `all_mapped`
// false; an unknown column or region converts nothing and gives false.
std::string WideToNarrow(const std::wstring& text, int column, int region, bool* all_mapped);
// Narrow to wide, up to the first zero byte.
std::wstring NarrowToWide(const std::string& text, int column, int region);
// Narrow to wide with column 1 of the Cyrillic block (ini names, exception texts).
std::wstring AnsiToWide(const std::string& text);
// Latin and Cyrillic letters by the case tables, the rest by the system's
// simple case mapping.
std::wstring LowerText(const std::wstring& text);

// A text file opened with an encoding. The stream operations keep the
// std::fstream meaning; the line functions convert by `encoding`.
class xIFileStream {
 public:
  virtual ~xIFileStream() = default;
  virtual xIFileStream& read(char* data, std::streamsize count) = 0;
  virtual xIFileStream& write(const char* data, std::streamsize count) = 0;
  virtual int get() = 0;
  virtual xIFileStream& put(char c) = 0;
  virtual xIFileStream& flush() = 0;
  virtual void clear() = 0;
  virtual bool error() const = 0;
  virtual bool eof() const = 0;
  virtual bool good() const = 0;
  virtual xIFileStream& seek(std::streamoff pos) = 0;
  virtual std::streamoff tell() = 0;
  virtual std::streamoff size() = 0;
  virtual bool open(const std::wstring& file_name, std::ios::openmode mode, int encoding,
                    int region) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // The open file's stamp, taken from its descriptor when it was opened.
  virtual std::optional<sTFileStamp> stamp() const = 0;
  virtual void read_line(std::wstring& line, wchar_t delimiter) = 0;
  virtual void write_line(const std::wstring& line, wchar_t delimiter) = 0;
  virtual void write_text(const std::wstring& text) = 0;
  virtual void write_char(wchar_t c) = 0;
  virtual int encoding() const = 0;
  virtual int region() const = 0;

  // A new stream, opened; the caller owns it. Check is_open().
  static xIFileStream* Factory(const std::wstring& file_name, std::ios::openmode mode,
                               int encoding, int region);
};

// An ini file read at construction and held in memory; read only.
class xTIniFile {
 public:
  explicit xTIniFile(const std::wstring& file_name);
  xTIniFile(const xTIniFile&) = delete;
  xTIniFile& operator=(const xTIniFile&) = delete;

  // The trimmed value, or `def` when the section or key is missing. Names
  // compare without regard to case; the first occurrence of a key wins.
  std::wstring get_string(const char* section, const char* key, const std::wstring& def) const;
  // The same with wide names, for the reader of the resource ini.
  std::wstring get_string(const std::wstring& section, const std::wstring& key,
                          const std::wstring& def) const;

  const std::vector<std::wstring>& lines() const { return lines_; }
  // The file's modified flag; the agent only reads, so it stays false.
  bool modified() const { return modified_; }
  // The stamp of the file that was read; none when none could be opened.
  const std::optional<sTFileStamp>& stamp() const { return stamp_; }

 private:
  using xTKeys = std::map<std::wstring, std::wstring>;  // lower-case name -> value
  void parse();

  std::wstring file_name_;
  bool modified_ = false;
  std::optional<sTFileStamp> stamp_;
  std::vector<std::wstring> lines_;
  std::map<std::wstring, xTKeys> sections_;  // lower-case name -> keys
};

// Narrow message parameters: (name, value text).
using xTNarrowParam = std::pair<std::string, std::string>;
xTNarrowParam MsgParam(const std::string& name, unsigned number);
std::string ParamMarker(const std::string& name);
// Replaces the first marker of the parameter's name only (case-sensitive).
std::string ReplaceParam(const std::string& text, const xTNarrowParam& param);

// Paths hold at most this many characters.
inline constexpr std::size_t kMaxPath = 260;

// The path with its extension replaced by `extension` (dot included). Empty
// when the path or the result would be longer than kMaxPath.
std::wstring ReplaceExtension(const std::wstring& path, const std::wstring& extension);

// The restart file that belongs to the program `binary_path`: the value of
// [last_err] run (empty on any failure), and the stamp of the file it came
// from (none when there was no file to read).
struct sTRestartFile {
  std::wstring run;
  std::optional<sTFileStamp> stamp;
};
sTRestartFile ReadRestartFile(const std::wstring& binary_path);
// Its run alone.
std::wstring ReadLastError(const std::wstring& binary_path);

}  // namespace ctl
}  // namespace kel
