/*
 * Builds tarnval2 request bodies, frames them, and takes answers apart for the tools' connections.
 * Each request builder serialises db and user first, then its own items. Finish stores the frame
 * type and lock operation with the body, so DescribeAnswer later knows which items to read back.
 * xTConnection::Exchange wraps a body in a header, sends it, then reads and checks the answer
 * header before reading the body. ApplyTlsSettings sets process-wide socket security parameters
 * rather than per-connection ones.
 */
#include "tools/tarnproto/tarn_client.h"

#include <cstring>

#include "kel/core/text/text.h"
#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"
#include "kel/serialize/serialize.h"

namespace tarn::tool {
namespace {

constexpr char kMagic[12] = {'T', 'A', 'R', 'N', 'V', 'A', 'L', '2', '1', '0', '0', '1'};

std::wstring Wide(const std::string& utf8) { return kel::Utf8ToUtf16(utf8); }

// A literal address is converted directly; anything else goes through a name lookup.
kel::inet_address Resolve(const std::string& host) {
  const std::wstring name = Wide(host);
  if (kel::isValidAddr(name)) return kel::convertStr2Addr(name, nullptr);
  return kel::getHostByName(name);
}

// Every request body starts with these two items, in this order.
void Begin(kel::xTOutSerialize& out, const std::string& db, const std::string& user) {
  out << db << user;
}

// lock_operation is kept beside the body because DescribeAnswer reads a record-lock answer
// differently for each operation.
sTRequest Finish(int type, kel::xTOutSerialize& out, int lock_operation = 0) {
  sTRequest r;
  r.type = type;
  r.lock_operation = lock_operation;
  out.GetSeriatedData(r.body);
  return r;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

void ApplyTlsSettings(const sTEndpoint& e) {
  kel::sTSocketSecurityParam p;
  p.cert_file = Wide(e.cert_file);
  p.key_file = Wide(e.key_file);
  p.ca_file = Wide(e.ca_file);
  p.key_password = Wide(e.key_password);
  kel::SetSocketSecurityParams(p);
}

// The header has the twelve magic bytes at offset 0, the type in byte 20 and the body size
// little-endian in bytes 24 to 27; every other byte is zero. For example, body_size 18 gives bytes
// 24 to 27 of 18, 0, 0, 0. The type is cut to one byte.
void AppendFrameHeader(std::vector<char>& out, int type, std::uint32_t body_size) {
  char h[kFrameHeaderSize] = {};
  std::memcpy(h, kMagic, sizeof kMagic);
  h[20] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) h[24 + i] = static_cast<char>((body_size >> (8 * i)) & 0xFF);
  out.insert(out.end(), h, h + kFrameHeaderSize);
}

sTRequest SqlRequest(const std::string& db, const std::string& user, const std::string& sql) {
  kel::xTOutSerialize out;
  Begin(out, db, user);
  out << sql;
  return Finish(kExecSql, out);
}

sTRequest NextValueRequest(const std::string& db, const std::string& user, const std::string& name) {
  kel::xTOutSerialize out;
  Begin(out, db, user);
  out << name;
  return Finish(kNextGenValue, out);
}

sTRequest InitValueRequest(const std::string& db, const std::string& user, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  kel::xTOutSerialize out;
  Begin(out, db, user);
  out << name << static_cast<std::uint32_t>(pairs.size());
  for (const auto& [table, field] : pairs) out << table << field;
  return Finish(kInitGenValue, out);
}

sTRequest SaveRequest(const std::string& db, const std::string& user, const std::string& query,
                      const std::string& table, const std::string& table_type) {
  kel::xTOutSerialize out;
  Begin(out, db, user);
  out << query << table << table_type;
  return Finish(kSaveResult, out);
}

sTRequest LockRequest(const std::string& db, const std::string& user, const std::string& table,
                      std::uint32_t record) {
  kel::xTOutSerialize out;
  Begin(out, db, user);
  // The leading int32 selects the operation: 0 here, 1 for unlock and -1 for unlock all. The same
  // value is passed to Finish as lock_operation.
  out << std::int32_t{0} << table << record;
  return Finish(kRecordLock, out, 0);
}

sTRequest UnlockRequest(const std::string& db, const std::string& user, const std::string& table,
                        std::uint32_t record) {
  kel::xTOutSerialize out;
  Begin(out, db, user);
  out << std::int32_t{1} << table << record;
  return Finish(kRecordLock, out, 1);
}

sTRequest UnlockAllRequest(const std::string& db, const std::string& user) {
  kel::xTOutSerialize out;
  Begin(out, db, user);
  // Unlock all carries no table or record.
  out << std::int32_t{-1};
  return Finish(kRecordLock, out, -1);
}

std::string ErrorText(const sTAnswer& answer) {
  kel::xTInSerialize in(answer.body);
  std::string text;
  in >> text;
  return text;
}

// Error answers return before the count check. For other types, each case reads one item per line
// it pushes, so the final check compares the items present with the items read. Types with no case
// expect an empty body and yield "ok".
std::vector<std::string> DescribeAnswer(const sTRequest& request, const sTAnswer& answer) {
  if (answer.type == kErrorAnswer) return {"error: " + ErrorText(answer)};
  kel::xTInSerialize in(answer.body);
  std::vector<std::string> lines;
  switch (request.type) {
    case kNextGenValue: {
      bool unknown = true;
      in >> unknown;
      lines.push_back("unknown: " + Bool(unknown));
      if (!unknown) {
        std::uint32_t v = 0;
        in >> v;
        lines.push_back("value: " + std::to_string(v));
      }
      break;
    }
    case kInitGenValue: {
      std::uint32_t v = 0;
      in >> v;
      lines.push_back("value: " + std::to_string(v));
      break;
    }
    // Only operations 0 and 1 read anything, so an unlock-all answer must hold no items or the
    // count check throws.
    case kRecordLock:
      if (request.lock_operation == 0) {
        bool locked = false;
        in >> locked;
        lines.push_back("locked: " + Bool(locked));
        if (!locked) {
          std::string owner;
          in >> owner;
          lines.push_back("owner: " + owner);
        }
      } else if (request.lock_operation == 1) {
        bool unlocked = false;
        in >> unlocked;
        lines.push_back("unlocked: " + Bool(unlocked));
      }
      break;
    default:
      break;
  }
  if (in.size() != lines.size()) {
    throw frame_error("answer holds " + std::to_string(in.size()) + " items, expected " +
                      std::to_string(lines.size()));
  }
  if (lines.empty()) lines.push_back("ok");
  return lines;
}

xTConnection::xTConnection(const sTEndpoint& e)
    : socket_(kel::xIClientSocket::Factory(Resolve(e.host), e.port, e.security_level)) {
  // The same timeout_ms is set for each of the kinds 0 to 2.
  for (int kind = 0; kind < 3; ++kind) socket_->set_timeout(kind, &e.timeout_ms);
}

xTConnection::~xTConnection() = default;

sTAnswer xTConnection::Exchange(const sTRequest& request) {
  // out_ is reused across calls, so it is cleared before the new frame is built in place.
  std::vector<char>& out = out_.modify_data();
  out.clear();
  AppendFrameHeader(out, request.type, static_cast<std::uint32_t>(request.body.size()));
  out.insert(out.end(), request.body.begin(), request.body.end());
  if (!socket_->send(out_)) throw frame_error("send timed out");

  // in_ is emptied so the header starts at offset 0. The body is later copied from offset
  // kFrameHeaderSize to the end of in_'s data.
  in_.resize(0);
  if (!socket_->receive_exact(in_, kFrameHeaderSize)) throw frame_error("no answer in time");
  const std::vector<char>& h = in_.get_data();
  // The first eight magic bytes and the last four are compared separately, so a foreign stream and
  // a version mismatch get different messages.
  if (std::memcmp(h.data(), kMagic, 8) != 0) throw frame_error("answer has no frame magic");
  if (std::memcmp(h.data() + 8, kMagic + 8, 4) != 0) throw frame_error("answer has another version");
  sTAnswer a;
  a.type = static_cast<signed char>(h[20]);
  if (a.type != kAnswer && a.type != kErrorAnswer) {
    throw frame_error("answer of type " + std::to_string(a.type));
  }
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<unsigned char>(h[24 + i])) << (8 * i);
  // An oversized announcement is refused before any body bytes are read. For example, a top size
  // byte of 0x10 announces 268435456, which is over 62914560.
  if (size > kMaxBodySize) throw frame_error("answer body too big: " + std::to_string(size));
  if (!socket_->receive_exact(in_, static_cast<int>(size))) throw frame_error("answer body cut off");
  a.body.assign(in_.get_data().begin() + kFrameHeaderSize, in_.get_data().end());
  return a;
}

}  // namespace tarn::tool
