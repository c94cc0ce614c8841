// User look-up for NetUserGetInfo: the passwd entry of the name, with the
// Unix rule for privilege (uid 0 administrator, everyone else a user).
#include "platform/netapi/netapi.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/core/text/text.h"

#define NETAPI_EXPORT __attribute__((visibility("default")))

namespace {

bool FindUser(const std::string& name, uid_t& uid, std::string& home) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (int tries = 0; tries < 8; ++tries) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found);
    if (rc == ERANGE) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return false;
    uid = found->pw_uid;
    home = found->pw_dir ? found->pw_dir : "";
    return true;
  }
  return false;
}

// Copies a text into the allocation after the record; returns where the
// next text goes.
wchar_t* Put(const std::wstring& text, wchar_t* at, wchar_t** field) {
  std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  *field = at;
  return at + text.size() + 1;
}

}  // namespace

extern "C" {

NETAPI_EXPORT NET_API_STATUS NetUserGetInfo(const wchar_t* server, const wchar_t* name,
                                            std::uint32_t level, std::uint8_t** buffer) {
  if (!buffer) return NETAPI_ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (server && *server) return NERR_InvalidComputer;
  if (level != 1) return NETAPI_ERROR_INVALID_LEVEL;
  if (!name || !*name) return NETAPI_ERROR_INVALID_PARAMETER;

  std::wstring wide_name = kel::SafeWString(name);
  std::string utf8 = kel::Utf16ToUtf8(wide_name);
  uid_t uid = 0;
  std::string home;
  // A name that does not survive the round trip (a lone surrogate) names
  // nobody.
  if (kel::Utf8ToUtf16(utf8) != wide_name || !FindUser(utf8, uid, home)) return NERR_UserNotFound;

  std::wstring wide_home = kel::Utf8ToUtf16(home);
  size_t units = (wide_name.size() + 1) + (wide_home.size() + 1) + 1 + 1;
  auto* block = static_cast<std::uint8_t*>(std::calloc(1, sizeof(USER_INFO_1) + units * sizeof(wchar_t)));
  if (!block) return NETAPI_ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<USER_INFO_1*>(block);
  auto* texts = reinterpret_cast<wchar_t*>(block + sizeof(USER_INFO_1));
  texts = Put(wide_name, texts, &info->usri1_name);
  texts = Put(wide_home, texts, &info->usri1_home_dir);
  texts = Put(L"", texts, &info->usri1_comment);
  Put(L"", texts, &info->usri1_script_path);
  info->usri1_password = nullptr;
  info->usri1_password_age = 0;
  info->usri1_priv = uid == 0 ? USER_PRIV_ADMIN : USER_PRIV_USER;
  info->usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
  *buffer = block;
  return NERR_Success;
}

NETAPI_EXPORT NET_API_STATUS NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return NERR_Success;
}

}  // extern "C"
