// tarnload: N connections x M requests of one kind against a tarnval2 server,
// with requests per second, latency percentiles and errors, beside a raw
// loopback ping-pong of the same frame sizes measured in the same run (plain
// send and recv, one thread per connection on both sides), so that the
// figure reads as a ratio to what the machine's loopback can do at all.
// Every run is bounded in count (-n) and in time (--max-seconds).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tarnproto/load.h"
#include "tools/tarnproto/tarn_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::tool::sTRequest;

// Builds each connection's requests from the options, prepares tables, generators and locks in
// every database folder over one set-up connection, then hands connections times requests to
// RunLoad with a deadline, while xTProgress reports the shared counters from a thread of its own.
// The set-up exchange of the first request also measures the frame sizes that RunPingPong then
// uses for the loopback baseline, and the printed ratios compare the two runs. xTWorkload keeps a
// reference to the options, so the options must outlive it. Exit codes: 2 for a bad command line,
// a failed server run or broken connections, 1 for any error answer, else 0.
const char kUsage[] =
    "usage: tarnload [options]\n"
    "  --host ADDR --port N            the server (default host 127.0.0.1)\n"
    "  --tls LEVEL --cert F --key F --ca F   TLS with a client certificate\n"
    "                                  (key password from $TARN_KEY_PASSWORD)\n"
    "  --db FOLDER [--user NAME]       database folder as the server sees it; given\n"
    "                                  more than once, connection c uses the c-th\n"
    "                                  folder in turn\n"
    "  --kind gen|select|lock|insert|save|mix   what each request does (default gen):\n"
    "                                  gen type 4, select a type-3 one-row SELECT,\n"
    "                                  insert type-3 one-row INSERTs into a table of\n"
    "                                  each connection, save type 6, lock type 7\n"
    "  -c N                            connections (default 8)\n"
    "  -n M                            requests per connection (default 1000)\n"
    "  --table NAME                    table the run creates and uses (default tarnload)\n"
    "  --max-seconds S                 stop the run after S seconds (default 120)\n"
    "  --no-baseline                   skip the raw loopback ping-pong\n"
    "  --quiet                         no progress line\n";

// Always prints a reason before the usage, and exits with 2.
[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "tarnload: " << why << "\n" << kUsage;
  std::exit(2);
}

// dbs holds each --db in the order given; connections pick from it by their index.
struct sTOptions {
  tarn::tool::sTEndpoint endpoint;
  std::vector<std::string> dbs;
  std::string user = "tarnload", kind = "gen", table = "tarnload";
  int connections = 8, requests = 1000, max_seconds = 120;
  bool baseline = true, quiet = false;
};

// The request that connection c sends as its i-th.
class xTWorkload {
 public:
  explicit xTWorkload(const sTOptions& o) : o_(o) {}

  // The record is c * 1000000 + i / 2, so with kind lock an even i locks a record and the next odd
  // i unlocks the same one: c = 3, i = 6 locks 3000003 and i = 7 unlocks it.
  sTRequest Make(int c, int i) const {
    const std::string& db = DbOf(c);
    const std::string& u = o_.user;
    const std::uint32_t record = static_cast<std::uint32_t>(c) * 1000000u + static_cast<std::uint32_t>(i / 2);
    std::string kind = o_.kind;
    // The mix cycle over i % 5: 0 gen, 1 lock, 2 insert, 3 lock, 4 save; whether a lock step locks
    // or unlocks still follows i % 2.
    if (kind == "mix") {
      static const char* const kCycle[] = {"gen", "lock", "insert", "lock", "save"};
      kind = kCycle[i % 5];
    }
    if (kind == "gen") return tarn::tool::NextValueRequest(db, u, "tarnload_gen");
    // Reads the row with id 2 from the _sel table that preparation fills with ids 1 to 10.
    if (kind == "select") return tarn::tool::SqlRequest(db, u, "SELECT * FROM " + o_.table + "_sel WHERE id = 2");
    if (kind == "lock") {
      return i % 2 == 0 ? tarn::tool::LockRequest(db, u, o_.table, record)
                        : tarn::tool::UnlockRequest(db, u, o_.table, record);
    }
    // Row values i, c and "row i" go into this connection's own table.
    if (kind == "insert") {
      return tarn::tool::SqlRequest(db, u, "INSERT INTO " + InsertTable(c) + " VALUES (" + std::to_string(i) + ", " +
                                               std::to_string(c) + ", 'row " + std::to_string(i) + "')");
    }
    // After main's kind check and the mix cycle only save reaches here; it copies _src into a
    // table per connection, e.g. tarnload_s3, in dBase format.
    return tarn::tool::SaveRequest(db, u, "SELECT * FROM " + o_.table + "_src",
                                   o_.table + "_s" + std::to_string(c), "DBASE");
  }

  // Tables and the generator that the requests use, made before the clock
  // runs, in every folder.
  void Prepare(tarn::tool::xTConnection& c) const {
    for (std::size_t f = 0; f < o_.dbs.size(); ++f) PrepareFolder(c, f);
  }

 private:
  // Connection c uses folder c modulo the number of folders: with 2 folders, c = 5 uses folder 1.
  const std::string& DbOf(int c) const { return o_.dbs[static_cast<std::size_t>(c) % o_.dbs.size()]; }
  // Each connection inserts into a table of its own, so that the figure is
  // the server's and the engine's, not one table's lock.
  std::string InsertTable(int c) const { return o_.table + "_" + std::to_string(c); }

  // Any error answer in a required step throws, which aborts the whole run before the clock
  // starts.
  void PrepareFolder(tarn::tool::xTConnection& c, std::size_t folder) const {
    auto run = [&](const sTRequest& r, bool must) {
      const tarn::tool::sTAnswer a = c.Exchange(r);
      if (must && a.type == tarn::tool::kErrorAnswer) {
        throw std::runtime_error("set-up failed: " + tarn::tool::ErrorText(a));
      }
    };
    const std::string& db = o_.dbs[folder];
    const std::string& u = o_.user;
    const bool all = o_.kind == "mix";
    if (all || o_.kind == "gen") run(tarn::tool::InitValueRequest(db, u, "tarnload_gen", {}), true);
    if (all || o_.kind == "insert") {
      // Creates only the tables of the connections that DbOf sends to this folder: with 3 folders
      // and 8 connections, folder 1 gets tables _1, _4 and _7.
      for (int k = static_cast<int>(folder); k < o_.connections; k += static_cast<int>(o_.dbs.size())) {
        const std::string t = InsertTable(k);
        run(tarn::tool::SqlRequest(db, u, "DROP TABLE IF EXISTS " + t), true);
        run(tarn::tool::SqlRequest(db, u, "CREATE TABLE " + t + " (id INTEGER, conn INTEGER, txt CHAR(20))"), true);
      }
    }
    // Not part of mix, since the mix cycle never sends a select.
    if (o_.kind == "select") {
      const std::string t = o_.table + "_sel";
      run(tarn::tool::SqlRequest(db, u, "DROP TABLE IF EXISTS " + t), true);
      run(tarn::tool::SqlRequest(db, u, "CREATE TABLE " + t + " (id INTEGER, name CHAR(30))"), true);
      for (int i = 1; i <= 10; ++i) {
        run(tarn::tool::SqlRequest(db, u, "INSERT INTO " + t + " VALUES (" + std::to_string(i) + ", 'customer " +
                                              std::to_string(i) + "')"),
            true);
      }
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
    // The timed run starts from a folder with no record locks.
    if (all || o_.kind == "lock") run(tarn::tool::UnlockAllRequest(db, u), true);
  }

  const sTOptions& o_;
};

// When not quiet, a thread wakes every 200 ms and prints the counters every 5th tick (1 s) on a
// terminal, rewriting one line with a carriage return, or every 25th tick (5 s) as separate lines
// otherwise.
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
        // Checking the flag again after the sleep keeps a line from appearing after Stop.
        if (++ticks % (tty ? 5 : 25) != 0 || stop_.load()) continue;
        std::fprintf(stderr, "%starnload: %lld/%lld requests, %lld errors%s", tty ? "\r" : "",
                     counters.done.load(), total_, counters.errors.load(), tty ? "   " : "\n");
      }
      // Sixty blanks wipe the last progress line from the terminal.
      if (tty) std::fprintf(stderr, "\r%60s\r", "");
    });
  }
  // When Start never ran, the thread is not joinable and Stop only sets the flag.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Filled by RunLoad and read by the progress thread.
  tarn::tool::sTLoadProgress counters;

 private:
  bool quiet_;
  long long total_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

tarn::tool::sTLoadResult RunServer(const sTOptions& o, const xTWorkload& w, std::size_t& req_bytes,
                                   std::size_t& ans_bytes) {
  {
    // The set-up connection lives in its own scope, so it is closed before the load begins.
    tarn::tool::xTConnection setup(o.endpoint);
    w.Prepare(setup);
    // One exchange of the first request gives the answer size for the baseline.
    const sTRequest r = w.Make(0, 0);
    const tarn::tool::sTAnswer a = setup.Exchange(r);
    // Frame sizes are the header plus the body of this one exchange.
    req_bytes = tarn::tool::kFrameHeaderSize + r.body.size();
    ans_bytes = tarn::tool::kFrameHeaderSize + a.body.size();
    // With kind lock, the measuring exchange has just locked record 0 of connection 0, so
    // unlocking everything keeps that connection's first lock from meeting it.
    if (o.kind == "lock" || o.kind == "mix")
      for (const auto& db : o.dbs) setup.Exchange(tarn::tool::UnlockAllRequest(db, o.user));
  }
  // Computed as long long: -c 100000 -n 100000 gives 10000000000, more than an int holds.
  xTProgress progress(o.quiet, static_cast<long long>(o.connections) * o.requests);
  // The deadline is max_seconds from now; the progress thread is started through the callback
  // handed to RunLoad, not here.
  tarn::tool::sTLoadResult total = tarn::tool::RunLoad(
      o.endpoint, o.connections, o.requests, [&](int c, int i) { return w.Make(c, i); },
      Clock::now() + std::chrono::seconds(o.max_seconds), &progress.counters, [&] { progress.Start(); });
  progress.Stop();
  // Frees any lock whose unlock was never sent, as when the deadline cuts the run short.
  if (o.kind == "lock" || o.kind == "mix") {
    tarn::tool::xTConnection c(o.endpoint);
    for (const auto& db : o.dbs) c.Exchange(tarn::tool::UnlockAllRequest(db, o.user));
  }
  return total;
}

// Latencies are printed in microseconds.
void Print(const char* label, const tarn::tool::sTLoadSummary& s, std::size_t count, double seconds) {
  std::printf("%-9s %zu requests in %.3f s: %.0f req/s; latency mean %.1f us, p50 %.1f, p99 %.1f, p99.9 %.1f us\n",
              label, count, seconds, s.rate, s.mean, s.p50, s.p99, s.p999);
}

int Number(const std::string& option, const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Accepts only 0 to 100000000; an overflowing text gives LONG_MAX and is refused by the upper
  // bound, and a negative level such as --tls -1 is refused.
  if (*text == '\0' || *end != '\0' || v < 0 || v > 100000000) Usage(option + " takes a number");
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  sTOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    // Unlike tarnclient there are no command words, so any word that is not a known option ends in
    // Usage.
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
      o.dbs.push_back(value());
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
  // The kind is checked before anything connects.
  static const char* const kKinds[] = {"gen", "select", "lock", "insert", "save", "mix"};
  if (std::find_if(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return o.kind == k; }) ==
      std::end(kKinds)) {
    Usage("unknown kind " + o.kind);
  }
  if (o.endpoint.port <= 0 || o.endpoint.port > 65535) Usage("--port is required (1 to 65535)");
  if (o.dbs.empty()) Usage("--db is required");
  // Number lets 0 through, so zero connections or requests are refused here.
  if (o.connections < 1 || o.requests < 1) Usage("-c and -n must be at least 1");
  if (const char* pw = std::getenv("TARN_KEY_PASSWORD")) o.endpoint.key_password = pw;
  // TLS settings are applied once, to the endpoint that every connection copies from the options.
  if (o.endpoint.security_level > 0) tarn::tool::ApplyTlsSettings(o.endpoint);

  // The temporary string behind c_str lives until the end of this full expression, so printf still
  // reads it.
  std::printf("tarnload: kind %s, %d connections x %d requests, %zu folder(s), %s\n", o.kind.c_str(), o.connections,
              o.requests, o.dbs.size(),
              o.endpoint.security_level > 0 ? ("TLS level " + std::to_string(o.endpoint.security_level)).c_str()
                                            : "plain TCP");
  const xTWorkload work(o);
  std::size_t req_bytes = 0, ans_bytes = 0;
  tarn::tool::sTLoadResult server;
  try {
    server = RunServer(o, work, req_bytes, ans_bytes);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "tarnload: %s\n", ex.what());
    return 2;
  }
  // Counts come from the latency samples, not from -c times -n.
  const std::size_t answered = server.latency_us.size();
  const tarn::tool::sTLoadSummary s = tarn::tool::Summarise(server);
  Print("server:", s, answered, server.seconds);
  std::printf("          %lld error answers, %lld broken connections%s%s\n", server.error_answers, server.failures,
              server.first_failure.empty() ? "" : "; first: ", server.first_failure.c_str());
  if (o.baseline) {
    try {
      // Uses the same connection and request counts and the frame sizes measured above; a failure
      // here is only reported and leaves the exit code as it is.
      tarn::tool::sTLoadResult raw = tarn::tool::RunPingPong(o.connections, o.requests, req_bytes, ans_bytes);
      const std::size_t n = raw.latency_us.size();
      const tarn::tool::sTLoadSummary b = tarn::tool::Summarise(raw);
      std::printf("baseline: raw loopback ping-pong of %zu-byte requests and %zu-byte answers\n", req_bytes, ans_bytes);
      Print("", b, n, raw.seconds);
      // Ratios only when the baseline has a rate and a p50 above 0, and the p99 ratio shows 0 when
      // the baseline's p99 is 0, so nothing is divided by zero.
      if (b.rate > 0 && b.p50 > 0) {
        std::printf("ratio:    %.3f of the baseline's rate; p50 latency %.2fx, p99 %.2fx the baseline's\n",
                    s.rate / b.rate, s.p50 / b.p50, b.p99 > 0 ? s.p99 / b.p99 : 0.0);
      }
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "tarnload: baseline: %s\n", ex.what());
    }
  }
  // Broken connections outweigh error answers in the exit code.
  if (server.failures > 0) return 2;
  return server.error_answers > 0 ? 1 : 0;
}
