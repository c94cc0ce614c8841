// Drive mappings on a fixture mounts file and a fixture table file.
#include "platform/netconn/netconn.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kel/core/path/path.h"
#include "kel/core/text/text.h"

namespace {

namespace fs = std::filesystem;

class NetConn : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_netconn_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/mnt point/sub");
    fs::create_directories(dir_ + "/docs/Отчёты");
    fs::create_directories(dir_ + "/nfs");
    Write(dir_ + "/mounts",
          "proc /proc proc rw 0 0\n"
          "//fileserv/data /elsewhere nfs4 rw 0 0\n"  // not an SMB mount
          "//FileSrv/Data\\040Share/deeper " + dir_ + "/nfs cifs rw 0 0\n"  // a sub folder
          "//FileSrv/Data\\040Share " + Escaped(dir_) + "/mnt\\040point cifs rw,vers=3.0 0 0\n");
    Write(dir_ + "/netconn.ini",
          "; shares that are local folders here\r\n"
          "[Shares]\r\n"
          "\\\\srv2\\docs = " + dir_ + "/docs\r\n"
          "//srv2/relative = docs\r\n");
    netconn::SetMountsFileForTest(dir_ + "/mounts");
    setenv("TARN_NETCONN", (dir_ + "/netconn.ini").c_str(), 1);
    netconn::ForgetMappingsForTest();
  }
  void TearDown() override {
    netconn::SetMountsFileForTest("");
    netconn::ForgetMappingsForTest();
    kel::SetPathResolver(nullptr);
    unsetenv("TARN_NETCONN");
    fs::remove_all(dir_);
  }
  static void Write(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
  }
  static DWORD Add(const wchar_t* local, const wchar_t* remote, DWORD type = RESOURCETYPE_DISK) {
    NETRESOURCEW r{};
    r.dwType = type;
    r.lpLocalName = const_cast<wchar_t*>(local);
    r.lpRemoteName = const_cast<wchar_t*>(remote);
    return WNetAddConnection2W(&r, nullptr, nullptr, 0);
  }
  static std::wstring W(const std::string& s) { return kel::Utf8ToUtf16(s); }
  std::string dir_;
};

TEST_F(NetConn, ResultCodes) {
  struct Case {
    const wchar_t* local;
    const wchar_t* remote;
    DWORD type;
    DWORD want;
  } cases[] = {
      {nullptr, L"\\\\srv2\\docs", RESOURCETYPE_DISK, ERROR_INVALID_PARAMETER},
      {L"Y:", nullptr, RESOURCETYPE_DISK, ERROR_INVALID_PARAMETER},
      {L"Y:", L"\\\\srv2\\docs", RESOURCETYPE_PRINT, ERROR_INVALID_PARAMETER},
      {L"Y", L"\\\\srv2\\docs", RESOURCETYPE_DISK, ERROR_BAD_DEVICE},
      {L"Y:\\", L"\\\\srv2\\docs", RESOURCETYPE_DISK, ERROR_BAD_DEVICE},
      {L"1:", L"\\\\srv2\\docs", RESOURCETYPE_DISK, ERROR_BAD_DEVICE},
      {L"Y:", L"C:\\data", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {L"Y:", L"\\\\srv2", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {L"Y:", L"\\\\?\\docs", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {L"Y:", L"\\\\unknown\\docs", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {L"Y:", L"\\\\srv2\\docs\\missing", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {L"Y:", L"\\\\srv2\\relative", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {L"y:", L"\\\\SRV2\\Docs", RESOURCETYPE_DISK, ERROR_SUCCESS},
      {L"Y:", L"\\\\fileserv\\data", RESOURCETYPE_DISK, ERROR_ALREADY_ASSIGNED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local ? kel::Utf16ToUtf8(c.local) : "(null)");
    SCOPED_TRACE(c.remote ? kel::Utf16ToUtf8(c.remote) : "(null)");
    EXPECT_EQ(Add(c.local, c.remote, c.type), c.want);
    EXPECT_EQ(GetLastError(), c.want);
  }
  EXPECT_EQ(WNetAddConnection2W(nullptr, nullptr, nullptr, 0), ERROR_INVALID_PARAMETER);

  wchar_t buffer[1024] = {};
  DWORD length = 1024;
  EXPECT_EQ(WNetGetConnectionW(L"Y:", buffer, &length), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer), L"\\\\SRV2\\Docs");  // as it was given
  EXPECT_EQ(WNetGetConnectionW(L"Z:", buffer, &length), ERROR_NOT_CONNECTED);
  EXPECT_EQ(WNetGetConnectionW(L"Z", buffer, &length), ERROR_BAD_DEVICE);
  EXPECT_EQ(WNetGetConnectionW(nullptr, buffer, &length), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WNetGetConnectionW(L"Y:", buffer, nullptr), ERROR_INVALID_PARAMETER);
  length = 5;
  EXPECT_EQ(WNetGetConnectionW(L"Y:", buffer, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, 12u);
}

TEST_F(NetConn, LocationThroughMountsWithEscapedBlank) {
  std::wstring folder;
  ASSERT_TRUE(netconn::ResolveLocation(L"\\\\fileSRV\\data share", folder));
  EXPECT_EQ(folder, W(dir_ + "/mnt point"));
  ASSERT_TRUE(netconn::ResolveLocation(L"//FileSrv/Data Share/sub", folder));
  EXPECT_EQ(folder, W(dir_ + "/mnt point/sub"));
  // The nfs line and the mounted sub folder do not stand for the share.
  EXPECT_FALSE(netconn::ResolveLocation(L"\\\\fileserv\\data", folder));
  EXPECT_TRUE(folder.empty());
}

TEST_F(NetConn, LocationThroughTable) {
  std::wstring folder;
  ASSERT_TRUE(netconn::ResolveLocation(L"\\\\srv2\\DOCS\\Отчёты", folder));
  EXPECT_EQ(folder, W(dir_ + "/docs/Отчёты"));
}

TEST_F(NetConn, ShareTableFoldersAreItsAbsoluteValues) {
  EXPECT_EQ(netconn::ShareTableFolders(), std::vector<std::wstring>{W(dir_ + "/docs")});
  setenv("TARN_NETCONN", (dir_ + "/none.ini").c_str(), 1);
  EXPECT_TRUE(netconn::ShareTableFolders().empty());
}

TEST_F(NetConn, PathResolverReachesMappedFolders) {
  netconn::InstallPathResolver();
  ASSERT_EQ(Add(L"Z:", L"\\\\FILESRV\\Data Share"), ERROR_SUCCESS);
  struct Case {
    const wchar_t* path;
    bool ok;
    std::string want;  // below dir_
  } cases[] = {
      {L"Z:\\sub\\t.dbf", true, "/mnt point/sub/t.dbf"},
      {L"z:/sub/", true, "/mnt point/sub"},
      {L"Z:", true, "/mnt point"},
      {L"Z:\\..\\..\\etc\\passwd", true, "/mnt point/etc/passwd"},  // stops at the drive's root
      {L"\\\\srv2\\docs\\Отчёты\\a.db", true, "/docs/Отчёты/a.db"},
      {L"X:\\data", false, ""},
      {L"\\\\nobody\\share\\a", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kel::Utf16ToUtf8(c.path));
    std::string name;
    EXPECT_EQ(kel::PathToFileName(c.path, name), c.ok);
    if (c.ok) {
      EXPECT_EQ(name, dir_ + c.want);
    }
  }
}

}  // namespace
