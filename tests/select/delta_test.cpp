// Snapshot deltas: the round trip over several base/target pairs, every
// check of applying, and the number of token counts each operation makes.
#include "select/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "select/snapshot.h"
#include "select/snapshot_fixtures.h"

namespace morix {
namespace {

using testing::Cite;
using testing::Counting;
using testing::Hex;
using testing::Reseal;
using testing::Seal;

// Checks that a delta between two sealed snapshots rebuilds the target exactly when applied to its
// base, and that altered deltas or bases are refused with the expected error. The helpers make
// small blocks and counters, Seal turns them into snapshots, and ComputeContextDelta and
// ApplyContextDelta are then run one after the other. Each test has its own Counting object, whose
// calls() total shows how many token counts an operation made and so how far it got before it
// stopped. Sealing adds nothing to that total, so expected counts start from zero or from a value
// saved just before the call.
EvidenceBlock Block(const std::string& text, const std::string& node, uint64_t line) {
  return EvidenceBlock{text, {Cite(node, "src/" + node, 'a', line, line + 1)}};
}

// Gives the digest by which a delta's order refers to the block, so a test can work out the
// expected order without asking the delta code.
std::string DigestOf(const EvidenceBlock& b) {
  auto d = EvidenceBlockDigest(b);
  EXPECT_TRUE(d.ok());
  return *d;
}

// Different seeds give different counters, so a delta that carried the base's stats instead of the
// target's would be noticed. Seed 1 gives 11 documents and 4 candidates, seed 2 gives 12 and 5.
// The remainder keeps covered_terms between 0 and 2, never above the 2 query terms.
SelectionStats SomeCounters(uint64_t seed) {
  SelectionStats s;
  s.documents = 10 + seed;
  s.candidates = 3 + seed;
  s.query_terms = 2;
  s.covered_terms = seed % 3;
  s.budget_rejected_roots = seed;
  return s;
}

// One round trip: the blocks of both snapshots, in order, and a name that is printed with a
// failure.
struct Pair {
  const char* name;
  std::vector<EvidenceBlock> base, target;
};

// In "shared blocks" the target keeps b and a in a new order, drops c and gains d, so one row
// covers reuse, removal and addition together.
std::vector<Pair> Pairs() {
  // d cites the same node as a but has another text and other lines (20 to 21, not 1 to 2), so it
  // must count as a new block. Matching blocks by node id alone would go wrong here.
  EvidenceBlock a = Block("alpha", "a", 1), b = Block("beta", "b", 4), c = Block("gamma", "c", 9),
                d = Block("delta", "a", 20);
  return {
      {"self", {a, b, c}, {a, b, c}},
      {"empty base", {}, {a, b}},
      {"empty target", {a, b}, {}},
      {"both empty", {}, {}},
      {"reordered", {a, b, c}, {c, a, b}},
      {"shared blocks", {a, b, c}, {b, d, a}},
      {"disjoint", {a}, {c, d}},
  };
}

TEST(ContextDelta, RoundTrip) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.name);
    Counting counting;
    ContextSnapshot base = Seal(p.base, *counting.cache, 100000, "docs", "p", 3, SomeCounters(1));
    // Revision and counters differ from the base even in the "self" row, where the blocks are
    // equal. The delta has to carry both, or the rebuilt snapshot would not equal the target.
    ContextSnapshot target = Seal(p.target, *counting.cache, 100000, "docs", "p", 9, SomeCounters(2));

    auto delta = ComputeContextDelta(base, target, counting.lines);
    ASSERT_TRUE(delta.ok());
    // One count to verify each of the two snapshots, whatever the number of blocks; the rows with
    // empty snapshots cost the same.
    EXPECT_EQ(counting.calls(), 2u);
    EXPECT_EQ(delta->base_id, base.id);
    EXPECT_EQ(delta->target_id, target.id);
    EXPECT_EQ(delta->graph_revision, 9u);
    EXPECT_EQ(delta->stats, target.stats);
    std::vector<std::string> order;
    std::vector<EvidenceBlock> added;
    for (const EvidenceBlock& t : p.target) {
      order.push_back(DigestOf(t));
      // Whole blocks are compared, citations included. Expected additions follow target order: for
      // {a, b, c} to {b, d, a} that is just d, while order still lists all three digests.
      if (std::find(p.base.begin(), p.base.end(), t) == p.base.end()) added.push_back(t);
    }
    EXPECT_EQ(delta->order, order);
    EXPECT_EQ(delta->added, added);

    auto rebuilt = ApplyContextDelta(base, *delta, counting.lines);
    ASSERT_TRUE(rebuilt.ok());
    // Applying adds two counts to the earlier two: one for the base, one for the rebuilt snapshot.
    EXPECT_EQ(counting.calls(), 4u);
    EXPECT_EQ(*rebuilt, target);  // every field, id and graph revision included
  }
}

// Each refused snapshot differs from the base in just one of the two names, with the same blocks,
// so either difference alone must be enough for kBaseMismatch.
TEST(ContextDelta, ComputeRefusesOtherDomainOrPolicy) {
  Counting counting;
  std::vector<EvidenceBlock> blocks = {Block("alpha", "a", 1)};
  ContextSnapshot base = Seal(blocks, *counting.cache, 1000, "docs", "p");
  ContextSnapshot other_domain = Seal(blocks, *counting.cache, 1000, "docs2", "p");
  ContextSnapshot other_policy = Seal(blocks, *counting.cache, 1000, "docs", "p2");
  EXPECT_EQ(ComputeContextDelta(base, other_domain, counting.lines).error(), WorkerError::kBaseMismatch);
  EXPECT_EQ(ComputeContextDelta(base, other_policy, counting.lines).error(), WorkerError::kBaseMismatch);
  // Graph revision, counters and blocks may differ.
  ContextSnapshot newer = Seal({Block("beta", "b", 2)}, *counting.cache, 5000, "docs", "p", 99, SomeCounters(7));
  EXPECT_TRUE(ComputeContextDelta(base, newer, counting.lines).ok());
}

TEST(ContextDelta, ComputeVerifiesTheTargetFirst) {
  Counting counting;
  ContextSnapshot base = Seal({Block("alpha", "a", 1)}, *counting.cache);
  ContextSnapshot target = Seal({Block("beta", "b", 1)}, *counting.cache);
  ContextSnapshot broken_base = base;
  broken_base.stats.documents += 1;  // fails only at the seal, after its count

  ContextSnapshot broken_target = target;
  broken_target.id = "not hex";  // fails before any count
  // Both snapshots are broken and either would give kIntegrity, so the error can't show which was
  // checked first. The count does: a total of 0 means the target's malformed id stopped the call.
  EXPECT_EQ(ComputeContextDelta(broken_base, broken_target, counting.lines).error(), WorkerError::kIntegrity);
  EXPECT_EQ(counting.calls(), 0u);  // the base was never looked at

  EXPECT_EQ(ComputeContextDelta(broken_base, target, counting.lines).error(), WorkerError::kIntegrity);
  // With a sound target the call goes on: one count for the target, one for the base, whose
  // altered counter is then found at the seal.
  EXPECT_EQ(counting.calls(), 2u);
}

// Each row changes one thing of a delta computed from kBase to its target,
// and is applied to kBase (or to the base the row names).
TEST(ContextDelta, ApplyTamperTable) {
  Counting counting;
  EvidenceBlock a = Block("alpha", "a", 1), b = Block("beta", "b", 4), c = Block("gamma", "c", 9),
                d = Block("delta", "d", 2), e = Block("epsilon", "e", 3);
  const ContextSnapshot base = Seal({a, b, c}, *counting.cache, 100000, "docs", "p", 1);
  // Order becomes b, d, a, e: b and a come from the base, d and e have to be sent, and c is left
  // out. The rows below rely on these positions.
  const ContextSnapshot target = Seal({b, d, a, e}, *counting.cache, 100000, "docs", "p", 2, SomeCounters(4));
  auto computed = ComputeContextDelta(base, target, counting.lines);
  ASSERT_TRUE(computed.ok());
  const ContextDelta good = *computed;
  // Rows below index added[0], and the swap at the end also needs added[1], so a wrong size has to
  // end the test here.
  ASSERT_EQ(good.added.size(), 2u);  // d and e

  // A properly sealed snapshot without c. Its id differs from the base's, so it fails on base_id
  // and not on its own integrity.
  ContextSnapshot other_base = Seal({a, b}, *counting.cache, 100000, "docs", "p", 1);
  // Same blocks as the base under another domain: the delta names it, but the
  // rebuilt snapshot cannot carry the target's id.
  ContextSnapshot renamed_base = Seal({a, b, c}, *counting.cache, 100000, "elsewhere", "p", 1);
  ContextSnapshot broken_base = base;
  // The id stays that of base while a counter no longer fits the seal. Its row also sets a wrong
  // base_id; kIntegrity shows that the base is verified before its id is compared.
  broken_base.stats.selected_blocks = 9;

  // change edits a fresh copy of the good delta; apply_to is the snapshot that the copy is applied
  // to, which need not be the one it was computed from.
  struct Case {
    const char* name;
    std::function<void(ContextDelta&)> change;
    const ContextSnapshot* apply_to;
    WorkerError error;
  };
  // With order b, d, a, e, erasing the first digest loses a block held by the base, and erasing
  // the second leaves added block d without a place. Dropping either must be refused, just like
  // extra, repeated or swapped digests.
  const Case cases[] = {
      {"reordered digests", [](ContextDelta& x) { std::swap(x.order[0], x.order[1]); }, &base,
       WorkerError::kIntegrity},
      {"missing base digest", [](ContextDelta& x) { x.order.erase(x.order.begin()); }, &base,
       WorkerError::kIntegrity},
      {"missing added digest", [](ContextDelta& x) { x.order.erase(x.order.begin() + 1); }, &base,
       WorkerError::kIntegrity},
      {"extra digest", [](ContextDelta& x) { x.order.push_back(Hex('e')); }, &base, WorkerError::kIntegrity},
      {"duplicated digest", [](ContextDelta& x) { x.order.push_back(x.order[0]); }, &base, WorkerError::kIntegrity},
      {"wrong base", [](ContextDelta&) {}, &other_base, WorkerError::kBaseMismatch},
      {"base_id of another snapshot", [&](ContextDelta& x) { x.base_id = other_base.id; }, &base,
       WorkerError::kBaseMismatch},
      {"broken base wins over base_id", [&](ContextDelta& x) { x.base_id = other_base.id; }, &broken_base,
       WorkerError::kIntegrity},
      {"base under another domain",
       [&](ContextDelta& x) { x.base_id = renamed_base.id; }, &renamed_base, WorkerError::kIntegrity},
      {"added block already in base", [&](ContextDelta& x) { x.added.push_back(a); }, &base,
       WorkerError::kIntegrity},
      {"added block given twice", [](ContextDelta& x) { x.added.push_back(x.added[0]); }, &base,
       WorkerError::kIntegrity},
      {"added block not in order", [&](ContextDelta& x) { x.added[0].text = "changed"; }, &base,
       WorkerError::kIntegrity},
      {"more added than order",
       [&](ContextDelta& x) {
         // Leaves only b's digest while d and e are both supplied: two added blocks for an order
         // of one.
         x.order.resize(1);
         x.added = {d, e};
       },
       &base, WorkerError::kIntegrity},
      {"invalid added block", [](ContextDelta& x) { x.added[0].citations.clear(); }, &base,
       WorkerError::kIntegrity},
      {"stats", [](ContextDelta& x) { x.stats.documents += 1; }, &base, WorkerError::kIntegrity},
      {"graph revision", [](ContextDelta& x) { x.graph_revision += 1; }, &base, WorkerError::kIntegrity},
      {"target id", [](ContextDelta& x) { x.target_id = Hex('0'); }, &base, WorkerError::kIntegrity},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Starting from the good delta each time keeps one row's change from leaking into the next.
    ContextDelta delta = good;
    row.change(delta);
    auto r = ApplyContextDelta(*row.apply_to, delta, counting.lines);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
  }

  // The added blocks may come in any order: blocks are placed by `order`.
  ContextDelta swapped = good;
  // d and e change places in added while order stays the same, so the result must still be b, d,
  // a, e.
  std::swap(swapped.added[0], swapped.added[1]);
  auto rebuilt = ApplyContextDelta(base, swapped, counting.lines);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, target);
}

TEST(ContextDelta, OrderLimit) {
  Counting counting;
  std::vector<EvidenceBlock> blocks;
  for (uint64_t i = 0; i < kMaxSnapshotBlocks; ++i) {
    std::string text = "b";
    text += std::to_string(i);
    // The number in the text and the line i + 1 make each block distinct, so no digest repeats,
    // and lines start at 1.
    blocks.push_back(Block(text, "n", i + 1));
  }
  // With an empty base nothing can be reused, so the delta has to carry the full 4096 blocks.
  const ContextSnapshot empty = Seal({}, *counting.cache);
  const ContextSnapshot full = Seal(blocks, *counting.cache);
  auto delta = ComputeContextDelta(empty, full, counting.lines);
  ASSERT_TRUE(delta.ok());
  ASSERT_EQ(delta->order.size(), 4096u);
  auto rebuilt = ApplyContextDelta(empty, *delta, counting.lines);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, full);

  uint64_t before = counting.calls();
  // Makes 4097 digests, one above the limit. The refusal costs a single count where a successful
  // apply costs two, so no rebuilt snapshot was counted.
  delta->order.push_back(Hex('1'));
  EXPECT_EQ(ApplyContextDelta(empty, *delta, counting.lines).error(), WorkerError::kIntegrity);
  EXPECT_EQ(counting.calls(), before + 1);  // only the base was verified
}

// A delta has no list of removals: a base block goes away because order doesn't name it. Even with
// both lists empty, the target's revision 12 and its counters must arrive in place of the base's.
TEST(ContextDelta, DroppedBaseBlocksAndEmptyTarget) {
  Counting counting;
  const ContextSnapshot base = Seal({Block("x", "a", 1), Block("y", "b", 1)}, *counting.cache, 500, "docs", "p", 4);
  const ContextSnapshot empty = Seal({}, *counting.cache, 77, "docs", "p", 12, SomeCounters(5));
  auto delta = ComputeContextDelta(base, empty, counting.lines);
  ASSERT_TRUE(delta.ok());
  EXPECT_TRUE(delta->order.empty());
  EXPECT_TRUE(delta->added.empty());
  auto rebuilt = ApplyContextDelta(base, *delta, counting.lines);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_TRUE(rebuilt->blocks.empty());
  EXPECT_EQ(rebuilt->graph_revision, 12u);
  EXPECT_EQ(rebuilt->stats, empty.stats);
}

TEST(ContextDelta, ApplyThenSnapshotResultCountsThreeTimes) {
  Counting counting;
  const ContextSnapshot base = Seal({Block("x", "a", 1)}, *counting.cache);
  const ContextSnapshot target = Seal({Block("x", "a", 1), Block("y", "b", 2)}, *counting.cache);
  auto delta = ComputeContextDelta(base, target, counting.lines);
  ASSERT_TRUE(delta.ok());
  uint64_t before = counting.calls();
  auto rebuilt = ApplyContextDelta(base, *delta, counting.lines);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(counting.calls(), before + 2);
  // The rebuilt snapshot is moved in, so it must not be read afterwards. Building the result
  // counts once more, after the two counts made by applying.
  auto result = BuildSnapshotResult(std::move(*rebuilt), counting.lines);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(counting.calls(), before + 3);
}

// Keys are in byte order at each level, and the quote in the text is escaped. Short strings such
// as "B" and "d1" pass through unchanged, since the conversion doesn't verify the delta.
TEST(ContextDeltaToValue, SortedKeys) {
  ContextDelta delta;
  delta.base_id = "B";
  delta.target_id = "T";
  delta.graph_revision = 5;
  delta.stats.documents = 2;
  delta.stats.rendered_tokens = 3;
  delta.order = {"d1", "d2"};
  delta.added = {EvidenceBlock{"t\"x", {Cite("n", "s", 'a', 1, 2)}}};
  std::string expected = R"({"added":[{"citations":[{"document_digest":")" + Hex('a') +
                         R"(","end_line":2,"node_id":"n","source":"s","start_line":1}],"text":"t\"x"}],)"
                         R"("base_id":"B","graph_revision":5,"order":["d1","d2"],"stats":{"available_tokens":0,)"
                         R"("budget_rejected_roots":0,"candidates":0,"covered_terms":0,"documents":2,)"
                         R"("lexical_matches":0,"limit_rejected_roots":0,"query_terms":0,"rendered_tokens":3,)"
                         R"("selected_blocks":0,"selected_sources":0,"unavailable_roots":0},"target_id":"T"})";
  EXPECT_EQ(ContextDeltaToValue(delta).ToJson(), expected);
  // The same delta passed as a temporary must give the same JSON. The copy is made after the first
  // conversion, so that one must have left delta unchanged.
  EXPECT_EQ(ContextDeltaToValue(ContextDelta(delta)).ToJson(), expected);
}

}  // namespace
}  // namespace morix
