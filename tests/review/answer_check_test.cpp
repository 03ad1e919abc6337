// Answer checks on small graphs worked out by hand: each claim issue, the
// independent-source grouping, the counterevidence walk, the confidence
// counters, the decision, the policy bounds and the draft id.
#include "review/answer_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/digest.h"
#include "graph/graph.h"
#include "graph/graph_fixture.h"
#include "review/claim_keys.h"
#include "select/compile.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

using Issues = std::vector<ClaimIssue>;
// Expected lists are compared as whole vectors, so the order of issues counts as much as which
// ones are there. Where a claim has several, the tests expect them in the order of these
// constants, which is also the order of the enum values 0 to 7 named in ValueForms.
constexpr ClaimIssue kUncited = ClaimIssue::kUncited;
constexpr ClaimIssue kInvalidCitation = ClaimIssue::kInvalidCitation;
constexpr ClaimIssue kInsufficient = ClaimIssue::kInsufficientSources;
constexpr ClaimIssue kUnreviewed = ClaimIssue::kUnreviewed;
constexpr ClaimIssue kUnsupported = ClaimIssue::kUnsupported;
constexpr ClaimIssue kContradicted = ClaimIssue::kContradicted;
constexpr ClaimIssue kUnknown = ClaimIssue::kUnknown;
constexpr ClaimIssue kUnreviewedCounter = ClaimIssue::kUnreviewedCounterevidence;

// 64 characters, like the other snapshot ids made up below. It differs from each of them, so a
// mismatch test only has to swap the id.
const std::string kSnap = "5e" + std::string(62, '0');

// Does no sorting of its own: callers list citations in ascending order, or sort them afterwards
// as DraftIdPayload does. Leaving out the confidence means none was stated, which the review
// counts separately from a low one.
AnswerClaim Claim(std::string text, TextSet citations, std::optional<uint16_t> confidence = std::nullopt) {
  return AnswerClaim{std::move(text), std::move(citations), confidence};
}

class AnswerCheckTest : public GraphFixture {
 protected:
  // Also called by hand inside a test that runs several cases, where each case has to begin with
  // an empty graph.
  void SetUp() override { ResetGraph(); }

  void Add(const std::string& id, const std::string& source, const std::string& text) {
    Put(Document{id, source, text, 1});
  }

  // A snapshot citing `ids`, one block each; only the cited node ids matter
  // to a check.
  static ContextSnapshot Snapshot(const std::vector<std::string>& ids) {
    ContextSnapshot s;
    s.id = kSnap;
    for (const std::string& id : ids) {
      // Every block gets the same source, digest and line numbers. A claim can still reach two
      // independent sources, because the grouping reads source and text from the graph's documents
      // and not from these citations.
      s.blocks.push_back(EvidenceBlock{"text of " + id, {Citation{id, "src", std::string(64, 'f'), 1, 1}}});
    }
    return s;
  }

  // Bound to kSnap, so a review for a draft of any other snapshot has to call ClaimReviewKey
  // itself. The dereference needs a claim for which a key can be made.
  static std::string Key(const AnswerClaim& claim) { return *ClaimReviewKey(claim, kSnap); }

  // A review is tied to its claim through the key alone, not through its position in the list.
  // `seen` is the counterevidence the reviewer claims to have looked at, and it is empty unless a
  // test gives it.
  static ClaimReview Review(const AnswerClaim& claim, ClaimVerdict verdict, TextSet seen = {}) {
    return ClaimReview{Key(claim), verdict, std::move(seen)};
  }

  Result<AnswerReview> Check(const ContextSnapshot& snapshot, const AnswerDraft& draft,
                             const std::vector<ClaimReview>& reviews, const AnswerPolicy& policy = {}) {
    return CheckAnswerDraft(*graph_, snapshot, draft, reviews, policy);
  }

  // The assessment of a one-claim draft.
  ClaimAssessment One(const ContextSnapshot& snapshot, const AnswerClaim& claim,
                      const std::vector<ClaimReview>& reviews, const AnswerPolicy& policy = {}) {
    auto r = Check(snapshot, AnswerDraft{kSnap, {claim}, false}, reviews, policy);
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. On failure the default assessment is returned, so callers never touch a missing
    // result; the failure is already recorded by then.
    EXPECT_TRUE(r);
    if (!r || r->claims.size() != 1) return {};
    EXPECT_EQ(r->claims[0].claim_key, Key(claim));
    return r->claims[0];
  }

};

TEST_F(AnswerCheckTest, UncitedClaimWithoutReview) {
  Add("a", "wiki", "Alpha.\n");
  // Three issues come from one empty citation list and no review: nothing is cited, 0 sources fall
  // short of the default minimum of 1, and no verdict exists. None of them hides another.
  ClaimAssessment a = One(Snapshot({"a"}), Claim("nothing cited", {}), {});
  EXPECT_EQ(a.independent_sources, 0u);
  EXPECT_EQ(a.issues, (Issues{kUncited, kInsufficient, kUnreviewed}));
}

TEST_F(AnswerCheckTest, InvalidCitationStillCountsTheCitedNode) {
  Add("a", "wiki", "Alpha.\n");
  Add("zz1", "wiki", "In the graph, not in the snapshot.\n");
  // "zz1" is in the graph but not in the snapshot, and "zz2" is in neither. Two bad ids still give
  // a single kInvalidCitation, and "a" alone meets the default minimum, so kInsufficient stays
  // away.
  AnswerClaim claim = Claim("claim", {"a", "zz1", "zz2"});
  ClaimAssessment unreviewed = One(Snapshot({"a"}), claim, {});
  EXPECT_EQ(unreviewed.independent_sources, 1u);
  EXPECT_EQ(unreviewed.issues, (Issues{kInvalidCitation, kUnreviewed}));
  ClaimAssessment supported = One(Snapshot({"a"}), claim, {Review(claim, ClaimVerdict::kSupported)});
  EXPECT_EQ(supported.issues, (Issues{kInvalidCitation}));
  // With nothing cited by the snapshot the first id is already invalid.
  ClaimAssessment none = One(Snapshot({}), claim, {Review(claim, ClaimVerdict::kSupported)});
  // "a" is still a document in the graph, but a node the snapshot does not cite adds no source, so
  // the count drops to 0 and kInsufficient joins the invalid citation.
  EXPECT_EQ(none.independent_sources, 0u);
  EXPECT_EQ(none.issues, (Issues{kInvalidCitation, kInsufficient}));
}

TEST_F(AnswerCheckTest, IndependentSourcesGroupBySourceOrTextTransitively) {
  struct Doc {
    std::string source, text;
  };
  struct Case {
    const char* name;
    std::vector<Doc> docs;  // cited in this order: ids p0, p1, ...
    uint64_t sources;
  };
  // Two documents fall into one group if they share a source or a text, and groups merge through a
  // common member. In the fifth case p0 (X, t1) and p1 (Y, t2) begin apart; p2 (X, t2) shares its
  // source with p0 and its text with p1, so all three become one. In the last case only p0 and p1
  // share a text, leaving {p0, p1}, {p2} and {p3}.
  const std::vector<Case> cases = {
      {"one document", {{"X", "t1"}}, 1},
      {"same source, other texts", {{"X", "t1"}, {"X", "t2"}}, 1},
      {"other sources, same text", {{"X", "t1"}, {"Y", "t1"}}, 1},
      {"other sources and texts", {{"X", "t1"}, {"Y", "t2"}}, 2},
      {"a later document joins two groups", {{"X", "t1"}, {"Y", "t2"}, {"X", "t2"}}, 1},
      {"source then text", {{"X", "t1"}, {"X", "t2"}, {"Y", "t2"}}, 1},
      {"three groups of four", {{"X", "t1"}, {"Y", "t1"}, {"Z", "t2"}, {"W", "t3"}}, 3},
  };
  int round = 0;
  for (const Case& c : cases) {
    // The test framework runs SetUp once per test, not once per case, and the ids p0, p1 and so on
    // are used again each round.
    SetUp();
    std::vector<std::string> ids;
    // The ids stay in list order only up to ten documents, as "p10" would sort before "p2".
    for (size_t i = 0; i < c.docs.size(); ++i) {
      // Ids sort in list order, so the grouping sees the documents in it.
      ids.push_back("p" + std::to_string(i));
      Add(ids.back(), c.docs[i].source, c.docs[i].text + "\n");
    }
    AnswerClaim claim = Claim("claim " + std::to_string(round++), TextSet(ids.begin(), ids.end()));
    ClaimAssessment a = One(Snapshot(ids), claim, {Review(claim, ClaimVerdict::kSupported)});
    EXPECT_EQ(a.independent_sources, c.sources) << c.name;
    EXPECT_TRUE(a.issues.empty()) << c.name;
    ClaimAssessment strict =
        One(Snapshot(ids), claim, {Review(claim, ClaimVerdict::kSupported)}, AnswerPolicy{2, 8000});
    // With a minimum of 2, a count of exactly 2 passes and a count of 1 gives kInsufficient. The
    // review is the same supported one as above, so nothing else can add an issue.
    EXPECT_EQ(strict.issues, c.sources >= 2 ? Issues{} : Issues{kInsufficient}) << c.name;
  }
}

TEST_F(AnswerCheckTest, RemovedDocumentIsNoSourceButNoInvalidCitation) {
  Add("a", "wiki", "Alpha.\n");
  Add("b", "news", "Beta.\n");
  ContextSnapshot snapshot = Snapshot({"a", "b"});
  ASSERT_TRUE(graph_->Remove("b"));
  AnswerClaim claim = Claim("claim", {"a", "b"});
  // The minimum of 2 makes the lost source visible: the snapshot still cites "b", so the citation
  // is valid, but without its document only "a" counts, and 1 is less than 2.
  ClaimAssessment a = One(snapshot, claim, {Review(claim, ClaimVerdict::kSupported)}, AnswerPolicy{2, 8000});
  EXPECT_EQ(a.independent_sources, 1u);
  EXPECT_EQ(a.issues, (Issues{kInsufficient}));
}

// A contradicts B, A requires C, C contradicts D, A supports E, E
// contradicts F, A is related to H, H contradicts F, B contradicts G.
class CounterevidenceTest : public AnswerCheckTest {
 protected:
  void SetUp() override {
    // Must come first, since it empties the graph that the lines below fill.
    AnswerCheckTest::SetUp();
    // Each node has a source and a text of its own, so no two merge into one source, and any claim
    // citing a node whose document is present meets the default minimum. The issues seen then come
    // from the walk or the verdict.
    for (const char* id : {"A", "B", "C", "D", "E", "F", "G", "H"}) {
      Add(id, std::string("source ") + id, std::string("Text of ") + id + ".\n");
    }
    // The direction of a contradicts link does not matter to the walk, while a requires link is
    // followed only from its first node to its second. H to F, for instance, is followed from F to
    // H when the claim cites E.
    Link("A", "B", EdgeKind::kContradicts);
    Link("A", "C", EdgeKind::kRequires);
    Link("C", "D", EdgeKind::kContradicts);
    Link("A", "E", EdgeKind::kSupports);
    Link("E", "F", EdgeKind::kContradicts);
    Link("A", "H", EdgeKind::kRelated);
    Link("H", "F", EdgeKind::kContradicts);
    Link("B", "G", EdgeKind::kContradicts);
  }

  // Checks that `needed` is exactly the claim's needed counterevidence: a
  // review that saw all of it passes, and one missing any single id does not.
  void ExpectNeeded(const std::vector<std::string>& cited, const TextSet& citations, const TextSet& needed,
                    const char* name) {
    ContextSnapshot snapshot = Snapshot(cited);
    AnswerClaim claim = Claim("claim", citations);
    // `needed` may only name nodes that the snapshot cites; any other id makes the whole check
    // fail instead of giving an assessment.
    ClaimAssessment full = One(snapshot, claim, {Review(claim, ClaimVerdict::kSupported, needed)});
    EXPECT_EQ(full.issues, Issues{}) << name;
    for (size_t skip = 0; skip < needed.size(); ++skip) {
      TextSet partial;
      for (size_t i = 0; i < needed.size(); ++i) {
        // Leaving out one position keeps the other ids in ascending order. For an empty `needed`
        // the loop does not run, and only the full review above is checked.
        if (i != skip) partial.push_back(needed[i]);
      }
      ClaimAssessment a = One(snapshot, claim, {Review(claim, ClaimVerdict::kSupported, partial)});
      EXPECT_EQ(a.issues, (Issues{kUnreviewedCounter})) << name << " without " << needed[skip];
    }
  }
};

TEST_F(CounterevidenceTest, WalkFollowsRequiresAndContradictsInsideTheSnapshot) {
  const std::vector<std::string> all = {"A", "B", "C", "D", "E", "F", "G", "H"};
  // C is needed too: D, reached through C, contradicts it.
  ExpectNeeded(all, {"A"}, {"B", "C", "D", "G"}, "all cited; F only behind supports and related");
  // G's only link is to B, so leaving B out of the snapshot cuts off both. C and D remain: A
  // requires C, and C and D contradict each other.
  ExpectNeeded({"A", "C", "D", "E", "F", "G", "H"}, {"A"}, {"C", "D"}, "B not cited: nor is G reached");
  // D is cited, but its only link is to C. A node outside the snapshot can't be walked through, so
  // being cited does not help D.
  ExpectNeeded({"A", "B", "D", "E", "F", "G", "H"}, {"A"}, {"B", "G"}, "C not cited: the chain to D is cut");
  // B is left out of the needed set because the claim cites it, yet the walk still goes on from it
  // and finds G.
  ExpectNeeded(all, {"A", "B"}, {"C", "D", "G"}, "the claim's own citations are never needed");
  // F contradicts E, and H contradicts F, so both are needed. The walk ends at H, because its
  // related link to A and E's supports link to A are not followed.
  ExpectNeeded(all, {"E"}, {"F", "H"}, "counterevidence of counterevidence");
  // A requires C, but going from C back to A would be the wrong way along that link. So B and G,
  // which are reached only through A, stay out.
  ExpectNeeded(all, {"C"}, {"D"}, "requires is followed only forward");
}

TEST_F(CounterevidenceTest, WalkUsesTheGraphsCurrentLinks) {
  const std::vector<std::string> all = {"A", "B", "C", "D", "E", "F", "G", "H"};
  ASSERT_TRUE(graph_->Unlink("C", "D", EdgeKind::kContradicts));
  // C is still reached through A's requires link. Being required does not by itself make a node
  // needed, though; without the link to D nothing contradicts C, and D can no longer be reached.
  ExpectNeeded(all, {"A"}, {"B", "G"}, "after unlinking C and D");
}

TEST_F(CounterevidenceTest, WalkPassesThroughCitedNodesWhoseDocumentLeft) {
  // The walk goes by the snapshot's cited nodes and the graph's links, which
  // stay when a document is removed: with C's document gone, D is still
  // reached through C, and C, which D contradicts, is still needed.
  const std::vector<std::string> all = {"A", "B", "C", "D", "E", "F", "G", "H"};
  ASSERT_TRUE(graph_->Remove("C"));
  ASSERT_EQ(graph_->Find("C"), nullptr);
  ExpectNeeded(all, {"A"}, {"B", "C", "D", "G"}, "C's document removed");
  // B is now gone as well, but its links to A and G remain, so the needed set does not change. A,
  // the only node the claim cites, keeps its document and so still counts as a source.
  ASSERT_TRUE(graph_->Remove("B"));
  ExpectNeeded(all, {"A"}, {"B", "C", "D", "G"}, "B's and C's documents removed");
}

TEST_F(CounterevidenceTest, ClaimsOfOneDraftWalkIndependently) {
  // The first claim owns B and walks the whole component first; the second
  // still needs B.
  ContextSnapshot snapshot = Snapshot({"A", "B", "C", "D", "E", "F", "G", "H"});
  // This claim cites B and so need not review it. If its citations or visited nodes carried over
  // to the next claim, B would wrongly seem settled there too.
  AnswerClaim both = Claim("both", {"A", "B"});
  AnswerClaim one = Claim("one", {"A"});
  AnswerDraft draft{kSnap, {both, one}, false};
  auto r = Check(snapshot, draft, {Review(both, ClaimVerdict::kSupported, {"C", "D", "G"}),
                                   Review(one, ClaimVerdict::kSupported, {"C", "D", "G"})});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->claims[0].issues, Issues{});
  // The review of this claim left out B, which it does not cite itself, although the claim before
  // it does.
  EXPECT_EQ(r->claims[1].issues, (Issues{kUnreviewedCounter}));
  // The claims change places while the reviews keep their order, so each review must be found by
  // its key. The review of `one` now includes B, and both claims pass.
  auto reversed = Check(snapshot, AnswerDraft{kSnap, {one, both}, false},
                        {Review(both, ClaimVerdict::kSupported, {"C", "D", "G"}),
                         Review(one, ClaimVerdict::kSupported, {"B", "C", "D", "G"})});
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->claims[0].issues, Issues{});
  EXPECT_EQ(reversed->claims[1].issues, Issues{});
}

TEST_F(CounterevidenceTest, VerdictIssuesAndCounterevidence) {
  ContextSnapshot snapshot = Snapshot({"A", "B", "C", "D", "E", "F", "G", "H"});
  AnswerClaim claim = Claim("claim", {"A"});
  struct Case {
    std::optional<ClaimVerdict> verdict;  // none: no review
    TextSet seen;
    Issues issues;
  };
  // Verdict and counterevidence are judged separately, so one review can raise both issues, with
  // the verdict's first. Without a review there is only kUnreviewed, not a counterevidence issue
  // on top. The kUnknown case with H shows that seeing a cited node beyond the needed B, C, D and
  // G does no harm.
  const std::vector<Case> cases = {
      {std::nullopt, {}, {kUnreviewed}},
      {ClaimVerdict::kSupported, {"B", "C", "D", "G"}, {}},
      {ClaimVerdict::kUnsupported, {"B", "C", "D", "G"}, {kUnsupported}},
      {ClaimVerdict::kContradicted, {"B", "C", "D", "G"}, {kContradicted}},
      {ClaimVerdict::kUnknown, {"B", "C", "D", "G", "H"}, {kUnknown}},
      {ClaimVerdict::kSupported, {}, {kUnreviewedCounter}},
      {ClaimVerdict::kContradicted, {"B"}, {kContradicted, kUnreviewedCounter}},
      {ClaimVerdict::kUnknown, {"D"}, {kUnknown, kUnreviewedCounter}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<ClaimReview> reviews;
    if (cases[i].verdict) reviews.push_back(Review(claim, *cases[i].verdict, cases[i].seen));
    EXPECT_EQ(One(snapshot, claim, reviews).issues, cases[i].issues) << "case " << i;
  }
}

TEST_F(AnswerCheckTest, ConfidenceCounters) {
  Add("a", "wiki", "Alpha.\n");
  ContextSnapshot snapshot = Snapshot({"a"});
  const std::vector<AnswerClaim> claims = {
      Claim("failing at the bound", {"a"}, 8000),  // unreviewed
      Claim("failing below it", {"a"}, 7999),      // unreviewed
      Claim("clean and certain", {"a"}, 10000),
      Claim("failing without confidence", {}),
      Claim("clean without confidence", {"a"}),
  };
  AnswerDraft draft{kSnap, claims, false};
  auto r = Check(snapshot, draft,
                 {Review(claims[2], ClaimVerdict::kSupported), Review(claims[4], ClaimVerdict::kSupported)});
  ASSERT_TRUE(r);
  // A confident failure is a claim that has an issue and a confidence at or above the bound, 8000
  // by default. The claim at 8000 counts, the one at 7999 just misses, and the one at 10000 has no
  // issue.
  EXPECT_EQ(r->confident_failures, 1u);
  // Counts the claims without a confidence whether they have issues or not: here one fails and the
  // other is clean.
  EXPECT_EQ(r->missing_confidence, 2u);
  EXPECT_EQ(r->decision, AnswerDecision::kAbstain);
  ASSERT_EQ(r->claims.size(), 5u);
  EXPECT_EQ(r->claims[0].issues, (Issues{kUnreviewed}));
  EXPECT_EQ(r->claims[2].issues, Issues{});
  EXPECT_EQ(r->claims[3].issues, (Issues{kUncited, kInsufficient, kUnreviewed}));
  EXPECT_EQ(r->claims[4].issues, Issues{});

  // The bound is the policy's: at 7999 the second claim counts too.
  auto lower = Check(snapshot, draft, {}, AnswerPolicy{1, 7999});
  // With no reviews all five claims fail, but the two without a confidence are in no case
  // confident failures, which leaves three.
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->confident_failures, 3u);  // 8000, 7999 and 10000, now unreviewed
}

TEST_F(AnswerCheckTest, Decision) {
  Add("a", "wiki", "Alpha.\n");
  ContextSnapshot snapshot = Snapshot({"a"});
  AnswerClaim clean = Claim("clean", {"a"}, 9000);
  AnswerClaim flawed = Claim("flawed", {"a"}, 9000);
  struct Case {
    const char* name;
    AnswerDraft draft;
    std::vector<ClaimReview> reviews;
    AnswerDecision decision;
  };
  // Release needs a draft that does not abstain and in which no claim has an issue, so an empty
  // draft that does not abstain is released. One flawed claim turns the decision for the whole
  // draft, even beside a clean one.
  const std::vector<Case> cases = {
      {"abstaining, no claims", {kSnap, {}, true}, {}, AnswerDecision::kAbstain},
      {"no claims", {kSnap, {}, false}, {}, AnswerDecision::kRelease},
      {"all clean", {kSnap, {clean}, false}, {Review(clean, ClaimVerdict::kSupported)}, AnswerDecision::kRelease},
      {"one flawed",
       {kSnap, {clean, flawed}, false},
       {Review(clean, ClaimVerdict::kSupported), Review(flawed, ClaimVerdict::kUnknown)},
       AnswerDecision::kAbstain},
  };
  for (const Case& c : cases) {
    auto r = Check(snapshot, c.draft, c.reviews);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->decision, c.decision) << c.name;
    // Each claim gets an assessment, clean or not, and also when the decision is to abstain.
    EXPECT_EQ(r->claims.size(), c.draft.claims.size()) << c.name;
    EXPECT_EQ(r->snapshot_id, kSnap) << c.name;
    if (c.draft.claims.empty()) {
      EXPECT_EQ(r->confident_failures, 0u) << c.name;
      EXPECT_EQ(r->missing_confidence, 0u) << c.name;
    }
  }
}

TEST_F(AnswerCheckTest, PreparationRules) {
  std::vector<AnswerClaim> claims128;
  // 128 different texts give 128 different keys. Equal claims would not do, because two reviews
  // with the same key are refused.
  for (int i = 0; i < 128; ++i) claims128.push_back(Claim("claim " + std::to_string(i), {"a"}));
  AnswerDraft draft128{kSnap, claims128, false};
  std::vector<ClaimReview> reviews128;
  for (const AnswerClaim& c : claims128) reviews128.push_back(Review(c, ClaimVerdict::kSupported));
  std::vector<ClaimReview> reviews129 = reviews128;
  reviews129.push_back(reviews128[0]);

  AnswerClaim one = Claim("one", {"a"});
  AnswerDraft draft{kSnap, {one}, false};
  TextSet ids4096, ids4097;
  for (int i = 0; i < 4097; ++i) {
    // Starting at 10000 keeps every number at five digits, n10000 to n14096, so the ids are built
    // in ascending text order without a sort.
    std::string id = "n" + std::to_string(10000 + i);
    if (i < 4096) ids4096.push_back(id);
    ids4097.push_back(id);
  }
  struct Case {
    const char* name;
    AnswerDraft draft;
    std::vector<ClaimReview> reviews;
    AnswerPolicy policy;
    bool ok;
  };
  // The policy's fields are the minimum number of sources, allowed from 1 to 4, and the confidence
  // bound, allowed up to 10000. Each limit is tried at its last good value and one beyond it. A
  // minimum of 4 is accepted for a claim with one citation, since whether the sources suffice is
  // judged only in the assessment.
  const std::vector<Case> cases = {
      {"128 reviews", draft128, reviews128, {}, true},
      {"129 reviews", draft128, reviews129, {}, false},
      {"min_sources 0", draft, {}, {0, 8000}, false},
      {"min_sources 1", draft, {}, {1, 8000}, true},
      {"min_sources 4", draft, {}, {4, 8000}, true},
      {"min_sources 5", draft, {}, {5, 8000}, false},
      {"high_confidence_bps 10000", draft, {}, {1, 10000}, true},
      {"high_confidence_bps 10001", draft, {}, {1, 10001}, false},
      {"key of no claim", draft, {ClaimReview{std::string(64, '0'), ClaimVerdict::kSupported, {}}}, {}, false},
      {"key of a claim under another snapshot",
       draft,
       {ClaimReview{*ClaimReviewKey(one, std::string(64, '1')), ClaimVerdict::kSupported, {}}},
       {},
       false},
      {"any review of a draft without claims",
       {kSnap, {}, false},
       {ClaimReview{*ClaimReviewKey(one, kSnap), ClaimVerdict::kSupported, {}}},
       {},
       false},
      {"two reviews of one claim",
       draft,
       {Review(one, ClaimVerdict::kSupported), Review(one, ClaimVerdict::kUnknown)},
       {},
       false},
      {"4096 counterevidence ids", draft, {Review(one, ClaimVerdict::kSupported, ids4096)}, {}, true},
      {"4097 counterevidence ids", draft, {Review(one, ClaimVerdict::kSupported, ids4097)}, {}, false},
      {"id with a space", draft, {Review(one, ClaimVerdict::kSupported, {"a b"})}, {}, false},
      {"id of 129 bytes", draft, {Review(one, ClaimVerdict::kSupported, {std::string(129, 'x')})}, {}, false},
      {"empty id", draft, {Review(one, ClaimVerdict::kSupported, {""})}, {}, false},
      {"bad draft", {kSnap, {one}, true}, {}, {}, false},
  };
  for (const Case& c : cases) {
    // Preparation gets neither the graph nor a snapshot. That is why 4096 well-formed ids that
    // nothing cites pass here; whether the snapshot cites them is checked later.
    auto p = PrepareAnswerCheck(c.draft, c.reviews, c.policy);
    EXPECT_EQ(p.ok(), c.ok) << c.name;
    if (!p.ok()) {
      EXPECT_EQ(p.error(), WorkerError::kInvalidInput) << c.name;
    } else {
      // There is one key per claim, reviewed or not, but one map entry per review, so the two
      // sizes may differ.
      EXPECT_EQ(p->keys.size(), c.draft.claims.size()) << c.name;
      EXPECT_EQ(p->reviews_by_key.size(), c.reviews.size()) << c.name;
    }
  }
}

TEST_F(AnswerCheckTest, AssessmentFailures) {
  Add("a", "wiki", "Alpha.\n");
  Add("b", "wiki", "Beta.\n");
  AnswerClaim claim = Claim("claim", {"a"});
  AnswerDraft draft{kSnap, {claim}, false};
  ContextSnapshot other = Snapshot({"a"});
  // Only the id changes. The draft still names kSnap, and that difference is enough to fail the
  // check with kBaseMismatch before any claim is assessed.
  other.id = std::string(64, '7');
  auto mismatch = Check(other, draft, {Review(claim, ClaimVerdict::kSupported)});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), WorkerError::kBaseMismatch);
  // A malformed review is found before the snapshot is looked at.
  auto malformed = Check(other, draft, {Review(claim, ClaimVerdict::kSupported, {"bad id"})});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), WorkerError::kInvalidInput);

  // Counterevidence the snapshot does not cite, though the claim needs none
  // and the verdict is supported; "b" is a document, just not cited.
  auto uncited = Check(Snapshot({"a"}), draft, {Review(claim, ClaimVerdict::kSupported, {"b"})});
  ASSERT_FALSE(uncited);
  EXPECT_EQ(uncited.error(), WorkerError::kInvalidInput);
  // An empty snapshot cites nothing, so even "a", which the claim itself cites, is refused as seen
  // counterevidence. The verdict makes no difference to this.
  auto empty_snapshot = Check(Snapshot({}), draft, {Review(claim, ClaimVerdict::kUnknown, {"a"})});
  ASSERT_FALSE(empty_snapshot);
  EXPECT_EQ(empty_snapshot.error(), WorkerError::kInvalidInput);
  // The same review passes once the snapshot cites "b", although the claim does not need it.
  EXPECT_TRUE(Check(Snapshot({"a", "b"}), draft, {Review(claim, ClaimVerdict::kSupported, {"b"})}));

  // The same against a snapshot citing many nodes, where a few ids are
  // looked up one by one rather than walked beside the cited set.
  std::vector<std::string> many = {"a", "b"};
  // Together with "a" and "b" this gives 32 ids in ascending order, m10 to m39.
  for (int i = 0; i < 30; ++i) many.push_back("m" + std::to_string(10 + i));
  // The absent ids fall in different places: "zz" after the last cited id, "m2" between m19 and
  // m20 in text order, and "0" before the first. In the first two sets an id that is cited comes
  // first, so finding one must not end the search.
  for (const TextSet& seen : {TextSet{"b", "zz"}, TextSet{"m15", "m2"}, TextSet{"0"}}) {
    auto r = Check(Snapshot(many), draft, {Review(claim, ClaimVerdict::kSupported, seen)});
    ASSERT_FALSE(r) << seen[0];
    EXPECT_EQ(r.error(), WorkerError::kInvalidInput);
  }
  // "m39" is the last cited id. It has no document in the graph, and being cited by the snapshot
  // is enough.
  EXPECT_TRUE(Check(Snapshot(many), draft, {Review(claim, ClaimVerdict::kSupported, {"b", "m39"})}));
}

// check_answer as one call: the draft's checks, then the compilation of
// the request, then the review, each failing with its own kind first.
TEST_F(AnswerCheckTest, CheckAnswerCompilesTheRequestAfterTheDraftChecks) {
  Add("a", "s1", "alpha beta\n");
  Add("b", "s2", "alpha gamma\n");
  auto cache = TokenCountCache::Create(2048, 8 << 20);
  ASSERT_TRUE(cache);
  LineCounter lines(**cache);
  ContextRequest request;
  request.query = "alpha";
  // Compiled here first because the draft and the review key must carry the snapshot's id.
  // CheckAnswer compiles the same request again and has to arrive at the same id, or it would
  // report kBaseMismatch.
  auto snapshot = CompileContext(*graph_, request, lines, nullptr);
  ASSERT_TRUE(snapshot);
  AnswerClaim claim{"alpha holds", {"a"}, 9000};
  AnswerDraft draft{snapshot->id, {claim}, false};
  std::vector<ClaimReview> reviews = {ClaimReview{*ClaimReviewKey(claim, snapshot->id), ClaimVerdict::kSupported, {}}};

  auto checked = CheckAnswer(*graph_, request, draft, reviews, AnswerPolicy{}, lines);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, *CheckAnswerDraft(*graph_, *snapshot, draft, reviews, AnswerPolicy{}));
  EXPECT_EQ(checked->decision, AnswerDecision::kRelease);

  ContextRequest missing = request;
  missing.required = {"nope"};
  AnswerDraft other = draft;
  other.snapshot_id = std::string(64, 'e');
  struct Case {
    const char* name;
    // The references point at locals declared above, which outlive the array. A temporary in a row
    // would be gone before the loop reads it.
    const ContextRequest& request;
    const AnswerDraft& draft;
    AnswerPolicy policy;
    WorkerError error;
  } cases[] = {
      {"a bad policy before the compilation", missing, draft, AnswerPolicy{0, 8000}, WorkerError::kInvalidInput},
      {"the compilation's kind", missing, draft, AnswerPolicy{}, CompileContext(*graph_, missing, lines, nullptr).error()},
      {"a draft of another snapshot", request, other, AnswerPolicy{}, WorkerError::kBaseMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No reviews are passed, as their keys are bound to the compiled snapshot's id. With `other`
    // they would match no claim and give kInvalidInput before the mismatch could show.
    auto r = CheckAnswer(*graph_, c.request, c.draft, {}, c.policy, lines);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The first two rows show an order of checks only if the compilation fails with a kind other
  // than kInvalidInput, so that is made sure of here.
  EXPECT_NE(CompileContext(*graph_, missing, lines, nullptr).error(), WorkerError::kInvalidInput);
}

TEST_F(AnswerCheckTest, DraftIdPayload) {
  AnswerDraft draft{kSnap, {Claim("x \"y\"", {"n2", "n1"}, 7), Claim("z", {})}, false};
  // The payload below lists n1 before n2, and the claim was built with them the other way round.
  std::sort(draft.claims[0].citations.begin(), draft.claims[0].citations.end());
  // The digest covers these exact bytes, so field order, escaping and spacing are all part of the
  // id. A missing confidence is written as null, not left out.
  const std::string payload = "{\"snapshot_id\":\"" + kSnap +
                              "\",\"claims\":[{\"text\":\"x \\\"y\\\"\",\"citations\":[\"n1\",\"n2\"],"
                              "\"confidence_bps\":7},{\"text\":\"z\",\"citations\":[],\"confidence_bps\":null}],"
                              "\"abstain\":false}";
  EXPECT_EQ(*AnswerDraftId(draft), *TaggedDigest("morix.answer-draft.v1", payload));
  AnswerDraft abstaining{kSnap, {}, true};
  EXPECT_EQ(*AnswerDraftId(abstaining),
            *TaggedDigest("morix.answer-draft.v1", "{\"snapshot_id\":\"" + kSnap + "\",\"claims\":[],\"abstain\":true}"));
}

TEST_F(AnswerCheckTest, DraftIdDependsOnTheDraftAlone) {
  Add("a", "wiki", "Alpha.\n");
  Add("b", "news", "Beta.\n");
  ContextSnapshot snapshot = Snapshot({"a", "b"});
  AnswerClaim claim = Claim("claim", {"a"}, 5000);
  AnswerDraft draft{kSnap, {claim}, false};
  auto first = Check(snapshot, draft, {});
  // The review and both policy values differ from the first call, which changes the assessment but
  // must leave the id alone.
  auto second = Check(snapshot, draft, {Review(claim, ClaimVerdict::kUnknown)}, AnswerPolicy{3, 100});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->draft_id, second->draft_id);
  EXPECT_EQ(first->draft_id, *AnswerDraftId(draft));

  // Each draft differs from the first in one respect: the text, the citations, the confidence by a
  // single step, its presence, or the claim itself.
  std::vector<AnswerDraft> changed = {
      {kSnap, {Claim("claim.", {"a"}, 5000)}, false},
      {kSnap, {Claim("claim", {"a", "b"}, 5000)}, false},
      {kSnap, {Claim("claim", {"a"}, 5001)}, false},
      {kSnap, {Claim("claim", {"a"})}, false},
      {kSnap, {}, false},
  };
  for (const AnswerDraft& d : changed) EXPECT_NE(*AnswerDraftId(d), first->draft_id);
  // These two differ only in the abstain flag, so it must be part of the id even when there are no
  // claims.
  EXPECT_NE(*AnswerDraftId(AnswerDraft{kSnap, {}, true}), *AnswerDraftId(AnswerDraft{kSnap, {}, false}));
}

TEST_F(AnswerCheckTest, ValueForms) {
  Add("a", "wiki", "Alpha.\n");
  AnswerClaim claim = Claim("claim", {"a"});
  AnswerDraft draft{kSnap, {claim}, false};
  auto r = Check(Snapshot({"a"}), draft, {});
  ASSERT_TRUE(r);
  // Keys appear in alphabetical order at each level, unlike in the draft id's payload, which has a
  // fixed order of its own. The claim has no confidence, so it adds to missing_confidence and not
  // to confident_failures.
  const std::string review = "{\"claims\":[{\"claim_key\":\"" + Key(claim) +
                             "\",\"independent_sources\":1,\"issues\":[\"unreviewed\"]}],\"confident_failures\":0,"
                             "\"decision\":\"abstain\",\"draft_id\":\"" + *AnswerDraftId(draft) +
                             "\",\"missing_confidence\":1,\"snapshot_id\":\"" + kSnap + "\"}";
  EXPECT_EQ(AnswerReviewToValue(*r).ToJson(), review);
  ViewAssessment view{"c0ffee", 42, *r};
  EXPECT_EQ(ViewAssessmentToValue(view).ToJson(),
            "{\"assessment\":" + review + ",\"checked_graph_revision\":42,\"context_id\":\"c0ffee\"}");

  std::string names;
  // Going through the numeric values ties each name to its number, so a new issue put in the
  // middle of the enum would shift the names and fail here. Every name is followed by a space,
  // hence the one at the end of the expected text.
  for (int i = 0; i <= 7; ++i) names += std::string(ClaimIssueName(static_cast<ClaimIssue>(i))) + " ";
  EXPECT_EQ(names,
            "uncited invalid_citation insufficient_sources unreviewed unsupported contradicted unknown "
            "unreviewed_counterevidence ");
}

}  // namespace
}  // namespace morix
