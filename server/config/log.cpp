// Server log entries, trace lines and localised texts; see log.h.
#include "server/config/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kel/core/fd/open_file.h"
#include "kel/core/path/path.h"
#include "kel/core/text/text.h"
#include "localization/tongora.h"

namespace tarn {

std::wstring LocalizedText(const char* key) { return vox::LocalizedText("tarnval2", key); }

std::string LocalizedTextNarrow(const char* key) { return kel::ToNarrow(LocalizedText(key)); }

// Unknown kinds give an empty name, so their entries start with an empty kind field.
const char* LogKindName(int kind) {
  switch (kind) {
    case LOG_MESSAGE:
      return "MESSAGE";
    case LOG_WARNING:
      return "WARNING";
    case LOG_ERROR:
      return "ERROR";
    default:
      return "";
  }
}

namespace {

// Tabs separate a record's fields and a newline ends a line, so turning them into blanks keeps
// each text inside one field of one line.
template <class S>
S BlankBreaks(S text) {
  for (auto& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

std::wstring OneLine(const std::wstring& text) { return BlankBreaks(text); }
std::string OneLine(const std::string& text) { return BlankBreaks(text); }

xTLog::xTLog(const std::wstring& file, int level)
    : stream_(kel::xILogFileStream::Factory(file, LocalizedText("log_header"), true, true, nullptr)),
      level_(level) {}

xTLog::~xTLog() { delete stream_; }

// The detail is compared with the log's level: with level 4, detail 4 gets the stream and detail 5
// gets null, so nothing is written.
kel::xILogFileStream* xTLog::GetStream(int detail) { return detail <= level_ ? stream_ : nullptr; }

std::wstring xTLog::GetFileName() { return stream_->file_name(); }

// A record opens only when the detail passes and begin_record succeeds; otherwise stream_ stays
// null, and Write and the destructor do nothing. The destructor closes the record, so one entry
// makes one record.
xTLogEntry::xTLogEntry(xTLog& log, int kind, int detail) : stream_(nullptr) {
  kel::xILogFileStream* stream = log.GetStream(detail);
  if (stream == nullptr || !stream->begin_record()) return;
  stream_ = stream;
  stream_->write(LogKindName(kind));
  stream_->write('\t');
}

xTLogEntry::~xTLogEntry() {
  if (stream_ != nullptr) stream_->end_record();
}

void xTLogEntry::Write(const std::wstring& text) {
  if (stream_ != nullptr) stream_->write(OneLine(text));
}

// The localised text is fetched and its parameters filled in only when the entry tests true.
void LogKey(xTLog& log, int kind, int detail, const char* key, const kel::xTMsgParams& params) {
  xTLogEntry entry(log, kind, detail);
  if (entry) entry.Write(kel::ReplaceParams(LocalizedText(key), params));
}

void LogText(xTLog& log, int kind, int detail, const std::wstring& text) {
  xTLogEntry entry(log, kind, detail);
  if (entry) entry.Write(text);
}

namespace {

// The log's name for the system, opened for reading: a regular file only,
// and never a wait (the log may lie in a folder that others can write).
kel::UniqueFd OpenLog(const std::wstring& file, struct stat& info) {
  std::string name;
  // Any of these gives an empty handle: a name that cannot become a system file name, a file that
  // is not regular or does not open, or a failed fstat.
  if (!kel::PathToFileName(file, name)) return kel::UniqueFd();
  kel::UniqueFd fd = kel::OpenRegularFile(name, O_RDONLY);
  if (fd && fstat(fd.get(), &info) != 0) fd.Reset();
  return fd;
}

// Device and inode identify the file itself, so a log replaced under the same name counts as a
// different file.
bool SameFile(const kel::sTFileStamp& a, const kel::sTFileStamp& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

// With no readable log, mark.file stays unset, so a later LogHasEntryAfter scans from the start.
sTLogMark MarkLogEnd(const std::wstring& file) {
  sTLogMark mark;
  struct stat info;
  if (const kel::UniqueFd fd = OpenLog(file, info)) {
    mark.file = kel::FileStampOf(info);
    mark.size = static_cast<std::uint64_t>(info.st_size);
  }
  return mark;
}

bool LogHasEntryAfter(const std::wstring& file, const sTLogMark& mark, int kind, const char* key) {
  struct stat info;
  const kel::UniqueFd fd = OpenLog(file, info);
  if (!fd) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // Scanning resumes at the mark only when it is the same file and it has not shrunk. A replaced,
  // truncated or unmarked log is scanned from offset 0.
  const bool grown = mark.file && SameFile(*mark.file, kel::FileStampOf(info)) && size >= mark.size;
  off_t at = grown ? static_cast<off_t>(mark.size) : 0;
  // An entry is "stamps TAB kind TAB text", its text narrowed as the log
  // narrows it.
  const std::wstring text = LocalizedText(key);
  std::string wanted;
  // Only the text before the first '%' is searched for, since parameters are filled in when the
  // entry is written.
  kel::xTDefaultLogTraits().narrow(text.substr(0, text.find(L'%')), wanted);
  wanted = std::string("\t") + LogKindName(kind) + "\t" + OneLine(wanted);
  // The kind follows the two stamps: a line's head is all that is needed.
  const std::size_t head = wanted.size() + 64;
  std::string line;
  char chunk[65536];
  for (;;) {
    const ssize_t n = pread(fd.get(), chunk, sizeof chunk, at);
    // pread at an explicit offset leaves the descriptor's position alone. An interrupted read is
    // retried; an error or the end of the file ends the scan.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        if (line.size() < head) line += chunk[i];
        continue;
      }
      if (line.find(wanted) != std::string::npos) return true;
      line.clear();
    }
  }
  // A last line with no closing newline is still checked.
  return line.find(wanted) != std::string::npos;
}

kel::xILogFileStream* NewTraceStream(const std::wstring& file) {
  return kel::xILogFileStream::Factory(file, LocalizedText("trace_hdr"), true, true, nullptr);
}

void WriteTraceLine(kel::xILogFileStream* trace, int client_id, int executor, const std::string& user,
                    const std::string& database, const std::wstring& text) {
  // The guard opens a record and closes it when it leaves scope, and the line is skipped when no
  // record opens. The fields are client id, executor, user, database and text, separated by tabs.
  kel::xTLogRecordGuard<> record(trace);
  if (!record) return;
  record->write(client_id);
  record->write('\t');
  record->write(executor);
  record->write('\t');
  record->write(OneLine(user));
  record->write('\t');
  record->write(OneLine(database));
  record->write('\t');
  record->write(OneLine(text));
}

}  // namespace tarn
