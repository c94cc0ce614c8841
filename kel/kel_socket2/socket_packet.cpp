// Packets and the time-out table.
#include "kel/kel_socket2/socket_packet.h"

#include <stdexcept>

namespace kel {

socket_packet::socket_packet() : owns_(true), data_(new std::vector<char>()) {}
socket_packet::socket_packet(unsigned n) : owns_(true), data_(new std::vector<char>(n, 0)) {}
socket_packet::socket_packet(std::vector<char>& v) : owns_(false), data_(&v) {}
socket_packet::~socket_packet() { cleanup(); }

void socket_packet::cleanup() {
  if (owns_) delete data_;
  data_ = nullptr;
  owns_ = false;
}

void socket_packet::set_data(std::vector<char>& v) {
  cleanup();
  data_ = &v;
  owns_ = false;
}

void socket_packet::prepare_buffer(unsigned n) {
  data_->clear();
  data_->resize(n, 0);
}

void socket_packet::resize(unsigned n) { data_->resize(n, 0); }

unsigned socket_packet::size() const {
  return data_ == nullptr ? 0 : static_cast<unsigned>(data_->size());
}

const char* socket_packet::rd_buffer() const {
  return data_ == nullptr || data_->empty() ? nullptr : data_->data();
}

char* socket_packet::wr_buffer() { return data_ == nullptr || data_->empty() ? nullptr : data_->data(); }

datagram_packet::datagram_packet() = default;
datagram_packet::datagram_packet(std::vector<char>& v) : socket_packet(v) {}
datagram_packet::datagram_packet(std::vector<char>& v, const inet_address& address, int port)
    : socket_packet(v), port_(port), address_(address) {}
datagram_packet::~datagram_packet() = default;

xTSocketTimeouts::xTSocketTimeouts()
    : entries_{{true, 100}, {true, 10000}, {true, 10000}, {true, 10000}} {}

std::size_t xTSocketTimeouts::index_of(int kind) {
  // The text is the one that callers and logs have always shown.
  if (kind < 0 || kind > kTransportTimeout) throw std::out_of_range("invalid vector<T> subscript");
  return static_cast<std::size_t>(kind);
}

const int* xTSocketTimeouts::get(int kind) const {
  const sTEntry& e = entries_[index_of(kind)];
  return e.set ? &e.ms : nullptr;
}

void xTSocketTimeouts::set(int kind, const int* ms) {
  sTEntry& e = entries_[index_of(kind)];
  if (ms == nullptr) {
    e.set = false;
  } else {
    e.set = true;
    e.ms = *ms;
  }
}

xTSocketTimeouts* xTSocketTimeouts::clone() const { return new xTSocketTimeouts(*this); }

}  // namespace kel
