// Exception texts and the environment texts.
#include "server/config/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "localization/tongora.h"
#include "platform/winerr/winerr.h"

namespace {

// Each exception's what() must return the text exactly as narrowed or given, also when reached
// through a std::exception reference.
TEST(ServerErrors, TextsAreConvertedOrCopiedUnchanged) {
  EXPECT_STREQ(tarn::srv_error(L"plain").what(), "plain");
  // Cyrillic goes to Windows-1251, a character outside it to the code
  // page's default character.
  EXPECT_STREQ(tarn::srv_error(L"\u0414\u4e2d").what(), "\xC4?");
  EXPECT_STREQ(tarn::request_error(L"bad").what(), "bad");
  EXPECT_STREQ(tarn::db_error("\xC4 (engine)").what(), "\xC4 (engine)");
  const std::runtime_error inner("db_unsup_req");
  EXPECT_STREQ(tarn::srv_error(inner).what(), "db_unsup_req");
  const std::exception& as_base = tarn::db_error("x");
  EXPECT_STREQ(as_base.what(), "x");
}

// 10061 is compared against the same localised table the function reads, so the test holds in any
// language. 0x7654321 is a code the system has no message for.
TEST(EnvironmentTexts, SystemErrorCodes) {
  const std::wstring descr = vox::LocalizedText("socksyserr", "10061");
  EXPECT_EQ(tarn::SysErrorText(10061), L"10061 \"" + descr + L"\"");
  EXPECT_EQ(tarn::SysErrorText(-5).substr(0, 3), L"-5 ");
  EXPECT_EQ(tarn::WinErrorText(0), L"");
  const std::wstring denied = tarn::WinErrorText(5);
  EXPECT_FALSE(denied.empty());
  EXPECT_EQ(denied.find_first_of(L"\r\n"), std::wstring::npos);
  EXPECT_NE(denied.back(), L' ');
  EXPECT_EQ(tarn::WinErrorText(0x7654321), L"");
  // Sets the thread's last error just before the call, so LastErrorText reads that code.
  SetLastError(5);
  EXPECT_EQ(tarn::LastErrorText(), denied);
}

TEST(EnvironmentTexts, DatesUptimesAndNumbers) {
  // Midnight of 1 January 2001 in hundredths of a second. Adding 13:04:05.99 shows that the
  // hundredths are dropped, not rounded.
  const kel::xTChrono new_year(static_cast<std::int64_t>(kel::xTDate(1, 1, 2001).value()) * kel::kHundredthsPerDay);
  EXPECT_EQ(tarn::DateTimeText(new_year), "01.01.2001, 00:00:00");
  const kel::xTChrono later(new_year.value() + kel::xTTime(13, 4, 5, 99).value());
  EXPECT_EQ(tarn::DateTimeText(later), "01.01.2001, 13:04:05");

  const struct {
    std::int64_t interval;
    const char* text;
  } uptimes[] = {
      {0, "    0 days, 00:00:00"},
      {3LL * 8640000 + (4 * 3600 + 5 * 60 + 6) * 100 + 42, "    3 days, 04:05:06"},
      {100000LL * 8640000, "100000 days, 00:00:00"},
      {-100, "    0 days, 00:00:00"},
  };
  // The 42 hundredths in the second row vanish, and the negative row shows the clamp to zero.
  for (const auto& u : uptimes) EXPECT_EQ(tarn::UptimeText(u.interval, "days"), u.text);

  EXPECT_EQ(tarn::NumberText(-12), "-12");
  EXPECT_EQ(tarn::NumberText(4294967295u), "4294967295");
  EXPECT_EQ(tarn::BuildText().rfind("Release, ", 0), 0u);
}

TEST(EnvironmentTexts, HostAndLanguage) {
  // No name server or hosts entry is assumed: either the name and address,
  // or the text for a failed lookup.
  const std::wstring host = tarn::HostInfoText();
  EXPECT_TRUE(host == L"???" || (host.find(L" (") != std::wstring::npos && host.back() == L')')) << host.size();
  // The expected text is built from the same language calls, with the id widened byte by byte.
  const std::string id = vox::CurrentLangID();
  EXPECT_EQ(tarn::LanguageText(), vox::GetLangName(id.c_str()) + L" (" + std::wstring(id.begin(), id.end()) + L")");
}

}  // namespace
