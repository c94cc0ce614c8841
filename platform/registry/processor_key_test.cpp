// The processor key as the registry layer serves it, through the
// foundation's processor text, and the key holder's typed reads.
#include "platform/registry/processor_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <fstream>
#include <string>
#include <vector>

namespace kel {
namespace {

class Processor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel_sysinfo_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TARN_REGISTRY", (dir_ + "/registry.ini").c_str(), 1);
    registry::InstallProcessorKeyReader();
  }
  void TearDown() override {
    SetProcessorKeyReader(nullptr);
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
  sTProcessorKey key;
  EXPECT_FALSE(registry::ReadProcessorKey(key));
  EXPECT_EQ(ProcessorDescriptionText(), want);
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

}  // namespace
}  // namespace kel
