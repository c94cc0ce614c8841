#include "platform/winerr/winerr.h"

#include <gtest/gtest.h>

#include <thread>

TEST(WinErr, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seen = 1;
  std::thread([&] { seen = GetLastError(); SetLastError(ERROR_INVALID_HANDLE); }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(WinErr, TextsOfKnownAndUnknownCodes) {
  EXPECT_EQ(winerr::SystemErrorText(2), "The system cannot find the file specified.");
  EXPECT_EQ(winerr::SystemErrorText(1060), "The specified service does not exist as an installed service.");
  EXPECT_EQ(winerr::SystemErrorText(4), "");
  EXPECT_EQ(winerr::SystemErrorText(0xFFFFFFFFu), "");
  EXPECT_EQ(winerr::FormatSystemMessage(5), L"Access is denied.\r\n");
  EXPECT_EQ(winerr::FormatSystemMessage(4), L"");
}

TEST(WinErr, TableIsSortedAndUnique) {
  const auto& t = winerr::ErrorTable();
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].first, t[i].first);
}
