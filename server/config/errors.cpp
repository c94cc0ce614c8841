// Server exceptions and environment texts; see errors.h.
#include "server/config/errors.h"

#include <cstdio>
#include <string>

#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_socket2/socket_error.h"
#include "localization/tongora.h"
#include "platform/winerr/winerr.h"

namespace tarn {

// kel::ToNarrow does the conversion; the tests show Cyrillic narrowed to a single byte and other
// characters to '?'.
srv_error::srv_error(const std::wstring& text) : std::runtime_error(kel::ToNarrow(text)) {}

request_error::request_error(const std::wstring& text) : std::runtime_error(kel::ToNarrow(text)) {}

// The code's decimal digits serve as both the shown number and the key into the "socksyserr"
// table. ReplaceParams then fills both placeholders, e.g. 10061 gives 10061 and its quoted
// description.
std::wstring SysErrorText(int code) {
  const std::string digits = std::to_string(code);
  const kel::xTMsgParams params = {kel::MsgParam(L"SYS_ERR", digits),
                                   kel::MsgParam(L"DESCR", vox::LocalizedText("socksyserr", digits.c_str()))};
  return kel::ReplaceParams(L"%SYS_ERR% \"%DESCR%\"", params);
}

// Code 0 returns at once without asking the system. Line breaks in the message become blanks, and
// Trim removes any left at the ends.
std::wstring WinErrorText(int code) {
  if (code == 0) return std::wstring();
  std::wstring text = winerr::FormatSystemMessage(static_cast<DWORD>(code));
  for (wchar_t& c : text)
    if (c == L'\r' || c == L'\n') c = L' ';
  kel::Trim(text);
  return text;
}

// GetLastError is read at this call, so it must come before any other call that may set the
// thread's error.
std::wstring LastErrorText() { return WinErrorText(static_cast<int>(GetLastError())); }

// __DATE__ is the date this file was compiled.
std::string BuildText() { return std::string("Release, ") + __DATE__; }

std::wstring HostInfoText() {
  try {
    kel::inet_address host = kel::getLocalHost();
    return host.host_name() + L" (" + host.addr_as_text() + L")";
  } catch (const kel::address_error&) {
    return L"???";
  }
}

std::wstring LanguageText() {
  const std::string id = vox::CurrentLangID();
  return vox::GetLangName(id.c_str()) + L" (" + kel::ToWide(id) + L")";
}

std::string DateTimeText(const kel::xTChrono& t) {
  kel::xTDate date;
  kel::xTTime time;
  t.split(date, time);
  int day = 0, month = 0, year = 0, hours = 0, minutes = 0, seconds = 0, hundredths = 0;
  date.get_parts(day, month, year);
  time.get_parts(hours, minutes, seconds, hundredths);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d, %02d:%02d:%02d", day, month, year, hours, minutes,
                seconds);
  return buffer;
}

// Whole days come first, then the remaining seconds are split into hours, minutes and seconds;
// hundredths are dropped. For example, 3 days plus 4:05:06.42 leaves rest 1470642, which is 14706
// seconds, giving "04:05:06". Negative intervals count as 0, and day counts wider than 5 columns
// are not cut.
std::string UptimeText(std::int64_t interval, const std::string& days_word) {
  if (interval < 0) interval = 0;
  const std::int64_t days = interval / kel::kHundredthsPerDay;
  std::int64_t rest = interval % kel::kHundredthsPerDay;
  const int seconds_total = static_cast<int>(rest / 100);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%5lld", static_cast<long long>(days));
  std::string out = buffer;
  out += ' ';
  out += days_word;
  std::snprintf(buffer, sizeof buffer, ", %02d:%02d:%02d", seconds_total / 3600, seconds_total / 60 % 60,
                seconds_total % 60);
  return out + buffer;
}

std::string NumberText(int value) { return std::to_string(value); }
std::string NumberText(unsigned int value) { return std::to_string(value); }

}  // namespace tarn
