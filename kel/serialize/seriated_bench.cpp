// Throughput of the body encoding: a typical request body (folder, user,
// statement), an answer with many small items, and one large string, each
// encoded and decoded; beside them the baselines that the store is measured
// against: a plain copy of a body's bytes for decoding (speed, and the bytes
// held per body byte), and a coder that writes the same values straight into
// a byte vector with memcpy for encoding.
// Run: build/<cfg>/bin/packlet2_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "kel/serialize/seriated_alloc_probe.h"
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

// ---- decode: memory and speed beside a plain copy ----

// An 8 MiB body of one record over and over: empty int32 arrays, bools, or
// the records of an answer row (int32, 12-byte string, double, bool).
std::vector<char> Body(int kind) {
  static const char* const records[] = {
      "\x27\x00\x00\x00\x00",
      "\x01\x01",
      "\x07\x01\x00\x00\x00"
      "\x16\x0C\x00\x00\x00"
      "customer-001"
      "\x0C\x00\x00\x00\x00\x00\x00\xF0\x3F"
      "\x01\x01",
  };
  static const std::size_t sizes[] = {5, 2, 5 + 17 + 9 + 2};
  std::vector<char> body;
  constexpr std::size_t kBody = 8 << 20;
  body.reserve(kBody);
  while (body.size() + sizes[kind] <= kBody) body.insert(body.end(), records[kind], records[kind] + sizes[kind]);
  return body;
}

const char* const kBodyNames[] = {"empty arrays", "bools", "answer rows"};

void BM_DecodeBody(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::vector<char> body = Body(kind);
  double held = 0;
  for (auto _ : state) {
    const std::size_t before = kel::test::AllocatedNow();
    kel::test::ResetAllocationPeak();
    kel::xTSeriatedBuff b(body);
    benchmark::DoNotOptimize(b.size());
    held = static_cast<double>(kel::test::AllocationPeak() - before);
  }
  state.SetLabel(kBodyNames[kind]);
  state.counters["held_per_body_byte"] = held / static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeBody)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CopyBody(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::vector<char> body = Body(kind);
  for (auto _ : state) {
    std::vector<char> copy(body);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetLabel(kBodyNames[kind]);
  state.counters["held_per_body_byte"] = 1.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CopyBody)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// ---- encode: the buffer beside a memcpy coder ----

constexpr int kAnswerRows = 1000;

void BM_EncodeAnswer(benchmark::State& state) {
  const std::string name = "customer-001";
  std::size_t size = 0;
  for (auto _ : state) {
    kel::xTOutSerialize w;
    for (int i = 0; i < kAnswerRows; ++i) {
      w.add_int32(i);
      w.add_string(name);
      w.add_double(1.0 + i);
      w.add_bool((i & 1) != 0);
    }
    std::vector<char> out;
    w.GetSeriatedData(out);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeAnswer);

// The same bytes, each value copied straight into the output.
void BM_EncodeAnswerMemcpyCoder(benchmark::State& state) {
  const std::string name = "customer-001";
  std::size_t size = 0;
  auto put = [](std::vector<char>& out, char type, const void* p, std::size_t n) {
    out.push_back(type);
    const std::size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, p, n);
  };
  for (auto _ : state) {
    std::vector<char> out;
    for (int i = 0; i < kAnswerRows; ++i) {
      const std::int32_t v = i;
      put(out, 0x07, &v, 4);
      const auto n = static_cast<std::uint32_t>(name.size());
      put(out, 0x16, &n, 4);
      const std::size_t at = out.size();
      out.resize(at + name.size());
      std::memcpy(out.data() + at, name.data(), name.size());
      const double d = 1.0 + i;
      put(out, 0x0C, &d, 8);
      const char truth = (i & 1) != 0 ? 1 : 0;
      put(out, 0x01, &truth, 1);
    }
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeAnswerMemcpyCoder);

}  // namespace

// The allocator keeps freed memory instead of handing it back to the system
// after every iteration: on the development VM each new page costs tens of
// microseconds, which would measure the kernel rather than the coders, and
// a server's heap stays warm in the same way.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
