// The server log, the request trace and the localised texts.
//
// Every text the server shows or logs is looked up by key in the language
// package "tarnval2". The server log (xTLog) is a log file stream that
// writes a record only when its detail level (1 most important .. 5
// routine) is at most [Common] LogLevel; each record starts with its kind.
// A record is "dd.mm.yyyy" TAB "hh:mm:ss:ii" TAB kind TAB text. The request
// trace is a second stream without kinds or filter: "dd.mm.yyyy" TAB
// "hh:mm:ss:ii" TAB client id TAB executor TAB user TAB folder TAB text.
//
// Entries are single lines: TAB, CR and LF inside a text (a client's user
// name, folder or statement, an engine text quoting it) are written as
// blanks, so no text can add lines or fields of its own.
//
// Threads: any thread may write entries; the stream's own mutex keeps each
// record whole, and keys are looked up while it is held (the localisation
// library's lock is taken inside it, never the other way round).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kel/core/log/log_stream.h"
#include "kel/core/service/run_end.h"
#include "kel/core/text/text_utils.h"

namespace tarn {

// The text of `key` in package "tarnval2", looked up now.
std::wstring LocalizedText(const char* key);
// The same, narrowed with format word 0.
std::string LocalizedTextNarrow(const char* key);

enum eTLogKind : int { LOG_MESSAGE = 0, LOG_WARNING = 1, LOG_ERROR = 2 };

// "MESSAGE", "WARNING", "ERROR"; empty for any other value.
const char* LogKindName(int kind);

// A copy of `text` with every TAB, CR and LF as a blank.
std::wstring OneLine(const std::wstring& text);
std::string OneLine(const std::string& text);

class xTLog {
 public:
  // Nothing is touched before the first record; a created file starts with
  // the localised "log_header" line.
  xTLog(const std::wstring& file, int level);
  ~xTLog();
  xTLog(const xTLog&) = delete;
  xTLog& operator=(const xTLog&) = delete;

  // The stream when `detail` <= the level, else null.
  kel::xILogFileStream* GetStream(int detail);
  std::wstring GetFileName();
  int Level() const { return level_; }

 private:
  kel::xILogFileStream* stream_;
  int level_;
};

// One record of the server log, begun when made (only when its detail
// passes the filter and the file can be opened) and ended when it goes.
// Build the text only when the entry holds the stream, so filtered-out
// entries cost no lookup:
//   tarn::xTLogEntry entry(log, tarn::LOG_WARNING, 4);
//   if (entry) entry.Write(kel::ReplaceParams(tarn::LocalizedText(key), params));
class xTLogEntry {
 public:
  xTLogEntry(xTLog& log, int kind, int detail);
  ~xTLogEntry();
  xTLogEntry(const xTLogEntry&) = delete;
  xTLogEntry& operator=(const xTLogEntry&) = delete;

  explicit operator bool() const { return stream_ != nullptr; }
  // The entry's text, as one line; nothing when the entry holds no stream.
  void Write(const std::wstring& text);

 private:
  kel::xILogFileStream* stream_;
};

// A whole entry of a key with its parameters; the key is looked up only
// when the record was begun.
void LogKey(xTLog& log, int kind, int detail, const char* key, const kel::xTMsgParams& params = {});
// A whole entry of a text made already (an error's what(), say).
void LogText(xTLog& log, int kind, int detail, const std::wstring& text);

// Where a log file ends now, so that the entries written after this moment
// (by this process or another one, such as the service) can be found.
struct sTLogMark {
  std::optional<kel::sTFileStamp> file;  // none: there was no log file
  std::uint64_t size = 0;
};
sTLogMark MarkLogEnd(const std::wstring& file);
// True when the log holds, after `mark`, an entry of `kind` whose text
// begins as the text of `key` does before its first parameter. A log that
// was replaced since (another file at the name) is read from its start; one
// that cannot be read holds nothing.
bool LogHasEntryAfter(const std::wstring& file, const sTLogMark& mark, int kind, const char* key);

// The trace file stream: the localised "trace_hdr" header, date and time
// stamps. The caller owns it.
kel::xILogFileStream* NewTraceStream(const std::wstring& file);

// One trace line; nothing when `trace` is null or the record cannot be
// begun. `user` and `database` are the client's narrow texts.
void WriteTraceLine(kel::xILogFileStream* trace, int client_id, int executor, const std::string& user,
                    const std::string& database, const std::wstring& text);

}  // namespace tarn
