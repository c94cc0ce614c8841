// Drive mappings of this process, and where a network location is mounted.
// The header states the rules; this file keeps the mapping table and reads
// the mounts file and the table file.
#include "platform/netconn/netconn.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "kel/core/ini/ini_file.h"
#include "kel/core/path/path.h"
#include "kel/core/text/text.h"

namespace netconn {
namespace {

struct sTMapping {
  std::wstring location;  // as it was given
  std::wstring folder;    // where it was found, no trailing '/'
};

struct sTState {
  std::mutex lock;
  std::map<wchar_t, sTMapping> drives;  // by upper-case letter
  std::string mounts_file = "/proc/self/mounts";
};

sTState& State() {
  static sTState* const state = new sTState();  // never destroyed: used until exit
  return *state;
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// "X:" with a Latin letter; the letter in upper case, or 0.
wchar_t DriveLetter(const wchar_t* name) {
  if (name == nullptr || name[0] == 0 || name[1] != L':' || name[2] != 0) return 0;
  wchar_t c = name[0];
  if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return c >= L'A' && c <= L'Z' ? c : 0;
}

struct sTUnc {
  std::wstring server;
  std::wstring share;
  std::wstring rest;  // after the share's separator, may be empty
};

// Splits "\\server\share[\rest]"; false for anything else, also for the
// device forms "\\?\" and "\\.\".
bool SplitUnc(const std::wstring& name, sTUnc& out) {
  if (name.size() < 2 || !IsSep(name[0]) || !IsSep(name[1])) return false;
  std::wstring::size_type pos = 2;
  auto part = [&](std::wstring& to) {
    std::wstring::size_type end = pos;
    while (end < name.size() && !IsSep(name[end])) ++end;
    to = name.substr(pos, end - pos);
    pos = end < name.size() ? end + 1 : end;
  };
  part(out.server);
  part(out.share);
  out.rest = name.substr(pos);
  if (out.server.empty() || out.share.empty()) return false;
  return out.server != L"?" && out.server != L".";
}

bool SameShare(const sTUnc& a, const sTUnc& b) {
  return kel::LowerCase(a.server) == kel::LowerCase(b.server) &&
         kel::LowerCase(a.share) == kel::LowerCase(b.share);
}

bool IsFolder(const std::wstring& folder) {
  struct stat st;
  return ::stat(kel::Utf16ToUtf8(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::wstring WithoutTrailingSlash(std::wstring folder) {
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  return folder;
}

// A mounts-file field with its octal escapes (\040 blank, \011 TAB, \012
// line feed, \134 backslash) decoded.
std::string DecodeMountField(const std::string& field) {
  std::string out;
  for (std::string::size_type i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool IsSmbType(const std::string& type) {
  return type == "cifs" || type == "smb3" || type == "smbfs";
}

bool FindInMounts(const std::string& mounts_file, const sTUnc& wanted, std::wstring& folder) {
  std::ifstream in(mounts_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    if (!(fields >> source >> target >> type) || !IsSmbType(type)) continue;
    sTUnc have;
    if (!SplitUnc(kel::Utf8ToUtf16(DecodeMountField(source)), have)) continue;
    // Only a mount of the share itself; a mounted sub folder is not the share.
    if (!have.rest.empty() || !SameShare(have, wanted)) continue;
    folder = WithoutTrailingSlash(kel::Utf8ToUtf16(DecodeMountField(target)));
    return true;
  }
  return false;
}

std::wstring TableFile() {
  const char* env = std::getenv("TARN_NETCONN");
  return kel::Utf8ToUtf16(env && *env ? env : "/etc/tarnval2/netconn.ini");
}

bool FindInTable(const sTUnc& wanted, std::wstring& folder) {
  kel::xTIniFile table(TableFile());
  std::vector<std::wstring> keys;
  table.get_keys("Shares", keys);
  for (const std::wstring& key : keys) {
    sTUnc have;
    if (!SplitUnc(key, have) || !have.rest.empty() || !SameShare(have, wanted)) continue;
    std::wstring value = table.get_string(L"Shares", key.c_str(), std::wstring());
    if (value.empty() || value[0] != L'/') return false;  // only absolute folders count
    folder = WithoutTrailingSlash(value);
    return true;
  }
  return false;
}

// Appends the parts of `rest` to `root`; "." is dropped and ".." stops at
// the root, as it does at the root of a drive.
std::wstring JoinBelow(const std::wstring& root, const std::wstring& rest) {
  std::vector<std::wstring> parts;
  std::wstring part;
  for (std::wstring::size_type i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || IsSep(rest[i])) {
      if (part == L"..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != L".") {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += rest[i];
    }
  }
  std::wstring out = root;
  for (const std::wstring& p : parts) {
    if (out.empty() || out.back() != L'/') out += L'/';
    out += p;
  }
  return out;
}

std::string MountsFile() {
  sTState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.mounts_file;
}

}  // namespace

bool ResolveLocation(const std::wstring& location, std::wstring& folder) {
  folder.clear();
  sTUnc unc;
  if (!SplitUnc(location, unc)) return false;
  std::wstring share;
  if (!FindInMounts(MountsFile(), unc, share) && !FindInTable(unc, share)) return false;
  std::wstring found = JoinBelow(share, unc.rest);
  if (!IsFolder(found)) return false;
  folder = found;
  return true;
}

bool ResolvePath(const std::wstring& path, std::wstring& local) {
  local.clear();
  if (path.size() >= 2 && path[1] == L':') {
    const wchar_t drive[3] = {path[0], L':', 0};
    wchar_t letter = DriveLetter(drive);
    if (letter == 0) return false;
    std::wstring root;
    {
      sTState& s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.drives.find(letter);
      if (it == s.drives.end()) return false;
      root = it->second.folder;
    }
    local = JoinBelow(root, path.substr(2));
    return true;
  }
  sTUnc unc;
  if (!SplitUnc(path, unc)) return false;
  std::wstring share;
  if (!FindInMounts(MountsFile(), unc, share) && !FindInTable(unc, share)) return false;
  local = JoinBelow(share, unc.rest);
  return true;
}

std::vector<std::wstring> ShareTableFolders() {
  kel::xTIniFile table(TableFile());
  std::vector<std::wstring> keys, folders;
  table.get_keys("Shares", keys);
  for (const std::wstring& key : keys) {
    sTUnc unc;
    const std::wstring value = table.get_string(L"Shares", key.c_str(), std::wstring());
    if (SplitUnc(key, unc) && unc.rest.empty() && !value.empty() && value[0] == L'/')
      folders.push_back(WithoutTrailingSlash(value));
  }
  return folders;
}

void InstallPathResolver() {
  kel::SetPathResolver([](const std::wstring& name, std::wstring& local) {
    return ResolvePath(name, local);
  });
}

void SetMountsFileForTest(const std::string& file) {
  sTState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.mounts_file = file.empty() ? "/proc/self/mounts" : file;
}

void ForgetMappingsForTest() {
  sTState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.drives.clear();
}

}  // namespace netconn

namespace {

DWORD Result(DWORD code) {
  SetLastError(code);
  return code;
}

}  // namespace

DWORD WNetGetConnectionW(LPCWSTR local_name, LPWSTR remote_name, LPDWORD length) {
  if (local_name == nullptr || length == nullptr) return Result(ERROR_INVALID_PARAMETER);
  wchar_t letter = netconn::DriveLetter(local_name);
  if (letter == 0) return Result(ERROR_BAD_DEVICE);
  std::wstring location;
  {
    netconn::sTState& s = netconn::State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.drives.find(letter);
    if (it == s.drives.end()) return Result(ERROR_NOT_CONNECTED);
    location = it->second.location;
  }
  const DWORD needed = static_cast<DWORD>(location.size() + 1);
  if (remote_name == nullptr || *length < needed) {
    *length = needed;
    return Result(ERROR_MORE_DATA);
  }
  std::wmemcpy(remote_name, location.c_str(), needed);
  return Result(ERROR_SUCCESS);
}

DWORD WNetAddConnection2W(const NETRESOURCEW* resource, LPCWSTR /*password*/,
                          LPCWSTR /*user_name*/, DWORD /*flags*/) {
  if (resource == nullptr || resource->lpLocalName == nullptr ||
      resource->lpRemoteName == nullptr || resource->dwType != RESOURCETYPE_DISK) {
    return Result(ERROR_INVALID_PARAMETER);
  }
  wchar_t letter = netconn::DriveLetter(resource->lpLocalName);
  if (letter == 0) return Result(ERROR_BAD_DEVICE);
  std::wstring location = resource->lpRemoteName;
  {
    netconn::sTState& s = netconn::State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.drives.count(letter)) return Result(ERROR_ALREADY_ASSIGNED);
  }
  std::wstring folder;
  if (!netconn::ResolveLocation(location, folder)) return Result(ERROR_BAD_NET_NAME);
  netconn::sTState& s = netconn::State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Another thread may have mapped the drive while the location was looked up.
  if (!s.drives.emplace(letter, netconn::sTMapping{location, folder}).second) {
    return Result(ERROR_ALREADY_ASSIGNED);
  }
  return Result(ERROR_SUCCESS);
}
