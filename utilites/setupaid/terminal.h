// Message boxes and the open-file dialog on the calling terminal.
//
// The library's users are installation scripts run from a terminal, so a
// box is drawn there: caption and text in UTF-8, the buttons of its flags as
// numbered choices, Enter for the default. The terminal is /dev/tty when the
// process has one and stands in its foreground process group; otherwise
// (a daemon, a background job, whose read would stop it) there is none, a
// box returns its default button at once and the dialog fails.
//
// Test seam: with $TARN_SETUPAID_TEST_DIR set (host.h), the terminal is the
// file "answers" there (one answer a line; no file: no terminal), what would
// be drawn is appended to "screen", and every call is recorded in "calls":
// per call a line "<kind> <n>" and n fields, each a line with its length and
// a line with its bytes as given (Windows-1251).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace setupaid {

// One line-oriented conversation with the user.
class xITerminal {
 public:
  virtual ~xITerminal() = default;
  virtual void Write(const std::string& utf8) = 0;
  // One line without its end; false at the end of input. Lines longer than
  // 4096 bytes are cut there (the rest is read and dropped).
  virtual bool ReadLine(std::string& line) = 0;
};

// The terminal as described above, or null when there is none.
std::unique_ptr<xITerminal> OpenTerminal();

// Appends a call to the seam's record (nothing without the seam).
void RecordCall(const std::string& kind, const std::vector<std::string>& fields);

// ---- message boxes ---------------------------------------------------------

enum : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_ABORTRETRYIGNORE = 0x2,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_CANCELTRYCONTINUE = 0x6,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100,
};

enum : int {
  IDOK = 1,
  IDCANCEL = 2,
  IDABORT = 3,
  IDRETRY = 4,
  IDIGNORE = 5,
  IDYES = 6,
  IDNO = 7,
  IDTRYAGAIN = 10,
  IDCONTINUE = 11,
};

// Texts in 1251 (null: empty); the owner is ignored. The button chosen, or
// the default one without a terminal or at the end of input.
int MessageBoxA(void* owner, const char* text, const char* caption, unsigned flags);

// ---- the open-file dialog --------------------------------------------------

enum : std::uint32_t {
  OFN_HIDEREADONLY = 0x4,
  OFN_NOCHANGEDIR = 0x8,
  OFN_FILEMUSTEXIST = 0x1000,
};

enum : std::uint32_t {
  CDERR_DIALOGFAILURE = 0xFFFF,
  FNERR_INVALIDFILENAME = 0x3002,
  FNERR_BUFFERTOOSMALL = 0x3003,
};

// The fields of the dialog's structure that matter here. Texts in 1251.
struct OPENFILENAMEA {
  std::uint32_t lStructSize;
  void* hwndOwner;
  const char* lpstrFilter;  // pairs of NUL-ended texts, an empty text ends the list; null: none
  char* lpstrFile;          // in: the start name; out: the absolute path chosen
  std::uint32_t nMaxFile;
  const char* lpstrInitialDir;  // null: the current folder
  const char* lpstrTitle;       // null: "Открыть"
  std::uint32_t Flags;
  const char* lpstrDefExt;  // added to a name without an extension; null: none
};

// True with the path in lpstrFile; false when cancelled (CommDlgExtendedError
// 0) or failed (its code), lpstrFile then unchanged.
bool GetOpenFileNameA(OPENFILENAMEA* ofn);
std::uint32_t CommDlgExtendedError();

}  // namespace setupaid
