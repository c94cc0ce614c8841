// The database listener in this process on the real engine, measured from
// clients over loopback, each workload beside a raw loopback ping-pong of
// the same frame sizes and counts in the same run (plain send and recv, one
// echo thread per connection), printed as ratios:
//   - type 4 (next generator value) at 1, 8 and 32 connections;
//   - type 3 single-row INSERT statements at 8 connections;
//   - type 6 saves of a 100,000-row query, also beside the same save called
//     on the database object directly (the engine's own time).
//
//   server_bench [scale [executors]]   (default 1: 20,000 type-4 requests
//                                       per run; 5 executors, as shipped)
//
// Every run is bounded in count and by 120 s. The listener runs plain TCP
// with the shipped defaults otherwise, in a fresh temporary folder.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "localization/test_files.h"
#include "server/db/database.h"
#include "server/protocol/db_server.h"
#include "server/app/testing/local_host.h"
#include "tools/tarnproto/load.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tool = tarn::tool;

void Print(const char* label, tool::sTLoadResult& r) {
  const tool::sTLoadSummary s = tool::Summarise(r);
  std::printf("  %-8s %7zu in %7.3f s: %9.0f req/s; latency mean %8.1f us, p50 %8.1f, p99 %8.1f\n", label,
              r.latency_us.size(), r.seconds, s.rate, s.mean, s.p50, s.p99);
}

// One workload against the listener, then the same exchanges raw.
void Compare(const char* title, const tool::sTEndpoint& endpoint, int connections, int requests,
             const tool::xTRequestMaker& make, std::size_t answer_bytes) {
  std::printf("%s: %d connection(s) x %d requests\n", title, connections, requests);
  tool::sTLoadResult server =
      tool::RunLoad(endpoint, connections, requests, make, Clock::now() + std::chrono::seconds(120));
  if (server.failures > 0 || server.error_answers > 0) {
    std::printf("  server: %lld error answers, %lld broken connections; first: %s\n", server.error_answers,
                server.failures, server.first_failure.c_str());
  }
  const std::size_t request_bytes = tool::kFrameHeaderSize + make(0, 0).body.size();
  tool::sTLoadResult raw = tool::RunPingPong(connections, requests, request_bytes, answer_bytes);
  Print("server", server);
  Print("raw", raw);
  const tool::sTLoadSummary s = tool::Summarise(server);
  const tool::sTLoadSummary b = tool::Summarise(raw);
  if (b.rate > 0 && b.mean > 0) {
    std::printf("  ratio    rate %.3f of raw; latency mean %.2fx, p99 %.2fx raw (frames %zu and %zu bytes)\n",
                s.rate / b.rate, s.mean / b.mean, b.p99 > 0 ? s.p99 / b.p99 : 0.0, request_bytes, answer_bytes);
  }
}

void Must(tool::xTConnection& c, const tool::sTRequest& r) {
  const tool::sTAnswer a = c.Exchange(r);
  if (a.type != tool::kAnswer) {
    std::fprintf(stderr, "server_bench: set-up failed: %s\n", tool::ErrorText(a).c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 1;
  const int executors = argc > 2 ? std::atoi(argv[2]) : 5;
  if (scale < 1 || scale > 100 || executors < 1 || executors > 10) {
    std::fprintf(stderr, "usage: server_bench [scale 1..100 [executors 1..10]]\n");
    return 2;
  }
  vox_test::TempFolder work;
  const std::wstring registry = work.Write(
      "registry.ini", std::string("[SOFTWARE\\Borland\\Database Engine]\nDLLPATH = ") + ENGINE_DIR + "\n");
  setenv("TARN_REGISTRY", std::string(registry.begin(), registry.end()).c_str(), 1);
  const std::string db = work.path() + "/data";
  std::filesystem::create_directories(db);

  tarn::xTLocalHost host("[Server]\nPort=0\nSecurityLevel=0\nDataRoots=" + db + "\nExecPoolSize=" +
                         std::to_string(executors) + "\n");
  std::unique_ptr<tarn::xTDbServer> server;
  try {
    server = std::make_unique<tarn::xTDbServer>(&host, host.Config());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bench: the listener did not start: %s\n", e.what());
    return 1;
  }
  tool::sTEndpoint endpoint;
  endpoint.port = server->Port();
  endpoint.timeout_ms = 30000;
  std::printf("server_bench: listener on 127.0.0.1:%d, %d executors, scale %d\n", endpoint.port,
              host.Config().ExecPoolSize(), scale);

  tool::xTConnection setup(endpoint);
  // Type 4: a known generator moves on; the answer is a bool and a number.
  Must(setup, tool::InitValueRequest(db, "bench", "g", {}));
  const tool::xTRequestMaker next = [&](int, int) { return tool::NextValueRequest(db, "bench", "g"); };
  const std::size_t next_answer = tool::kFrameHeaderSize + setup.Exchange(next(0, 0)).body.size();
  for (const int connections : {1, 8, 32}) {
    Compare("type 4, next generator value", endpoint, connections, 20000 * scale / connections, next, next_answer);
  }

  // Type 3: single-row INSERT statements, a new text each, into one table.
  Must(setup, tool::SqlRequest(db, "bench", "CREATE TABLE ins (id INTEGER, conn INTEGER, txt CHAR(20))"));
  const tool::xTRequestMaker insert = [&](int c, int i) {
    return tool::SqlRequest(db, "bench", "INSERT INTO ins VALUES (" + std::to_string(i) + ", " + std::to_string(c) +
                                             ", 'row " + std::to_string(i) + "')");
  };
  Compare("type 3, single-row INSERT", endpoint, 8, 250 * scale, insert, tool::kFrameHeaderSize);

  // Type 6: the rows of a query saved as a new table, against the same save
  // on the database object directly.
  constexpr int kRows = 100000;
  Must(setup, tool::SqlRequest(db, "bench", "CREATE TABLE src (id INTEGER, txt CHAR(20), amount NUMERIC(8,2))"));
  Must(setup, tool::SqlRequest(db, "bench",
                               "INSERT INTO src WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < " + std::to_string(kRows) +
                                   ") SELECT i, 'source row ' || i, i * 0.25 FROM n"));
  const int saves = 3;
  const tool::xTRequestMaker save = [&](int, int) {
    return tool::SaveRequest(db, "bench", "SELECT * FROM src WHERE id > 0 ORDER BY id DESC", "dst", "DBASE");
  };
  Compare("type 6, save of a 100,000-row query as DBASE", endpoint, 1, saves, save, tool::kFrameHeaderSize);
  {
    std::unique_ptr<tarn::xIDatabase> direct(tarn::xIDatabase::Factory(db));
    tarn::sTRequestContext context;
    context.database = db;
    context.user = "bench";
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < saves; ++i) {
      direct->SaveQuery(context, "SELECT * FROM src WHERE id > 0 ORDER BY id DESC", "dst2", "DBASE");
    }
    const double each = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / saves;
    std::printf("  direct   the same save on the database object: %.1f ms each (%.0f rows/s)\n", each,
                kRows / each * 1000);
  }
  server.reset();
  return 0;
}
