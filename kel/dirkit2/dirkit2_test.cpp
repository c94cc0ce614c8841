// The application folder is the folder of this test program.
#include "kel/dirkit2/dirkit2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST(DirKit2, GivesTheFolderOfTheRunningProgram) {
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string path(exe);
  std::string folder = path.substr(0, path.rfind('/'));

  std::size_t len = auxGetDirApp(nullptr, 0);
  ASSERT_EQ(len, folder.size());
  std::vector<wchar_t> buf(len + 1, L'x');
  EXPECT_EQ(auxGetDirApp(buf.data(), buf.size()), len);
  EXPECT_EQ(buf[len], L'\0');
  EXPECT_EQ(std::wstring(buf.data()), Widen(folder));  // the build folders are ASCII
}

TEST(DirKit2, ShortBufferIsCutAndTerminated) {
  std::size_t len = auxGetDirApp(nullptr, 0);
  ASSERT_GT(len, 3u);
  wchar_t buf[4] = {L'x', L'x', L'x', L'x'};
  EXPECT_EQ(auxGetDirApp(buf, 4), len);
  EXPECT_EQ(buf[3], L'\0');
  EXPECT_EQ(buf[0], L'/');
  EXPECT_EQ(auxGetDirApp(buf, 0), len);  // size 0 writes nothing
}

}  // namespace
