// System information texts on fixture processor data and version records.
#include "kel/core/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <fstream>
#include <string>

namespace kel {
namespace {

class Processor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel_sysinfo_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TARN_REGISTRY", (dir_ + "/registry.ini").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARN_REGISTRY");
    registry::SetCpuInfoFile("");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void Cpu(const std::string& text) {
    std::ofstream(dir_ + "/cpuinfo") << text;
    registry::SetCpuInfoFile(dir_ + "/cpuinfo");
  }
  std::string dir_;
};

TEST_F(Processor, NameStringIsTakenAsItStands) {
  Cpu("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Xeon(R)\ncpu MHz\t: 2400.0\n");
  EXPECT_EQ(ProcessorDescriptionText(), L"  Intel(R) Xeon(R)");  // its leading blanks stay
}

TEST_F(Processor, WithoutNameVendorMhzAndIdentifier) {
  Cpu("processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 15\nstepping\t: 11\n"
      "cpu MHz\t\t: 2400.000\n");
  EXPECT_EQ(ProcessorDescriptionText(), L"GenuineIntel 2400 MHz (x86 Family 6 Model 15 Stepping 11)");
  Cpu("processor\t: 0\nvendor_id\t: AuthenticAMD\n");
  EXPECT_EQ(ProcessorDescriptionText(), L"AuthenticAMD 0 MHz ()");
}

// Without a usable cpuinfo the key comes from the registry file, where a
// "~MHz" of another type than a number counts as missing.
TEST_F(Processor, MhzOfAnotherTypeCountsAsMissing) {
  registry::SetCpuInfoFile(dir_ + "/missing");
  struct Case {
    const char* mhz_line;
    const wchar_t* want;
  } cases[] = {
      {"~MHz = dword:2400\n", L"GenuineIntel 2400 MHz (x86 Family 6 Model 15 Stepping 11)"},
      {"~MHz = 2400\n", L"GenuineIntel 0 MHz (x86 Family 6 Model 15 Stepping 11)"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ + "/registry.ini")
        << "[HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0]\nVendorIdentifier = GenuineIntel\n"
        << c.mhz_line << "Identifier = x86 Family 6 Model 15 Stepping 11\n";
    EXPECT_EQ(ProcessorDescriptionText(), c.want) << c.mhz_line;
  }
}

TEST_F(Processor, NoKeyFallsBackToTheProcessorType) {
  registry::SetCpuInfoFile(dir_ + "/missing");
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  std::string machine = name.machine;
  std::wstring want = machine == "x86_64" || machine == "i686" ? L"Pentium or higher" : L"???";
  EXPECT_EQ(ProcessorDescriptionText(), want);
  EXPECT_EQ(ProcessorTypeText_impl(386), L"386");
  EXPECT_EQ(ProcessorTypeText_impl(486), L"486");
  EXPECT_EQ(ProcessorTypeText_impl(586), L"Pentium or higher");
  EXPECT_EQ(ProcessorTypeText_impl(8664), L"???");
}

TEST_F(Processor, QueryValueChecksTheType) {
  std::ofstream(dir_ + "/registry.ini") << "[HARDWARE\\Test]\n~MHz = 2400\nn = dword:7\n";
  xTRegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, L"HARDWARE\\Test"), ERROR_SUCCESS);
  std::vector<char> data;
  EXPECT_FALSE(key.QueryValue(L"~MHz", REG_DWORD, data));  // a text counts as missing
  EXPECT_TRUE(key.QueryValue(L"~MHz", REG_SZ, data));
  EXPECT_EQ(data.size(), 5 * sizeof(wchar_t));
  EXPECT_TRUE(key.QueryValue(L"n", REG_DWORD, data));
  EXPECT_EQ(data.size(), 4u);
  EXPECT_FALSE(key.QueryValue(L"none", REG_SZ, data));
  EXPECT_NE(key.Open(HKEY_LOCAL_MACHINE, L"HARDWARE\\Nothing"), ERROR_SUCCESS);
  EXPECT_EQ(key.Get(), nullptr);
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
