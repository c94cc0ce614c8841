// The two exception classes of the socket library and the rule that writes a
// system code into their text.
//
// kel::socket_error is thrown by every socket, transport and packet
// operation; kel::address_error only by the name and address lookups. Both
// derive directly from std::runtime_error and neither from the other. The
// code is a Winsock number (see SocketErrorTable), 0 when the failure has
// none. The objects are plain values: copy them freely, share none.
#pragma once

#include <stdexcept>
#include <string>

namespace kel {

// The text unchanged for code 0; otherwise text + " (system code = " + code + ")".
std::string append_sys_error_code_(const std::string& text, int code);

class socket_error : public std::runtime_error {
 public:
  explicit socket_error(const std::string& text);
  socket_error(const std::string& text, int code);
  socket_error(const socket_error&) = default;
  socket_error& operator=(const socket_error&) = default;
  ~socket_error() override;

  int GetSysCode() const { return code_; }

 private:
  int code_;
};

class address_error : public std::runtime_error {
 public:
  explicit address_error(const std::string& text);
  address_error(const std::string& text, int code);
  address_error(const address_error&) = default;
  address_error& operator=(const address_error&) = default;
  ~address_error() override;

  int GetSysCode() const { return code_; }

 private:
  int code_;
};

}  // namespace kel
