// The client side of the tarnval2 protocol, for the project's own tools:
// build a request body, send it in a frame over a plain or TLS connection
// made with kel_socket2, read the answer frame and take its items apart.
// docs/protocol.md describes the frame and every request and answer.
//
// Ownership: a connection owns its socket and closes it with itself.
// Threads: one thread per connection; the TLS settings are process-wide
// (ApplyTlsSettings sets them once, before the first TLS connection).
// Errors: a connection that cannot be made or breaks throws kel::socket_error
// or std::runtime_error; an answer frame that is not a frame of this protocol
// throws tarn::tool::frame_error; an answer whose items do not fit its
// request throws kel::serialize_error.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/socket_packet.h"

namespace tarn::tool {

class frame_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kFrameHeaderSize = 32;
inline constexpr std::uint32_t kMaxBodySize = 62914560;
enum eTFrameType : int {
  kAnswer = 1,
  kErrorAnswer = 2,
  kExecSql = 3,
  kNextGenValue = 4,
  kInitGenValue = 5,
  kSaveResult = 6,
  kRecordLock = 7,
};

struct sTEndpoint {
  std::string host = "127.0.0.1";
  int port = 0;
  int security_level = 0;  // 0 plain TCP, above 0 TLS at that level
  std::string cert_file, key_file, ca_file;
  std::string key_password;  // never printed
  int timeout_ms = 60000;    // connect-independent waits: each receive and send
};

// Sets the socket library's process-wide TLS files and password.
void ApplyTlsSettings(const sTEndpoint& endpoint);

// The header of a frame of `type` announcing `body_size` bytes.
void AppendFrameHeader(std::vector<char>& out, int type, std::uint32_t body_size);

// What a request is: its frame type, body, and what its answer holds.
struct sTRequest {
  int type = 0;
  int lock_operation = 0;  // type 7 only
  std::vector<char> body;
};

sTRequest SqlRequest(const std::string& db, const std::string& user, const std::string& sql);
sTRequest NextValueRequest(const std::string& db, const std::string& user, const std::string& name);
sTRequest InitValueRequest(const std::string& db, const std::string& user, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& pairs);
sTRequest SaveRequest(const std::string& db, const std::string& user, const std::string& query,
                      const std::string& table, const std::string& table_type);
sTRequest LockRequest(const std::string& db, const std::string& user, const std::string& table,
                      std::uint32_t record);
sTRequest UnlockRequest(const std::string& db, const std::string& user, const std::string& table,
                        std::uint32_t record);
sTRequest UnlockAllRequest(const std::string& db, const std::string& user);

struct sTAnswer {
  int type = 0;  // kAnswer or kErrorAnswer
  std::vector<char> body;
};

// The answer's items as lines "name: value" (texts as the server sent
// them, Windows-1251), or the error text of an error answer.
std::vector<std::string> DescribeAnswer(const sTRequest& request, const sTAnswer& answer);
std::string ErrorText(const sTAnswer& answer);

class xTConnection {
 public:
  explicit xTConnection(const sTEndpoint& endpoint);
  ~xTConnection();
  xTConnection(const xTConnection&) = delete;
  xTConnection& operator=(const xTConnection&) = delete;

  // Sends one request frame and waits for its answer frame.
  sTAnswer Exchange(const sTRequest& request);

 private:
  std::unique_ptr<kel::xIClientSocket> socket_;
  kel::socket_packet out_;
  kel::socket_packet in_;
};

}  // namespace tarn::tool
