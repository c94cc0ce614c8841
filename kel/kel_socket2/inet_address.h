// IPv4 end points: the four octets of kel::ip_addr, the named address
// kel::inet_address, and the exported name and address lookups.
//
// Values: no member takes a lock or shares state; copy them freely.
// Names are never looked up as a side effect: an address made from octets has
// an empty name until clarify_host_name asks for it. Emptiness, equality and
// the address text look at the octets only.
//
// Errors: getLocalHost, getHostByName and getHostByAddr(text) throw
// kel::address_error with the Winsock code of the failure (resolver failures
// give 11001 to 11004); convertStr2Addr, isValidAddr and clarify_host_name
// never throw. Lookups use getaddrinfo and getnameinfo, safe on any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kel {

class ip_addr {
 public:
  ip_addr();
  ip_addr(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
  ip_addr(const ip_addr& other);
  ip_addr& operator=(const ip_addr& other);

  unsigned char& operator[](unsigned i) { return octets_[i]; }
  const unsigned char& operator[](unsigned i) const { return octets_[i]; }

  bool empty() const;
  void clear();
  bool compare(const ip_addr& other) const;

  static unsigned limit() { return 4; }
  unsigned size() const { return 4; }

  unsigned char* begin() { return octets_; }
  unsigned char* end() { return octets_ + 4; }
  const unsigned char* begin() const { return octets_; }
  const unsigned char* end() const { return octets_ + 4; }

  static void copy_addr(const unsigned char* from, unsigned char* to);

 private:
  static void clear_addr(unsigned char* a);
  static bool compare_addr(const unsigned char* a, const unsigned char* b);
  static bool is_empty_addr(const unsigned char* a);

  unsigned char octets_[4];
};

class inet_address {
 public:
  inet_address();
  explicit inet_address(const std::wstring& name);
  inet_address(const ip_addr& addr);
  inet_address(const std::wstring& name, const ip_addr& addr);
  inet_address(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
  inet_address(const inet_address& other);
  inet_address& operator=(const inet_address& other);
  ~inet_address();

  const ip_addr& addr() const { return addr_; }
  const std::wstring& host_name() const { return name_; }
  bool empty() const { return addr_.empty(); }

  unsigned char net_() const { return addr_[0]; }
  unsigned char host_() const { return addr_[1]; }
  unsigned char lh_() const { return addr_[2]; }
  unsigned char impno_() const { return addr_[3]; }

  // The octets in memory order: the address in network byte order.
  std::uint32_t addr_as_u32() const;
  std::wstring addr_as_text() const;
  // Looks the name up when it is empty; never throws.
  std::wstring clarify_host_name();
  void clear();

 private:
  std::wstring name_;
  ip_addr addr_;
};

bool operator==(const inet_address& a, const inet_address& b);
bool operator!=(const inet_address& a, const inet_address& b);
// Writes the dotted text only, never the name.
std::ostream& operator<<(std::ostream& os, const inet_address& a);

inet_address getLocalHost();
inet_address getHostByName(const std::wstring& name);
inet_address getHostByAddr(const std::wstring& text);
inet_address getHostByAddr(const ip_addr& addr);
bool isValidAddr(const std::wstring& text);
std::wstring convertAddr2Str(const inet_address& a);
// Never throws: a failure gives *default_address, or the empty address.
inet_address convertStr2Addr(const std::wstring& text, const inet_address* default_address);

}  // namespace kel
