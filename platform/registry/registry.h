// Read-only registry, Win32-shaped.
//
// The callers were written against RegOpenKeyEx / RegQueryValueEx /
// RegCloseKey and keep those calls. HKEY_LOCAL_MACHINE keys come from a
// registry file in ini syntax (one section per key path, typed value lines;
// see docs/registry.md), found at $TARN_REGISTRY or else
// /etc/tarnval2/registry.ini. The file is read when a key is opened; the key
// then answers from that snapshot. The processor description key
// "HARDWARE\DESCRIPTION\System\CentralProcessor\0" is served live from
// /proc/cpuinfo (values ProcessorNameString, VendorIdentifier, ~MHz,
// Identifier) and takes precedence over the file, whose section of that
// name counts only when /proc/cpuinfo cannot be read or describes nothing.
//
// Key paths and value names compare case-insensitively (ASCII letters).
// REG_SZ data of the W calls is an array of wchar_t, one UTF-16 unit each,
// NUL included; of the A calls UTF-8 bytes, NUL included. REG_DWORD data is
// a native 32-bit DWORD.
//
// Every call returns ERROR_SUCCESS or a Win32 error number and also sets the
// thread's last error to it (SetLastError). Nothing throws. All calls are
// safe from any thread; a handle may be used by one thread while another
// opens or closes other keys. Every opened key must be closed with
// RegCloseKey; HKEY_LOCAL_MACHINE itself needs no closing.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winerr/winerr.h"
#include "kel/core/wintypes.h"

using LONG = std::int32_t;
using REGSAM = DWORD;
struct HKEY__;
using HKEY = HKEY__*;

#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

enum : DWORD {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_DWORD = 4,
};

// Access rights; every right that writes is refused with ERROR_ACCESS_DENIED.
enum : REGSAM {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KEY_NOTIFY = 0x0010,
  KEY_CREATE_LINK = 0x0020,
  KEY_WOW64_64KEY = 0x0100,
  KEY_WOW64_32KEY = 0x0200,
  KEY_READ = 0x20019,
  KEY_WRITE = 0x20006,
};

// Opens `sub_key` under `key` (HKEY_LOCAL_MACHINE or an open key); a null or
// empty sub key opens the key itself again. ERROR_FILE_NOT_FOUND when no such
// key exists, ERROR_ACCESS_DENIED for write rights or an unreadable registry
// file, ERROR_INVALID_HANDLE for an unknown key, ERROR_INVALID_PARAMETER for
// a null `result`. `options` must be 0.
LONG RegOpenKeyExW(HKEY key, const wchar_t* sub_key, DWORD options, REGSAM sam, HKEY* result);
LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM sam, HKEY* result);

// Reads value `name` (null or empty: the key's default value, "@" in the
// file). `type` and `data` may be null. With `data` null the size in bytes
// goes to *size; with a buffer too small ERROR_MORE_DATA and the size needed.
// ERROR_FILE_NOT_FOUND when the key has no such value.
LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);

// Closes an opened key; ERROR_INVALID_HANDLE for a key that is not open.
LONG RegCloseKey(HKEY key);

namespace registry {

// Test seam: the file that stands for /proc/cpuinfo ("" restores it).
void SetCpuInfoFile(const std::string& path);

// The registry file in use: $TARN_REGISTRY, else /etc/tarnval2/registry.ini.
std::string RegistryFile();

}  // namespace registry
