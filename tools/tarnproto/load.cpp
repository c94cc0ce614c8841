/*
 * Drives concurrent request load and a raw-socket baseline, and reduces their latencies to rates
 * and percentiles. RunLoad opens every xTConnection first and has one thread per connection
 * prebuild its requests. It then releases all threads together through the shared go flag, and
 * each thread merges its own sTLoadResult into one total under a mutex. RunPingPong does the same
 * with fixed-size frames over loopback TCP pairs, each pair served by its own echo thread.
 * Summarise reads a merged result and reorders its latency_us while picking percentiles.
 */
#include "tools/tarnproto/load.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarn::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Moves exactly n bytes, looping because recv and send may move fewer than asked. It returns false
// when a call fails or, when reading, when the peer has closed (recv returns 0). MSG_NOSIGNAL
// makes a send to a closed peer fail instead of raising SIGPIPE.
bool IoExact(int fd, char* p, std::size_t n, bool reading) {
  while (n > 0) {
    const ssize_t k = reading ? ::recv(fd, p, n, 0) : ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Nearest-rank pick without a full sort: nth_element puts the k-th smallest at index k and partly
// reorders v. For example, 10 samples at p 50 give k = 5, the sixth smallest. At p 100, k would
// equal the size, and the min clamps it to the last index.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

sTLoadResult RunLoad(const sTEndpoint& endpoint, int connections, int requests, const xTRequestMaker& make,
                     Clock::time_point deadline, sTLoadProgress* progress, const std::function<void()>& started) {
  // All connections are made before any thread starts, so one that cannot be made throws out of
  // RunLoad with no thread running.
  std::vector<std::unique_ptr<xTConnection>> conns;
  for (int c = 0; c < connections; ++c) conns.push_back(std::make_unique<xTConnection>(endpoint));

  sTLoadResult total;
  std::mutex m;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    // The lambda captures locals by reference, which holds only because every thread is joined
    // before RunLoad returns. make is called from all threads at once.
    threads.emplace_back([&, c] {
      sTLoadResult mine;
      mine.latency_us.reserve(static_cast<std::size_t>(requests));
      std::vector<sTRequest> reqs;
      // Requests are built before signalling ready, so building them is never timed.
      for (int i = 0; i < requests; ++i) reqs.push_back(make(c, i));
      ++ready;
      while (!go.load()) std::this_thread::yield();
      try {
        // The deadline is checked only before each request, so an exchange already in flight may
        // end after it. Requests not begun are neither timed nor counted.
        for (int i = 0; i < requests && Clock::now() < deadline; ++i) {
          const Clock::time_point t0 = Clock::now();
          const sTAnswer a = conns[static_cast<std::size_t>(c)]->Exchange(reqs[static_cast<std::size_t>(i)]);
          mine.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (a.type == kErrorAnswer) {
            ++mine.error_answers;
            if (progress != nullptr) ++progress->errors;
            if (mine.first_failure.empty()) mine.first_failure = "error answer: " + ErrorText(a);
          }
          if (progress != nullptr) ++progress->done;
        }
      } catch (const std::exception& ex) {
        ++mine.failures;
        mine.first_failure = ex.what();
      }
      // The first_failure of total keeps the first non-empty text in the order that threads reach
      // this lock.
      std::lock_guard<std::mutex> g(m);
      total.latency_us.insert(total.latency_us.end(), mine.latency_us.begin(), mine.latency_us.end());
      total.error_answers += mine.error_answers;
      total.failures += mine.failures;
      if (total.first_failure.empty()) total.first_failure = mine.first_failure;
    });
  }
  while (ready.load() < connections) std::this_thread::yield();
  if (started) started();
  // seconds runs from releasing the threads to the last join, so it includes the merging under m.
  const Clock::time_point t0 = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  total.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return total;
}

sTLoadResult RunPingPong(int connections, int requests, std::size_t req_bytes, std::size_t ans_bytes) {
  // The zeroed address asks for port 0, so the kernel picks a free loopback port. getsockname
  // writes that port back into a, which every client then connects to.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 256) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is read before close, which may change it.
    const std::string why = std::strerror(errno);
    if (lfd >= 0) ::close(lfd);
    throw std::runtime_error("baseline listener: " + why);
  }
  const int one = 1;
  std::vector<std::thread> servers;
  std::vector<int> client_fds;
  // Shutting down the client ends makes each echo thread's recv return 0, so its loop exits and
  // the join cannot hang. The fds are closed only after the joins.
  auto close_all = [&] {
    for (int fd : client_fds) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : servers) t.join();
    for (int fd : client_fds) ::close(fd);
  };
  for (int c = 0; c < connections; ++c) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // connect completes through the listen backlog, so the matching accept can run on this same
    // thread. sfd is -1 if socket or connect failed.
    const int sfd = fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
                        ? -1
                        : ::accept(lfd, nullptr, nullptr);
    if (sfd < 0) {
      const std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      ::close(lfd);
      // Tears down the pairs made in earlier iterations before throwing.
      close_all();
      throw std::runtime_error("baseline connect: " + why);
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fds.push_back(fd);
    servers.emplace_back([sfd, req_bytes, ans_bytes] {
      std::vector<char> in(req_bytes), out(ans_bytes, 'x');
      // Answers each req_bytes read with ans_bytes of 'x' until a read or write fails.
      while (IoExact(sfd, in.data(), in.size(), true) && IoExact(sfd, out.data(), out.size(), false)) {
      }
      ::close(sfd);
    });
  }
  ::close(lfd);
  sTLoadResult total;
  std::mutex m;
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      std::vector<char> out(req_bytes, 'r'), in(ans_bytes);
      std::vector<double> lat;
      lat.reserve(static_cast<std::size_t>(requests));
      while (!go.load()) std::this_thread::yield();
      const int fd = client_fds[static_cast<std::size_t>(c)];
      for (int i = 0; i < requests; ++i) {
        const Clock::time_point t0 = Clock::now();
        // A broken pair silently ends this client: nothing is counted in failures, and the broken
        // exchange is not timed.
        if (!IoExact(fd, out.data(), out.size(), false) || !IoExact(fd, in.data(), in.size(), true)) break;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> g(m);
      total.latency_us.insert(total.latency_us.end(), lat.begin(), lat.end());
    });
  }
  const Clock::time_point t0 = Clock::now();
  go = true;
  for (std::thread& t : clients) t.join();
  total.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Teardown runs after seconds is taken, so it is not timed.
  close_all();
  return total;
}

// Returns an all-zero summary when nothing was answered or no time passed, so neither division can
// be by zero. r is non-const because Percentile reorders latency_us.
sTLoadSummary Summarise(sTLoadResult& r) {
  sTLoadSummary s;
  if (r.latency_us.empty() || r.seconds <= 0) return s;
  s.rate = static_cast<double>(r.latency_us.size()) / r.seconds;
  double sum = 0;
  for (double x : r.latency_us) sum += x;
  s.mean = sum / static_cast<double>(r.latency_us.size());
  s.p50 = Percentile(r.latency_us, 50);
  s.p99 = Percentile(r.latency_us, 99);
  s.p999 = Percentile(r.latency_us, 99.9);
  return s;
}

}  // namespace tarn::tool
