/*
 * Tests that turn a live broker core into checkpoint bytes by two routes: CaptureCheckpoint builds
 * an envelope that EncodeCheckpoint then writes, while EncodeCoreCheckpoint writes the blob in one
 * pass. Each test fills the fixture's core, moves its clock where time matters, and compares the
 * result with the core, with the other route or with what LoadCheckpoint reads back. The order of
 * writes, links and clock steps fixes the versions and times expected later.
 */
#include "broker/journal/capture.h"

#include <gtest/gtest.h>

#include <functional>

#include "broker/journal/outcome.h"
#include "broker/sources/core_fixture.h"
#include "common/digest.h"
#include "common/json_writer.h"

namespace morix::journal {
namespace {

using broker::CoreFixture;
using broker::Doc;
using broker::Prov;
using runtime::BrokerError;

std::string Json(const Envelope& e) {
  std::string out;
  JsonWriter w(out);
  WriteEnvelope(w, e);
  return out;
}

class CaptureTest : public CoreFixture {
 protected:
  // Two sources, links across them both ways, one provenance with a
  // deadline and a dependency.
  void Populate() {
    // src/a has to be written first, because the provenance and both links below quote its current
    // revision.
    Write("src/a", {Doc("a1", "src/a", "alpha\n"), Doc("a2", "src/a", "beta\n")});
    broker::SourceProvenance p = Prov();
    p.valid_until_ms = env_.unix_ms + 5000;
    p.derived_from = {broker::SourceDependency{"src/a", Current("src/a")}};
    Write("src/b", {Doc("b1", "src/b", "gamma\n", 4)}, p);
    // The link joins two sources, so it quotes a revision for both. It is stored from both ends:
    // b1 gains an edge back to a1.
    ASSERT_TRUE(broker::SetEdgeCas(core(), "a1", "b1", EdgeKind::kContradicts, true,
                                   {{"src/a", Current("src/a")}, {"src/b", Current("src/b")}}));
    // The first link raised src/a from version 1 to 2, so its revision is read afresh here.
    ASSERT_TRUE(broker::SetEdgeCas(core(), "a2", "a1", EdgeKind::kRequires, true, {{"src/a", Current("src/a")}}));
  }
};

TEST_F(CaptureTest, AnEmptyCore) {
  auto e = CaptureCheckpoint(core(), kMaxCheckpointLimit);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->schema, kCheckpointSchema);
  EXPECT_EQ(e->state.domain, "docs");
  EXPECT_EQ(e->state.prior_epoch, core().epoch);
  EXPECT_EQ(e->state.captured_at_ms, env_.unix_ms);
  EXPECT_EQ(e->state.graph_revision, 0u);
  EXPECT_TRUE(e->state.sources.empty() && e->state.documents.empty() && e->state.edges.empty() &&
              e->state.edge_owners.empty());
  EXPECT_EQ(e->sha256, *CheckpointStateDigest(e->state));
  auto loaded = LoadCheckpoint(*EncodeCheckpoint(*e, kMaxCheckpointLimit), kMaxCheckpointLimit);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *e);
}

TEST_F(CaptureTest, EveryRegistryGraphAndOwnerEntry) {
  Populate();
  // A source whose documents were all removed keeps its entry.
  Write("src/c", {Doc("c1", "src/c")});
  // Writing an empty list drops c1 but counts as a second write, hence version 2 and just three
  // documents below.
  Write("src/c", {});
  auto e = CaptureCheckpoint(core(), kMaxCheckpointLimit);
  ASSERT_TRUE(e);
  const State& s = e->state;
  EXPECT_EQ(s.graph_revision, core().graph.revision());
  ASSERT_EQ(s.sources.size(), 3u);
  EXPECT_EQ(s.sources[0].source, "src/a");
  EXPECT_EQ(s.sources[0].version, 3u);  // written once, then two links
  EXPECT_EQ(s.sources[0].remaining_ms, std::nullopt);
  EXPECT_EQ(s.sources[1].source, "src/b");
  EXPECT_EQ(s.sources[1].provenance, core().sources.at("src/b").provenance);
  EXPECT_EQ(s.sources[1].remaining_ms, std::optional<uint64_t>(5000));
  EXPECT_EQ(s.sources[2].source, "src/c");
  EXPECT_EQ(s.sources[2].version, 2u);
  ASSERT_EQ(s.documents.size(), 3u);
  EXPECT_EQ(s.documents[2], Doc("b1", "src/b", "gamma\n", 4));
  EXPECT_EQ(s.edges, core().graph.edges());
  // The link was set from a1 to b1, so finding it under b1 shows that the capture carries the
  // reverse entry too.
  EXPECT_EQ(s.edges.at("b1").count(Edge{EdgeKind::kContradicts, "a1"}), 1u);
  EXPECT_EQ(s.edge_owners, (std::map<std::string, std::string>{{"a1", "src/a"}, {"a2", "src/a"}, {"b1", "src/b"}}));
}

TEST_F(CaptureTest, TimeLeftAtCapture) {
  Populate();
  env_.Advance(std::chrono::milliseconds(1234));
  auto later = CaptureCheckpoint(core(), kMaxCheckpointLimit);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->state.sources[1].remaining_ms, std::optional<uint64_t>(5000 - 1234));
  EXPECT_EQ(later->state.captured_at_ms, env_.unix_ms);
  // Part of a millisecond is dropped; a deadline passed is 0, and the
  // capture still succeeds.
  env_.now += std::chrono::microseconds(999);
  // 1234.999 ms have passed and 3765.001 remain, which rounds down to 3765. Just env_.now was
  // moved, so the time left follows that clock and not unix_ms.
  EXPECT_EQ(CaptureCheckpoint(core(), kMaxCheckpointLimit)->state.sources[1].remaining_ms,
            std::optional<uint64_t>(5000 - 1235));
  env_.Advance(std::chrono::milliseconds(10000));
  // The deadline now lies in the past. An unsigned subtraction would wrap to a huge value, so the
  // time left has to stop at 0.
  EXPECT_EQ(CaptureCheckpoint(core(), kMaxCheckpointLimit)->state.sources[1].remaining_ms,
            std::optional<uint64_t>(0));
}

TEST_F(CaptureTest, TwoCapturesOfAnUnchangedCoreInOneMillisecondAreOneEnvelope) {
  Write("src/a", {Doc("a1", "src/a")});
  auto first = CaptureCheckpoint(core(), kMaxCheckpointLimit);
  auto second = CaptureCheckpoint(core(), kMaxCheckpointLimit);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*EncodeCheckpoint(*first, kMaxCheckpointLimit), *EncodeCheckpoint(*second, kMaxCheckpointLimit));
  env_.Advance(std::chrono::milliseconds(1));
  auto third = CaptureCheckpoint(core(), kMaxCheckpointLimit);
  // captured_at_ms is part of the hashed state, so one millisecond changes the digest of a core
  // that did not change.
  EXPECT_NE(third->sha256, first->sha256);
  EXPECT_EQ(third->state.captured_at_ms, first->state.captured_at_ms + 1);
}

TEST_F(CaptureTest, Limits) {
  Populate();
  // The limits below are offsets from this size. A capture counts 1024 bytes on top of the
  // envelope, so json + 1024 passes and json + 1023 does not.
  const uint64_t json = Json(*CaptureCheckpoint(core(), kMaxCheckpointLimit)).size();
  struct Case {
    const char* name;
    uint64_t limit;
    const char* want;
  } cases[] = {
      {"0", 0, "InvalidInput"},
      {"512 MiB + 1", kMaxCheckpointLimit + 1, "InvalidInput"},
      {"512 MiB", kMaxCheckpointLimit, "ok"},
      {"envelope plus 1024", json + 1024, "ok"},
      {"one byte short", json + 1023, "Quota"},
      {"texts exactly at the limit", core().graph.total_text_bytes(), "Quota"},
      {"texts over the limit", core().graph.total_text_bytes() - 1, "Quota"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(CaptureCheckpoint(core(), c.limit)), c.want) << c.name;
    // The one-pass encoding into the store's buffer agrees, error for error.
    std::string bytes = "left over";
    EXPECT_EQ(Outcome(EncodeCoreCheckpoint(core(), c.limit, bytes)), c.want) << c.name;
    if (std::string(c.want) != "ok") {
      // The buffer held text before the call, so an empty one shows that a refusal clears it and
      // leaves no old or partial bytes.
      EXPECT_TRUE(bytes.empty()) << c.name;
    }
  }
  // Set after the loop because the flag stays on and would make the captures there fail too.
  env_.fail_wall_clock = true;
  EXPECT_EQ(Outcome(CaptureCheckpoint(core(), kMaxCheckpointLimit)), "Unavailable");
  std::string bytes;
  EXPECT_EQ(Outcome(EncodeCoreCheckpoint(core(), kMaxCheckpointLimit, bytes)), "Unavailable");
}

// The one-pass encoding is held to capture-then-emit, byte for byte, on
// cores with every kind of record and long escaped texts: below the size
// from which documents and digests are written on other threads, and above
// it with fewer documents than runs and with many more.
TEST_F(CaptureTest, TheOnePassEncodingIsTheCaptureEmitted) {
  Populate();
  std::string big;
  // Each round adds 5 bytes, 150000 in all, and 310 of the pieces hold characters that need
  // escapes.
  for (int i = 0; i < 30000; ++i) big += (i % 97 == 0) ? "\"q\\\x01\t" : "text ";
  Write("src/c", {Doc("c1", "src/c", big), Doc("c2", "src/c", "\xc3\xa9 unicode\n")});
  env_.Advance(std::chrono::milliseconds(700));
  std::vector<Document> many;
  for (int i = 0; i < 200; ++i) many.push_back(Doc("m" + std::to_string(1000 + i), "src/m", big.substr(0, 9000 + i)));
  // The steps build on one core, so each is checked on top of what the earlier ones wrote. The
  // empty first step checks the core as it stands.
  const std::vector<std::function<void()>> grow = {
      [] {},
      [&] {
        std::vector<Document> few;
        for (int i = 0; i < 8; ++i) few.push_back(Doc("d" + std::to_string(i), "src/d", big + std::to_string(i)));
        Write("src/d", few);
      },
      [&] { Write("src/m", many); },
  };
  for (const auto& step : grow) {
    step();
    std::string bytes;
    auto digest = EncodeCoreCheckpoint(core(), kMaxCheckpointLimit, bytes);
    ASSERT_TRUE(digest);
    auto reference = EncodeCheckpoint(*CaptureCheckpoint(core(), kMaxCheckpointLimit), kMaxCheckpointLimit);
    ASSERT_TRUE(reference);
    EXPECT_EQ(bytes, *reference);
    // The digest returned is the plain SHA-256 of the whole blob, not the state digest held inside
    // it.
    EXPECT_EQ(*digest, *Sha256Hex(bytes));
    auto loaded = LoadCheckpoint(bytes, kMaxCheckpointLimit);
    ASSERT_TRUE(loaded);
  }
  // The texts come to about 3.17 million bytes against the 2097152 asked for, so cutting the
  // samples down too far fails here.
  EXPECT_GT(core().graph.total_text_bytes(), 2u << 20);
}

}  // namespace
}  // namespace morix::journal
