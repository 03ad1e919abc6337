// The seeded table hash: bytes per second of TableHash over keys of a few
// lengths, and a standard hash set of request-like ids keyed by TextHash
// beside the same set under the standard library's fixed hash.
//
//   bench_table_hash [--benchmark_filter=Set]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/table_hash.h"

namespace {

// Ids shaped like document ids and chunk ids ("src/x/file12.py:L340").
std::vector<std::string> Ids(size_t n) {
  std::mt19937_64 rng(11);
  const char* dirs[] = {"src/", "docs/", "tests/unit/", "include/morix/"};
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::string(dirs[rng() % 4]) + "file" + std::to_string(rng() % 5000) + ".py:L" +
                  std::to_string(i));
  }
  return out;
}

void BM_TableHash(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<std::string> keys;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 1024; ++i) {
    std::string k(len, 'a');
    for (char& c : k) c = static_cast<char>('a' + rng() % 26);
    keys.push_back(std::move(k));
  }
  const uint64_t seed = morix::RandomSeed();
  uint64_t acc = 0;
  for (auto _ : state) {
    for (const std::string& k : keys) acc += morix::TableHash(k, seed);
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * keys.size() * len));
}
BENCHMARK(BM_TableHash)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(128);

template <class Hash>
void BM_SetOfIds(benchmark::State& state) {
  const std::vector<std::string> ids = Ids(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_set<std::string_view, Hash> seen;
    seen.reserve(ids.size());
    for (const std::string& id : ids) seen.insert(id);
    size_t found = 0;
    for (const std::string& id : ids) found += seen.contains(id);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}
BENCHMARK_TEMPLATE(BM_SetOfIds, morix::TextHash)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_SetOfIds, std::hash<std::string_view>)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
