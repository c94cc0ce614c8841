// Throughput of the body encoding: a typical request body (folder, user,
// statement), an answer with many small items, and one large string, each
// encoded and decoded. Run: build/<cfg>/bin/packlet2_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kel/serialize/serialize.h"

namespace {

std::vector<char> RequestBody() {
  kel::xTOutSerialize w;
  w << std::string("/srv/data/sales") << std::string("operator")
    << std::string("SELECT * FROM orders WHERE id > 100") << std::uint32_t{1};
  std::vector<char> out;
  w.GetSeriatedData(out);
  return out;
}

void BM_EncodeRequest(benchmark::State& state) {
  for (auto _ : state) {
    kel::xTOutSerialize w;
    w << std::string("/srv/data/sales") << std::string("operator")
      << std::string("SELECT * FROM orders WHERE id > 100") << std::uint32_t{1};
    std::vector<char> out;
    w.GetSeriatedData(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeRequest);

void BM_DecodeRequest(benchmark::State& state) {
  const std::vector<char> body = RequestBody();
  for (auto _ : state) {
    kel::xTInSerialize r(body);
    std::string folder, user, sql;
    std::uint32_t kind;
    r >> folder >> user >> sql >> kind;
    benchmark::DoNotOptimize(kind);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRequest);

void BM_RoundTripManyItems(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    kel::xTOutSerialize w;
    for (int i = 0; i < n; ++i) w << std::int32_t{i} << std::string("value");
    std::vector<char> out;
    w.GetSeriatedData(out);
    kel::xTSeriatedBuff back(out);
    benchmark::DoNotOptimize(back.size());
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_RoundTripManyItems)->Arg(1000)->Arg(100000);

void BM_LargeString(benchmark::State& state) {
  const std::string big(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    kel::xTOutSerialize w;
    w << big;
    std::vector<char> out;
    w.GetSeriatedData(out);
    kel::xTSeriatedBuff back(out);
    benchmark::DoNotOptimize(back.get_string(back.begin()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big.size()));
}
BENCHMARK(BM_LargeString)->Arg(1 << 20)->Arg(60 << 20);

}  // namespace

BENCHMARK_MAIN();
