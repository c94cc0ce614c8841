// Packets, the byte buffers that sockets read into and write from, and the
// table of the four time-outs that every socket keeps.
//
// Ownership: a packet made without a vector owns the vector it makes; one
// made on a caller's vector (or given one by set_data) never deletes it, and
// the caller keeps that vector alive while the packet is used. Packets are
// not copied. Threads: plain values without locks, one thread at a time.
// Errors: none of their own; xTSocketTimeouts::get and set throw
// std::out_of_range "invalid vector<T> subscript" for a kind outside 0..3.
#pragma once

#include <vector>

#include "kel/kel_socket2/inet_address.h"

namespace kel {

class socket_packet {
 public:
  socket_packet();
  explicit socket_packet(unsigned n);
  explicit socket_packet(std::vector<char>& v);
  virtual ~socket_packet();
  socket_packet(const socket_packet&) = delete;
  socket_packet& operator=(const socket_packet&) = delete;

  void set_data(std::vector<char>& v);
  // Exactly n zero bytes; the storage is reused when it is large enough.
  void prepare_buffer(unsigned n);
  void resize(unsigned n);
  unsigned size() const;
  const std::vector<char>& get_data() const { return *data_; }
  std::vector<char>& modify_data() { return *data_; }
  const char* rd_buffer() const;
  char* wr_buffer();

 private:
  void cleanup();

  bool owns_;
  std::vector<char>* data_;
};

class datagram_packet : public socket_packet {
 public:
  datagram_packet();
  explicit datagram_packet(std::vector<char>& v);
  datagram_packet(std::vector<char>& v, const inet_address& address, int port);
  ~datagram_packet() override;

  const inet_address& address() const { return address_; }
  int port() const { return port_; }
  void set_address(const inet_address& a) { address_ = a; }
  void set_port(int p) { port_ = p; }

 private:
  int port_ = 0;
  inet_address address_;
};

// The kinds of wait, indexes of the time-out table.
enum eTSocketTimeout : int {
  kFirstReceiveTimeout = 0,  // 100 ms
  kReceiveTimeout = 1,       // 10000 ms
  kSendTimeout = 2,          // 10000 ms
  kTransportTimeout = 3,     // 10000 ms, TLS handshake and I/O
};

class xTSocketTimeouts {
 public:
  xTSocketTimeouts();
  xTSocketTimeouts(const xTSocketTimeouts&) = default;
  xTSocketTimeouts& operator=(const xTSocketTimeouts&) = default;

  // The entry's milliseconds, or null when it is not set (the wait polls).
  const int* get(int kind) const;
  // Null clears the entry.
  void set(int kind, const int* ms);
  // A new table with the same entries, owned by the caller.
  xTSocketTimeouts* clone() const;

 private:
  struct sTEntry {
    bool set;
    int ms;
  };
  static std::size_t index_of(int kind);

  std::vector<sTEntry> entries_;
};

}  // namespace kel
