// Statistics under one mutex; see stat.h.
#include "server/config/stat.h"

#include <chrono>

#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"

namespace tarn {

// Milliseconds since the steady clock's own epoch; only differences between two readings mean
// anything, and GetUptime uses exactly that.
std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

xIStat* xIStat::Factory() { return new xTStat(); }

xTStat::xTStat(xTSteadyClock clock) : mutex_(kel::xIMutex::Factory(false)), clock_(std::move(clock)) {}

xTStat::~xTStat() = default;

using Guard = kel::xTLockGuard;

// Counters are held unsigned so that Increment wraps without undefined behaviour, and the int
// conversion gives the wrapped value: 2147483648 reads as INT_MIN.
int xTStat::Read(const std::uint32_t& value) {
  Guard guard(mutex_.Get());
  return static_cast<int>(value);  // modular since C++20
}

void xTStat::Store(std::uint32_t& value, int n) {
  Guard guard(mutex_.Get());
  // A negative n is kept as its unsigned image, so -1 is stored as 4294967295, Read returns -1,
  // and one Increment gives 0.
  value = static_cast<std::uint32_t>(n);
}

void xTStat::Increment(std::uint32_t& value) {
  Guard guard(mutex_.Get());
  ++value;
}

kel::xTChrono xTStat::GetStartTime() {
  Guard guard(mutex_.Get());
  return start_time_;
}

void xTStat::SetStartTime(const kel::xTChrono& t) {
  // The steady reading is taken before the lock; uptime is measured from it, while t is only
  // stored to be shown.
  const std::int64_t now = clock_();
  Guard guard(mutex_.Get());
  start_time_ = t;
  start_steady_ms_ = now;
  started_ = true;
}

std::int64_t xTStat::GetUptime() {
  const std::int64_t now = clock_();
  Guard guard(mutex_.Get());
  // now is read before the lock, so a SetStartTime on another thread may have stored a later
  // start; that case and the case before any start give 0.
  if (!started_ || now < start_steady_ms_) return 0;
  // Milliseconds divided by 10 give hundredths, rounded down: 61230 ms gives 6123.
  return (now - start_steady_ms_) / 10;
}

// Every accessor is one locked Read, Store or Increment on its own field; connect and database
// counts have no increment.
int xTStat::GetConnectCount() { return Read(connect_count_); }
void xTStat::SetConnectCount(int n) { Store(connect_count_, n); }
int xTStat::GetDbCount() { return Read(db_count_); }
void xTStat::SetDbCount(int n) { Store(db_count_, n); }
int xTStat::GetRequestCount() { return Read(request_count_); }
void xTStat::SetRequestCount(int n) { Store(request_count_, n); }
void xTStat::IncRequestCount() { Increment(request_count_); }
int xTStat::GetHttpRequestCount() { return Read(http_request_count_); }
void xTStat::SetHttpRequestCount(int n) { Store(http_request_count_, n); }
void xTStat::IncHttpRequestCount() { Increment(http_request_count_); }
int xTStat::GetErrorCount() { return Read(error_count_); }
void xTStat::SetErrorCount(int n) { Store(error_count_, n); }
void xTStat::IncErrorCount() { Increment(error_count_); }

}  // namespace tarn
