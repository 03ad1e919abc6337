// Answer checks at their bounds (128 claims of 64 citations, 128 reviews,
// a snapshot citing 4096 nodes joined by requires and contradicts links),
// draft keys of 128 claims of 8 KiB, and view scope digests over a graph of
// 100,000 documents in 250 sources, for views that see 400, 10,000 and all
// of them.
//
//   bench_review_views [--benchmark_filter=Scope]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "review/answer_check.h"
#include "review/claim_keys.h"
#include "views/context.h"
#include "views/registry.h"

namespace morix {
namespace {

// Builds synthetic graphs and answer drafts of fixed sizes and times scope digests, answer checks
// and review keys over them. The digest and check benchmarks draw their documents from MakeGraph,
// while the key benchmark needs no graph. The large inputs sit behind function-local statics, so
// the library's repeated calls of a benchmark function pay for that setup once. Graph, views and
// citations refer to each other through ids made here, so prefixes and numbering have to agree.
std::string Id(const char* prefix, size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%s%06zu", prefix, i);
  return buf;
}

// Links run from a document to its successor and alternate in kind. With links_every 7, n000000
// requires n000001, n000007 contradicts n000008, and n000014 requires n000015. Zero leaves the
// graph without links, and the bound i + 1 < docs keeps the last document from linking past the
// end.
ContextGraph MakeGraph(size_t docs, size_t per_source, size_t links_every) {
  GraphLimits limits;
  limits.max_documents = docs + 1;
  auto g = ContextGraph::Create("bench", limits);
  if (!g) std::abort();
  for (size_t i = 0; i < docs; ++i) {
    Document d{Id("n", i), Id("source-", i / per_source),
               "Document " + std::to_string(i) + " holds words about parsers and trees.\n", 1};
    if (!g->Upsert(std::move(d))) std::abort();
  }
  for (size_t i = 0; links_every != 0 && i + 1 < docs; i += links_every) {
    EdgeKind kind = (i / links_every) % 2 == 0 ? EdgeKind::kRequires : EdgeKind::kContradicts;
    if (!g->Link(Id("n", i), Id("n", i + 1), kind)) std::abort();
  }
  return std::move(*g);
}

void BM_ScopeDigest(benchmark::State& state) {
  static ContextGraph* graph = new ContextGraph(MakeGraph(100000, 400, 7));
  const size_t sources = static_cast<size_t>(state.range(0));
  ContextViewSpec spec{"view", {}, {}, "policy"};
  // Each source holds 400 documents, so 25 sources let the view see 10,000.
  for (size_t s = 0; s < sources; ++s) spec.allowed_sources.push_back(Id("source-", s));
  ViewRegistry views;
  auto handle = views.DefineView(spec);
  const RegisteredView* view = *views.LookupView(*handle);
  size_t visible_count = 0;
  for (auto _ : state) {
    // Collecting the visible documents is inside the timed loop, so the figure covers both this
    // and the digest.
    std::vector<std::string_view> visible = CollectViewDocuments(*graph, view->spec);
    visible_count = visible.size();
    auto d = ContextViewScopeDigest(*graph, *view, visible);
    benchmark::DoNotOptimize(d);
  }
  state.counters["visible"] = static_cast<double>(visible_count);
}
// One source, a tenth of the graph (looked up id by id), all of it (walked).
BENCHMARK(BM_ScopeDigest)->Arg(1)->Arg(25)->Arg(250)->Unit(benchmark::kMillisecond);

// The parts depend on each other in order: the snapshot cites nodes of the graph, the draft names
// the snapshot's id, and the reviews carry keys derived from the draft.
struct CheckInputs {
  std::unique_ptr<ContextGraph> graph;
  ContextSnapshot snapshot;
  AnswerDraft draft;
  std::vector<ClaimReview> reviews;
};

CheckInputs* MakeCheckInputs() {
  auto* in = new CheckInputs;
  // 4096 cited nodes in 64 sources; every node links to the next one, so
  // each claim's walk reaches the whole chain.
  in->graph = std::make_unique<ContextGraph>(MakeGraph(4096, 64, 1));
  in->snapshot.id = std::string(64, 'a');
  for (size_t i = 0; i < 4096; i += 64) {
    EvidenceBlock block{"text", {}};
    for (size_t j = i; j < i + 64; ++j) block.citations.push_back(Citation{Id("n", j), "s", std::string(64, 'f'), 1, 1});
    in->snapshot.blocks.push_back(std::move(block));
  }
  in->draft.snapshot_id = in->snapshot.id;
  for (size_t c = 0; c < 128; ++c) {
    // The last value peaks at 127 * 70 = 8890, which fits in uint16_t.
    AnswerClaim claim{"Claim " + std::to_string(c), {}, static_cast<uint16_t>(c * 70)};
    // Steps of 17 span 63 * 17 = 1071, less than 4096, so a claim's 64 ids are distinct. Late
    // claims wrap: claim 127 starts at 4064 and reaches node 2 at k = 2, which is why the list is
    // sorted afterwards.
    for (size_t k = 0; k < 64; ++k) claim.citations.push_back(Id("n", (c * 32 + k * 17) % 4096));
    std::sort(claim.citations.begin(), claim.citations.end());
    claim.citations.erase(std::unique(claim.citations.begin(), claim.citations.end()), claim.citations.end());
    in->draft.claims.push_back(std::move(claim));
  }
  // Keys are taken only once all claims are complete, since each review below is matched to its
  // claim by key.
  auto keys = ReviewKeys(in->draft);
  if (!keys) std::abort();
  for (const std::string& key : *keys) {
    ClaimReview review{key, ClaimVerdict::kSupported, {}};
    // With a link after every node, the odd ones start the contradicts links, so these 2048 ids
    // include one end of each such link.
    for (size_t i = 1; i < 4096; i += 2) review.reviewed_counterevidence.push_back(Id("n", i));
    in->reviews.push_back(std::move(review));
  }
  return in;
}

void BM_CheckAnswerDraft(benchmark::State& state) {
  static CheckInputs* in = MakeCheckInputs();
  for (auto _ : state) {
    auto r = CheckAnswerDraft(*in->graph, in->snapshot, in->draft, in->reviews, AnswerPolicy{});
    if (!r) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckAnswerDraft)->Unit(benchmark::kMillisecond);

void BM_ReviewKeys(benchmark::State& state) {
  AnswerDraft draft{std::string(64, 'b'), {}, false};
  for (size_t c = 0; c < 128; ++c) {
    // The index at the end keeps the claims distinct although they share their first 8000 bytes
    // and their citations.
    AnswerClaim claim{std::string(8000, 'x') + std::to_string(c), {}, 5000};
    for (size_t k = 0; k < 64; ++k) claim.citations.push_back(Id("n", k));
    draft.claims.push_back(std::move(claim));
  }
  for (auto _ : state) {
    auto keys = ReviewKeys(draft);
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_ReviewKeys)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morix

BENCHMARK_MAIN();
