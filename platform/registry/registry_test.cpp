// The registry layer on a fixture registry file and a fixture cpuinfo.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_reg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/registry.ini";
    cpu_ = dir_ + "/cpuinfo";
    Write(file_,
          "\xEF\xBB\xBF; engine\r\n"
          "[SOFTWARE\\Borland\\Database Engine]\r\n"
          "DLLPATH = /usr/lib/tarnval2\r\n"
          "dllpath = /second/wins/not\r\n"
          "Count = dword:42\r\n"
          "Hex = dword:0x10\r\n"
          "Bad = dword:4294967296\r\n"
          "Max = dword:0xFFFFFFFF\r\n"
          "Ten = dword:010\r\n"
          "Padded = DWORD: 00000016 \r\n"
          "Negative = dword:-1\r\n"
          "NoDigits = dword:0x\r\n"
          "Gap = dword:1 2\r\n"
          "NotHex = dword:12ab\r\n"
          "Overlong = a\xE0\x80\x80z\r\n"
          "Quoted = \"  padded  \"\r\n"
          "Name = \xD0\x96\r\n"
          "@ = default text\r\n");
    Write(cpu_,
          "processor\t: 0\n"
          "vendor_id\t: GenuineIntel\n"
          "cpu family\t: 6\n"
          "model\t\t: 158\n"
          "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
          "stepping\t: 10\n"
          "cpu MHz\t\t: 3191.999\n"
          "\n"
          "processor\t: 1\n"
          "vendor_id\t: OtherVendor\n");
    setenv("TARN_REGISTRY", file_.c_str(), 1);
    registry::SetCpuInfoFile(cpu_);
  }
  void TearDown() override {
    unsetenv("TARN_REGISTRY");
    registry::SetCpuInfoFile("");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  std::wstring QueryText(HKEY key, const wchar_t* name, LONG* rc = nullptr) {
    DWORD type = 0, size = 0;
    LONG r = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (rc) *rc = r;
    if (r != ERROR_SUCCESS || type != REG_SZ) return L"<none>";
    std::vector<BYTE> data(size);
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()));
  }
  std::string dir_, file_, cpu_;
};

TEST_F(Registry, ReadsTypedValuesFromTheFile) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\BORLAND\\Database Engine", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(QueryText(key, L"DLLPATH"), L"/usr/lib/tarnval2");  // first occurrence wins
  EXPECT_EQ(QueryText(key, L"Quoted"), L"  padded  ");
  EXPECT_EQ(QueryText(key, L"Name"), std::wstring(1, 0x0416));
  EXPECT_EQ(QueryText(key, nullptr), L"default text");

  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, L"count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(RegQueryValueExW(key, L"Hex", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 16u);

  // Decimal unless 0x: a leading 0 is no octal prefix. Malformed lines are ignored.
  struct NumberCase {
    const wchar_t* name;
    LONG rc;
    DWORD want;
  } numbers[] = {
      {L"Max", ERROR_SUCCESS, 0xFFFFFFFFu},  {L"Ten", ERROR_SUCCESS, 10},
      {L"Padded", ERROR_SUCCESS, 16},        {L"Negative", ERROR_FILE_NOT_FOUND, 0},
      {L"NoDigits", ERROR_FILE_NOT_FOUND, 0}, {L"Gap", ERROR_FILE_NOT_FOUND, 0},
      {L"NotHex", ERROR_FILE_NOT_FOUND, 0},
  };
  for (const NumberCase& c : numbers) {
    value = 0;
    size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), c.rc)
        << c.name;
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(value, c.want) << c.name;
    }
  }
  EXPECT_EQ(QueryText(key, L"Overlong"), (std::wstring{L'a', 0xFFFD, 0xFFFD, 0xFFFD, L'z'}));  // no NUL

  LONG rc = 0;
  QueryText(key, L"Bad", &rc);  // out of range: the line is ignored
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, NarrowCallsGiveUtf8) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Borland\\Database Engine", 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  char buf[261] = {};
  DWORD size = 260, type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "\xD0\x96");
  EXPECT_EQ(size, 3u);
  RegCloseKey(key);
}

TEST_F(Registry, BufferSizesAndErrors) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland\\Database Engine", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD size = 0, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"DLLPATH", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, (17 + 1) * sizeof(wchar_t));
  std::vector<BYTE> small(4, 0xAA);
  DWORD small_size = 4;
  EXPECT_EQ(RegQueryValueExW(key, L"DLLPATH", nullptr, &type, small.data(), &small_size), ERROR_MORE_DATA);
  EXPECT_EQ(small_size, size);
  EXPECT_EQ(small[0], 0xAA);  // nothing written
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"DLLPATH", &reserved, &type, nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, L"DLLPATH", nullptr, &type, small.data(), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key, L"DLLPATH", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);

  HKEY other = reinterpret_cast<HKEY>(1);
  struct Case {
    HKEY parent;
    const wchar_t* sub;
    DWORD options;
    REGSAM sam;
    LONG want;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nobody", 0, KEY_READ, ERROR_FILE_NOT_FOUND},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland\\Database Engine", 0, KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland\\Database Engine", 0, KEY_WRITE, ERROR_ACCESS_DENIED},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland\\Database Engine", 1, KEY_READ, ERROR_INVALID_PARAMETER},
      {other, L"SOFTWARE", 0, KEY_READ, ERROR_INVALID_HANDLE},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland", 0, KEY_READ, ERROR_SUCCESS},  // has a sub key
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borl", 0, KEY_READ, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    HKEY k = reinterpret_cast<HKEY>(7);
    EXPECT_EQ(RegOpenKeyExW(c.parent, c.sub, c.options, c.sam, &k), c.want) << c.sub;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.want));
    if (c.want == ERROR_SUCCESS) {
      RegCloseKey(k);
    } else {
      EXPECT_EQ(k, nullptr);
    }
  }
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, SubKeyOfAnOpenKey) {
  HKEY borland = nullptr, engine = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland", 0, KEY_READ, &borland), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(borland, L"Database Engine", 0, KEY_READ, &engine), ERROR_SUCCESS);
  EXPECT_EQ(QueryText(engine, L"DLLPATH"), L"/usr/lib/tarnval2");
  RegCloseKey(engine);
  RegCloseKey(borland);
}

TEST_F(Registry, MissingOrUnreadableFile) {
  setenv("TARN_REGISTRY", (dir_ + "/none.ini").c_str(), 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland\\Database Engine", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  setenv("TARN_REGISTRY", dir_.c_str(), 1);  // a folder cannot be read as a file
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland\\Database Engine", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  unsetenv("TARN_REGISTRY");
  EXPECT_EQ(registry::RegistryFile(), "/etc/tarnval2/registry.ini");
}

TEST_F(Registry, ProcessorKeyComesFromCpuinfo) {
  // The file's own processor section is shadowed by the live key.
  Write(file_, "[HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0]\nVendorIdentifier = Fake\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                          KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(QueryText(key, L"ProcessorNameString"), L"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(QueryText(key, L"VendorIdentifier"), L"GenuineIntel");
  EXPECT_EQ(QueryText(key, L"Identifier"), L"x86 Family 6 Model 158 Stepping 10");
  DWORD type = 0, mhz = 0, size = sizeof mhz;
  ASSERT_EQ(RegQueryValueExW(key, L"~MHz", nullptr, &type, reinterpret_cast<BYTE*>(&mhz), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(mhz, 3192u);
  RegCloseKey(key);

  // A parent of the processor key exists even without the file.
  unsetenv("TARN_REGISTRY");
  setenv("TARN_REGISTRY", (dir_ + "/none.ini").c_str(), 1);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);

  // No readable cpuinfo, or one that describes nothing: no key.
  registry::SetCpuInfoFile(dir_ + "/nothing");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                          KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  Write(dir_ + "/arm", "processor\t: 0\nBogoMIPS\t: 48.00\n");
  registry::SetCpuInfoFile(dir_ + "/arm");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                          KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, KeysFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Borland\\Database Engine", 0, KEY_READ, &key) !=
                ERROR_SUCCESS ||
            QueryText(key, L"DLLPATH") != L"/usr/lib/tarnval2" || RegCloseKey(key) != ERROR_SUCCESS) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
