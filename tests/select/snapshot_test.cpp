// Evidence blocks, snapshot digests, rendering, the seal check and the value
// forms. Digests are recomputed here from canonical payloads spelled out by
// hand; token counts from encoding the hand-written rendered text.
#include "select/snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/digest.h"
#include "select/snapshot_fixtures.h"

namespace morix {
namespace {

using testing::Calls;
using testing::Cite;
using testing::Counting;
using testing::Hex;
using testing::Reseal;
using testing::SampleBlocks;
using testing::Seal;

// Expected digests use the same hash helper, so what the tests here pin down is the tag and the
// exact payload bytes, not the hash function.
std::string Digest(std::string_view tag, std::string_view payload) {
  auto d = TaggedDigest(tag, payload);
  EXPECT_TRUE(d.ok());
  return *d;
}

// --- Citation order and block construction ----------------------------------

TEST(CitationOrder, FieldByFieldWithUnsignedBytesAndNumericLines) {
  struct Case {
    const char* name;
    Citation lo, hi;
  };
  // In the rows that name a field, the fields after it pull the other way where they can: in the
  // first, "a" comes before "b" although its source, digest and lines are larger. Comparing fields
  // in another order would flip the result. The bytes row needs unsigned comparison, since 0xC3 is
  // negative as a signed char and would sort before "z". The start line row puts 9 before 10,
  // which a comparison as text would reverse.
  const Case cases[] = {
      {"node_id first", Cite("a", "z", 'f', 9, 9), Cite("b", "a", 'a', 1, 1)},
      {"prefix is smaller", Cite("doc", "s", 'a', 1, 1), Cite("doc-2", "s", 'a', 1, 1)},
      {"unsigned bytes", Cite("z", "s", 'a', 1, 1), Cite("\xc3\xa9", "s", 'a', 1, 1)},
      {"then source", Cite("n", "a", 'f', 9, 9), Cite("n", "b", 'a', 1, 1)},
      {"then digest", Cite("n", "s", '1', 9, 9), Cite("n", "s", 'a', 1, 1)},
      {"then start line numerically", Cite("n", "s", 'a', 9, 20), Cite("n", "s", 'a', 10, 10)},
      {"then end line", Cite("n", "s", 'a', 3, 9), Cite("n", "s", 'a', 3, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CitationLess(c.lo, c.hi));
    // Testing both directions catches a "less or equal" comparison or one that ignores a field,
    // neither of which gives the strict order that sorting needs.
    EXPECT_FALSE(CitationLess(c.hi, c.lo));
    EXPECT_TRUE(CompareCitations(c.lo, c.lo) == 0);
  }
}

TEST(NewEvidenceBlock, SortsAndDropsRepeats) {
  // a and b differ just in the end line, 2 against 3, so they are near repeats that must both
  // survive. Of the input c, b, a, b, the second b alone is dropped.
  Citation a = Cite("a", "s", 'a', 1, 2);
  Citation b = Cite("a", "s", 'a', 1, 3);
  Citation c = Cite("b", "s", 'a', 1, 1);
  auto block = NewEvidenceBlock("text", {c, b, a, b});
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->text, "text");
  EXPECT_EQ(block->citations, (std::vector<Citation>{a, b, c}));
}

TEST(NewEvidenceBlock, FailsWhenTheSortedBlockBreaksARule) {
  // One rule is broken per call: text one byte over the limit, no citations, then a start line of
  // 0, as lines count from 1. The builder repairs order and repeats but answers an error for
  // these.
  EXPECT_EQ(NewEvidenceBlock(std::string(kMaxBlockTextBytes + 1, 'x'), {Cite("a", "s", 'a', 1, 1)}).error(),
            WorkerError::kIntegrity);
  EXPECT_EQ(NewEvidenceBlock("t", {}).error(), WorkerError::kIntegrity);
  EXPECT_EQ(NewEvidenceBlock("t", {Cite("a", "s", 'a', 0, 1)}).error(), WorkerError::kIntegrity);
}

TEST(NewEvidenceBlock, SameCitationsReadUnsortedFailVerification) {
  Counting counting;
  // Both out of order and holding a repeat, the two things NewEvidenceBlock puts right and
  // verification refuses.
  std::vector<Citation> reversed = {Cite("b", "s", 'a', 1, 1), Cite("a", "s", 'a', 1, 1),
                                    Cite("a", "s", 'a', 1, 1)};
  auto built = NewEvidenceBlock("t", reversed);
  ASSERT_TRUE(built.ok());
  ContextSnapshot good = Seal({*built}, *counting.cache);
  EXPECT_TRUE(VerifySnapshot(good, counting.lines).ok());

  // Built directly, as a block read from storage would be, without sorting. Seal still computes
  // matching counters and id for it, so the citation list is the one thing left to fail.
  ContextSnapshot as_read = Seal({EvidenceBlock{"t", reversed}}, *counting.cache);
  EXPECT_EQ(VerifySnapshot(as_read, counting.lines).error(), WorkerError::kIntegrity);
}

TEST(ValidateEvidenceBlock, Rules) {
  // Every row gets a fresh valid block, so changes do not add up from row to row.
  auto with = [](std::function<void(EvidenceBlock&)> change) {
    EvidenceBlock b{"text", {Cite("n", "src", 'a', 1, 1)}};
    change(b);
    return ValidateEvidenceBlock(b).ok();
  };
  // The citations share a node and differ in their line, running from 1 to n. That keeps them
  // ascending and free of repeats, so the number of them is the one rule that can break.
  auto many = [](size_t n) {
    EvidenceBlock b{"t", {}};
    for (size_t i = 0; i < n; ++i) b.citations.push_back(Cite("n", "s", 'a', i + 1, i + 1));
    return b;
  };
  struct Case {
    const char* name;
    bool valid;
    std::function<void(EvidenceBlock&)> change;
  };
  // Limits are tested on both sides, for example 128 and 129 bytes for node_id. In the source,
  // U+0085 is refused as a control character while U+00A0 passes, although both are two-byte
  // sequences starting with 0xC2, so a test on the first byte would not do.
  const Case cases[] = {
      {"as built", true, [](EvidenceBlock&) {}},
      {"text of 1 MiB", true, [](EvidenceBlock& b) { b.text.assign(kMaxBlockTextBytes, 'x'); }},
      {"text of 1 MiB + 1", false, [](EvidenceBlock& b) { b.text.assign(kMaxBlockTextBytes + 1, 'x'); }},
      {"empty text", false, [](EvidenceBlock& b) { b.text.clear(); }},
      {"no citations", false, [](EvidenceBlock& b) { b.citations.clear(); }},
      {"4096 citations", true, [&](EvidenceBlock& b) { b = many(4096); }},
      {"4097 citations", false, [&](EvidenceBlock& b) { b = many(4097); }},
      {"repeated citation", false, [](EvidenceBlock& b) { b.citations.push_back(b.citations[0]); }},
      {"descending citations", false,
       [](EvidenceBlock& b) { b.citations.insert(b.citations.begin(), Cite("z", "s", 'a', 1, 1)); }},
      {"node_id of 128 bytes", true, [](EvidenceBlock& b) { b.citations[0].node_id.assign(128, 'n'); }},
      {"node_id of 129 bytes", false, [](EvidenceBlock& b) { b.citations[0].node_id.assign(129, 'n'); }},
      {"node_id with a space", false, [](EvidenceBlock& b) { b.citations[0].node_id = "a b"; }},
      {"node_id with 0x7F", false, [](EvidenceBlock& b) { b.citations[0].node_id = "a\x7f"; }},
      {"empty node_id", false, [](EvidenceBlock& b) { b.citations[0].node_id.clear(); }},
      {"source of 2048 bytes", true, [](EvidenceBlock& b) { b.citations[0].source.assign(2048, 's'); }},
      {"source of 2049 bytes", false, [](EvidenceBlock& b) { b.citations[0].source.assign(2049, 's'); }},
      {"source with U+0085", false, [](EvidenceBlock& b) { b.citations[0].source = "a\xc2\x85"; }},
      {"source with U+00A0", true, [](EvidenceBlock& b) { b.citations[0].source = "a\xc2\xa0"; }},
      {"source with a tab", false, [](EvidenceBlock& b) { b.citations[0].source = "a\tb"; }},
      {"uppercase digest", false, [](EvidenceBlock& b) { b.citations[0].document_digest = Hex('A'); }},
      {"short digest", false, [](EvidenceBlock& b) { b.citations[0].document_digest.pop_back(); }},
      {"start line 0", false, [](EvidenceBlock& b) { b.citations[0].start_line = 0; }},
      {"end before start", false,
       [](EvidenceBlock& b) {
         // A range running backwards, 5 to 4, is refused. The next row has 5 to 5, a single line,
         // which passes because both ends are included.
         b.citations[0].start_line = 5;
         b.citations[0].end_line = 4;
       }},
      {"start equals end", true,
       [](EvidenceBlock& b) {
         b.citations[0].start_line = 5;
         b.citations[0].end_line = 5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with(c.change), c.valid);
  }
}

// --- Digests ------------------------------------------------------------------

TEST(EvidenceBlockDigest, OverTheCanonicalBlock) {
  // The text holds a quote, a line feed and a backslash to exercise escaping, and the two
  // citations show the separator between list entries.
  EvidenceBlock b{"a\"b\nc\\", {Cite("n1", "s/1", 'a', 1, 2), Cite("n2", "s2", 'b', 30, 40)}};
  // The keys stand in a fixed order that is not alphabetical: text before citations, and node_id,
  // source, digest, then the lines. Reordering them would change every block digest.
  std::string payload = R"({"text":"a\"b\nc\\","citations":[{"node_id":"n1","source":"s/1","document_digest":")" +
                        Hex('a') + R"(","start_line":1,"end_line":2},{"node_id":"n2","source":"s2","document_digest":")" +
                        Hex('b') + R"(","start_line":30,"end_line":40}]})";
  std::string written;
  WriteEvidenceBlockJson(b, written);
  // Comparing the text as well as the digest makes a failure show which bytes differ, which two
  // unequal hashes cannot.
  EXPECT_EQ(written, payload);
  auto d = EvidenceBlockDigest(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, Digest("morix.evidence-block.v1", payload));
}

TEST(EvidenceBlockDigest, EmptyCitationListIsAnEmptyArray) {
  // Validation would refuse this block for having no citations, yet it still gets a digest:
  // hashing does not check the rules.
  EvidenceBlock b{"x", {}};
  auto d = EvidenceBlockDigest(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, Digest("morix.evidence-block.v1", R"({"text":"x","citations":[]})"));
}

// Twelve different values, numbered in the order the sealed payload lists them, so two swapped or
// mixed-up counters are noticed. They do not describe a real selection.
SelectionStats DistinctCounters() {
  SelectionStats s;
  s.documents = 1;
  s.lexical_matches = 2;
  s.candidates = 3;
  s.selected_blocks = 4;
  s.selected_sources = 5;
  s.query_terms = 6;
  s.covered_terms = 7;
  s.rendered_tokens = 8;
  s.available_tokens = 9;
  s.unavailable_roots = 10;
  s.limit_rejected_roots = 11;
  s.budget_rejected_roots = 12;
  return s;
}

// Must be kept in step with DistinctCounters, in both values and order. This is the order used
// inside the sealed payload, unlike the alphabetical one of SortedCountersJson.
const char kCountersJson[] =
    R"({"documents":1,"lexical_matches":2,"candidates":3,"selected_blocks":4,"selected_sources":5,)"
    R"("query_terms":6,"covered_terms":7,"rendered_tokens":8,"available_tokens":9,"unavailable_roots":10,)"
    R"("limit_rejected_roots":11,"budget_rejected_roots":12})";

TEST(ContextSnapshotDigest, OverTheSixElementArray) {
  std::vector<EvidenceBlock> blocks = {EvidenceBlock{"one", {Cite("n", "s", 'c', 1, 1)}},
                                       EvidenceBlock{"two", {Cite("m", "t", 'd', 2, 3)}}};
  // Building a snapshot computes its id without judging the contents: "tok" is accepted as a
  // tokenizer, and the counters claim 4 blocks where there are 2. Such mismatches are caught by
  // VerifySnapshot.
  auto s = NewContextSnapshot("dom\"ain", "pol", "tok", 42, blocks, DistinctCounters());
  ASSERT_TRUE(s.ok());
  // The outer array has no keys, so position alone tells domain, policy revision, tokenizer, graph
  // revision, blocks and counters apart. The blocks keep the order given, with node "n" before
  // "m".
  std::string payload = R"(["dom\"ain","pol","tok",42,[{"text":"one","citations":[{"node_id":"n","source":"s","document_digest":")" +
                        Hex('c') + R"(","start_line":1,"end_line":1}]},{"text":"two","citations":[{"node_id":"m","source":"t","document_digest":")" +
                        Hex('d') + R"(","start_line":2,"end_line":3}]}],)" + kCountersJson + "]";
  EXPECT_EQ(s->id, Digest("morix.context-snapshot.v1", payload));
  EXPECT_EQ(*ContextSnapshotDigest(*s), s->id);
  // The id is not part of its own payload.
  ContextSnapshot other = *s;
  other.id = Hex('0');
  EXPECT_EQ(*ContextSnapshotDigest(other), s->id);

  // With nothing selected the block list is still written as [] and the counters are written out
  // as zeros, so no element of the payload is ever left out.
  auto empty = NewContextSnapshot("d", "p", "t", 0, {}, SelectionStats{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->id, Digest("morix.context-snapshot.v1",
                              R"(["d","p","t",0,[],{"documents":0,"lexical_matches":0,"candidates":0,)"
                              R"("selected_blocks":0,"selected_sources":0,"query_terms":0,"covered_terms":0,)"
                              R"("rendered_tokens":0,"available_tokens":0,"unavailable_roots":0,)"
                              R"("limit_rejected_roots":0,"budget_rejected_roots":0}])"));
}

// A snapshot assembled entirely by hand (id from the spelled-out payload,
// counters from the spelled-out rendered text) passes the seal check.
TEST(VerifySnapshot, AcceptsAHandSealedSnapshot) {
  Counting counting;
  // Filled in without Seal or the library's writers, because a mistake made by both the writer and
  // the check would otherwise cancel out.
  ContextSnapshot s;
  s.domain = "docs";
  s.policy_revision = "p";
  s.tokenizer = std::string(kTokenizerId);
  s.graph_revision = 3;
  s.blocks = {EvidenceBlock{"hello world", {Cite("n", "s", 'e', 1, 1)}}};
  std::string rendered = R"({"sources":[["n","s",1,1]],"text":"hello world"})";
  s.stats.selected_blocks = 1;
  s.stats.selected_sources = 1;
  // CountUncached does not show up in the cache's statistics, so the single call expected at the
  // end belongs to VerifySnapshot.
  s.stats.rendered_tokens = counting.cache->CountUncached(rendered);
  // The tightest budget that passes, since the rendered tokens may equal the available ones.
  s.stats.available_tokens = s.stats.rendered_tokens;
  std::string payload = R"(["docs","p",")" + std::string(kTokenizerId) +
                        R"(",3,[{"text":"hello world","citations":[{"node_id":"n","source":"s","document_digest":")" +
                        Hex('e') + R"(","start_line":1,"end_line":1}]}],{"documents":0,"lexical_matches":0,)"
                        R"("candidates":0,"selected_blocks":1,"selected_sources":1,"query_terms":0,)"
                        R"("covered_terms":0,"rendered_tokens":)" +
                        std::to_string(s.stats.rendered_tokens) + R"(,"available_tokens":)" +
                        std::to_string(s.stats.available_tokens) +
                        R"(,"unavailable_roots":0,"limit_rejected_roots":0,"budget_rejected_roots":0}])";
  s.id = Digest("morix.context-snapshot.v1", payload);
  EXPECT_TRUE(VerifySnapshot(s, counting.lines).ok());
  EXPECT_EQ(counting.calls(), 1u);
}

// --- Rendering -------------------------------------------------------------------

TEST(RenderEvidenceText, OneLinePerBlockJoinedByLineFeeds) {
  // A rendered citation is node, source, start and end line; the document digest is left out. The
  // line feed separates blocks and does not follow the last one. A line feed inside a text is
  // escaped, so one block stays one line.
  std::string expected =
      R"({"sources":[["doc-a","src/a.md",1,2]],"text":"alpha line one\nalpha line two"})"
      "\n"
      R"({"sources":[["doc-b","src/b.md",10,12]],"text":"beta \"quoted\" text"})"
      "\n"
      R"({"sources":[["doc-a","src/a.md",5,5],["doc-b","src/b.md",3,4]],"text":"gamma"})";
  EXPECT_EQ(RenderEvidenceText(SampleBlocks()), expected);
  // No blocks give an empty text rather than an empty array or a lone line feed.
  EXPECT_EQ(RenderEvidenceText({}), "");
}

TEST(RenderEvidenceText, EscapesTextAndKeepsCitationsAsTheyStand) {
  // The citations are out of order and hold a repeat. Rendering writes them as given, since
  // sorting and dropping repeats is the work of NewEvidenceBlock.
  EvidenceBlock b{"q\"b\\l\nt\tc\x01\x1f\x7f/\xc3\xa9\b\f\r",
                  {Cite("z", "s\"", 'a', 2, 2), Cite("a", "s", 'a', 1, 1), Cite("a", "s", 'a', 1, 1)}};
  std::string expected = "{\"sources\":[[\"z\",\"s\\\"\",2,2],[\"a\",\"s\",1,1],[\"a\",\"s\",1,1]],"
                         "\"text\":\"q\\\"b\\\\l\\nt\\tc\\u0001\\u001f\x7f/\xc3\xa9\\b\\f\\r\"}";
  EXPECT_EQ(RenderEvidenceText({b}), expected);
}

// --- The seal check ----------------------------------------------------------

TEST(VerifySnapshot, AcceptsSealedSnapshotsAndCountsOnce) {
  Counting counting;
  ContextSnapshot s = Seal(SampleBlocks(), *counting.cache);
  EXPECT_EQ(s.stats.selected_sources, 2u);  // doc-a is cited by two blocks
  ASSERT_TRUE(VerifySnapshot(s, counting.lines).ok());
  EXPECT_EQ(counting.calls(), 1u);
  // The second check renders the same text, so its count is answered by the cache and shows up as
  // a hit. The seal and the rules are not remembered: VerifySnapshot works through the snapshot
  // again.
  ASSERT_TRUE(VerifySnapshot(s, counting.lines).ok());
  EXPECT_EQ(counting.cache->Stats().hits, 1u);
}

TEST(VerifySnapshot, EmptySnapshotVerifies) {
  Counting counting;
  // The empty text has 0 tokens and therefore fits a budget of 0. The count is still asked for
  // once, so there is no shortcut for a snapshot without blocks.
  ContextSnapshot s = Seal({}, *counting.cache, 0);
  EXPECT_EQ(s.stats.rendered_tokens, 0u);
  EXPECT_TRUE(VerifySnapshot(s, counting.lines).ok());
  EXPECT_EQ(counting.calls(), 1u);
}

TEST(VerifySnapshot, SelectedSourcesCountsADocumentOnce) {
  Counting counting;
  // Four citations over two node ids: "d" is cited by all three blocks and "e" by the last one, so
  // the right value is 2.
  std::vector<EvidenceBlock> blocks = {EvidenceBlock{"1", {Cite("d", "s", 'a', 1, 1)}},
                                       EvidenceBlock{"2", {Cite("d", "s", 'a', 2, 2)}},
                                       EvidenceBlock{"3", {Cite("d", "s", 'a', 3, 3), Cite("e", "s", 'a', 3, 3)}}};
  ContextSnapshot s = Seal(blocks, *counting.cache);
  ASSERT_EQ(s.stats.selected_sources, 2u);
  EXPECT_TRUE(VerifySnapshot(s, counting.lines).ok());
  s.stats.selected_sources = 4;  // one per citation would be wrong
  // Without the new id the seal would already fail, and the test would say nothing about the
  // recomputed counter.
  Reseal(s);
  EXPECT_EQ(VerifySnapshot(s, counting.lines).error(), WorkerError::kIntegrity);
}

// Each row changes one thing of a sealed snapshot. `reseal` recomputes the
// id so that only the change itself can fail. `calls` is the number of token
// counts verification makes, which shows whether it stopped before the count
// (checks 1-9) or after it (the seal and the counters).
TEST(VerifySnapshot, TamperTable) {
  struct Case {
    const char* name;
    std::function<void(ContextSnapshot&)> change;
    bool reseal;
    bool valid;
    uint64_t calls;
  };
  // A change without a reseal is caught by the id, after the count, hence 1 call. A malformed id,
  // a broken length limit, a foreign tokenizer or a bad block stops the check earlier, hence 0.
  // Two resealed rows still pass: the graph revision and covered_terms have nothing in the
  // snapshot to be compared with, so the seal alone protects them. The first row swaps one hex
  // digit for another, which keeps the id well formed.
  const Case cases[] = {
      {"id one character off", [](ContextSnapshot& s) { s.id[10] = s.id[10] == '0' ? '1' : '0'; }, false, false, 1},
      {"id in uppercase", [](ContextSnapshot& s) { s.id[0] = 'A'; }, false, false, 0},
      {"id of 63 characters", [](ContextSnapshot& s) { s.id.pop_back(); }, false, false, 0},
      {"domain", [](ContextSnapshot& s) { s.domain = "other"; }, false, false, 1},
      {"empty domain", [](ContextSnapshot& s) { s.domain.clear(); }, true, false, 0},
      {"domain of 256 bytes", [](ContextSnapshot& s) { s.domain.assign(256, 'd'); }, true, true, 1},
      {"domain of 257 bytes", [](ContextSnapshot& s) { s.domain.assign(257, 'd'); }, true, false, 0},
      {"policy revision", [](ContextSnapshot& s) { s.policy_revision = "p2"; }, false, false, 1},
      {"empty policy revision", [](ContextSnapshot& s) { s.policy_revision.clear(); }, true, false, 0},
      {"policy of 257 bytes", [](ContextSnapshot& s) { s.policy_revision.assign(257, 'p'); }, true, false, 0},
      {"other tokenizer with a matching id", [](ContextSnapshot& s) { s.tokenizer = "cl100k_base"; }, true, false, 0},
      {"graph revision", [](ContextSnapshot& s) { s.graph_revision += 1; }, false, false, 1},
      {"graph revision resealed", [](ContextSnapshot& s) { s.graph_revision += 1; }, true, true, 1},
      {"block text", [](ContextSnapshot& s) { s.blocks[1].text += "!"; }, false, false, 1},
      {"citation node_id", [](ContextSnapshot& s) { s.blocks[0].citations[0].node_id = "doc-c"; }, false, false, 1},
      {"citation source", [](ContextSnapshot& s) { s.blocks[0].citations[0].source = "x"; }, false, false, 1},
      {"citation digest", [](ContextSnapshot& s) { s.blocks[0].citations[0].document_digest = Hex('f'); }, false,
       false, 1},
      {"citation start line", [](ContextSnapshot& s) { s.blocks[0].citations[0].start_line = 2; }, false, false, 1},
      {"citation end line", [](ContextSnapshot& s) { s.blocks[0].citations[0].end_line = 3; }, false, false, 1},
      {"blocks reordered", [](ContextSnapshot& s) { std::swap(s.blocks[0], s.blocks[2]); }, false, false, 1},
      {"block dropped", [](ContextSnapshot& s) { s.blocks.pop_back(); }, false, false, 1},
      {"invalid citation resealed", [](ContextSnapshot& s) { s.blocks[2].citations[1].start_line = 0; }, true,
       false, 0},
      {"unsorted citations resealed",
       [](ContextSnapshot& s) { std::swap(s.blocks[2].citations[0], s.blocks[2].citations[1]); }, true, false, 0},
      {"duplicate block resealed",
       [](ContextSnapshot& s) {
         // selected_blocks goes from 3 to 4 along with the copy, and the distinct documents stay
         // at 2. rendered_tokens is now out of date, but 0 calls show that the repeat is refused
         // before it is looked at.
         s.blocks.push_back(s.blocks[0]);
         s.stats.selected_blocks += 1;
       },
       true, false, 0},
      {"selected_blocks", [](ContextSnapshot& s) { s.stats.selected_blocks += 1; }, true, false, 1},
      {"selected_sources", [](ContextSnapshot& s) { s.stats.selected_sources -= 1; }, true, false, 1},
      {"rendered_tokens", [](ContextSnapshot& s) { s.stats.rendered_tokens += 1; }, true, false, 1},
      {"available one below the count",
       [](ContextSnapshot& s) { s.stats.available_tokens = s.stats.rendered_tokens - 1; }, true, false, 1},
      {"available equal to the count",
       [](ContextSnapshot& s) { s.stats.available_tokens = s.stats.rendered_tokens; }, true, true, 1},
      {"unchecked counter resealed", [](ContextSnapshot& s) { s.stats.covered_terms = 99; }, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache per row, since a shared one would carry the calls of earlier rows into the
    // number compared below. Seal counts past the statistics, so the row starts at 0.
    Counting counting;
    ContextSnapshot s = Seal(SampleBlocks(), *counting.cache);
    c.change(s);
    // The order matters: the id has to be computed after the change, or it would still belong to
    // the old content.
    if (c.reseal) Reseal(s);
    Status st = VerifySnapshot(s, counting.lines);
    EXPECT_EQ(st.ok(), c.valid);
    if (!st.ok()) {
      EXPECT_EQ(st.error(), WorkerError::kIntegrity);
    }
    EXPECT_EQ(counting.calls(), c.calls);
  }
}

TEST(VerifySnapshot, DuplicateBlocks) {
  Counting counting;
  EvidenceBlock b{"same", {Cite("n", "s", 'a', 1, 1)}};
  EvidenceBlock other_citations{"same", {Cite("n", "s", 'a', 1, 2)}};
  EXPECT_TRUE(VerifySnapshot(Seal({b, other_citations}, *counting.cache), counting.lines).ok());
  uint64_t before = counting.calls();
  // Seal fills in counters that fit all three blocks, repeat included, so the repeat alone is at
  // fault. The unchanged number of calls shows it was refused before counting.
  EXPECT_EQ(VerifySnapshot(Seal({b, other_citations, b}, *counting.cache), counting.lines).error(),
            WorkerError::kIntegrity);
  EXPECT_EQ(counting.calls(), before);
}

TEST(VerifySnapshot, EveryCounterIsSealed) {
  // Pointers to members let one loop reach every counter by name. A counter added to the sealed
  // payload needs an entry here too, or nothing in this test would notice it missing from the
  // seal.
  uint64_t SelectionStats::*counters[] = {
      &SelectionStats::documents,           &SelectionStats::lexical_matches,  &SelectionStats::candidates,
      &SelectionStats::selected_blocks,     &SelectionStats::selected_sources, &SelectionStats::query_terms,
      &SelectionStats::covered_terms,       &SelectionStats::rendered_tokens,  &SelectionStats::available_tokens,
      &SelectionStats::unavailable_roots,   &SelectionStats::limit_rejected_roots,
      &SelectionStats::budget_rejected_roots,
  };
  Counting counting;
  const ContextSnapshot sealed = Seal(SampleBlocks(), *counting.cache);
  for (size_t i = 0; i < std::size(counters); ++i) {
    SCOPED_TRACE(i);
    // Copied from the sealed original on each turn, so exactly one counter is off by one and the
    // id is left as it was. For available_tokens a larger budget breaks no other rule, so there
    // the seal alone can refuse it.
    ContextSnapshot s = sealed;
    s.stats.*counters[i] += 1;
    EXPECT_EQ(VerifySnapshot(s, counting.lines).error(), WorkerError::kIntegrity);
  }
}

// The number in the text keeps the blocks distinct, so the duplicate check stays out of the way.
// Node ids repeat after 97 blocks, with block 97 citing "n0" again, so 4096 blocks name just 97
// documents.
std::vector<EvidenceBlock> NumberedBlocks(size_t n) {
  std::vector<EvidenceBlock> blocks;
  for (size_t i = 0; i < n; ++i) {
    blocks.push_back(EvidenceBlock{"b" + std::to_string(i), {Cite("n" + std::to_string(i % 97), "s", 'a', 1, 1)}});
  }
  return blocks;
}

TEST(VerifySnapshot, BlockLimit) {
  Counting counting;
  EXPECT_TRUE(VerifySnapshot(Seal(NumberedBlocks(4096), *counting.cache), counting.lines).ok());
  uint64_t before = counting.calls();
  // Seal builds the oversized snapshot without complaint and with matching counters; the limit is
  // enforced when it is verified.
  EXPECT_EQ(VerifySnapshot(Seal(NumberedBlocks(4097), *counting.cache), counting.lines).error(),
            WorkerError::kIntegrity);
  EXPECT_EQ(counting.calls(), before);  // refused before rendering
}

TEST(VerifySnapshot, TotalTextLimit) {
  // Sixteen full blocks are exactly the limit.
  auto full_block = [](size_t i) {
    // The number at the front makes the sixteen texts distinct. The filler runs past the limit and
    // is then cut back to exactly 1 MiB, so the total is 16 * 1,048,576 = 16,777,216 bytes.
    std::string text = "block " + std::to_string(i) + " ";
    while (text.size() < kMaxBlockTextBytes) text += "lorem ipsum dolor sit amet, consectetur ";
    text.resize(kMaxBlockTextBytes);
    return EvidenceBlock{text, {Cite("n" + std::to_string(i), "s", 'a', 1, 1)}};
  };
  std::vector<EvidenceBlock> blocks;
  for (size_t i = 0; i < 16; ++i) blocks.push_back(full_block(i));
  Counting counting;
  // The budget is raised far above Seal's default of 1,000,000 tokens, which this much text could
  // exceed, so that the text limit is the thing being tested.
  ContextSnapshot at_limit = Seal(blocks, *counting.cache, 100000000);
  EXPECT_TRUE(VerifySnapshot(at_limit, counting.lines).ok());

  // One byte more, in a block of its own so that every block stays valid.
  ContextSnapshot over = at_limit;
  over.blocks.push_back(EvidenceBlock{"x", {Cite("m", "s", 'a', 1, 1)}});
  // The other two counters are left behind: "m" is a seventeenth document and the rendered text
  // has grown. That does not blur the result, because they are compared after the count and the
  // calls below do not rise.
  over.stats.selected_blocks += 1;
  Reseal(over);
  uint64_t before = counting.calls();
  EXPECT_EQ(VerifySnapshot(over, counting.lines).error(), WorkerError::kIntegrity);
  EXPECT_EQ(counting.calls(), before);
}

TEST(SnapshotsEqual, IgnoresIdAndGraphRevisionOnly) {
  Counting counting;
  ContextSnapshot a = Seal(SampleBlocks(), *counting.cache, 1000, "docs", "p", 1);
  ContextSnapshot b = Seal(SampleBlocks(), *counting.cache, 1000, "docs", "p", 2);
  // The graph revision is part of the sealed payload, so revisions 1 and 2 give different ids. Had
  // the ids been the same, the next line would not show that they are ignored.
  ASSERT_NE(a.id, b.id);
  EXPECT_TRUE(SnapshotsEqual(a, b));

  struct Case {
    const char* name;
    std::function<void(ContextSnapshot&)> change;
  };
  // The ids are not recomputed for these changes, and need not be, since the comparison skips
  // them. The citation digest counts as a difference even though the rendered text does not
  // contain it.
  const Case cases[] = {
      {"counter", [](ContextSnapshot& s) { s.stats.budget_rejected_roots += 1; }},
      {"domain", [](ContextSnapshot& s) { s.domain = "x"; }},
      {"policy", [](ContextSnapshot& s) { s.policy_revision = "x"; }},
      {"tokenizer", [](ContextSnapshot& s) { s.tokenizer = "x"; }},
      {"block text", [](ContextSnapshot& s) { s.blocks[0].text = "x"; }},
      {"block count", [](ContextSnapshot& s) { s.blocks.pop_back(); }},
      {"citation digest", [](ContextSnapshot& s) { s.blocks[2].citations[1].document_digest = Hex('9'); }},
      {"citation count", [](ContextSnapshot& s) { s.blocks[2].citations.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextSnapshot changed = b;
    c.change(changed);
    EXPECT_FALSE(SnapshotsEqual(a, changed));
    // Compared both ways round because some rows shorten a list: a comparison that walks just the
    // blocks or citations of its first argument would miss what is extra in the second.
    EXPECT_FALSE(SnapshotsEqual(changed, a));
  }
}

// --- Value forms and the snapshot result --------------------------------------

std::string SortedCountersJson(const SelectionStats& s) {
  return "{\"available_tokens\":" + std::to_string(s.available_tokens) +
         ",\"budget_rejected_roots\":" + std::to_string(s.budget_rejected_roots) +
         ",\"candidates\":" + std::to_string(s.candidates) + ",\"covered_terms\":" + std::to_string(s.covered_terms) +
         ",\"documents\":" + std::to_string(s.documents) + ",\"lexical_matches\":" + std::to_string(s.lexical_matches) +
         ",\"limit_rejected_roots\":" + std::to_string(s.limit_rejected_roots) +
         ",\"query_terms\":" + std::to_string(s.query_terms) + ",\"rendered_tokens\":" + std::to_string(s.rendered_tokens) +
         ",\"selected_blocks\":" + std::to_string(s.selected_blocks) +
         ",\"selected_sources\":" + std::to_string(s.selected_sources) +
         ",\"unavailable_roots\":" + std::to_string(s.unavailable_roots) + "}";
}

TEST(ContextSnapshotToValue, SortedKeysAtEveryDepth) {
  auto s = NewContextSnapshot("docs", "p", "tok", 5, {EvidenceBlock{"x\ny", {Cite("n", "s", 'a', 3, 7)}}},
                              DistinctCounters());
  ASSERT_TRUE(s.ok());
  // Keys are sorted inside blocks and citations too: citations before text, and end_line before
  // start_line. This is the form handed out, not the one that is hashed, so the id cannot be
  // recomputed from it directly.
  std::string expected = R"({"blocks":[{"citations":[{"document_digest":")" + Hex('a') +
                         R"(","end_line":7,"node_id":"n","source":"s","start_line":3}],"text":"x\ny"}],)"
                         R"("domain":"docs","graph_revision":5,"id":")" +
                         s->id + R"(","policy_revision":"p","stats":)" + SortedCountersJson(DistinctCounters()) +
                         R"(,"tokenizer":"tok"})";
  EXPECT_EQ(ContextSnapshotToValue(*s).ToJson(), expected);
  ContextSnapshot copy = *s;
  // Handing over a snapshot that may be emptied must give the same text as copying from one.
  // `copy` is not read again afterwards.
  EXPECT_EQ(ContextSnapshotToValue(std::move(copy)).ToJson(), expected);

  Value object = Value::Object();
  // Both helpers add one field to an object the caller already has, under the keys "snapshot" and
  // "stats".
  WriteSnapshotField(object, *s);
  WriteStatsField(object, s->stats);
  EXPECT_EQ(object.ToJson(), "{\"snapshot\":" + expected + ",\"stats\":" + SortedCountersJson(DistinctCounters()) + "}");
}

TEST(BuildSnapshotResult, VerifiesThenAnswersRenderedAndSnapshot) {
  Counting counting;
  ContextSnapshot s = Seal({EvidenceBlock{"a \"b\"", {Cite("n", "s", 'a', 1, 2)}}}, *counting.cache);
  // Taken before the snapshot is changed further down, as the first result must hold the unchanged
  // one.
  std::string snapshot_json = ContextSnapshotToValue(s).ToJson();
  auto r = BuildSnapshotResult(s, counting.lines);
  ASSERT_TRUE(r.ok());
  // The rendered text is itself JSON and is carried as a string, so it is escaped a second time: a
  // quote in the block text is \" once rendered and \\\" in the result.
  EXPECT_EQ(r->ToJson(), R"({"rendered":"{\"sources\":[[\"n\",\"s\",1,2]],\"text\":\"a \\\"b\\\"\"}","snapshot":)" +
                             snapshot_json + "}");
  EXPECT_EQ(counting.calls(), 1u);

  s.stats.documents += 1;  // the seal no longer holds
  // The document counter is not tied to the blocks; the hand-sealed snapshot above passes with 0.
  // Raising it therefore breaks the id alone, and that is enough to get an error in place of a
  // result.
  auto bad = BuildSnapshotResult(s, counting.lines);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), WorkerError::kIntegrity);
}

}  // namespace
}  // namespace morix
