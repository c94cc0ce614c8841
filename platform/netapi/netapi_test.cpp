#include "platform/netapi/netapi.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "kel/core/text/text.h"

namespace {

// The name of some account other than root, or empty when the machine has
// none.
std::string SomeOrdinaryUser() {
  std::string name;
  setpwent();
  while (passwd* p = getpwent()) {
    if (p->pw_uid != 0) {
      name = p->pw_name;
      break;
    }
  }
  endpwent();
  return name;
}

std::string RootName() {
  passwd* p = getpwuid(0);
  return p ? p->pw_name : "root";
}

TEST(NetApi, PrivilegeByAccount) {
  struct Case {
    std::string name;
    NET_API_STATUS status;
    std::uint32_t priv;
  };
  std::vector<Case> cases = {{RootName(), NERR_Success, USER_PRIV_ADMIN},
                             {"no-such-user-tarn", NERR_UserNotFound, 0},
                             {"", NETAPI_ERROR_INVALID_PARAMETER, 0}};
  std::string ordinary = SomeOrdinaryUser();
  if (!ordinary.empty()) cases.push_back({ordinary, NERR_Success, USER_PRIV_USER});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring wide = kel::Utf8ToUtf16(c.name);
    std::uint8_t* buffer = reinterpret_cast<std::uint8_t*>(1);
    ASSERT_EQ(NetUserGetInfo(nullptr, wide.c_str(), 1, &buffer), c.status);
    if (c.status != NERR_Success) {
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    auto* info = reinterpret_cast<USER_INFO_1*>(buffer);
    EXPECT_EQ(info->usri1_priv, c.priv);
    EXPECT_EQ(std::wstring(info->usri1_name), wide);
    EXPECT_EQ(info->usri1_password, nullptr);
    passwd* p = getpwnam(c.name.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::wstring(info->usri1_home_dir), kel::Utf8ToUtf16(p->pw_dir));
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
  }
}

TEST(NetApi, BadCallsAreRefusedAndNullIsFreed) {
  std::wstring root = kel::Utf8ToUtf16(RootName());
  std::uint8_t* buffer = nullptr;
  EXPECT_EQ(NetUserGetInfo(nullptr, root.c_str(), 0, &buffer), NETAPI_ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserGetInfo(nullptr, root.c_str(), 2, &buffer), NETAPI_ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserGetInfo(L"\\\\OTHER", root.c_str(), 1, &buffer), NERR_InvalidComputer);
  EXPECT_EQ(NetUserGetInfo(nullptr, nullptr, 1, &buffer), NETAPI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(NetUserGetInfo(nullptr, root.c_str(), 1, nullptr), NETAPI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(buffer, nullptr);
  // An empty server name is the local computer.
  ASSERT_EQ(NetUserGetInfo(L"", root.c_str(), 1, &buffer), NERR_Success);
  NetApiBufferFree(buffer);
  // A lone surrogate names nobody, even though its UTF-8 replacement might.
  std::wstring broken = root + wchar_t(0xD800);
  EXPECT_EQ(NetUserGetInfo(nullptr, broken.c_str(), 1, &buffer), NERR_UserNotFound);
  EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);
}

}  // namespace
