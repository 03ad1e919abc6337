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

#include "corpus.h"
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

std::vector<morix::Document> LoadCorpus(size_t want) {
  std::vector<morix::Document> docs;
  const char* roots[] = {"/usr/include/c++/12", "/usr/lib/python3.11", "/usr/share/doc", "/usr/include",
                         "/usr/lib/python3/dist-packages", "/usr/share/perl", "/usr/share/perl5"};
  for (const char* root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && docs.size() < want; it.increment(ec)) {
      if (ec || !it->is_regular_file(ec) || it->file_size(ec) > (1 << 20)) continue;
      std::string path = it->path().string();
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      if (text.find('\0') != std::string::npos) continue;
      // Keep valid UTF-8 only (the wire guarantees it).
      bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii) continue;
      morix::bench::ForEachPiece(text, [&](std::string_view piece, uint64_t line) {
        std::string id = path.substr(1) + ":L" + std::to_string(line);
        for (char& c : id) {
          if (c < 0x21 || c > 0x7E) c = '_';
        }
        if (id.size() > 128) id = "d" + std::to_string(docs.size());
        docs.push_back({id, path, std::string(piece), line});
        return docs.size() < want;
      });
    }
  }
  return docs;
}

struct Percentiles {
  double median_ms, p99_ms;
};
Percentiles Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8000;
  size_t nqueries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  uint64_t max_candidates = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;

  std::vector<morix::Document> docs = LoadCorpus(want);
  size_t bytes = 0;
  for (auto& d : docs) bytes += d.text.size();
  std::printf("corpus: %zu documents, %.1f MB\n", docs.size(), bytes / 1e6);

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
  // Links: each chunk is related to the next chunk of its file; every 37th
  // chunk requires the next one.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 1 < docs.size(); ++i) {
    if (docs[i].source != docs[i + 1].source) continue;
    (void)graph->Link(docs[i].id, docs[i + 1].id, morix::EdgeKind::kRelated);
    if (i % 37 == 0) (void)graph->Link(docs[i].id, docs[i + 1].id, morix::EdgeKind::kRequires);
  }

  // Query words: terms of random documents, 2 to 6 per query.
  std::vector<std::vector<std::string>> queries;
  for (size_t q = 0; q < nqueries; ++q) {
    const auto& d = docs[rng() % docs.size()];
    auto terms = morix::TokenizeTerms(d.text);
    std::vector<std::string> words;
    for (auto& [t, n] : terms) {
      bool plain = t.size() >= 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      if (plain && !morix::IsStopWord(t)) words.push_back(t);
    }
    if (words.size() < 2) {
      --q;
      continue;
    }
    std::shuffle(words.begin(), words.end(), rng);
    words.resize(std::min<size_t>(words.size(), 2 + rng() % 5));
    queries.push_back(words);
  }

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
      if (q % 4 == 0) {
        for (int k = 0; k < 3; ++k) r.semantic_candidates.push_back(docs[rng() % docs.size()].id);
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
      auto v = morix::BuildSnapshotResult(*s, lines);
      auto t3 = Clock::now();
      verify_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      // The worker's compile arm: compile, seal and answer value, once the
      // request's texts are counted (its lines are in the memo by now).
      auto a0 = Clock::now();
      auto sealed = morix::CompileSealedContext(*graph, r, lines, nullptr);
      auto answer = sealed ? morix::BuildSnapshotResult(std::move(*sealed), lines) : sealed.error();
      auto a1 = Clock::now();
      if (!answer) {
        std::fprintf(stderr, "compile answer failed\n");
        return 1;
      }
      answer_ms.push_back(std::chrono::duration<double, std::milli>(a1 - a0).count());
      if (q % 10 == 0) {
        auto t4 = Clock::now();
        auto e = morix::ExplainSelection(*graph, lines, r, *s);
        auto t5 = Clock::now();
        explain_ms.push_back(std::chrono::duration<double, std::milli>(t5 - t4).count());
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
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(text) VALUES (?)", -1, &ins, nullptr);
  for (auto& d : docs) {
    sqlite3_bind_text(ins, 1, d.text.data(), static_cast<int>(d.text.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 256", -1, &sel,
                     nullptr);
  std::vector<double> fts_ms;
  size_t rows = 0;
  for (auto& words : queries) {
    std::string match;
    for (auto& w : words) match += (match.empty() ? "\"" : " OR \"") + w + "\"";
    auto t0 = Clock::now();
    sqlite3_bind_text(sel, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(sel) == SQLITE_ROW) ++rows;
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
