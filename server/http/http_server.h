// The status server: a small HTTP/1.0 view of the running server for
// administrators, on a thread of its own, one connection at a time.
//
// It serves "log" (the server log) and "trace" (the request trace) as plain
// text, and every other path as a file of the status folder; HTML pages that
// announce "statistics" or "version" in their keywords meta tag get the
// live values filled in (status_page.h). A path that leaves the folder (by
// its text, "..", judged ignoring letter case; or through a link whose
// target, read as text, leads out, judged before the target is looked at)
// and a file that cannot be read get an error page with status 200. Each connection reads one request and gets
// one response; then it is closed.
//
// Bounds: a connection has 100 ms for its first byte and 10 s for its whole
// request head, and 60 s for its response, of which 100 ms for taking its
// first byte and 10 s at most between bytes taken after that (taken: the
// peer's system has them, seen as room to send or as a shrinking queue of
// bytes not yet acknowledged); the response is cut off when the server
// stops. HTML pages up to 1 MiB are read whole
// and filled; other files, and larger pages unfilled, are sent in pieces,
// exactly as many bytes as Content-length says (the size when the file was
// opened). A response cut short (by a bound, a stop or a file that shrank)
// is logged with the bytes sent and counted as an error, not as a request.
//
// Errors: the factory throws tarn::srv_error when the thread cannot listen
// (the port in use, say). A failure while answering one connection ends
// that connection only, is counted and logged. Check throws the error that
// ended the thread. Threads: construction, Check and destruction on one
// thread (the host's); the destructor stops and joins the status thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kel/core/fd/unique_fd.h"
#include "kel/kel_thread2/kel_thread2.h"
#include "server/http/status_page.h"

namespace kel {
class xIClientSocket;
class xIManualEvent;
}  // namespace kel

namespace tarn {

class xIServiceHost;
class xTConfig;
class srv_error;

class xIHTTPServer {
 public:
  // A running status server on [HTTP] Port (0: a port the system picks);
  // the caller owns it.
  static xIHTTPServer* Factory(xIServiceHost* host, const xTConfig& config);

  virtual ~xIHTTPServer() = default;
  // Returns while the thread runs; throws srv_error once it has ended.
  virtual void Check() = 0;
  // The port the server listens on.
  virtual int BoundPort() const = 0;
};

// The body of one response: a buffer, or an open file to send in pieces.
struct sTResponseBody {
  std::string content_type;
  std::vector<char> bytes;
  kel::UniqueFd fd;         // the open file, when there is one
  std::uint64_t size = 0;   // of the file, when fd is set
  sTResponseBody() = default;
  sTResponseBody(const sTResponseBody&) = delete;
  sTResponseBody& operator=(const sTResponseBody&) = delete;
};

// How far one response got: bytes of the connection and of the body.
struct sTResponseProgress {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point taken;  // the start, then the last bytes taken
  int queued = -1;                              // not yet taken by the peer, -1 unknown
  std::uint64_t sent = 0;                       // head and body
  std::uint64_t body_size = 0;                  // Content-length
  std::uint64_t body_sent = 0;
};

class xTHTTPServer final : public xIHTTPServer, public kel::xIThreadBody {
 public:
  // How long a peer may take nothing of a response before it is dropped.
  static constexpr std::chrono::milliseconds kIdleSendLimit{10000};

  // `idle_send_limit` is a seam for tests; the server's own is kIdleSendLimit.
  xTHTTPServer(xIServiceHost* host, const xTConfig& config,
               std::chrono::milliseconds idle_send_limit = kIdleSendLimit);
  ~xTHTTPServer() override;
  xTHTTPServer(const xTHTTPServer&) = delete;
  xTHTTPServer& operator=(const xTHTTPServer&) = delete;

  void Check() override;
  int BoundPort() const override { return bound_port_.load(); }
  int Run(int arg) override;

  // Fills the markers of an HTML template with the live values.
  void FillPage(const std::string& content_type, std::vector<char>& body);
  // What a GET of `path` answers (the path as the request line gives it).
  void Serve(const std::string& path, sTResponseBody& body);

 private:
  void Listen();
  void Handle(kel::xIClientSocket& client);
  std::string ReadRequest(kel::xIClientSocket& client);
  sTResponseProgress Send(kel::xIClientSocket& client, sTResponseBody& body);
  bool SendBytes(kel::xIClientSocket& client, std::vector<char>& bytes,
                 sTResponseProgress& progress);
  void StoreError(const srv_error& error);
  xTMarkerValues StatisticsValues();
  xTMarkerValues VersionValues();

  xIServiceHost* host_;
  int port_;
  std::wstring folder_;
  const xTConfig& config_;
  const std::chrono::milliseconds idle_send_limit_;
  std::unique_ptr<kel::xIThread> thread_;
  std::unique_ptr<srv_error> error_;
  std::unique_ptr<kel::xIManualEvent> started_;
  std::unique_ptr<kel::xIManualEvent> stop_;
  std::atomic<int> bound_port_{0};
};

// The error page of `text` (localised, any outside text in it escaped).
void MakeErrorPage(const std::wstring& text, std::string& content_type, std::vector<char>& body);

}  // namespace tarn
