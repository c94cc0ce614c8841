// The server program as the tests meet it: an application folder of its own
// in a temporary folder (laid out as the program tests lay it out, with an
// empty data folder and a status page of figures), started in the console mode on free loopback ports, stopped
// with SIGINT or killed with SIGKILL. Plus the raw socket client that the
// tests use for bytes that no well-behaved client would send.
//
// Every wait here is bounded; a failure to start throws std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/tarnproto/tarn_client.h"

namespace tarn::testing {
class xTProgramFolder;
class xTChild;
}  // namespace tarn::testing

namespace tarn::tool::testing {

// True in the sanitizer build, where the runs are made smaller.
bool Sanitized();

// A number from the environment, or `fallback` when unset or not a number.
int EnvNumber(const char* name, int fallback);

struct sTServerOptions {
  int exec_pool = 5;
  int client_timeout_ms = 100;   // first receive and each send
  int tail_timeout_ms = 2000;    // the rest of a frame
  int answer_wait_s = 600;
  long open_files = 0;           // RLIMIT_NOFILE of the server; 0 keeps the test's
};

class xTServerProcess {
 public:
  // Lays out the application folder in a new temporary folder; the data
  // folder (DataFolder) is made empty and kept across starts.
  xTServerProcess();
  ~xTServerProcess();  // kills a running server, removes the folder
  xTServerProcess(const xTServerProcess&) = delete;
  xTServerProcess& operator=(const xTServerProcess&) = delete;

  // Starts the program and returns once both ports take connections.
  void Start(const sTServerOptions& options = {});
  // SIGINT, then waits up to `wait` for the end; returns the exit status
  // (128 + signal for a signal), or -1 when it had to be killed.
  int Stop(std::chrono::seconds wait = std::chrono::seconds(60));
  // SIGKILL and reaped.
  void Kill();
  bool Running();

  pid_t Pid() const;
  int Port() const { return port_; }
  int HttpPort() const { return http_port_; }
  const std::string& Folder() const { return root_; }
  std::string DataFolder() const { return root_ + "/data"; }
  sTEndpoint Endpoint(int timeout_ms = 30000) const;

  // What the program wrote to its terminal and to its log file.
  std::string Output() const;
  std::string LogText() const;

  // Peak and present resident memory (VmHWM, VmRSS) and the open
  // descriptors of the running program.
  long PeakKiB() const;
  long ResidentKiB() const;
  int OpenDescriptors() const;

  // The statistics figures of the status page: requests, errors,
  // connections, web, databases.
  std::map<std::string, long> Figures() const;

 private:
  long StatusKiB(const char* field) const;

  std::unique_ptr<tarn::testing::xTProgramFolder> folder_;
  std::unique_ptr<tarn::testing::xTChild> child_;
  std::string root_;
  int port_ = 0;
  int http_port_ = 0;
};

// One request sent at once from several threads, each on a connection of
// its own (`timeout_ms` for each call). Each outcome is "answered", "error: "
// and the start of the error text, or "broke: " and why; `after`, when set,
// runs next on the same connection and may add to the outcome. The request
// must live until Join.
class xTSenders {
 public:
  using After = std::function<void(int index, xTConnection& connection, std::string& outcome)>;
  xTSenders(const xTServerProcess& server, const sTRequest& request, int senders, int timeout_ms,
            After after = {});
  ~xTSenders();  // joins
  xTSenders(const xTSenders&) = delete;
  xTSenders& operator=(const xTSenders&) = delete;

  // Waits for every thread; the outcomes in the threads' order.
  std::vector<std::string> Join();

 private:
  std::vector<std::string> outcomes_;
  std::vector<std::thread> threads_;
};

// A plain TCP connection to 127.0.0.1 for raw bytes; every call is bounded
// by the given time.
class xTRawConnection {
 public:
  xTRawConnection(int port, int receive_buffer = 0, int connect_ms = 5000);
  ~xTRawConnection();
  xTRawConnection(const xTRawConnection&) = delete;
  xTRawConnection& operator=(const xTRawConnection&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Sends all of `bytes` (false when the peer is gone or `ms` ran out).
  bool Send(const std::vector<char>& bytes, int ms = 10000);
  bool Send(const char* data, std::size_t size, int ms = 10000);
  // Reads one frame; false when the connection ended or the time ran out.
  bool ReceiveFrame(sTAnswer& answer, int ms = 30000);
  // True when the server has closed the connection within `ms`, every byte before its end dropped.
  bool ClosedByPeer(int ms);
  // Closes with a reset instead of an orderly end.
  void Reset();
  void Close();

 private:
  bool Read(char* p, std::size_t n, int ms);
  int fd_ = -1;
};

// A whole request frame: header and body.
std::vector<char> Frame(const sTRequest& request);

}  // namespace tarn::tool::testing
