// IPv4 addresses, the exported lookups and the socket helpers under them.
#include "kel/kel_socket2/inet_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_sys.h"
#include "kel/kel_socket2/text_bridge.h"

namespace kel {

// ---- ip_addr ----

ip_addr::ip_addr() { clear_addr(octets_); }
ip_addr::ip_addr(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
    : octets_{a, b, c, d} {}
ip_addr::ip_addr(const ip_addr& other) { copy_addr(other.octets_, octets_); }
ip_addr& ip_addr::operator=(const ip_addr& other) {
  copy_addr(other.octets_, octets_);
  return *this;
}
bool ip_addr::empty() const { return is_empty_addr(octets_); }
void ip_addr::clear() { clear_addr(octets_); }
bool ip_addr::compare(const ip_addr& other) const { return compare_addr(octets_, other.octets_); }
void ip_addr::clear_addr(unsigned char* a) { std::memset(a, 0, 4); }
void ip_addr::copy_addr(const unsigned char* from, unsigned char* to) { std::memmove(to, from, 4); }
bool ip_addr::compare_addr(const unsigned char* a, const unsigned char* b) {
  return std::memcmp(a, b, 4) == 0;
}
bool ip_addr::is_empty_addr(const unsigned char* a) {
  return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
}

// ---- inet_address ----

inet_address::inet_address() = default;
inet_address::inet_address(const std::wstring& name) : name_(name) {}
inet_address::inet_address(const ip_addr& addr) : addr_(addr) {}
inet_address::inet_address(const std::wstring& name, const ip_addr& addr) : name_(name), addr_(addr) {}
inet_address::inet_address(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
    : addr_(a, b, c, d) {}
inet_address::inet_address(const inet_address& other) = default;
inet_address& inet_address::operator=(const inet_address& other) = default;
inet_address::~inet_address() = default;

std::uint32_t inet_address::addr_as_u32() const {
  std::uint32_t v;
  std::memcpy(&v, addr_.begin(), 4);
  return v;
}

std::wstring inet_address::addr_as_text() const {
  std::wstring t;
  for (unsigned i = 0; i < 4; ++i) {
    if (i != 0) t += L'.';
    t += std::to_wstring(static_cast<unsigned>(addr_[i]));
  }
  return t;
}

std::wstring inet_address::clarify_host_name() {
  if (name_.empty()) {
    std::wstring found;
    if (host_name_of(addr_.begin(), &found)) name_ = found;
  }
  return name_;
}

void inet_address::clear() {
  name_.clear();
  addr_.clear();
}

bool operator==(const inet_address& a, const inet_address& b) { return a.addr().compare(b.addr()); }
bool operator!=(const inet_address& a, const inet_address& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const inet_address& a) {
  return os << narrow_text(a.addr_as_text());
}

// ---- lookups ----

inet_address getLocalHost() {
  std::wstring name;
  if (!local_host_name(&name)) throw address_error("Local host name error", sock_last_error());
  return getHostByName(name);
}

inet_address getHostByName(const std::wstring& name) {
  ip_addr a;
  if (!address_of(name, &a)) throw address_error("Host name error", sock_last_error());
  return inet_address(name, a);
}

inet_address getHostByAddr(const std::wstring& text) {
  std::uint32_t v = 0;
  if (!parse_dotted(text, &v)) throw address_error("Invalid address string", sock_last_error());
  ip_addr a;
  std::memcpy(a.begin(), &v, 4);
  return inet_address(a);
}

inet_address getHostByAddr(const ip_addr& addr) { return inet_address(addr); }

bool isValidAddr(const std::wstring& text) {
  std::uint32_t v = 0;
  return parse_dotted(text, &v);
}

std::wstring convertAddr2Str(const inet_address& a) {
  return a.empty() ? a.host_name() : a.addr_as_text();
}

inet_address convertStr2Addr(const std::wstring& text, const inet_address* default_address) {
  const inet_address fallback = default_address != nullptr ? *default_address : inet_address();
  if (text.empty()) return fallback;
  try {
    if (isValidAddr(text)) return getHostByAddr(text);
    return getHostByName(text);
  } catch (...) {
    return fallback;
  }
}

// ---- socket helpers ----

int sock_last_error() { return wsa::GetLastError(); }

bool local_host_name(std::wstring* out) {
  char buffer[257] = {};
  if (::gethostname(buffer, 256) != 0) {
    wsa::SetLastError(wsa::CodeFromErrno(errno));
    return false;
  }
  wsa::SetLastError(0);
  *out = wide_text(buffer);
  return true;
}

bool host_name_of(const unsigned char ip[4], std::wstring* out) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, ip, 4);
  char host[NI_MAXHOST] = {};
  // Only a real name counts: no numeric text in its place.
  int r = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host,
                        nullptr, 0, NI_NAMEREQD);
  wsa::SetLastError(wsa::CodeFromResolver(r, errno));
  if (r != 0) return false;
  *out = wide_text(host);
  return true;
}

bool address_of(const std::wstring& name, ip_addr* out) {
  if (name.empty()) {
    wsa::SetLastError(0);  // nobody was asked: no code of an earlier failure
    return false;
  }
  const std::string narrow = narrow_text(name);
  // A NUL would cut the name short and look up another one.
  if (narrow.find('\0') != std::string::npos) {
    wsa::SetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  std::vector<char> z(narrow.size() + 1, 0);
  std::memcpy(z.data(), narrow.data(), narrow.size());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int r = ::getaddrinfo(z.data(), nullptr, &hints, &list);
  wsa::SetLastError(wsa::CodeFromResolver(r, errno));
  if (r != 0 || list == nullptr) {
    if (r == 0) wsa::SetLastError(WSANO_DATA);
    return false;
  }
  bool found = false;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
      *out = to_ip_addr(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr);
      found = true;
      break;
    }
  }
  ::freeaddrinfo(list);
  if (!found) wsa::SetLastError(WSANO_DATA);
  return found;
}

bool parse_dotted(const std::wstring& text, std::uint32_t* out) {
  if (text.empty()) return false;
  const std::string narrow = narrow_text(text);
  // A NUL inside the text would cut it short; such a text is no address.
  if (narrow.find('\0') != std::string::npos) return false;
  in_addr_t v = ::inet_addr(narrow.c_str());
  if (v == INADDR_NONE) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

ip_addr to_ip_addr(const in_addr& a) {
  ip_addr r;
  std::memcpy(r.begin(), &a.s_addr, 4);
  return r;
}

timeval ms_to_timeval(const int* ms) {
  timeval t{};
  if (ms == nullptr) return t;
  t.tv_sec = *ms / 1000;
  t.tv_usec = (*ms % 1000) * 1000;
  return t;
}

unsigned short host_to_net16(unsigned short v) { return htons(v); }

sockaddr_in make_sockaddr(int port, const inet_address& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = host_to_net16(static_cast<unsigned short>(port));
  sa.sin_addr.s_addr = addr.empty() ? htonl(INADDR_ANY) : addr.addr_as_u32();
  return sa;
}

void bind_socket(SOCKET s, int port, const inet_address& addr) {
  sockaddr_in sa = make_sockaddr(port, addr);
  if (wsa::Bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    throw socket_error("Bind socket error", sock_last_error());
  }
}

void fill_local_name(SOCKET s, int* port, inet_address* addr) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (wsa::GetSockName(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || len != sizeof sa) return;
  if (*port == 0) *port = ntohs(sa.sin_port);
  if (addr->empty()) *addr = inet_address(to_ip_addr(sa.sin_addr));
}

int select_readable(SOCKET s, const timeval* wait) {
  if (s == INVALID_SOCKET) return -1;
  timeval zero{};
  return wsa::Wait(s, POLLIN, wait != nullptr ? wait : &zero, nullptr);
}

int select_writable(SOCKET s, const timeval* wait) {
  if (s == INVALID_SOCKET) return -1;
  timeval zero{};
  return wsa::Wait(s, POLLOUT, wait != nullptr ? wait : &zero, nullptr);
}

SOCKET new_stream_socket() {
  SOCKET s = wsa::Socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) throw socket_error("Stream socket creation fail", sock_last_error());
  return s;
}

void close_socket(SOCKET s) {
  int saved = wsa::GetLastError();
  wsa::Shutdown(s, SHUT_RDWR);
  wsa::Close(s);
  // Closing never hides the error that led to it.
  wsa::SetLastError(saved);
}

}  // namespace kel
