// Execution binding and handoff: the review digest worked out in Python,
// binding and handoff with one broken check per row, and the answer chain
// on one ticket from submission to a single handoff.
#include "broker/commands/execution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker/sources/agent_fixture.h"
#include "broker/sources/submissions.h"
#include "review/claim_keys.h"

namespace morix::broker {
namespace {

using std::chrono::milliseconds;

// A well-formed intent digest: 68 characters, a prefix of four and 64 in lower-case hex. The bind
// rows below break its length, its prefix and its case one at a time.
const std::string kIntent = "1220" + std::string(64, 'c');

// Checks that the digest depends on the claim keys and not on the order of distinct reviews, and
// that the order does count between reviews with the same key.
TEST(ExecutionReviewDigestTest, SortsReviewsStablyByClaimKey) {
  // The reviews start in descending key order, 'b' before 'a', so a digest taken without sorting
  // would not match the fixed value below.
  ExecutionReview review{"rev \"1\"",
                         {ClaimReview{std::string(64, 'b'), ClaimVerdict::kUnknown, {"a", "z"}},
                          ClaimReview{std::string(64, 'a'), ClaimVerdict::kSupported, {}}},
                         AnswerPolicy{2, 9000}};
  // Worked out with Python's hashlib over the payload the digest defines.
  auto digest = DigestExecutionReview(review);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "15366b979e27b6b08f6e2e2b593e591688e02dfaf07178eb85bdb2cb1941c13b");
  // Now the keys are already in ascending order, and sorting has to leave them so.
  std::swap(review.reviews[0], review.reviews[1]);
  EXPECT_EQ(*DigestExecutionReview(review), *digest) << "distinct keys in either order";

  // Reviews with equal keys keep the order they came in.
  ExecutionReview same{"r",
                       {ClaimReview{"k", ClaimVerdict::kContradicted, {"x"}}, ClaimReview{"k", ClaimVerdict::kSupported, {}}},
                       AnswerPolicy{1, 8000}};
  // Both keys are "k", so sorting cannot separate the two reviews. The two fixed values differ:
  // breaking the tie by verdict would give one digest for both orders, and an unstable sort could
  // give either.
  EXPECT_EQ(*DigestExecutionReview(same), "c648067b4f5b9e8433b6ff6cf8367617aacda58d676b1392f4f8eb46b3956230");
  std::swap(same.reviews[0], same.reviews[1]);
  EXPECT_EQ(*DigestExecutionReview(same), "986ed6bbc1e8a60ff9673955a1ee34d1a64a812538597ab7fb9c861188ab2fd3");
}

TEST(ExecutionReviewDigestTest, ChecksInOrder) {
  // Builds a review with keys k0, k1 and so on, and hangs all the ids on the first one; asking for
  // ids therefore needs at least one review, or at(0) throws. Numbering from 100000 keeps each id
  // at 9 bytes, so one more id adds 12 bytes of JSON: the id, two quotes and a comma.
  auto with = [](std::string authority, size_t reviews, size_t ids) {
    ExecutionReview r{std::move(authority), {}, AnswerPolicy{}};
    for (size_t i = 0; i < reviews; ++i) r.reviews.push_back(ClaimReview{"k" + std::to_string(i), ClaimVerdict::kSupported, {}});
    for (size_t i = 0; i < ids; ++i) r.reviews.at(0).reviewed_counterevidence.push_back("id-" + std::to_string(100000 + i));
    return r;
  };
  struct Case {
    const char* name;
    ExecutionReview review;
    std::optional<BrokerError> error;
  };
  // Limits are tested in pairs, the last accepted value and the first refused: 2048 and 2049
  // bytes, 128 and 129 reviews, and 1048570 and 1048582 bytes around 1048576. Too many reviews is
  // invalid input, while too many bytes is a quota error.
  const std::vector<Case> cases = {
      {"an empty authority revision", with("", 1, 0), BrokerError::kInvalidInput},
      {"an authority revision with a line feed", with("a\nb", 1, 0), BrokerError::kInvalidInput},
      {"an authority revision of 2049 bytes", with(std::string(2049, 'r'), 1, 0), BrokerError::kInvalidInput},
      {"an authority revision of 2048 bytes", with(std::string(2048, 'r'), 1, 0), std::nullopt},
      {"129 reviews", with("r", 129, 0), BrokerError::kInvalidInput},
      {"128 reviews", with("r", 128, 0), std::nullopt},
      // With 87282 ids of 9 bytes the review's JSON counts 1048570 bytes from
      // its start of 1024; one id more counts 1048582, past 1 MiB.
      {"a review of 1 MiB less 6 bytes", with("r", 1, 87282), std::nullopt},
      {"a review 6 bytes over 1 MiB", with("r", 1, 87283), BrokerError::kQuota},
  };
  for (const Case& c : cases) {
    auto d = DigestExecutionReview(c.review);
    if (c.error) {
      // Fatal, because the next line reads an error that a successful digest does not have.
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(d) << c.name;
    }
  }
}

// Builds the chain a binding needs: a grant, a compiled ticket, a submitted answer and a review
// that releases it. Everything is public because the rows reach it through an ExecutionTest
// reference, which protected access from a test's derived class would not allow. The table tests
// also call SetUp themselves, once per row.
class ExecutionTest : public AgentFixture {
 public:
  void SetUp() override {
    // Replaced first, so that a clock advanced or a random source made to fail by an earlier row
    // does not reach the next one.
    env_ = runtime::ManualEnv();
    Reset();
    Seed();
    a_ = Grant(AgentSpec("agent-a"));
    ticket_ = MustCompile(a_);
    const ContextSnapshot& snap = T().context.snapshot;
    // The claim cites a node taken from the ticket's own snapshot, so its evidence is part of what
    // was compiled.
    const std::string node = snap.blocks.at(0).citations.at(0).node_id;
    draft_ = AnswerDraft{snap.id, {AnswerClaim{"Apples grow on trees.", {node}, 9000}}, false};
    submission_ = *SubmitTicketAnswer(core(), lines(), a_.credential, ticket_, draft_);
    // The claim key is derived from the claim and the snapshot id, so the review has to be rebuilt
    // whenever the ticket is compiled again. A key that matches no claim is one of the refused
    // rows below.
    review_ = ExecutionReview{"host-review-1",
                              {ClaimReview{*ClaimReviewKey(draft_.claims[0], snap.id), ClaimVerdict::kSupported, {}}},
                              AnswerPolicy{}};
  }

  // Looks the ticket up afresh on each call, and at() throws once the ticket is gone. Tests that
  // may lose the ticket check count() first.
  const Ticket& T() { return core().tickets.at(ticket_); }
  BrokerResult<ExecutionBinding> Bind(const std::string& ticket, const std::string& submission, std::string effect,
                                      std::string intent, const ExecutionReview& review) {
    return BindExecution(core(), lines(), ticket, submission, std::move(effect), std::move(intent), review);
  }
  // Uses a non-fatal expectation because gtest's fatal ones cannot be used in a function that
  // returns a value. On failure the test goes on with an empty binding.
  ExecutionBinding MustBind() {
    auto b = Bind(ticket_, submission_, "effect-1", kIntent, review_);
    EXPECT_TRUE(b) << static_cast<int>(b.error());
    return b ? *b : ExecutionBinding{};
  }

  Agent a_;
  std::string ticket_;
  AnswerDraft draft_;
  std::string submission_;
  ExecutionReview review_;
};

TEST_F(ExecutionTest, BindingRecordsTheReleasedAnswer) {
  // Must be read before binding: it tells the token that the next draw will give, and the binding
  // is expected to take it as its id.
  const std::string id = NextToken();
  ExecutionBinding b = MustBind();
  EXPECT_EQ(b.schema, "morix.context-execution-binding.v1");
  EXPECT_EQ(b.id, id);
  EXPECT_EQ(b.epoch, core().epoch);
  EXPECT_EQ(b.ticket, ticket_);
  EXPECT_EQ(b.submission_id, submission_);
  EXPECT_EQ(b.context_id, T().context.id);
  EXPECT_EQ(b.snapshot_id, T().context.snapshot.id);
  EXPECT_EQ(b.source_authority_digest, *SourceAuthorityDigest(core().epoch, T().revisions));
  EXPECT_EQ(b.review_digest, *DigestExecutionReview(review_));
  EXPECT_EQ(b.effect_id, "effect-1");
  EXPECT_EQ(b.intent_digest, kIntent);
  ASSERT_TRUE(T().binding);
  // The ticket keeps its own record equal to the binding handed out, with `taken` still false; the
  // handoff later compares against this record.
  EXPECT_EQ(T().binding->binding, b);
  EXPECT_FALSE(T().binding->taken);
  // Rebuilds the record as it should be stored, to measure independently what the ticket ought to
  // be charged now that it holds a binding.
  HandoffRecord record{b, false};
  EXPECT_EQ(T().retained_bytes, *MeasureTicket(T().owner, T().context, T().revisions, &*T().submission, &record, 1 << 20));
  // This ticket is the only thing retained, so the total must have grown by the binding as well.
  EXPECT_EQ(RetainedTotal(), T().retained_bytes);
  // Pins the exact JSON: all eleven fields, keys in alphabetical order, no spaces.
  EXPECT_EQ(ExecutionBindingToValue(b).ToJson(),
            "{\"context_id\":\"" + b.context_id + "\",\"effect_id\":\"effect-1\",\"epoch\":\"" + b.epoch +
                "\",\"id\":\"" + b.id + "\",\"intent_digest\":\"" + kIntent + "\",\"review_digest\":\"" +
                b.review_digest + "\",\"schema\":\"morix.context-execution-binding.v1\",\"snapshot_id\":\"" +
                b.snapshot_id + "\",\"source_authority_digest\":\"" + b.source_authority_digest +
                "\",\"submission_id\":\"" + submission_ + "\",\"ticket\":\"" + ticket_ + "\"}");
}

// One row of the bind table. `arrange` spoils either the arguments of the call, passed as copies,
// or the fixture's own state; an empty `error` means that the binding must succeed.
struct BindCase {
  const char* name;
  std::function<void(ExecutionTest&, std::string& ticket, std::string& submission, std::string& effect,
                     std::string& intent, ExecutionReview& review)>
      arrange;
  std::optional<BrokerError> error;
};

TEST_F(ExecutionTest, BindChecksInOrder) {
  using S = std::string;
  using R = ExecutionReview;
  // Each failing row breaks a single thing and leaves the rest valid, so the error can be traced
  // to that one check.
  const std::vector<BindCase> cases = {
      {"an empty effect id", [](ExecutionTest&, S&, S&, S& e, S&, R&) { e = ""; }, BrokerError::kInvalidInput},
      {"an effect id of 2049 bytes", [](ExecutionTest&, S&, S&, S& e, S&, R&) { e = S(2049, 'e'); },
       BrokerError::kInvalidInput},
      {"an effect id of 2048 bytes", [](ExecutionTest&, S&, S&, S& e, S&, R&) { e = S(2048, 'e'); }, std::nullopt},
      {"an effect id with U+0085", [](ExecutionTest&, S&, S&, S& e, S&, R&) { e = "a\xc2\x85"; },
       BrokerError::kInvalidInput},
      {"an intent digest of 67 characters", [](ExecutionTest&, S&, S&, S&, S& i, R&) { i.pop_back(); },
       BrokerError::kInvalidInput},
      {"an intent digest of 69 characters", [](ExecutionTest&, S&, S&, S&, S& i, R&) { i += "c"; },
       BrokerError::kInvalidInput},
      {"an intent digest with another prefix", [](ExecutionTest&, S&, S&, S&, S& i, R&) { i[3] = '1'; },
       BrokerError::kInvalidInput},
      {"an intent digest in upper case", [](ExecutionTest&, S&, S&, S&, S& i, R&) { i[10] = 'C'; },
       BrokerError::kInvalidInput},
      {"a review with an empty authority revision", [](ExecutionTest&, S&, S&, S&, S&, R& r) { r.authority_revision = ""; },
       BrokerError::kInvalidInput},
      {"a review of 129 verdicts",
       [](ExecutionTest&, S&, S&, S&, S&, R& r) { r.reviews.resize(129, r.reviews[0]); }, BrokerError::kInvalidInput},
      {"no ticket under the id", [](ExecutionTest&, S& t, S&, S&, S&, R&) { t = "missing"; },
       BrokerError::kAccessDenied},
      {"the ticket's deadline has come", [](ExecutionTest& f, S&, S&, S&, S&, R&) { f.env_.Advance(milliseconds(500)); },
       BrokerError::kAccessDenied},
      {"a scope revision moved",
       [](ExecutionTest& f, S&, S&, S&, S&, R&) { f.Write("src/b", {Doc("b1", "src/b", "Bananas.\n")}); },
       BrokerError::kStale},
      {"another submission id", [](ExecutionTest&, S&, S& s, S&, S&, R&) { s[0] ^= 1; }, BrokerError::kStale},
      {"a verdict on no claim of the draft",
       [](ExecutionTest&, S&, S&, S&, S&, R& r) { r.reviews[0].claim_key = S(64, '0'); },
       BrokerError::kWorkerInvalidInput},
      {"a review that does not release", [](ExecutionTest&, S&, S&, S&, S&, R& r) { r.reviews.clear(); },
       BrokerError::kAccessDenied},
      {"a ticket bound already", [](ExecutionTest& f, S&, S&, S&, S&, R&) { f.MustBind(); }, BrokerError::kConflict},
      {"a ticket whose binding was taken",
       [](ExecutionTest& f, S&, S&, S&, S&, R&) {
         // Binds and takes the handoff first, so the row shows that a binding already used still
         // blocks a second one until a new answer is submitted.
         ExecutionBinding b = f.MustBind();
         ASSERT_TRUE(TakeExecutionHandoff(f.core(), f.lines(), b, f.review_));
       },
       BrokerError::kConflict},
      {"the random source fails", [](ExecutionTest& f, S&, S&, S&, S&, R&) { f.env_.fail_random = true; },
       BrokerError::kUnavailable},
      {"the bound ticket passes the grant's max_retained_bytes",
       [](ExecutionTest& f, S&, S&, S&, S&, R&) {
         // Sets the grant's limit to exactly what the unbound ticket holds, so that any bytes the
         // binding adds go over it.
         f.core().agent_grants.at(f.a_.key).spec.limits.max_retained_bytes = f.T().retained_bytes;
       },
       BrokerError::kQuota},
      {"the broker's retention budget is spent",
       [](ExecutionTest& f, S&, S&, S&, S&, R&) {
         // A single transaction is charged with the whole budget, leaving no room for the binding
         // even though the grant's own limit is not reached.
         f.PutTransaction("txn", f.env_.now + milliseconds(9)).retained_bytes = f.core().limits.max_retained_bytes;
       },
       BrokerError::kQuota},
  };
  for (const BindCase& c : cases) {
    // Rows revoke, advance, write and bind, so each starts from a new chain. The copies below must
    // be taken after this call, since it replaces the ticket, submission and review.
    SetUp();
    S ticket = ticket_, submission = submission_, effect = "effect-1", intent = kIntent;
    R review = review_;
    c.arrange(*this, ticket, submission, effect, intent, review);
    // Recorded after `arrange` and before the bind under test. In the rows that bind first, the
    // earlier binding is thus the state that a refusal has to preserve.
    std::optional<HandoffRecord> before;
    uint64_t retained = 0;
    if (core().tickets.count(ticket_)) {
      before = T().binding;
      retained = T().retained_bytes;
    }
    auto bound = Bind(ticket, submission, effect, intent, review);
    if (!c.error) {
      EXPECT_TRUE(bound) << c.name << ": " << static_cast<int>(bound.error());
      continue;
    }
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error(), *c.error) << c.name;
    // Looked up again because the refused call may itself have dropped the ticket, in which case
    // there is nothing to compare.
    if (core().tickets.count(ticket_)) {
      EXPECT_EQ(T().binding, before) << c.name << ": the ticket is as it was";
      EXPECT_EQ(T().retained_bytes, retained) << c.name;
    }
  }
}

// Follows one ticket through bind, handoff, a refused second handoff, a new submission and a
// second binding.
TEST_F(ExecutionTest, HandoffIsTakenOnce) {
  ExecutionBinding b = MustBind();
  const uint64_t retained = T().retained_bytes;
  // The same verdicts in another order digest alike.
  ExecutionReview reordered = review_;
  auto checked = TakeExecutionHandoff(core(), lines(), b, reordered);
  ASSERT_TRUE(checked) << static_cast<int>(checked.error());
  EXPECT_TRUE(T().binding->taken);
  EXPECT_EQ(T().retained_bytes, retained) << "the handoff is not recharged";
  // Running the review directly gives the expected `checked` part. It also shows that taking the
  // handoff does not use up the submission.
  auto direct = ReviewTicketSubmission(core(), lines(), ticket_, submission_, review_.reviews, review_.policy);
  ASSERT_TRUE(direct);
  EXPECT_EQ(HandoffValue(b, *checked).ToJson(), "{\"binding\":" + ExecutionBindingToValue(b).ToJson() +
                                                    ",\"checked\":" + ViewAssessmentToValue(*direct).ToJson() + "}");
  // A conflict, because the record is still on the ticket and marked taken. After the new
  // submission below the same binding is stale instead, because the record is gone.
  EXPECT_EQ(TakeExecutionHandoff(core(), lines(), b, review_).error(), BrokerError::kConflict);

  // A new submission drops the binding; the ticket can be bound again.
  auto again = SubmitTicketAnswer(core(), lines(), a_.credential, ticket_, draft_);
  ASSERT_TRUE(again);
  EXPECT_EQ(TakeExecutionHandoff(core(), lines(), b, review_).error(), BrokerError::kStale);
  // MustBind reads this member, and binding with the replaced submission id would be refused as
  // stale.
  submission_ = *again;
  ExecutionBinding rebound = MustBind();
  EXPECT_NE(rebound.id, b.id);
  EXPECT_TRUE(TakeExecutionHandoff(core(), lines(), rebound, review_));
}

// Binds a valid ticket for each row, spoils one thing, and expects the handoff to be refused. No
// row succeeds, so `error` is not optional here.
TEST_F(ExecutionTest, HandoffChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(ExecutionTest&, ExecutionBinding&, ExecutionReview&)> arrange;
    BrokerError error;
  };
  // Not const, because the loop below appends rows. The two rows with a changed authority revision
  // or policy hold well-formed reviews; they are stale because their digest is no longer the one
  // in the binding.
  std::vector<Case> cases = {
      {"no ticket under the binding's ticket", [](ExecutionTest&, ExecutionBinding& b, ExecutionReview&) { b.ticket = "x"; },
       BrokerError::kAccessDenied},
      {"a ticket without a binding",
       [](ExecutionTest& f, ExecutionBinding&, ExecutionReview&) { f.core().tickets.at(f.ticket_).binding.reset(); },
       BrokerError::kStale},
      {"a binding already taken",
       [](ExecutionTest& f, ExecutionBinding&, ExecutionReview&) { f.core().tickets.at(f.ticket_).binding->taken = true; },
       BrokerError::kConflict},
      {"a review that does not digest",
       [](ExecutionTest&, ExecutionBinding&, ExecutionReview& r) { r.authority_revision = ""; },
       BrokerError::kInvalidInput},
      {"a review of another authority revision",
       [](ExecutionTest&, ExecutionBinding&, ExecutionReview& r) { r.authority_revision = "host-review-2"; },
       BrokerError::kStale},
      {"a review of another policy",
       [](ExecutionTest&, ExecutionBinding&, ExecutionReview& r) { r.policy.high_confidence_bps = 7999; },
       BrokerError::kStale},
      {"the ticket's deadline has come",
       [](ExecutionTest& f, ExecutionBinding&, ExecutionReview&) { f.env_.Advance(milliseconds(500)); },
       BrokerError::kAccessDenied},
      {"a scope revision moved",
       [](ExecutionTest& f, ExecutionBinding&, ExecutionReview&) { f.Write("src/a", {Doc("a1", "src/a", "Apples.\n")}); },
       BrokerError::kStale},
      {"the grant was revoked, its tickets with it",
       [](ExecutionTest& f, ExecutionBinding&, ExecutionReview&) { ASSERT_TRUE(RevokeAgentGrant(f.core(), "agent-a")); },
       BrokerError::kAccessDenied},
  };
  // Each of the eleven fields changed by one byte.
  std::vector<std::string ExecutionBinding::*> fields = {
      &ExecutionBinding::schema,       &ExecutionBinding::id,          &ExecutionBinding::epoch,
      &ExecutionBinding::ticket,       &ExecutionBinding::submission_id, &ExecutionBinding::context_id,
      &ExecutionBinding::snapshot_id,  &ExecutionBinding::source_authority_digest,
      &ExecutionBinding::review_digest, &ExecutionBinding::effect_id,  &ExecutionBinding::intent_digest};
  // Adds ten rows to the nine above, one for each field except `ticket`.
  for (size_t i = 0; i < fields.size(); ++i) {
    auto field = fields[i];
    if (field == &ExecutionBinding::ticket) continue;  // names another ticket: the first row
    // Flipping the lowest bit of the last byte keeps the length and changes one character:
    // "effect-1" becomes "effect-0". The member pointer is captured by value because the row
    // outlives this iteration.
    cases.push_back({"one field of the binding changed",
                     [field](ExecutionTest&, ExecutionBinding& b, ExecutionReview&) { (b.*field).back() ^= 1; },
                     BrokerError::kStale});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SetUp();
    ExecutionBinding binding = MustBind();
    ExecutionReview review = review_;
    c.arrange(*this, binding, review);
    // The row number is printed because the ten generated rows share one name.
    EXPECT_EQ(TakeExecutionHandoff(core(), lines(), binding, review).error(), c.error) << c.name << " (row " << i << ")";
    // A refused handoff must leave the binding free to be taken later. The conflict row is left
    // out because it sets `taken` itself, and some rows leave no ticket or no binding to look at.
    if (core().tickets.count(ticket_) && T().binding && c.error != BrokerError::kConflict) {
      EXPECT_FALSE(T().binding->taken) << c.name;
    }
  }
}

}  // namespace
}  // namespace morix::broker
