// Load runs for the project's measuring tools: N connections each sending
// M requests one at a time to a tarnval2 server, and the same number of
// exchanges of the same frame sizes over plain loopback sockets against an
// echo of our own (the baseline of what the machine can do at all), with
// their rates and latency percentiles.
//
// Every run is bounded: in count, and the server run also by a deadline.
// Threads: each run makes one thread per connection (and per echo) and
// joins them all before it returns. Errors: a connection that cannot be
// made throws; a connection that breaks during the run ends its own
// requests and is counted in `failures`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/tarnproto/tarn_client.h"

namespace tarn::tool {

struct sTLoadResult {
  std::vector<double> latency_us;  // of every answered request
  long long error_answers = 0;
  long long failures = 0;  // connections that broke
  double seconds = 0;
  std::string first_failure;
};

struct sTLoadSummary {
  double rate = 0, mean = 0, p50 = 0, p99 = 0, p999 = 0;
};

// Counters that a progress display may read while a run goes on.
struct sTLoadProgress {
  std::atomic<long long> done{0};
  std::atomic<long long> errors{0};
};

// The request that connection c sends as its i-th.
using xTRequestMaker = std::function<sTRequest(int c, int i)>;

// Opens `connections` connections, then lets all of them send their
// requests at once; each request waits for its answer before the next.
// `started` is called when the clock starts.
sTLoadResult RunLoad(const sTEndpoint& endpoint, int connections, int requests, const xTRequestMaker& make,
                     std::chrono::steady_clock::time_point deadline, sTLoadProgress* progress = nullptr,
                     const std::function<void()>& started = nullptr);

// The same exchanges with frames of req_bytes and ans_bytes over plain
// loopback sockets (send and recv, TCP_NODELAY), one echo thread each.
sTLoadResult RunPingPong(int connections, int requests, std::size_t req_bytes, std::size_t ans_bytes);

sTLoadSummary Summarise(sTLoadResult& result);

}  // namespace tarn::tool
