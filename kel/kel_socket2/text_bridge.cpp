// Text conversions of the socket library, over the foundation library.
#include "kel/kel_socket2/text_bridge.h"

#include "kel/core/text/text.h"

namespace kel {

std::string narrow_text(const std::wstring& text) { return ToNarrow(text); }

std::wstring wide_text(const std::string& text) { return ToWide(text.c_str()); }

std::string system_path(const std::wstring& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(path[i]);
    if (c == u'\\') c = u'/';
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < path.size()) {
      std::uint32_t lo = static_cast<std::uint16_t>(path[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace kel
