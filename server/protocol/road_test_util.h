// What the listener's tests share: a host of their own over a configuration
// in a folder of their own, a raw loopback peer that sends exactly the bytes
// a test gives it, a real database behind a gate and a clock, and a bounded
// wait for what another thread does.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "kel/core/sync/sync.h"
#include "localization/test_files.h"
#include "server/app/host_interfaces.h"
#include "server/config/config.h"
#include "server/config/log.h"
#include "server/config/stat.h"
#include "server/db/database.h"
#include "server/app/testing/local_host.h"
#include "tools/tarnproto/tarn_client.h"

namespace tarn::road {

using TestHost = xTLocalHost;

// Waits (in steps of a few milliseconds) until `done` holds, at most
// `bound`; the result is whether it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The whole frame of a request, as a client sends it.
inline std::string Frame(const tool::sTRequest& r) {
  std::vector<char> out;
  tool::AppendFrameHeader(out, r.type, static_cast<std::uint32_t>(r.body.size()));
  out.insert(out.end(), r.body.begin(), r.body.end());
  return std::string(out.begin(), out.end());
}

// A plain loopback connection that sends exactly the bytes it is given.
class RawPeer {
 public:
  enum eTOutcome { kAnswered, kClosed, kTimedOut };

  explicit RawPeer(int port, int timeout_ms = 20000) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }
  bool Send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One answer frame into `frame`; kClosed when the server closed (or
  // reset) the connection before a whole frame came.
  eTOutcome Read(std::string& frame) {
    frame.clear();
    std::size_t want = 32;
    char buffer[4096];
    while (frame.size() < want) {
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, want - frame.size()), 0);
      if (n < 0 && errno == EINTR) continue;  // what came before stays
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return kClosed;
      if (n < 0) return kTimedOut;
      frame.append(buffer, static_cast<std::size_t>(n));
      if (frame.size() == 32) {
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<unsigned char>(frame[24 + i])) << (8 * i);
        want = 32 + size;
      }
    }
    return kAnswered;
  }
  // The answer of one whole request.
  eTOutcome Exchange(const tool::sTRequest& r, tool::sTAnswer& answer) {
    std::string frame;
    if (!Send(Frame(r))) return kClosed;
    const eTOutcome got = Read(frame);
    if (got == kAnswered) {
      answer.type = static_cast<signed char>(frame[20]);
      answer.body.assign(frame.begin() + 32, frame.end());
    }
    return got;
  }

 private:
  int fd_;
};

// One line of the tool's description of an answer ("value: 42").
inline std::string Item(const tool::sTRequest& r, const tool::sTAnswer& a, const std::string& name) {
  if (a.type != tool::kAnswer) return "error: " + tool::ErrorText(a);
  for (const std::string& line : tool::DescribeAnswer(r, a)) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

// A clock that moves only when a test moves it, and counts its readings:
// the listener reads it once per open database at every housekeeping.
class TestClock {
 public:
  xTSteadyClock Function() {
    return [this] {
      ++reads_;
      return now_.load();
    };
  }
  void Advance(std::int64_t ms) { now_ += ms; }
  long Reads() const { return reads_.load(); }

 private:
  std::atomic<std::int64_t> now_{1000000000};
  std::atomic<long> reads_{0};
};

// Holds statements back until the test opens it, so that a request keeps its
// database and its executor as long as a test needs (at most 30 s).
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(m_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// The statement that waits at the gate instead of reaching the engine.
inline const char* const kGatedSql = "SELECT 'gate'";

// A real database with the gate in front of its statements, and an idle
// reading that fails once `fail_idle` is set (as a broken lock would).
class GatedDatabase final : public xIDatabase {
 public:
  GatedDatabase(xIDatabase* real, Gate& gate, std::atomic<bool>& fail_idle)
      : real_(real), gate_(gate), fail_idle_(fail_idle) {}

  kel::xTChrono LastUse() override { return real_->LastUse(); }
  bool IsBusy() override { return real_->IsBusy(); }
  void Exec(const sTRequestContext& c, const std::string& sql) override {
    if (sql == kGatedSql) return gate_.Pass();
    real_->Exec(c, sql);
  }
  void NextValue(const sTRequestContext& c, const std::string& name, bool& unknown, std::uint32_t& value) override {
    real_->NextValue(c, name, unknown, value);
  }
  std::uint32_t NextValueFromMax(const sTRequestContext& c, const std::string& name, const Pairs& pairs) override {
    return real_->NextValueFromMax(c, name, pairs);
  }
  void SaveQuery(const sTRequestContext& c, const std::string& sql, const std::string& table,
                 const std::string& type) override {
    real_->SaveQuery(c, sql, table, type);
  }
  bool Lock(const sTRequestContext& c, const std::string& table, int record, std::string& owner) override {
    return real_->Lock(c, table, record, owner);
  }
  bool Unlock(const sTRequestContext& c, const std::string& table, int record) override {
    return real_->Unlock(c, table, record);
  }
  void UnlockAll(const sTRequestContext& c) override { real_->UnlockAll(c); }
  std::int64_t IdleMilliseconds() override {
    if (fail_idle_.load()) throw kel::sync_obj_error("database lock failed", 22);
    return real_->IdleMilliseconds();
  }
  void Interrupt() override { real_->Interrupt(); }

 private:
  std::unique_ptr<xIDatabase> real_;
  Gate& gate_;
  std::atomic<bool>& fail_idle_;
};

}  // namespace tarn::road
