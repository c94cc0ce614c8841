// Text conversions of the socket library, over the foundation library.
#include "kel/kel_socket2/text_bridge.h"

#include "kel/core/path/path.h"
#include "kel/core/text/text.h"

namespace kel {

std::string narrow_text(const std::wstring& text) { return ToNarrow(text); }

std::wstring wide_text(const std::string& text) { return ToWide(text.c_str()); }

std::string system_path(const std::wstring& path) {
  std::string name;
  if (PathToFileName(path, name)) return name;
  // A drive or network name without a mapping, or one that holds a NUL,
  // keeps its form: errors show it as written, and it names no local file.
  return Utf16ToUtf8(path);
}

bool is_local_file_name(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (name.find('\\') != std::string::npos) return false;
  return !(name.size() >= 2 && name[1] == ':');
}

}  // namespace kel
