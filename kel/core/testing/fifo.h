// Test helper: a FIFO at a file's name, and a bounded check that a call
// made on it returns without a peer.
//
// An open of a FIFO for reading waits for a writer, and one for writing for
// a reader; a call that waits so would hang its test. ReturnsWithoutAPeer
// makes the call while a watchdog thread waits for its end with a bound. A
// call still running then is given the peer it waits for, again for every
// open it makes (the FIFO opened for reading and writing, whatever arrives
// taken away, then closed), so that it returns and the test ends with a
// failure instead of hanging; SIGPIPE is ignored meanwhile, so that a
// writer that meets the closed end gets an error, and put back after.
// Throws std::system_error when the FIFO cannot be made.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace kel::testing {

class xTFifo {
 public:
  explicit xTFifo(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0666) != 0) throw std::system_error(errno, std::generic_category(), path_);
  }
  ~xTFifo() { ::unlink(path_.c_str()); }
  xTFifo(const xTFifo&) = delete;
  xTFifo& operator=(const xTFifo&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True when `call` returned within `limit` without anybody opening the
// FIFO at `fifo`. The call runs on the calling thread (a window's calls
// must), a watchdog beside it.
template <class Call>
bool ReturnsWithoutAPeer(const std::string& fifo, Call call,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable returned;
  std::atomic<bool> done{false};
  bool helped = false;
  std::thread watchdog([&] {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (returned.wait_for(lock, limit, [&] { return done.load(); })) return;
      helped = true;
    }
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    const bool ignoring = ::sigaction(SIGPIPE, &ignore, &saved) == 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "%s: a call still waits on the FIFO after a minute\n", fifo.c_str());
        std::abort();
      }
      const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      const auto round = std::chrono::steady_clock::now() + 100ms;
      while (peer >= 0 && !done && std::chrono::steady_clock::now() < round) {
        pollfd p{peer, POLLIN, 0};
        char sink[4096];
        if (::poll(&p, 1, 20) > 0 && ::read(peer, sink, sizeof sink) < 0 && errno != EAGAIN) break;
      }
      // A reader that waits for bytes gets its end of file from this close.
      if (peer >= 0) ::close(peer);
    }
    if (ignoring) ::sigaction(SIGPIPE, &saved, nullptr);
  });
  call();
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  returned.notify_all();
  watchdog.join();
  return !helped;
}

}  // namespace kel::testing
