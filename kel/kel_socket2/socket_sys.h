// The small layer of socket helpers on which the stream, datagram and TLS
// sockets of the library build: creation, binding, the bound name, waits,
// closing, the millisecond to timeval conversion and the lookup primitives.
// Not part of the library's exported face.
//
// Errors: bind_socket and new_stream_socket throw kel::socket_error with the
// Winsock code; the lookups give false; the waits give -1 and leave the
// report to their callers.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_socket2/winsock.h"

namespace kel {

int sock_last_error();
bool local_host_name(std::wstring* out);
bool host_name_of(const unsigned char ip[4], std::wstring* out);
bool address_of(const std::wstring& name, ip_addr* out);
bool parse_dotted(const std::wstring& text, std::uint32_t* out);
ip_addr to_ip_addr(const in_addr& a);
timeval ms_to_timeval(const int* ms);
unsigned short host_to_net16(unsigned short v);
sockaddr_in make_sockaddr(int port, const inet_address& addr);
void bind_socket(SOCKET s, int port, const inet_address& addr);
void fill_local_name(SOCKET s, int* port, inet_address* addr);
int select_readable(SOCKET s, const timeval* wait);
int select_writable(SOCKET s, const timeval* wait);
SOCKET new_stream_socket();
void close_socket(SOCKET s);

}  // namespace kel
