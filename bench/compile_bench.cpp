// Compile latency on a corpus cut from the machine's own texts, beside
// SQLite FTS5's bm25() top-256 query for the same words over the same
// documents, measured in one run.
//
//   bench_compile [documents=8000] [queries=300] [max_candidates=256]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compile_corpus.h"
#include "graph/graph.h"
#include "graph/terms.h"
#include "prompt/prompt.h"
#include "select/compile.h"
#include "select/explain.h"
#include "select/snapshot.h"
#include "tokenizer/token_cache.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Percentiles {
  double median_ms, p99_ms;
};
// The vector comes by value, so sorting leaves the caller's samples in the order they were taken.
// It must hold at least one sample, since both figures index into it. With 300 samples the median
// is the one at index 150 and p99 the one at index 297; with 30 they are at 15 and 29, the latter
// being the greatest.
Percentiles Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8000;
  size_t nqueries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  uint64_t max_candidates = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;

  std::vector<morix::Document> docs = LoadCompileCorpus(want);
  size_t bytes = 0;
  for (auto& d : docs) bytes += d.text.size();
  std::printf("corpus: %zu documents, %.1f MB\n", docs.size(), bytes / 1e6);

  // The byte limit is 2^34, 16 GiB; the shift needs the 64-bit operand, as it would overflow a
  // 32-bit int.
  morix::GraphLimits limits;
  limits.max_documents = 1000000;
  limits.max_total_bytes = uint64_t{1} << 34;
  auto graph = morix::ContextGraph::Create("bench", limits);
  for (auto& d : docs) {
    auto r = graph->Upsert(d);
    if (!r) {
      std::fprintf(stderr, "upsert failed for %s\n", d.id.c_str());
      return 1;
    }
  }
  // A fixed seed starts every run from the same state. The engine is not reseeded between the two
  // modes, so the same query gets different semantic candidates in each.
  std::mt19937_64 rng(42);
  // Links go in after the upserts, when the documents at both ends are in the graph. A link's
  // result is dropped, so a refused one does not end the run.
  ForEachCompileLink(docs, [&](const morix::Document& from, const morix::Document& to, morix::EdgeKind kind) {
    (void)graph->Link(from.id, to.id, kind);
  });

  std::vector<std::vector<std::string>> queries = CompileQueryWords(docs, nqueries, rng);

  // One cache and one counter serve both modes, so the second mode starts with whatever the first
  // left in them.
  auto cache = morix::TokenCountCache::Create(2048, 8388608);
  morix::LineCounter lines(**cache);
  for (int mode = 0; mode < 2; ++mode) {
    std::vector<double> compile_ms, verify_ms, explain_ms, prompt_ms, answer_ms;
    size_t blocks = 0;
    for (size_t q = 0; q < queries.size(); ++q) {
      morix::ContextRequest r;
      for (auto& w : queries[q]) r.query += w + " ";
      r.max_candidates = max_candidates;
      r.excerpt_mode = mode ? morix::ExcerptMode::kQueryWindows : morix::ExcerptMode::kFull;
      // Every fourth query also carries up to three random document ids, which makes 75 of 300
      // queries.
      if (q % 4 == 0) {
        for (int k = 0; k < 3; ++k) r.semantic_candidates.push_back(docs[rng() % docs.size()].id);
        // std::unique removes only neighbouring repeats, hence the sort first: draws d7, d2, d7
        // end as d2, d7.
        std::sort(r.semantic_candidates.begin(), r.semantic_candidates.end());
        r.semantic_candidates.erase(std::unique(r.semantic_candidates.begin(), r.semantic_candidates.end()),
                                    r.semantic_candidates.end());
      }
      auto t0 = Clock::now();
      auto s = morix::CompileContext(*graph, r, lines, nullptr);
      auto t1 = Clock::now();
      if (!s) {
        std::fprintf(stderr, "compile failed: %d\n", static_cast<int>(s.error()));
        return 1;
      }
      blocks += s->blocks.size();
      compile_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      auto t2 = Clock::now();
      // The snapshot is passed without a move because the explain and prompt steps below still
      // read it.
      auto v = morix::BuildSnapshotResult(*s, lines);
      auto t3 = Clock::now();
      verify_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      // The worker's compile arm: compile, seal and answer value, once the
      // request's texts are counted (its lines are in the memo by now).
      auto a0 = Clock::now();
      auto sealed = morix::CompileSealedContext(*graph, r, lines, nullptr);
      // A failed compile passes its error on into answer, so the one check after the clock covers
      // both steps.
      auto answer = sealed ? morix::BuildSnapshotResult(std::move(*sealed), lines) : sealed.error();
      auto a1 = Clock::now();
      if (!answer) {
        std::fprintf(stderr, "compile answer failed\n");
        return 1;
      }
      answer_ms.push_back(std::chrono::duration<double, std::milli>(a1 - a0).count());
      // Explain and prompt are sampled on every tenth query, 30 of 300. Query 0 is among them, so
      // one query is enough to give Summarize a sample.
      if (q % 10 == 0) {
        auto t4 = Clock::now();
        auto e = morix::ExplainSelection(*graph, lines, r, *s);
        auto t5 = Clock::now();
        explain_ms.push_back(std::chrono::duration<double, std::milli>(t5 - t4).count());
        // The prompt time runs from t5 to t7 and so includes rendering as well as verification.
        auto p = morix::RenderPrompt(*s, 1000000, lines);
        auto t6 = Clock::now();
        if (p) (void)morix::VerifyPrompt(*p, *s, lines);
        auto t7 = Clock::now();
        prompt_ms.push_back(std::chrono::duration<double, std::milli>(t7 - t6).count());
        if (!e || !v || !p) {
          std::fprintf(stderr, "explain/verify/prompt failed\n");
          return 1;
        }
      }
    }
    Percentiles c = Summarize(compile_ms), v = Summarize(verify_ms), e = Summarize(explain_ms),
                p = Summarize(prompt_ms), a = Summarize(answer_ms);
    std::printf("compile (%s, max_candidates %llu): median %.3f ms, p99 %.3f ms, %.1f blocks per snapshot\n",
                mode ? "query_windows" : "full", static_cast<unsigned long long>(max_candidates), c.median_ms,
                c.p99_ms, static_cast<double>(blocks) / queries.size());
    std::printf("  verify+render: median %.3f ms; explain: median %.3f ms; verify_prompt: median %.3f ms\n",
                v.median_ms, e.median_ms, p.median_ms);
    std::printf("  compile answer (warm): median %.3f ms, p99 %.3f ms\n", a.median_ms, a.p99_ms);
  }

  // SQLite FTS5 over the same documents and words.
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(text)", nullptr, nullptr, nullptr);
  // A single transaction around the inserts spares a commit for each row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(text) VALUES (?)", -1, &ins, nullptr);
  for (auto& d : docs) {
    // SQLITE_STATIC makes SQLite read the text in place, which works because docs stays unchanged
    // until the inserts are done.
    sqlite3_bind_text(ins, 1, d.text.data(), static_cast<int>(d.text.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* sel = nullptr;
  // bm25() gives better matches lower values, so ascending order puts the best first. The limit
  // stays at 256 whatever max_candidates is, so the two sides ask for the same number only at the
  // default.
  sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 256", -1, &sel,
                     nullptr);
  std::vector<double> fts_ms;
  size_t rows = 0;
  for (auto& words : queries) {
    std::string match;
    // Words foo and bar become "foo" OR "bar"; the quotes keep FTS5 from reading a word such as
    // NOT as an operator.
    for (auto& w : words) match += (match.empty() ? "\"" : " OR \"") + w + "\"";
    auto t0 = Clock::now();
    // The match string is built before the clock starts, while binding, stepping through the rows
    // and the reset are timed.
    sqlite3_bind_text(sel, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(sel) == SQLITE_ROW) ++rows;
    // The statement must be reset before the next query can bind its own match string.
    sqlite3_reset(sel);
    auto t1 = Clock::now();
    fts_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  Percentiles f = Summarize(fts_ms);
  std::printf("fts5 bm25 top-256: median %.3f ms, p99 %.3f ms, %.1f rows per query\n", f.median_ms, f.p99_ms,
              static_cast<double>(rows) / queries.size());
  return 0;
}
