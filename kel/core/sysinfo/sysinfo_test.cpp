// System information texts on fixture processor data and version records.
#include "kel/core/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

namespace kel {
namespace {

// The registry layer's reader is tested with it (platform/registry); here a
// reader of fixture values, and none.
TEST(Processor, TextFromTheReadersKey) {
  const struct {
    bool opens;
    sTProcessorKey key;
    const wchar_t* want;
  } cases[] = {
      {true, {true, L"  Intel(R) Xeon(R)", L"GenuineIntel", 2400, L"x"}, L"  Intel(R) Xeon(R)"},
      {true, {false, L"", L"GenuineIntel", 2400, L"x86 Family 6 Model 15 Stepping 11"},
       L"GenuineIntel 2400 MHz (x86 Family 6 Model 15 Stepping 11)"},
      {true, {false, L"", L"AuthenticAMD", 0, L""}, L"AuthenticAMD 0 MHz ()"},
  };
  for (const auto& c : cases) {
    SetProcessorKeyReader([&c](sTProcessorKey& key) {
      key = c.key;
      return c.opens;
    });
    EXPECT_EQ(ProcessorDescriptionText(), c.want);
  }
  SetProcessorKeyReader(nullptr);
}

TEST(Processor, NoKeyFallsBackToTheProcessorType) {
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  std::string machine = name.machine;
  std::wstring want = machine == "x86_64" || machine == "i686" ? L"Pentium or higher" : L"???";
  EXPECT_EQ(ProcessorDescriptionText(), want);  // no reader
  SetProcessorKeyReader([](sTProcessorKey&) { return false; });
  EXPECT_EQ(ProcessorDescriptionText(), want);  // a key that does not open
  SetProcessorKeyReader(nullptr);
  EXPECT_EQ(ProcessorTypeText_impl(386), L"386");
  EXPECT_EQ(ProcessorTypeText_impl(486), L"486");
  EXPECT_EQ(ProcessorTypeText_impl(586), L"Pentium or higher");
  EXPECT_EQ(ProcessorTypeText_impl(8664), L"???");
}

TEST(OSText, DescriptionsByVersion) {
  struct Case {
    unsigned long platform, major, minor, build;
    const wchar_t* pack;
    const wchar_t* want;
  } cases[] = {
      {2, 5, 1, 2600, L"Service Pack 2", L"Windows XP Service Pack 2 5.1.2600"},
      {2, 5, 2, 3790, L"", L"Windows  5.2.3790"},
      {2, 5, 2, 3790, L"Service Pack 1", L"Windows  Service Pack 1 5.2.3790"},
      {2, 6, 2, 9200, L"", L"Windows 8 6.2.9200"},
      {2, 6, 3, 9600, L"", L"Windows  6.3.9600"},
      {2, 4, 0, 1381, L"Service Pack 6", L"Windows NT Service Pack 6 4.0.1381"},
      {2, 5, 0, 2195, L"", L"Windows 2000 5.0.2195"},
      {2, 6, 0, 6000, L"", L"Windows Vista 6.0.6000"},
      {2, 6, 1, 7601, L"", L"Windows 7 6.1.7601"},
      {2, 10, 0, 19045, L"", L"Windows  10.0.19045"},
      {1, 4, 10, 0x040A08AE, L" A ", L"Windows 98 4.10.2222"},
      {1, 4, 0, 0x040003B6, L"", L"Windows 95 4.0.950"},
      {1, 4, 90, 0x045A0BB8, L"", L"Windows ME 4.90.3000"},
      {1, 4, 3, 0, L"", L"Windows  0.0.0"},
      {0, 3, 1, 0, L"", L"Win32s "},
      {7, 1, 0, 0, L"", L" "},
  };
  for (const Case& c : cases) {
    OSVERSIONINFOW info;
    info.dwPlatformId = c.platform;
    info.dwMajorVersion = c.major;
    info.dwMinorVersion = c.minor;
    info.dwBuildNumber = c.build;
    info.szCSDVersion = c.pack;
    EXPECT_EQ(OSDescriptionText_impl(info), c.want) << c.want;
  }
}

TEST(OSText, LinuxDescribesTheRunningKernel) {
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  std::string want = std::string(name.sysname) + " " + name.release;
  EXPECT_EQ(OSDescriptionText(), std::wstring(want.begin(), want.end()));
}

}  // namespace
}  // namespace kel
