// The frame reader and writer. The order of Receive's checks is part of the
// protocol: the first one that fails decides the error text.
#include "server/protocol/message.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tarn {
namespace {

constexpr char kMagic[12] = {'T', 'A', 'R', 'N', 'V', 'A', 'L', '2', '1', '0', '0', '1'};
constexpr unsigned kTypeOffset = 20;
constexpr unsigned kSizeOffset = 24;
// The first step of a body that has not come whole with the header.
constexpr std::uint32_t kFirstBodyStep = 64 * 1024;

std::uint32_t ReadSize(const char* header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header + kSizeOffset);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void WriteSize(char* header, std::uint32_t size) {
  for (unsigned i = 0; i < 4; ++i) header[kSizeOffset + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
}

// Checks 2 to 6 of the reader on the bytes that came first.
void CheckHeader(const std::vector<char>& bytes) {
  if (bytes.size() < kMessageHeaderSize) throw msg_error("no message header");
  if (std::memcmp(bytes.data(), kMagic, 8) != 0) throw msg_error("no message magic");
  if (std::memcmp(bytes.data() + 8, kMagic + 8, 4) != 0) throw msg_error("message version mismatch");
  const int type = static_cast<signed char>(bytes[kTypeOffset]);
  if (type < Answer || type > RecordLock) throw msg_error("invalid message type");
  if (ReadSize(bytes.data()) > kMessageMaxBody) throw msg_error("message data too big");
}

}  // namespace

xIMessage* xIMessage::Factory(int type) {
  auto message = std::make_unique<xTMessage>();
  std::vector<char>& bytes = message->Packet().modify_data();
  if (bytes.capacity() < kMessageHeaderSize) bytes.reserve(kMessageHeaderSize);
  bytes.insert(bytes.end(), kMagic, kMagic + sizeof kMagic);
  bytes.insert(bytes.end(), 8, '\0');
  bytes.push_back(static_cast<char>(type));
  bytes.insert(bytes.end(), 11, '\0');
  return message.release();
}

xIMessage* xIMessage::Receive(kel::xIClientSocket& socket) {
  auto message = std::make_unique<xTMessage>();
  kel::socket_packet& packet = message->Packet();
  if (!socket.receive(packet)) return nullptr;
  CheckHeader(packet.get_data());
  const std::uint64_t whole = kMessageHeaderSize + static_cast<std::uint64_t>(ReadSize(packet.rd_buffer()));
  // The rest of the body in steps that at most double what is held, so
  // that memory follows the bytes that really arrive.
  while (packet.size() < whole) {
    const std::uint64_t missing = whole - packet.size();
    const std::uint64_t step = std::min<std::uint64_t>(
        missing, std::max<std::uint64_t>(kFirstBodyStep, packet.size()));
    if (!socket.receive_exact(packet, static_cast<int>(step))) throw msg_error("message tail timeout exceed");
  }
  if (packet.size() != whole) throw msg_error("wrong data size in message header");
  return message.release();
}

int xTMessage::GetType() const {
  if (packet_.size() < kMessageHeaderSize) return 0;
  return static_cast<signed char>(packet_.rd_buffer()[kTypeOffset]);
}

const char* xTMessage::GetData() const {
  const char* first = packet_.get_data().data();
  if (packet_.size() < kMessageHeaderSize) return first + packet_.size();
  return first + kMessageHeaderSize;
}

const char* xTMessage::GetDataEnd() const { return packet_.get_data().data() + packet_.size(); }

void xTMessage::AppendData(const kel::xTSeriatedBuff& body) {
  std::vector<char>& bytes = packet_.modify_data();
  body.GetSeriatedData(bytes);
  WriteSize(bytes.data(), static_cast<std::uint32_t>(bytes.size() - kMessageHeaderSize));
}

void xTMessage::Send(kel::xIClientSocket& socket) {
  if (!socket.send(packet_)) throw msg_error("send message timeout");
}

void ReturnFreeMemory() { malloc_trim(0); }

void SetLargeBlockPolicy() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

}  // namespace tarn
