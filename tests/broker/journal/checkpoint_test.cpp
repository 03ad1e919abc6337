/*
 * Tests of the checkpoint blob format, from writing and hashing a state to loading it back. A
 * hand-built state is checked against its exact JSON, then Seal wraps it with its digest and
 * Encoded turns it into the blob that the loading tests edit. Those tests separate two layers:
 * ReadCheckpointEnvelope accepts several spellings of the same envelope, while LoadCheckpoint also
 * checks limits and digest and accepts a blob just in its canonical bytes. The error codes tell a
 * bad limit, a size over the limit and bad content apart.
 */
#include "broker/journal/checkpoint.h"

#include <gtest/gtest.h>

#include "broker/journal/checkpoint_reader_internal.h"
#include "common/digest.h"
#include "common/json_writer.h"

namespace morix::journal {
namespace {

using broker::ProvenanceOrigin;
using broker::SourceDependency;
using broker::SourceProvenance;
using broker::SourceRevision;
using runtime::BrokerError;

const std::string kE(64, 'e');

// Picks values so that each optional field appears both absent and set, with two origins, two link
// kinds and versions that differ between sources. Many tests edit the JSON of this state by text,
// so a changed value here can break their search strings.
State SmallState() {
  State s;
  s.domain = "docs";
  s.prior_epoch = kE;
  s.captured_at_ms = 1700000000123;
  s.graph_revision = 9;
  SourceProvenance p;
  p.authority = "ci";
  p.upstream_revision = "r1";
  p.observed_at_ms = 5;
  p.origin = ProvenanceOrigin::kHost;
  s.sources.push_back(SourceImage{"a", 7, p, std::nullopt});
  // p is reused, so b shares the authority, upstream revision and observed time of a and differs
  // in deadline, origin and dependency.
  p.valid_until_ms = 99;
  p.origin = ProvenanceOrigin::kReviewedProposal;
  p.derived_from = {SourceDependency{"a", SourceRevision{kE, 7}}};
  s.sources.push_back(SourceImage{"b", 2, p, 40});
  s.documents.push_back(Document{"d1", "a", "q\"b\\t\tc\x01\xc3\xa9", 1});
  s.documents.push_back(Document{"d2", "b", "x", 3});
  // Inserted before the requires link, yet the JSON lists requires first: links come out in set
  // order, not in the order they were added.
  s.edges["d1"].insert(Edge{EdgeKind::kContradicts, "d2"});
  s.edges["d1"].insert(Edge{EdgeKind::kRequires, "d2"});
  s.edges["d2"].insert(Edge{EdgeKind::kContradicts, "d1"});
  s.edge_owners = {{"d1", "a"}, {"d2", "b"}};
  return s;
}

// The canonical form has a fixed member order, no spaces, and null for an absent value. A source's
// own version is a number, while the version inside a revision is a string.
const char kSmallStateJson[] =
    "{\"domain\":\"docs\",\"prior_epoch\":\"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\","
    "\"captured_at_ms\":1700000000123,\"graph_revision\":9,\"sources\":["
    "{\"source\":\"a\",\"version\":7,\"provenance\":{\"authority\":\"ci\",\"upstream_revision\":\"r1\","
    "\"observed_at_ms\":5,\"valid_until_ms\":null,\"origin\":\"host\",\"derived_from\":[]},\"remaining_ms\":null},"
    "{\"source\":\"b\",\"version\":2,\"provenance\":{\"authority\":\"ci\",\"upstream_revision\":\"r1\","
    "\"observed_at_ms\":5,\"valid_until_ms\":99,\"origin\":\"reviewed_proposal\",\"derived_from\":[{\"source\":"
    "\"a\",\"revision\":{\"epoch\":\"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\","
    "\"version\":\"7\"}}]},\"remaining_ms\":40}],\"documents\":["
    "{\"id\":\"d1\",\"source\":\"a\",\"text\":\"q\\\"b\\\\t\\tc\\u0001\xc3\xa9\",\"start_line\":1},"
    "{\"id\":\"d2\",\"source\":\"b\",\"text\":\"x\",\"start_line\":3}],"
    "\"edges\":{\"d1\":[[\"requires\",\"d2\"],[\"contradicts\",\"d2\"]],\"d2\":[[\"contradicts\",\"d1\"]]},"
    "\"edge_owners\":{\"d1\":\"a\",\"d2\":\"b\"}}";

std::string StateJson(const State& s) {
  std::string out;
  JsonWriter w(out);
  WriteState(w, s);
  return out;
}

Envelope Seal(State s) {
  Envelope e;
  e.schema = std::string(kCheckpointSchema);
  // The digest has to be taken before the state is moved from on the next line.
  e.sha256 = *CheckpointStateDigest(s);
  e.state = std::move(s);
  return e;
}

std::string Encoded(const Envelope& e) { return *EncodeCheckpoint(e, kMaxCheckpointLimit); }

TEST(CheckpointJson, CanonicalFormOfEveryMember) { EXPECT_EQ(StateJson(SmallState()), kSmallStateJson); }

TEST(CheckpointJson, EmptyBroker) {
  State s;
  s.domain = "d";
  s.prior_epoch = kE;
  EXPECT_EQ(StateJson(s), "{\"domain\":\"d\",\"prior_epoch\":\"" + kE +
                              "\",\"captured_at_ms\":0,\"graph_revision\":0,\"sources\":[],\"documents\":[],"
                              "\"edges\":{},\"edge_owners\":{}}");
  Envelope e = Seal(s);
  EXPECT_EQ(Encoded(e), "{\"schema\":\"morix.broker-checkpoint.v1\",\"state\":" + StateJson(s) +
                            ",\"sha256\":\"" + e.sha256 + "\"}");
}

TEST(CheckpointJson, TheThreeSinksSeeTheSameBytes) {
  // Texts longer than the hash buffer and the escaping slice, with escapes
  // on slice boundaries, exercise every path of the sinks.
  State s = SmallState();
  std::string big;
  // Each round adds 2 bytes, 80000 in all, with a pair of escaped characters every 8190 bytes.
  for (int i = 0; i < 40000; ++i) big += (i % 4095 == 0) ? "\"\n" : "ab";
  s.documents.push_back(Document{"d3", "a", big, 1});
  s.documents.push_back(Document{"d4", "a", std::string(16384, 'z'), 1});
  const std::string json = StateJson(s);

  auto digest = CheckpointStateDigest(s);
  ASSERT_TRUE(digest);
  // The state digest is bound to the schema name as a tag, unlike the blob digest at the end of
  // this test, which is a plain SHA-256 of the bytes.
  EXPECT_EQ(*digest, *TaggedDigest("morix.broker-checkpoint.v1", json));

  // Starting at 0 with the largest limit makes the counter a plain byte count. Without the second
  // argument it starts at 1024, as the next test shows.
  broker::RetentionCounter counter(UINT64_MAX, 0);
  EXPECT_TRUE(CountCheckpointState(s, counter));
  EXPECT_EQ(counter.count(), json.size());

  Envelope e = Seal(s);
  std::string bytes;
  ASSERT_TRUE(EmitCheckpointEnvelope(e, bytes, kMaxCheckpointLimit));
  // Cuts the state out of the envelope. The opening up to and including "state": takes 47 bytes,
  // and the end takes 77: 11 for the sha256 name and its opening quotation mark, 64 for the
  // digest, 2 to close.
  EXPECT_EQ(bytes.substr(47, bytes.size() - 47 - 77), json);
  broker::RetentionCounter envelope_counter(UINT64_MAX, 0);
  EXPECT_TRUE(CountCheckpointEnvelope(e, envelope_counter));
  EXPECT_EQ(envelope_counter.count(), bytes.size());
  EXPECT_EQ(*CheckpointBlobDigest(bytes), *Sha256Hex(bytes));
}

TEST(CheckpointJson, CounterRefusalEndsTheCount) {
  State s = SmallState();
  const uint64_t n = StateJson(s).size();
  broker::RetentionCounter exact(1024 + n);
  EXPECT_TRUE(CountCheckpointState(s, exact));
  EXPECT_EQ(exact.count(), 1024 + n);
  // With n bytes of JSON the count would end at 1024 + n, one above this limit, so the counter
  // refuses and the count reports failure.
  broker::RetentionCounter short_by_one(1024 + n - 1);
  EXPECT_FALSE(CountCheckpointState(s, short_by_one));
}

TEST(CheckpointBuffer, LimitIsInclusiveAndARefusedWriteAppendsNothing) {
  std::string bytes;
  CheckpointBuffer buffer(bytes, 5);
  EXPECT_TRUE(buffer.Write("abc"));
  EXPECT_FALSE(buffer.Write("def"));
  EXPECT_EQ(bytes, "abc");
  // A refusal does not close the buffer: 3 + 3 bytes were too many for 5, but 3 + 2 still fit.
  EXPECT_TRUE(buffer.Write("de"));
  EXPECT_EQ(bytes, "abcde");
  EXPECT_FALSE(buffer.Write("f"));
  EXPECT_TRUE(buffer.Write(""));
  // Over the limit already: nothing more fits.
  std::string over = "toolong";
  // Bytes already in the string count against the limit. With 7 held and 3 allowed, an unsigned
  // limit minus size would wrap, so this case needs its own care.
  CheckpointBuffer full(over, 3);
  EXPECT_FALSE(full.Write("x"));
}

TEST(EmitCheckpointEnvelope, ExactlyAtTheLimitAndOneByteShort) {
  Envelope e = Seal(SmallState());
  const std::string bytes = Encoded(e);
  std::string out;
  ASSERT_TRUE(EmitCheckpointEnvelope(e, out, bytes.size()));
  EXPECT_EQ(out, bytes);
  std::string shorter;
  auto r = EmitCheckpointEnvelope(e, shorter, bytes.size() - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BrokerError::kQuota);
  // The caller must not be left with part of an envelope after a refusal.
  EXPECT_TRUE(shorter.empty());
  auto encoded = EncodeCheckpoint(e, bytes.size() - 1);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), BrokerError::kQuota);
}

TEST(LoadCheckpoint, TheCanonicalBlobLoadsBackToItsEnvelope) {
  Envelope e = Seal(SmallState());
  const std::string bytes = Encoded(e);
  auto loaded = LoadCheckpoint(bytes, bytes.size());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, e);
  EXPECT_EQ(Encoded(*loaded), bytes);
  EXPECT_EQ(*CheckpointStateDigest(loaded->state), loaded->sha256);
}

// Changes the first match only. A search string that is not found fails the test, since the case
// would otherwise run on an unedited blob and prove nothing.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(LoadCheckpoint, RefusalsInOrder) {
  Envelope e = Seal(SmallState());
  const std::string good = Encoded(e);
  // The digest is compared as text, so the same hex value in upper case does not match.
  const std::string upper_sha = [&] {
    std::string u = e.sha256;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Replace(good, e.sha256, u);
  }();
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // The limit is judged first, then the blob's size, then its content: an empty blob under limit 0
  // is InvalidInput, and a good blob one byte too long is Quota. Changing the text from x to y
  // keeps the JSON well formed and equally long, so the digest is what catches it.
  struct Case {
    const char* name;
    std::string blob;
    uint64_t max;
    BrokerError want;
  } cases[] = {
      {"limit 0", "", 0, BrokerError::kInvalidInput},
      {"limit above 512 MiB", good, kMaxCheckpointLimit + 1, BrokerError::kInvalidInput},
      {"blob one byte over", good, good.size() - 1, BrokerError::kQuota},
      {"empty", "", 100, BrokerError::kIntegrity},
      {"not JSON", "{\"schema\"", kMaxCheckpointLimit, BrokerError::kIntegrity},
      {"trailing garbage", good + "x", kMaxCheckpointLimit, BrokerError::kIntegrity},
      {"128 levels", deep, kMaxCheckpointLimit, BrokerError::kIntegrity},
      {"unknown member", Replace(good, "{\"schema\"", "{\"x\":1,\"schema\""), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"missing member", Replace(good, ",\"graph_revision\":9", ""), kMaxCheckpointLimit, BrokerError::kIntegrity},
      {"negative number", Replace(good, "\"graph_revision\":9", "\"graph_revision\":-9"), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"fraction", Replace(good, "\"graph_revision\":9", "\"graph_revision\":9.0"), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"unknown origin", Replace(good, "\"origin\":\"host\"", "\"origin\":\"guest\""), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"unknown edge kind", Replace(good, "[\"requires\",", "[\"needs\","), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"version 007", Replace(good, "\"version\":\"7\"", "\"version\":\"007\""), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"version empty", Replace(good, "\"version\":\"7\"", "\"version\":\"\""), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"version a number", Replace(good, "\"version\":\"7\"", "\"version\":7"), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"other schema", Replace(good, "broker-checkpoint.v1", "broker-checkpoint.v2"), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
      {"upper-case digest", upper_sha, kMaxCheckpointLimit, BrokerError::kIntegrity},
      {"changed content", Replace(good, "\"text\":\"x\"", "\"text\":\"y\""), kMaxCheckpointLimit,
       BrokerError::kIntegrity},
  };
  for (const Case& c : cases) {
    auto r = LoadCheckpoint(c.blob, c.max);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // The unedited blob loads at a limit of exactly its own size, so the refusals above come from
  // the edits and limits.
  EXPECT_TRUE(LoadCheckpoint(good, good.size()));
}

// Forms the readers accept that parse to the same state (so the digest
// still matches) but are not the canonical bytes.
TEST(LoadCheckpoint, OnlyTheCanonicalBytesLoad) {
  Envelope e = Seal(SmallState());
  const std::string good = Encoded(e);
  const std::string rev = "{\"epoch\":\"" + kE + "\",\"version\":\"7\"}";
  // Each edit keeps the meaning. A left-out optional member reads as null, a repeated link merges
  // in the set, and for a repeated owner the later value wins, so the early "zz" for d1 gives way
  // to "a".
  struct Case {
    const char* name;
    std::string blob;
  } cases[] = {
      {"space after the value", good + " "},
      {"line feed before the value", "\n" + good},
      {"space between tokens", Replace(good, "\"domain\":\"docs\"", "\"domain\": \"docs\"")},
      {"members reordered", Replace(good, "\"id\":\"d2\",\"source\":\"b\"", "\"source\":\"b\",\"id\":\"d2\"")},
      {"array form of a document", Replace(good, "{\"id\":\"d2\",\"source\":\"b\",\"text\":\"x\",\"start_line\":3}",
                                           "[\"d2\",\"b\",\"x\",3]")},
      {"array form of a revision", Replace(good, rev, "[\"" + kE + "\",\"7\"]")},
      {"remaining_ms left out", Replace(good, ",\"remaining_ms\":null}", "}")},
      {"valid_until_ms left out", Replace(good, "\"valid_until_ms\":null,", "")},
      {"origin as an object", Replace(good, "\"origin\":\"host\"", "\"origin\":{\"host\":null}")},
      {"an escape for a UTF-8 character", Replace(good, "\xc3\xa9", "\\u00e9")},
      {"an escape for a plain letter", Replace(good, "\"text\":\"x\"", "\"text\":\"\\u0078\"")},
      {"a link given twice", Replace(good, "[[\"contradicts\",\"d1\"]]", "[[\"contradicts\",\"d1\"],[\"contradicts\",\"d1\"]]")},
      {"an owner given twice", Replace(good, "\"edge_owners\":{", "\"edge_owners\":{\"d1\":\"zz\",")},
  };
  for (const Case& c : cases) {
    // The readers take it, and it is the same envelope, digest included.
    auto read = ReadCheckpointEnvelope(c.blob);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, e) << c.name;
    // The digest matches here, so it cannot be the reason for the refusal; the blob's bytes are
    // also held against the canonical encoding.
    auto r = LoadCheckpoint(c.blob, kMaxCheckpointLimit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), BrokerError::kIntegrity) << c.name;
  }
}

TEST(LoadCheckpoint, DefaultedStartLineReadsAsOne) {
  // A document without start_line reads as start_line 1 and so matches the
  // digest of the canonical state, but its bytes are not canonical.
  Envelope e = Seal(SmallState());
  const std::string good = Encoded(e);
  // This works on d1 because its start_line is 1, the default. Dropping the 3 of d2 would give
  // another state and another digest.
  const std::string loose = Replace(good, ",\"start_line\":1}", "}");
  ASSERT_TRUE(ReadCheckpointEnvelope(loose));
  EXPECT_EQ(*ReadCheckpointEnvelope(loose), e);
  auto r = LoadCheckpoint(loose, kMaxCheckpointLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BrokerError::kIntegrity);
  // The same document in the array form ending after its text.
  const std::string array_form =
      Replace(good, "{\"id\":\"d1\",\"source\":\"a\",\"text\":", "[\"d1\",\"a\",");
  // The previous edit opened an array and removed the member names; this one swaps the closing
  // brace for a bracket and drops start_line. Between the two edits the text is not valid JSON.
  const std::string closed = Replace(array_form, "\\u0001\xc3\xa9\",\"start_line\":1}", "\\u0001\xc3\xa9\"]");
  ASSERT_TRUE(ReadCheckpointEnvelope(closed));
  EXPECT_EQ(*ReadCheckpointEnvelope(closed), e);
  auto a = LoadCheckpoint(closed, kMaxCheckpointLimit);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), BrokerError::kIntegrity);
}

TEST(LoadCheckpoint, ANonCanonicalBlobAtTheLimitIsQuotaWhenItsCanonicalFormIsLonger) {
  Envelope e = Seal(SmallState());
  const std::string good = Encoded(e);
  // Leaving out `"remaining_ms":null` shortens the blob by 20 bytes; at a
  // limit of its own length the canonical form no longer fits.
  const std::string loose = Replace(good, ",\"remaining_ms\":null}", "}");
  auto r = LoadCheckpoint(loose, loose.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BrokerError::kQuota);
  // With 20 bytes more the canonical form fits, so the comparison can take place and its mismatch
  // gives Integrity instead of Quota.
  auto same_limit_as_good = LoadCheckpoint(loose, good.size());
  ASSERT_FALSE(same_limit_as_good);
  EXPECT_EQ(same_limit_as_good.error(), BrokerError::kIntegrity);
}

}  // namespace
}  // namespace morix::journal
