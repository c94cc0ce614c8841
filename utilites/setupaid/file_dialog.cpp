// ChooseFileDlg: the open-file dialog with the caller's filter.
#include <cstring>

#include "utilites/setupaid/setupaid.h"
#include "utilites/setupaid/terminal.h"

namespace {

constexpr size_t kFilterRoom = 2048;
// At most this many bytes of the caller's filter are kept, so that at least
// two zero bytes end the list however long the filter is.
constexpr size_t kFilterKept = kFilterRoom - 2;
constexpr std::uint32_t kMaxPath = 260;

}  // namespace

extern "C" int ChooseFileDlg(HWND owner, const char* title, const char* filter, const char* default_ext,
                             const char* initial_folder, char* file) {
  using namespace setupaid;
  if (!file) return -1;
  char list[kFilterRoom] = {};
  if (filter) {
    std::memcpy(list, filter, strnlen(filter, kFilterKept));
    for (char& c : list)
      if (c == '|') c = '\0';
  }
  OPENFILENAMEA ofn{};
  ofn.lStructSize = 76;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter ? list : nullptr;
  ofn.lpstrFile = file;
  ofn.nMaxFile = kMaxPath;
  ofn.lpstrInitialDir = initial_folder && *initial_folder ? initial_folder : nullptr;
  ofn.lpstrTitle = title;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  ofn.lpstrDefExt = default_ext;
  if (GetOpenFileNameA(&ofn)) return 0;
  return CommDlgExtendedError() == 0 ? 1 : -1;
}
