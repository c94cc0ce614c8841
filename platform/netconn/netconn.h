// Network drive mapping, Win32-shaped.
//
// The server maps the drives of its configuration with WNetAddConnection2W
// and asks for existing ones with WNetGetConnectionW, and compares the Win32
// result codes. This layer keeps those calls. A drive mapping ("Z:" to
// "\\server\share", optionally followed by a sub folder) lives in this
// process only and lasts until the process ends.
//
// Where a network location is on this machine. A location \\server\share
// (server and share compared without regard to case) is found, in this order:
//   1. a CIFS/SMB mount of //server/share in the mounts file (by default
//      /proc/self/mounts; its octal escapes such as \040 are decoded);
//   2. the table file: $TARN_NETCONN, else /etc/tarnval2/netconn.ini, an ini
//      file whose section [Shares] maps "\\server\share" keys to absolute
//      local folders (docs/administration.md, "Drive mappings");
//   3. else the location is unknown: ERROR_BAD_NET_NAME (67).
// Both files are read at every look-up, so a new mount or table line counts
// at once; the folder found must exist.
//
// InstallPathResolver fills kel/core's path resolver, so that every file
// name the programs open ("Z:\data\t.dbf", "\\server\share\data") reaches the
// mapped folder. A drive without a mapping and a location that is not found
// give no local name, and the caller reports an error naming the path.
//
// Result codes (also set as the thread's last error): ERROR_SUCCESS (0);
// ERROR_ALREADY_ASSIGNED (85) the drive is already mapped in this process;
// ERROR_BAD_NET_NAME (67) the location is not a \\server\share name or is not
// found; ERROR_BAD_DEVICE (1200) the local name is not a drive "X:";
// ERROR_NOT_CONNECTED (2250) the drive is not mapped; ERROR_MORE_DATA (234)
// the buffer is too small (the length needed is given back);
// ERROR_INVALID_PARAMETER (87) a null argument or a resource type other
// than disk. Passwords and user names are not used and never stored.
//
// Threads: every call is safe from any thread. Nothing throws.
#pragma once

#include <string>
#include <vector>

#include "platform/winerr/winerr.h"
#include "kel/core/wintypes.h"

using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;

enum : DWORD {
  RESOURCETYPE_ANY = 0,
  RESOURCETYPE_DISK = 1,
  RESOURCETYPE_PRINT = 2,
};

struct NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPWSTR lpLocalName;
  LPWSTR lpRemoteName;
  LPWSTR lpComment;
  LPWSTR lpProvider;
};

// The location that `local_name` ("X:") is mapped to, into `remote_name` of
// *length wide characters (terminator included).
DWORD WNetGetConnectionW(LPCWSTR local_name, LPWSTR remote_name, LPDWORD length);

// Maps resource->lpLocalName to resource->lpRemoteName once the location has
// been found on this machine. `flags` is not used.
DWORD WNetAddConnection2W(const NETRESOURCEW* resource, LPCWSTR password, LPCWSTR user_name,
                          DWORD flags);

namespace netconn {

// The local folder of a network location "\\server\share[\sub...]"
// ('/' is a separator too); false when it is not found.
bool ResolveLocation(const std::wstring& location, std::wstring& folder);

// The local name of a drive or network path: a mapped drive's folder or a
// found location, followed by the rest of the path with '/' separators.
bool ResolvePath(const std::wstring& path, std::wstring& local);

// The local folders that the share table names, in its order (only the
// absolute ones, which alone count for a look-up).
std::vector<std::wstring> ShareTableFolders();

// Makes ResolvePath kel/core's path resolver for the whole process.
void InstallPathResolver();

// Seams for tests: the mounts file to read instead of /proc/self/mounts
// (empty restores it), and forgetting every drive mapping.
void SetMountsFileForTest(const std::string& file);
void ForgetMappingsForTest();

}  // namespace netconn
