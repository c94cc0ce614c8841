// One frame of the client protocol, held in memory: a 32-byte header
// ("TARNVAL2", "1001", the type byte at offset 20, the body size as a
// little-endian uint32 at offset 24, the rest reserved) and the body, the
// byte encoding of a kel::xTSeriatedBuff.
//
// Ownership: Factory and Receive return a new message that the caller owns;
// between threads a message travels only in a kel::xTCountedPtr, and is used
// by one thread at a time (it has no lock).
//
// Errors: a bad frame is tarn::msg_error with one of the fixed texts below;
// socket failures are kel::socket_error, passed on unchanged. Receive deletes
// the half-read message before anything leaves it.
//
// Memory: the body is never allocated ahead of its bytes. A header that
// announces 60 MiB costs what has arrived so far, in steps that at most
// double it, so a peer that sends bare headers holds almost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/socket_packet.h"
#include "kel/serialize/seriated_buff.h"
#include "server/dispatch/message_type.h"

namespace tarn {

inline constexpr unsigned kMessageHeaderSize = 32;
inline constexpr std::uint32_t kMessageMaxBody = 62914560;  // 60 MiB

// The frame texts: "no message header", "no message magic", "message version
// mismatch", "invalid message type", "message data too big", "message tail
// timeout exceed", "wrong data size in message header", "send message
// timeout".
class msg_error : public std::runtime_error {
 public:
  explicit msg_error(const std::string& text) : std::runtime_error(text) {}
};

class xIMessage {
 public:
  virtual ~xIMessage() = default;
  // The signed type byte; 0 while fewer than 32 bytes are held.
  virtual int GetType() const = 0;
  // The body: [GetData, GetDataEnd).
  virtual const char* GetData() const = 0;
  virtual const char* GetDataEnd() const = 0;
  // Appends the encoding of every item of `body` and sets the size field.
  virtual void AppendData(const kel::xTSeriatedBuff& body) = 0;
  // All held bytes; throws msg_error "send message timeout" when a send
  // wait runs out.
  virtual void Send(kel::xIClientSocket& socket) = 0;

  // A header of `type` with body size 0.
  static xIMessage* Factory(int type);
  // One frame off the socket, or null when no bytes came within the first
  // wait (bytes that came before a wait ran out are dropped).
  static xIMessage* Receive(kel::xIClientSocket& socket);
};

class xTMessage final : public xIMessage {
 public:
  xTMessage() = default;
  xTMessage(const xTMessage&) = delete;
  xTMessage& operator=(const xTMessage&) = delete;

  int GetType() const override;
  const char* GetData() const override;
  const char* GetDataEnd() const override;
  void AppendData(const kel::xTSeriatedBuff& body) override;
  void Send(kel::xIClientSocket& socket) override;

  kel::socket_packet& Packet() { return packet_; }
  const kel::socket_packet& Packet() const { return packet_; }

 private:
  kel::socket_packet packet_;
};

// A large body and its decoded form are many blocks that the allocator keeps
// for reuse once they are freed, in the arenas of the threads that freed
// them. After a request with a body of at least kLargeBody bytes, the
// executor that ran it (once it has let go of it) and the connection that
// sent it (once the answer is sent) give the free memory back to the system,
// so that a burst of large requests does not leave the server holding it.
// Only then: a trim walks the whole heap.
inline constexpr std::size_t kLargeBody = 4 * 1024 * 1024;
void ReturnFreeMemory();
// Called once at the start, before any thread: blocks of 1 MiB and more
// (the growing buffer of a body as it arrives, the item list of a decoded
// one) get mappings of their own, returned whole when freed. By default the
// allocator raises that bound up to 32 MiB after such a block is freed, and
// then keeps them in the arenas of the connection threads, at the top of
// each, where no trim reaches.
void SetLargeBlockPolicy();

}  // namespace tarn
