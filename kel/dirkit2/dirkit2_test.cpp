// The application folder is the folder of this test program.
#include "kel/dirkit2/dirkit2.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

// The folder name reaches the caller as UTF-16: this program, copied into a
// folder named in Cyrillic, runs the check below there.
TEST(DirKit2, NonAsciiFolderComesAsUtf16) {
  if (getenv("DIRKIT2_IN_CYRILLIC") != nullptr) {
    std::vector<wchar_t> buf(auxGetDirApp(nullptr, 0) + 1);
    auxGetDirApp(buf.data(), buf.size());
    const std::wstring folder(buf.data());
    const std::wstring want = L"/\u041f\u0430\u043f\u043a\u0430";  // "/Папка"
    ASSERT_GE(folder.size(), want.size());
    EXPECT_EQ(folder.substr(folder.size() - want.size()), want);
    return;
  }
  char tmpl[] = "/tmp/dirkit2_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path folder = std::filesystem::path(tmpl) / "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";
  std::filesystem::create_directory(folder);
  const std::filesystem::path copy = folder / "dirkit2_test";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string command = "DIRKIT2_IN_CYRILLIC=1 '" + copy.string() +
                              "' --gtest_filter=DirKit2.NonAsciiFolderComesAsUtf16 > /dev/null";
  const int status = system(command.c_str());
  std::filesystem::remove_all(tmpl);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
