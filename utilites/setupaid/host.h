// What the library asks of the system about itself: version, computer and
// user names, in the Win32 shapes its code was written against.
//
// Test seam: when $TARN_SETUPAID_TEST_DIR names a folder, a file "win9x" in it
// makes GetVersion report the 9x family, and a file "computername" gives the
// host name in place of the system's. The terminal front-end takes its seam
// from the same folder (terminal.h).
#pragma once

#include <cstdint>
#include <string>

namespace setupaid {

// The seam folder, or empty.
std::string TestDir();
// Whether the seam folder holds a file of that name; its content in `text`.
bool ReadSeamFile(const char* name, std::string* text = nullptr);

// Top bit clear: the NT family, the only one on this system.
std::uint32_t GetVersion();
inline bool IsWin9x() { return (GetVersion() & 0x80000000u) != 0; }

// The host name up to its first '.', in 1251; false when it is longer than
// size - 1 characters or has no 1251 form (then *size is the room needed).
bool GetComputerNameA(char* buffer, std::uint32_t* size);
// The effective user's name in 1251, with its NUL in *size; false when there
// is no account entry, no 1251 form or no room.
bool GetUserNameA(char* buffer, std::uint32_t* size);

// The process's current folder (UTF-8), or "/" when it cannot be read.
std::string CurrentFolder();

}  // namespace setupaid
