/*
 * Stands in for the Windows host calls the setup aid uses, answering from the local system or from
 * files in the folder named by TARN_SETUPAID_TEST_DIR. ReadSeamFile is the one way into that
 * folder, and GetVersion and GetComputerNameA consult it first. The computer and user names are
 * converted with AnsiFromUtf8 and handed back through CopyOut.
 */
#include "utilites/setupaid/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "utilites/setupaid/win_text.h"

namespace setupaid {

std::string TestDir() {
  const char* dir = std::getenv("TARN_SETUPAID_TEST_DIR");
  return dir ? dir : "";
}

bool ReadSeamFile(const char* name, std::string* text) {
  std::string dir = TestDir();
  if (dir.empty()) return false;
  std::ifstream in(dir + "/" + name, std::ios::binary);
  // A file that opens counts as present even when empty; a null text checks only for presence.
  if (!in) return false;
  if (text) {
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
  }
  return true;
}

std::uint32_t GetVersion() {
  // Windows 2000 (5.0), build 2195; the 9x form for the seam is Windows 98.
  if (ReadSeamFile("win9x")) return 0x80000000u | (2222u << 16) | (10u << 8) | 4u;
  return (2195u << 16) | (0u << 8) | 5u;
}

namespace {

bool CopyOut(const std::string& ansi, char* buffer, std::uint32_t* size, bool count_nul) {
  if (!buffer || !size) return false;
  // On a short buffer *size becomes the length needed including the NUL: "BOX" with size 3 sets it
  // to 4 and fails. On success it excludes the NUL unless count_nul is set.
  if (ansi.size() + 1 > *size) {
    *size = static_cast<std::uint32_t>(ansi.size() + 1);
    return false;
  }
  std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
  *size = static_cast<std::uint32_t>(ansi.size() + (count_nul ? 1 : 0));
  return true;
}

}  // namespace

bool GetComputerNameA(char* buffer, std::uint32_t* size) {
  std::string host;
  if (!ReadSeamFile("computername", &host)) {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back, so the name stays NUL-terminated even when truncated.
    if (gethostname(name, sizeof name - 1) != 0) return false;
    host = name;
  }
  // Cut at the first dot or line feed, so "box.local\n" from the system or a seam file gives
  // "box".
  host = host.substr(0, host.find_first_of(".\n"));
  std::string ansi;
  if (!AnsiFromUtf8(host, ansi)) return false;
  return CopyOut(ansi, buffer, size, false);
}

bool GetUserNameA(char* buffer, std::uint32_t* size) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  // The scratch buffer doubles on ERANGE until it reaches 1 MiB.
  while (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) == ERANGE &&
         scratch.size() < (1u << 20))
    scratch.resize(scratch.size() * 2);
  if (!found || !found->pw_name) return false;
  std::string ansi;
  if (!AnsiFromUtf8(found->pw_name, ansi)) return false;
  return CopyOut(ansi, buffer, size, true);
}

std::string CurrentFolder() {
  std::vector<char> buffer(PATH_MAX);
  while (!getcwd(buffer.data(), buffer.size())) {
    // Any error other than ERANGE, or a path needing more than 1 MiB, gives "/".
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace setupaid
