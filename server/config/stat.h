// The server's running figures: start time, connections, open databases,
// database requests, status page requests and errors.
//
// The host owns one xIStat for its whole life (the counters survive restarts)
// and hands it to both servers. Every operation takes the object's mutex, so
// each one is atomic; a reader of several figures gets each at its own
// moment. The three counters wrap after 2147483647 as 32-bit ints do, without
// undefined behaviour (they count in unsigned arithmetic).
//
// The start time is kept twice: as the local time that SetStartTime is given
// (shown as such), and as the moment on the steady clock, from which
// GetUptime measures; so the up-time never goes negative or jumps when the
// wall clock is set. Errors: only the mutex throws (kel::sync_obj_error).
#pragma once

#include <cstdint>

#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/core/time/chrono.h"
#include "server/config/clock.h"

namespace tarn {

class xIStat {
 public:
  // A new statistics object with every figure 0; the caller owns it.
  static xIStat* Factory();

  virtual ~xIStat() = default;
  virtual kel::xTChrono GetStartTime() = 0;
  virtual void SetStartTime(const kel::xTChrono& t) = 0;
  virtual int GetConnectCount() = 0;
  virtual void SetConnectCount(int n) = 0;
  virtual int GetDbCount() = 0;
  virtual void SetDbCount(int n) = 0;
  virtual int GetRequestCount() = 0;
  virtual void SetRequestCount(int n) = 0;
  virtual void IncRequestCount() = 0;
  virtual int GetHttpRequestCount() = 0;
  virtual void SetHttpRequestCount(int n) = 0;
  virtual void IncHttpRequestCount() = 0;
  virtual int GetErrorCount() = 0;
  virtual void SetErrorCount(int n) = 0;
  virtual void IncErrorCount() = 0;
  // Hundredths of a second on the steady clock since the last SetStartTime;
  // 0 before the first.
  virtual std::int64_t GetUptime() = 0;
};

class xTStat final : public xIStat {
 public:
  explicit xTStat(xTSteadyClock clock = SteadyMilliseconds);
  ~xTStat() override;
  xTStat(const xTStat&) = delete;
  xTStat& operator=(const xTStat&) = delete;

  kel::xTChrono GetStartTime() override;
  void SetStartTime(const kel::xTChrono& t) override;
  int GetConnectCount() override;
  void SetConnectCount(int n) override;
  int GetDbCount() override;
  void SetDbCount(int n) override;
  int GetRequestCount() override;
  void SetRequestCount(int n) override;
  void IncRequestCount() override;
  int GetHttpRequestCount() override;
  void SetHttpRequestCount(int n) override;
  void IncHttpRequestCount() override;
  int GetErrorCount() override;
  void SetErrorCount(int n) override;
  void IncErrorCount() override;
  std::int64_t GetUptime() override;

 private:
  int Read(const std::uint32_t& value);
  void Store(std::uint32_t& value, int n);
  void Increment(std::uint32_t& value);

  kel::xTHolder<kel::xIMutex> mutex_;
  xTSteadyClock clock_;
  kel::xTChrono start_time_;
  bool started_ = false;
  std::int64_t start_steady_ms_ = 0;
  std::uint32_t connect_count_ = 0;
  std::uint32_t db_count_ = 0;
  std::uint32_t request_count_ = 0;
  std::uint32_t http_request_count_ = 0;
  std::uint32_t error_count_ = 0;
};

}  // namespace tarn
