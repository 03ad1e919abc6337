// Throughput of the o200k_base counter on any text files, single thread:
// the whole count, the hand-written pre-split alone and the PCRE2 splitter
// beside it, count and pre-split in alternate rounds (medians, and the
// median of their ratios); then the cold Create time and the worst
// single-piece cases.
//   bench_token_count [--repeat N] [--no-worst] file...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/rules.h"
#include "tokenizer/bpe.h"
#include "tokenizer/oracle/pretokenize_pcre2.h"
#include "tokenizer/pretokenize.h"
#include "tokenizer/token_cache.h"
#include "tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of `repeat` runs, in seconds.
double Best(int repeat, const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < repeat; ++i) {
    auto t0 = Clock::now();
    run();
    best = std::min(best, Seconds(Clock::now() - t0));
  }
  return best;
}

volatile uint64_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  // Measured first, before anything has touched the embedded table.
  auto t0 = Clock::now();
  auto cache = morix::TokenCountCache::Create(2048, 8 << 20);
  const double create_cold = Seconds(Clock::now() - t0);
  if (!cache) {
    std::fprintf(stderr, "cannot build the tokenizer\n");
    return 1;
  }
  t0 = Clock::now();
  auto tokenizer = morix::O200kTokenizer::Create();
  const double create_warm = Seconds(Clock::now() - t0);
  if (!tokenizer) return 1;
  const morix::O200kTokenizer& tok = **tokenizer;

  int repeat = 5;
  bool worst = true;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--no-worst") == 0) {
      worst = false;
    } else {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      std::ostringstream s;
      s << in.rdbuf();
      text += s.str();
    }
  }

  std::printf("create (cold, first in process): %.3f ms\n", create_cold * 1e3);
  std::printf("create (warm):                   %.3f ms\n", create_warm * 1e3);

  if (!text.empty()) {
    const double mb = static_cast<double>(text.size()) / 1e6;
    uint64_t tokens = 0;
    size_t pieces = 0;
    // The first count meets empty per-thread memos and caches; later ones
    // find the pieces the text repeats.
    auto t1 = Clock::now();
    g_sink = tokens = tok.Count(text);
    const double first = Seconds(Clock::now() - t1);
    auto split_once = [&] {
      // In batches, as the counter runs it.
      size_t ends[256];
      pieces = 0;
      for (size_t at = 0; at < text.size();) {
        const size_t k = tok.splitter().PieceEnds(text, at, ends, 256);
        pieces += k;
        at = ends[k - 1];
      }
      g_sink = pieces;
    };
    // Count and pre-split in alternate rounds, so that both meet the same
    // load: their ratio is the figure that holds on a busy machine.
    std::vector<double> whole_t;
    std::vector<double> split_t;
    std::vector<double> ratio;
    for (int r = 0; r < repeat; ++r) {
      whole_t.push_back(Best(1, [&] { g_sink = tokens = tok.Count(text); }));
      split_t.push_back(Best(1, split_once));
      ratio.push_back(whole_t.back() / split_t.back());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double whole = median(whole_t);
    const double split = median(split_t);
    std::printf("text: %zu bytes, %zu pieces, %llu tokens\n", text.size(), pieces,
                static_cast<unsigned long long>(tokens));
    std::printf("count:           %8.1f MB/s (median of %d rounds; first pass %.1f MB/s)\n", mb / whole, repeat,
                mb / first);
    std::printf("pre-split:       %8.1f MB/s\n", mb / split);
    std::printf("count/pre-split: %8.2f x (median of the rounds' ratios)\n", median(ratio));
    if (morix::IsValidUtf8(text)) {
      auto pcre2 = morix::Pcre2Splitter::Create(tok.ranks(), morix::Pcre2Splitter::Classes::kEmbedded);
      if (pcre2) {
        size_t pcre2_pieces = 0;
        const double p = Best(std::min(repeat, 3), [&] {
          pcre2_pieces = 0;
          for (size_t at = 0; at < text.size(); ++pcre2_pieces) at = (*pcre2)->PieceEnd(text, at);
        });
        std::printf("pcre2 pre-split: %8.1f MB/s (%zu pieces)\n", mb / p, pcre2_pieces);
      }
    } else {
      std::printf("pcre2 pre-split: skipped, the text is not valid UTF-8\n");
    }
  }

  if (worst) {
    struct Case {
      const char* name;
      std::string unit;
      size_t bytes;
    };
    const Case cases[] = {
        {"262,144 x '_'", "_", 262144},
        {"262,143 B of one CJK ideograph", "\xe4\xb8\xad", 262143},
        {"262,143 B of 3 CJK ideographs", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 262143},
        {"262,128 B of a CJK sentence", "\xe4\xb8\xad\xe6\x96\x87\xe6\xb2\xa1\xe6\x9c\x89\xe7\xa9\xba\xe6\xa0\xbc"
         "\xe7\x9a\x84\xe9\x95\xbf\xe5\x8f\xa5\xe5\xad\x90\xe7\x94\xa8\xe6\x9d\xa5\xe6\xb5\x8b\xe8\xaf\x95\xe5\x88\x86"
         "\xe8\xaf\x8d", 262128},
        {"262,144 x 'a'", "a", 262144},
        {"262,144 x ' '", " ", 262144},
        {"1 MiB x '_'", "_", 1 << 20},
        {"1 MiB of CJK ideographs", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", (1 << 20) - 1},
        {"1 MiB x 'a'", "a", 1 << 20},
        {"1 MiB x ' '", " ", 1 << 20},
    };
    for (const auto& c : cases) {
      std::string s;
      while (s.size() + c.unit.size() <= c.bytes) s += c.unit;
      uint64_t n = 0;
      const double t = Best(std::min(repeat, 3), [&] { g_sink = n = tok.Count(s); });
      std::printf("%-32s %8llu tokens %9.2f ms\n", c.name, static_cast<unsigned long long>(n), t * 1e3);
    }
    // Single pieces from 1 KiB to 4 MiB in ns per byte, merged: linear when the
    // figure stays flat; 1024 and 1025 sit on either side of the switch
    // from the tree merge to the rank order, 4096 and 4097 of a former one.
    std::printf("single pieces, ns per byte:\n");
    std::mt19937 rng(3);
    const std::pair<const char*, std::string> units[] = {
        {"random a-z", ""}, {"'a'", "a"}, {"'ab'", "ab"}, {"CJK ideograph", "\xe4\xb8\xad"}};
    for (const auto& [name, unit] : units) {
      std::printf("  %-14s", name);
      for (size_t bytes : {size_t{1} << 10, size_t{1025}, size_t{4096}, size_t{4097}, size_t{1} << 18,
                           size_t{1} << 20, size_t{4} << 20}) {
        std::string s;
        if (unit.empty()) {
          s.resize(bytes);
          for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
        } else {
          // Whole units, on the same side of the tree merge's limit as
          // `bytes`.
          while (s.size() < bytes) s += unit;
          if (s.size() > morix::bpe_internal::kTreeLimit && bytes <= morix::bpe_internal::kTreeLimit) {
            s.resize(s.size() - unit.size());
          }
        }
        // The merge alone: Count would find a piece of up to 1 KiB in its
        // memo from the second time on.
        const int reps = bytes <= 4097 ? 200 : 1;
        const double t = Best(std::min(repeat, 3), [&] {
          for (int r = 0; r < reps; ++r) g_sink = tok.CountPiece(s);
        });
        std::printf(" %7zu: %6.1f", s.size(), t / reps * 1e9 / static_cast<double>(s.size()));
      }
      std::printf("\n");
    }
  }
  return 0;
}
