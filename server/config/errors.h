// The server's exceptions, and the texts that describe its environment:
// build, host, language, dates, up-times, numbers and system error codes.
//
// The exceptions carry a narrow text and nothing else; their constructors
// convert or copy it and add no code or prefix. The text functions keep no
// state, may run on any thread and never fail (HostInfoText passes on only
// exceptions other than a failed name lookup).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "kel/core/time/chrono.h"

namespace tarn {

// A server fault (localised text).
class srv_error : public std::runtime_error {
 public:
  explicit srv_error(const std::wstring& text);
  explicit srv_error(const std::exception& e) : std::runtime_error(e.what()) {}
};

// A failed request; it becomes the client's error answer.
class request_error : public std::runtime_error {
 public:
  explicit request_error(const std::wstring& text);
};

// A failure of the database engine, or of the server's own checks around it.
class db_error : public std::runtime_error {
 public:
  explicit db_error(const std::string& text) : std::runtime_error(text) {}
};

// The code's digits, a blank and its "socksyserr" description in double quotes.
std::wstring SysErrorText(int code);
// The system's message for a Win32 code on one line, trimmed; empty for 0
// and for a code without a message.
std::wstring WinErrorText(int code);
// WinErrorText of the calling thread's last error.
std::wstring LastErrorText();
// "Release, " and the build date as the compiler writes it.
std::string BuildText();
// Local host name and " (address)", or "???" when the lookup fails.
std::wstring HostInfoText();
// The current language's name and " (id)".
std::wstring LanguageText();
// "dd.mm.yyyy, hh:mm:ss".
std::string DateTimeText(const kel::xTChrono& t);
// Days right-aligned in 5 columns, a blank, the days word, ", hh:mm:ss";
// `interval` in hundredths of a second.
std::string UptimeText(std::int64_t interval, const std::string& days_word);
std::string NumberText(int value);
std::string NumberText(unsigned int value);

}  // namespace tarn
