// tarnload: N connections x M requests of one kind against a tarnval2 server,
// with requests per second, latency percentiles and errors, beside a raw
// loopback ping-pong of the same frame sizes measured in the same run (plain
// send and recv, one thread per connection on both sides), so that the
// figure reads as a ratio to what the machine's loopback can do at all.
// Every run is bounded in count (-n) and in time (--max-seconds).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/tarnproto/tarn_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::tool::sTRequest;

const char kUsage[] =
    "usage: tarnload [options]\n"
    "  --host ADDR --port N            the server (default host 127.0.0.1)\n"
    "  --tls LEVEL --cert F --key F --ca F   TLS with a client certificate\n"
    "                                  (key password from $TARN_KEY_PASSWORD)\n"
    "  --db FOLDER [--user NAME]       database folder as the server sees it\n"
    "  --kind gen|lock|insert|save|mix what each request does (default gen)\n"
    "  -c N                            connections (default 8)\n"
    "  -n M                            requests per connection (default 1000)\n"
    "  --table NAME                    table the run creates and uses (default tarnload)\n"
    "  --max-seconds S                 stop the run after S seconds (default 120)\n"
    "  --no-baseline                   skip the raw loopback ping-pong\n"
    "  --quiet                         no progress line\n";

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "tarnload: " << why << "\n" << kUsage;
  std::exit(2);
}

struct sTOptions {
  tarn::tool::sTEndpoint endpoint;
  std::string db, user = "tarnload", kind = "gen", table = "tarnload";
  int connections = 8, requests = 1000, max_seconds = 120;
  bool baseline = true, quiet = false;
};

struct sTResult {
  std::vector<double> latency_us;  // of every answered request
  long long error_answers = 0;
  long long failures = 0;  // connections that broke
  double seconds = 0;
  std::string first_failure;
};

// The request that connection c sends as its i-th.
class xTWorkload {
 public:
  explicit xTWorkload(const sTOptions& o) : o_(o) {}

  sTRequest Make(int c, int i) const {
    const std::string& db = o_.db;
    const std::string& u = o_.user;
    const std::uint32_t record = static_cast<std::uint32_t>(c) * 1000000u + static_cast<std::uint32_t>(i / 2);
    std::string kind = o_.kind;
    if (kind == "mix") {
      static const char* const kCycle[] = {"gen", "lock", "insert", "lock", "save"};
      kind = kCycle[i % 5];
    }
    if (kind == "gen") return tarn::tool::NextValueRequest(db, u, "tarnload_gen");
    if (kind == "lock") {
      return i % 2 == 0 ? tarn::tool::LockRequest(db, u, o_.table, record)
                        : tarn::tool::UnlockRequest(db, u, o_.table, record);
    }
    if (kind == "insert") {
      return tarn::tool::SqlRequest(db, u, "INSERT INTO " + o_.table + " VALUES (" + std::to_string(i) + ", " +
                                               std::to_string(c) + ", 'row " + std::to_string(i) + "')");
    }
    return tarn::tool::SaveRequest(db, u, "SELECT * FROM " + o_.table + "_src",
                                   o_.table + "_s" + std::to_string(c), "DBASE");
  }

  // Tables and the generator that the requests use, made before the clock runs.
  void Prepare(tarn::tool::xTConnection& c) const {
    auto run = [&](const sTRequest& r, bool must) {
      const tarn::tool::sTAnswer a = c.Exchange(r);
      if (must && a.type == tarn::tool::kErrorAnswer) {
        throw std::runtime_error("set-up failed: " + tarn::tool::ErrorText(a));
      }
    };
    const std::string& db = o_.db;
    const std::string& u = o_.user;
    const bool all = o_.kind == "mix";
    if (all || o_.kind == "gen") run(tarn::tool::InitValueRequest(db, u, "tarnload_gen", {}), true);
    if (all || o_.kind == "insert") {
      run(tarn::tool::SqlRequest(db, u, "DROP TABLE IF EXISTS " + o_.table), true);
      run(tarn::tool::SqlRequest(db, u, "CREATE TABLE " + o_.table + " (id INTEGER, conn INTEGER, txt CHAR(20))"),
          true);
    }
    if (all || o_.kind == "save") {
      const std::string src = o_.table + "_src";
      run(tarn::tool::SqlRequest(db, u, "DROP TABLE IF EXISTS " + src), true);
      run(tarn::tool::SqlRequest(db, u, "CREATE TABLE " + src + " (id INTEGER, txt CHAR(20))"), true);
      for (int i = 0; i < 100; ++i) {
        run(tarn::tool::SqlRequest(db, u, "INSERT INTO " + src + " VALUES (" + std::to_string(i) + ", 'source row')"),
            true);
      }
    }
    if (all || o_.kind == "lock") run(tarn::tool::UnlockAllRequest(db, u), true);
  }

 private:
  const sTOptions& o_;
};

class xTProgress {
 public:
  xTProgress(bool quiet, long long total) : quiet_(quiet), total_(total) {}
  void Start() {
    if (quiet_) return;
    thread_ = std::thread([this] {
      const bool tty = isatty(2) != 0;
      int ticks = 0;
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (++ticks % (tty ? 5 : 25) != 0 || stop_.load()) continue;
        std::fprintf(stderr, "%starnload: %lld/%lld requests, %lld errors%s", tty ? "\r" : "", done.load(), total_,
                     errors.load(), tty ? "   " : "\n");
      }
      if (tty) std::fprintf(stderr, "\r%60s\r", "");
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<long long> done{0};
  std::atomic<long long> errors{0};

 private:
  bool quiet_;
  long long total_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

sTResult RunServer(const sTOptions& o, const xTWorkload& w, std::size_t& req_bytes, std::size_t& ans_bytes) {
  {
    tarn::tool::xTConnection setup(o.endpoint);
    w.Prepare(setup);
    // One exchange of the first request gives the answer size for the baseline.
    const sTRequest r = w.Make(0, 0);
    const tarn::tool::sTAnswer a = setup.Exchange(r);
    req_bytes = tarn::tool::kFrameHeaderSize + r.body.size();
    ans_bytes = tarn::tool::kFrameHeaderSize + a.body.size();
    if (o.kind == "lock" || o.kind == "mix") setup.Exchange(tarn::tool::UnlockAllRequest(o.db, o.user));
  }
  std::vector<std::unique_ptr<tarn::tool::xTConnection>> conns;
  for (int c = 0; c < o.connections; ++c) conns.push_back(std::make_unique<tarn::tool::xTConnection>(o.endpoint));

  sTResult total;
  std::mutex m;
  xTProgress progress(o.quiet, static_cast<long long>(o.connections) * o.requests);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.max_seconds);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      sTResult mine;
      mine.latency_us.reserve(static_cast<std::size_t>(o.requests));
      std::vector<sTRequest> reqs;
      for (int i = 0; i < o.requests; ++i) reqs.push_back(w.Make(c, i));
      ++ready;
      while (!go.load()) std::this_thread::yield();
      try {
        for (int i = 0; i < o.requests && Clock::now() < deadline; ++i) {
          const Clock::time_point t0 = Clock::now();
          const tarn::tool::sTAnswer a = conns[static_cast<std::size_t>(c)]->Exchange(reqs[static_cast<std::size_t>(i)]);
          mine.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (a.type == tarn::tool::kErrorAnswer) {
            ++mine.error_answers;
            ++progress.errors;
            if (mine.first_failure.empty()) mine.first_failure = "error answer: " + tarn::tool::ErrorText(a);
          }
          ++progress.done;
        }
      } catch (const std::exception& ex) {
        ++mine.failures;
        mine.first_failure = ex.what();
      }
      std::lock_guard<std::mutex> g(m);
      total.latency_us.insert(total.latency_us.end(), mine.latency_us.begin(), mine.latency_us.end());
      total.error_answers += mine.error_answers;
      total.failures += mine.failures;
      if (total.first_failure.empty()) total.first_failure = mine.first_failure;
    });
  }
  while (ready.load() < o.connections) std::this_thread::yield();
  progress.Start();
  const Clock::time_point t0 = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  total.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  progress.Stop();
  if (o.kind == "lock" || o.kind == "mix") {
    tarn::tool::xTConnection c(o.endpoint);
    c.Exchange(tarn::tool::UnlockAllRequest(o.db, o.user));
  }
  return total;
}

bool IoExact(int fd, char* p, std::size_t n, bool reading) {
  while (n > 0) {
    const ssize_t k = reading ? ::recv(fd, p, n, 0) : ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// The same number of connections and exchanges with frames of the same
// sizes, against an echo of our own over plain sockets.
sTResult RunBaseline(const sTOptions& o, std::size_t req_bytes, std::size_t ans_bytes) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 256) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("baseline listener: ") + std::strerror(errno));
  }
  const int one = 1;
  std::vector<std::thread> servers;
  std::vector<int> client_fds;
  for (int c = 0; c < o.connections; ++c) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(std::string("baseline connect: ") + std::strerror(errno));
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fds.push_back(fd);
    const int sfd = ::accept(lfd, nullptr, nullptr);
    ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    servers.emplace_back([sfd, req_bytes, ans_bytes] {
      std::vector<char> in(req_bytes), out(ans_bytes, 'x');
      while (IoExact(sfd, in.data(), in.size(), true) && IoExact(sfd, out.data(), out.size(), false)) {
      }
      ::close(sfd);
    });
  }
  ::close(lfd);
  sTResult total;
  std::mutex m;
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < o.connections; ++c) {
    clients.emplace_back([&, c] {
      std::vector<char> out(req_bytes, 'r'), in(ans_bytes);
      std::vector<double> lat;
      lat.reserve(static_cast<std::size_t>(o.requests));
      while (!go.load()) std::this_thread::yield();
      const int fd = client_fds[static_cast<std::size_t>(c)];
      for (int i = 0; i < o.requests; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (!IoExact(fd, out.data(), out.size(), false) || !IoExact(fd, in.data(), in.size(), true)) break;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      ::shutdown(fd, SHUT_WR);
      std::lock_guard<std::mutex> g(m);
      total.latency_us.insert(total.latency_us.end(), lat.begin(), lat.end());
    });
  }
  const Clock::time_point t0 = Clock::now();
  go = true;
  for (std::thread& t : clients) t.join();
  total.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (std::thread& t : servers) t.join();
  for (int fd : client_fds) ::close(fd);
  return total;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

struct sTSummary {
  double rate = 0, mean = 0, p50 = 0, p99 = 0, p999 = 0;
};

sTSummary Summarise(sTResult& r) {
  sTSummary s;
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

void Print(const char* label, const sTSummary& s, std::size_t count, double seconds) {
  std::printf("%-9s %zu requests in %.3f s: %.0f req/s; latency mean %.1f us, p50 %.1f, p99 %.1f, p99.9 %.1f us\n",
              label, count, seconds, s.rate, s.mean, s.p50, s.p99, s.p999);
}

int Number(const std::string& option, const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 0 || v > 100000000) Usage(option + " takes a number");
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  sTOptions o;
  bool have_db = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--host") {
      o.endpoint.host = value();
    } else if (arg == "--port") {
      o.endpoint.port = Number(arg, value());
    } else if (arg == "--tls") {
      o.endpoint.security_level = Number(arg, value());
    } else if (arg == "--cert") {
      o.endpoint.cert_file = value();
    } else if (arg == "--key") {
      o.endpoint.key_file = value();
    } else if (arg == "--ca") {
      o.endpoint.ca_file = value();
    } else if (arg == "--db") {
      o.db = value();
      have_db = true;
    } else if (arg == "--user") {
      o.user = value();
    } else if (arg == "--kind") {
      o.kind = value();
    } else if (arg == "-c") {
      o.connections = Number(arg, value());
    } else if (arg == "-n") {
      o.requests = Number(arg, value());
    } else if (arg == "--table") {
      o.table = value();
    } else if (arg == "--max-seconds") {
      o.max_seconds = Number(arg, value());
    } else if (arg == "--no-baseline") {
      o.baseline = false;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else {
      Usage("unknown argument " + arg);
    }
  }
  static const char* const kKinds[] = {"gen", "lock", "insert", "save", "mix"};
  if (std::find_if(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return o.kind == k; }) ==
      std::end(kKinds)) {
    Usage("unknown kind " + o.kind);
  }
  if (o.endpoint.port <= 0 || o.endpoint.port > 65535) Usage("--port is required (1 to 65535)");
  if (!have_db) Usage("--db is required");
  if (o.connections < 1 || o.requests < 1) Usage("-c and -n must be at least 1");
  if (const char* pw = std::getenv("TARN_KEY_PASSWORD")) o.endpoint.key_password = pw;
  if (o.endpoint.security_level > 0) tarn::tool::ApplyTlsSettings(o.endpoint);

  std::printf("tarnload: kind %s, %d connections x %d requests, %s\n", o.kind.c_str(), o.connections, o.requests,
              o.endpoint.security_level > 0 ? ("TLS level " + std::to_string(o.endpoint.security_level)).c_str()
                                            : "plain TCP");
  const xTWorkload work(o);
  std::size_t req_bytes = 0, ans_bytes = 0;
  sTResult server;
  try {
    server = RunServer(o, work, req_bytes, ans_bytes);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "tarnload: %s\n", ex.what());
    return 2;
  }
  const std::size_t answered = server.latency_us.size();
  const sTSummary s = Summarise(server);
  Print("server:", s, answered, server.seconds);
  std::printf("          %lld error answers, %lld broken connections%s%s\n", server.error_answers, server.failures,
              server.first_failure.empty() ? "" : "; first: ", server.first_failure.c_str());
  if (o.baseline) {
    try {
      sTResult raw = RunBaseline(o, req_bytes, ans_bytes);
      const std::size_t n = raw.latency_us.size();
      const sTSummary b = Summarise(raw);
      std::printf("baseline: raw loopback ping-pong of %zu-byte requests and %zu-byte answers\n", req_bytes, ans_bytes);
      Print("", b, n, raw.seconds);
      if (b.rate > 0 && b.p50 > 0) {
        std::printf("ratio:    %.3f of the baseline's rate; p50 latency %.2fx, p99 %.2fx the baseline's\n",
                    s.rate / b.rate, s.p50 / b.p50, b.p99 > 0 ? s.p99 / b.p99 : 0.0);
      }
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "tarnload: baseline: %s\n", ex.what());
    }
  }
  if (server.failures > 0) return 2;
  return server.error_answers > 0 ? 1 : 0;
}
