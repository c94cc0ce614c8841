// Server log entries, trace lines and localised texts; see log.h.
#include "server/config/log.h"

#include "kel/core/text/text.h"
#include "localization/tongora.h"

namespace tarn {

std::wstring LocalizedText(const char* key) { return vox::LocalizedText("tarnval2", key); }

std::string LocalizedTextNarrow(const char* key) { return kel::ToNarrow(LocalizedText(key)); }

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

kel::xILogFileStream* xTLog::GetStream(int detail) { return detail <= level_ ? stream_ : nullptr; }

std::wstring xTLog::GetFileName() { return stream_->file_name(); }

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

void LogKey(xTLog& log, int kind, int detail, const char* key, const kel::xTMsgParams& params) {
  xTLogEntry entry(log, kind, detail);
  if (entry) entry.Write(kel::ReplaceParams(LocalizedText(key), params));
}

void LogText(xTLog& log, int kind, int detail, const std::wstring& text) {
  xTLogEntry entry(log, kind, detail);
  if (entry) entry.Write(text);
}

kel::xILogFileStream* NewTraceStream(const std::wstring& file) {
  return kel::xILogFileStream::Factory(file, LocalizedText("trace_hdr"), true, true, nullptr);
}

void WriteTraceLine(kel::xILogFileStream* trace, int client_id, int executor, const std::string& user,
                    const std::string& database, const std::wstring& text) {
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
