// Socket and address errors with their Winsock code.
#include "kel/kel_socket2/socket_error.h"

namespace kel {

std::string append_sys_error_code_(const std::string& text, int code) {
  if (code == 0) return text;
  return text + " (system code = " + std::to_string(code) + ")";
}

socket_error::socket_error(const std::string& text) : std::runtime_error(text), code_(0) {}
socket_error::socket_error(const std::string& text, int code)
    : std::runtime_error(append_sys_error_code_(text, code)), code_(code) {}
socket_error::~socket_error() = default;

address_error::address_error(const std::string& text) : std::runtime_error(text), code_(0) {}
address_error::address_error(const std::string& text, int code)
    : std::runtime_error(append_sys_error_code_(text, code)), code_(code) {}
address_error::~address_error() = default;

}  // namespace kel
