// Network user functions, Win32-shaped: the two calls that the setup support
// library binds at run time to tell whether the current user is an
// administrator.
//
// The account database is the machine's own (the passwd entries that the C
// library's user look-up finds). Privilege follows the Unix rule: uid 0 is
// the administrator, every other account an ordinary user. No password or
// password hash is ever read or given.
//
// libnetapi32.so exports exactly these two functions with C names; callers
// load it at run time (it stands where the system's NETAPI32 would) and
// resolve them by name. Both are safe from any thread.
#pragma once

#include <cstdint>

extern "C" {

using NET_API_STATUS = std::uint32_t;

enum : std::uint32_t {
  NERR_Success = 0,
  NETAPI_ERROR_NOT_ENOUGH_MEMORY = 8,
  NETAPI_ERROR_INVALID_PARAMETER = 87,
  NETAPI_ERROR_INVALID_LEVEL = 124,
  NERR_UserNotFound = 2221,
  NERR_InvalidComputer = 2351,
};

// usri1_priv values.
enum : std::uint32_t {
  USER_PRIV_GUEST = 0,
  USER_PRIV_USER = 1,
  USER_PRIV_ADMIN = 2,
};

// usri1_flags bits that the layer sets.
enum : std::uint32_t {
  UF_SCRIPT = 0x1,
  UF_NORMAL_ACCOUNT = 0x200,
};

// Texts are UTF-16 units, one per wchar_t, NUL-terminated.
struct USER_INFO_1 {
  wchar_t* usri1_name;
  wchar_t* usri1_password;  // always null
  std::uint32_t usri1_password_age;
  std::uint32_t usri1_priv;
  wchar_t* usri1_home_dir;
  wchar_t* usri1_comment;
  std::uint32_t usri1_flags;
  wchar_t* usri1_script_path;
};

// Level 1 only (else ERROR_INVALID_LEVEL, 124). `server` must be null or
// empty, the local computer (else NERR_InvalidComputer, 2351). A null or
// empty name is ERROR_INVALID_PARAMETER (87); a name that is not in the
// account database NERR_UserNotFound (2221). On success *buffer receives one
// allocation holding the record and its texts, which the caller frees with
// NetApiBufferFree; on failure *buffer is null.
NET_API_STATUS NetUserGetInfo(const wchar_t* server, const wchar_t* name, std::uint32_t level,
                              std::uint8_t** buffer);

// Frees what NetUserGetInfo gave; null is accepted. Always NERR_Success.
NET_API_STATUS NetApiBufferFree(void* buffer);

}  // extern "C"
