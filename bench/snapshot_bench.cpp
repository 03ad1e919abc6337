// Latency of the snapshot, prompt and delta operations on a 16-block
// snapshot of prose blocks (about 3 KiB each). `memo` 1 runs with the
// default token-count cache, whose memo holds the whole texts; `memo` 0
// turns that memo off, so every count is summed from the per-line memo.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "prompt/prompt.h"
#include "select/delta.h"
#include "select/snapshot.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

// Times verification, prompt rendering and delta operations on sealed snapshots of generated
// prose. Each benchmark builds a Fixture before its loop, in a fixed order: cache, line counter,
// blocks, base and target snapshots, then the prompt and delta derived from them. The fixed seed
// gives both memo settings the same text. Setup already passes the snapshots through the counter
// that the loop uses, so the loop does not start from an untouched counter.
constexpr size_t kBlocks = 16;
constexpr size_t kBlockBytes = 3000;

// Stops at the first word that reaches the size, so the result can run slightly over. About one
// word in twelve ends a line, which splits a block into many short lines. The generator is shared
// by reference, so successive calls give different text.
std::string Prose(std::mt19937& rng, size_t bytes) {
  static const char* kWords[] = {"the",     "context", "worker", "selects", "evidence", "within",  "a",
                                 "budget",  "of",      "tokens", "and",     "seals",    "it",      "into",
                                 "snapshot", "graph",  "links",  "document", "line",    "ranges",  "query",
                                 "terms",   "2024",    "v1.2",   "don't",   "(see",     "below)",  "naïve",
                                 "état",    "über",    "—",      "\"quoted\"", "path/to/file.md", "x=42;"};
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng() % std::size(kWords)];
    switch (rng() % 12) {
      case 0: s += ".\n"; break;
      case 1: s += ", "; break;
      default: s += ' ';
    }
  }
  return s;
}

Citation Cite(size_t doc, uint64_t start) {
  return Citation{"doc-" + std::to_string(doc), "src/doc-" + std::to_string(doc) + ".md", std::string(64, 'a'),
                  start, start + 40};
}

struct Fixture {
  explicit Fixture(bool memo) {
    auto c = memo ? TokenCountCache::Create(2048, 8 << 20) : TokenCountCache::Create(0, 0);
    if (!c.ok()) {
      std::fprintf(stderr, "tokenizer unavailable\n");
      std::abort();
    }
    cache = std::move(*c);
    lines = std::make_unique<LineCounter>(*cache);
    std::mt19937 rng(1);
    std::vector<EvidenceBlock> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      auto b = NewEvidenceBlock(Prose(rng, kBlockBytes), {Cite(i % 5, 1 + 50 * i), Cite((i + 1) % 5, 7)});
      blocks.push_back(*b);
    }
    // Seal takes its blocks by value, so the originals remain available for building the target.
    base = Seal(blocks, 7);
    // The target keeps twelve blocks, in another order, and adds four.
    std::vector<EvidenceBlock> next(blocks.begin() + 4, blocks.end());
    // Exchanges base blocks 4 and 9, so dropping and appending blocks alone cannot produce the
    // target's order.
    std::swap(next[0], next[5]);
    for (size_t i = 0; i < 4; ++i) {
      next.push_back(*NewEvidenceBlock(Prose(rng, kBlockBytes), {Cite(9, 100 + i)}));
    }
    target = Seal(next, 8);
    // The budget cannot bind: sixteen blocks hold about 48,000 bytes of prose, and a text has no
    // more tokens than bytes.
    prompt = *RenderPrompt(base, 1000000, *lines);
    delta = *ComputeContextDelta(base, target, *lines);
  }

  // Derives the statistics from the blocks themselves, so they agree with what is sealed. The
  // blocks are moved away only in the final call, after everything that reads them.
  ContextSnapshot Seal(std::vector<EvidenceBlock> blocks, uint64_t revision) {
    SelectionStats stats;
    stats.selected_blocks = blocks.size();
    std::vector<std::string> nodes;
    for (const EvidenceBlock& b : blocks) {
      for (const Citation& c : b.citations) nodes.push_back(c.node_id);
    }
    // std::unique drops only adjacent duplicates, hence the sort. The base's 32 citations reduce
    // to 5 distinct nodes, and the target's to 6 because its new blocks add doc-9.
    std::sort(nodes.begin(), nodes.end());
    stats.selected_sources = static_cast<uint64_t>(std::unique(nodes.begin(), nodes.end()) - nodes.begin());
    stats.rendered_tokens = cache->CountUncached(RenderEvidenceText(blocks));
    stats.available_tokens = 1000000;
    return *NewContextSnapshot("bench", "local-owner.v1", std::string(kTokenizerId), revision, std::move(blocks),
                               stats);
  }

  // Declared before the line counter built from it, because members are destroyed in reverse order
  // and the counter must go first.
  std::unique_ptr<TokenCountCache> cache;
  std::unique_ptr<LineCounter> lines;
  ContextSnapshot base, target;
  ContextPrompt prompt;
  ContextDelta delta;
};

void Check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("operation failed");
}

void BM_VerifySnapshot(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  for (auto _ : state) Check(VerifySnapshot(f.base, *f.lines).ok(), state);
}

void BM_RenderPrompt(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  for (auto _ : state) {
    auto p = RenderPrompt(f.base, 1000000, *f.lines);
    Check(p.ok(), state);
    benchmark::DoNotOptimize(p);
  }
}

void BM_VerifyPrompt(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  for (auto _ : state) Check(VerifyPrompt(f.prompt, f.base, *f.lines).ok(), state);
}

void BM_ComputeContextDelta(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  for (auto _ : state) {
    auto d = ComputeContextDelta(f.base, f.target, *f.lines);
    Check(d.ok(), state);
    benchmark::DoNotOptimize(d);
  }
}

void BM_ApplyContextDelta(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  for (auto _ : state) {
    auto s = ApplyContextDelta(f.base, f.delta, *f.lines);
    Check(s.ok(), state);
    benchmark::DoNotOptimize(s);
  }
}

// Reference point: verification when neither memo knows the text, i.e.
// a full encoding of the rendered evidence.
void BM_VerifySnapshotUnmemoized(benchmark::State& state) {
  Fixture f(false);
  for (auto _ : state) {
    // Cleared in every iteration, since otherwise the first verification could fill the memo for
    // the rest. The clearing itself is part of the measured time.
    f.lines->ClearLineMemo();
    Check(VerifySnapshot(f.base, *f.lines).ok(), state);
  }
}

// The argument reaches the function as state.range(0) and selects the fixture's cache. Every
// function registered here must read it, and only aggregates of the nine repetitions are printed.
#define MORIX_BENCH(fn) \
  BENCHMARK(fn)->ArgName("memo")->Arg(1)->Arg(0)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)

MORIX_BENCH(BM_VerifySnapshot);
MORIX_BENCH(BM_RenderPrompt);
MORIX_BENCH(BM_VerifyPrompt);
MORIX_BENCH(BM_ComputeContextDelta);
MORIX_BENCH(BM_ApplyContextDelta);
// Registered without the macro because this function takes no memo argument.
BENCHMARK(BM_VerifySnapshotUnmemoized)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morix

BENCHMARK_MAIN();
