// Submissions: the agent's answer with one broken check per row, the host's
// reading of it, and the ticket review shared by the answer check and the
// execution binding, one broken check per row.
#include "broker/sources/submissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker/sources/agent_fixture.h"
#include "review/claim_keys.h"

namespace morix::broker {
namespace {

using std::chrono::milliseconds;

// Holds one agent and one ticket compiled for it. The members are public because the arrange
// lambdas reach them through a SubmissionTest&, and a test class derived from this one could not
// use protected members that way.
class SubmissionTest : public AgentFixture {
 public:
  // The table tests call this again for each row. Replacing env_ undoes a moved clock or a failing
  // random source left by the row before, and the grant has to exist before a ticket can be
  // compiled for it.
  void SetUp() override {
    env_ = runtime::ManualEnv();
    Reset();
    Seed();
    a_ = Grant(AgentSpec("agent-a"));
    ticket_ = MustCompile(a_);
  }

  // Looks the ticket up afresh on each call, so it shows the current state. It throws if the
  // ticket is gone, so check for the ticket first where a call may have dropped it.
  const Ticket& T() { return core().tickets.at(ticket_); }
  // A draft that passes as it stands: one claim citing a1, tied to the snapshot of the current
  // ticket. It must be built after the ticket it is meant for.
  AnswerDraft Draft(const std::string& text = "Apples are red.") {
    return AnswerDraft{T().context.snapshot.id, {AnswerClaim{text, {"a1"}, 9000}}, false};
  }
  // The ticket is fixed and only the credential varies, so passing another agent aims its
  // credential at this agent's ticket.
  BrokerResult<std::string> Submit(const Agent& agent, AnswerDraft draft) {
    return SubmitTicketAnswer(core(), lines(), agent.credential, ticket_, std::move(draft));
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and can't be used in a
  // function that returns a string. On failure the caller gets an empty id.
  std::string MustSubmit(AnswerDraft draft) {
    auto id = Submit(a_, std::move(draft));
    EXPECT_TRUE(id) << static_cast<int>(id.error());
    return id ? *id : std::string();
  }
  // Redefines the grant's view under a new generation.
  void RedefineView() {
    // The spec is defined again unchanged. That alone is enough to make tickets compiled earlier
    // unusable, as the tables below expect.
    ContextViewSpec spec = core().agent_grants.at(a_.key).spec.view;
    ASSERT_TRUE(core().views.DefineView(spec));
  }

  Agent a_;
  std::string ticket_;
};

TEST_F(SubmissionTest, SubmitStoresTheDraftAndRechargesTheTicket) {
  const uint64_t bare = T().retained_bytes;
  // Puts a binding in place so that there is something for the submission to drop.
  core().tickets.at(ticket_).binding = HandoffRecord{};
  std::string first = MustSubmit(Draft());
  ASSERT_TRUE(T().submission);
  EXPECT_EQ(T().submission->submission_id, first);
  EXPECT_EQ(T().submission->draft, Draft());
  EXPECT_FALSE(T().binding) << "a new submission drops the binding";
  // Measures the ticket again with the submission and without a binding; the stored charge must
  // match. As this ticket is the only record, the total must equal it too, which would fail if the
  // new size were added on top of the old one.
  auto expected = MeasureTicket(T().owner, T().context, T().revisions, &*T().submission, nullptr, 1 << 20);
  ASSERT_TRUE(expected);
  EXPECT_EQ(T().retained_bytes, *expected);
  EXPECT_GT(T().retained_bytes, bare);
  EXPECT_EQ(RetainedTotal(), T().retained_bytes);

  std::string second = MustSubmit(Draft("Apples are sweet."));
  EXPECT_NE(second, first);
  EXPECT_EQ(T().submission->draft, Draft("Apples are sweet."));
  // A ticket keeps one submission, so the first id stops working once the second is stored.
  // Success on the next line means only that the review ran; its decision is not looked at here.
  EXPECT_EQ(ReviewTicketSubmission(core(), lines(), ticket_, first, {}, AnswerPolicy{}).error(), BrokerError::kStale);
  EXPECT_TRUE(ReviewTicketSubmission(core(), lines(), ticket_, second, {}, AnswerPolicy{}));
}

struct SubmitCase {
  const char* name;
  // Runs after a valid draft and an earlier submission are in place, and breaks one thing in the
  // fixture, the agent or the draft.
  std::function<void(SubmissionTest&, Agent&, AnswerDraft&)> arrange;
  BrokerError error;
};

TEST_F(SubmissionTest, SubmitChecksInOrder) {
  const std::vector<SubmitCase> cases = {
      {"a credential of no grant", [](SubmissionTest&, Agent& a, AnswerDraft&) { a.credential.secret = std::string(64, 'c'); },
       BrokerError::kAccessDenied},
      {"a ticket of another grant",
       [](SubmissionTest& f, Agent& a, AnswerDraft&) { a = f.Grant(f.AgentSpec("agent-b")); },
       BrokerError::kAccessDenied},
      {"the ticket's deadline has come",
       [](SubmissionTest& f, Agent&, AnswerDraft&) { f.env_.Advance(milliseconds(500)); },
       BrokerError::kAccessDenied},
      {"a scope revision moved",
       [](SubmissionTest& f, Agent&, AnswerDraft&) { f.Write("src/b", {Doc("b1", "src/b", "Bananas.\n")}); },
       BrokerError::kStale},
      {"the grant's view was redefined", [](SubmissionTest& f, Agent&, AnswerDraft&) { f.RedefineView(); },
       BrokerError::kRequiredUnavailable},
      {"a draft against another snapshot, otherwise refused too",
       [](SubmissionTest&, Agent&, AnswerDraft& d) {
         // This draft has two faults. Abstaining with claims alone gives kWorkerInvalidInput, as
         // the next row shows, so getting kStale here proves that the snapshot is compared first.
         d.snapshot_id = std::string(64, 'a');
         d.abstain = true;
       },
       BrokerError::kStale},
      {"a draft that abstains with claims", [](SubmissionTest&, Agent&, AnswerDraft& d) { d.abstain = true; },
       BrokerError::kWorkerInvalidInput},
      {"a draft of 129 claims",
       [](SubmissionTest&, Agent&, AnswerDraft& d) {
         d.claims.clear();
         // The texts differ from one another, so no claim repeats another and the number of claims
         // is what gets refused.
         for (int i = 0; i < 129; ++i) d.claims.push_back(AnswerClaim{"claim " + std::to_string(i), {"a1"}, {}});
       },
       BrokerError::kWorkerInvalidInput},
      {"the random source fails", [](SubmissionTest& f, Agent&, AnswerDraft&) { f.env_.fail_random = true; },
       BrokerError::kUnavailable},
      {"the ticket with the draft passes the grant's max_retained_bytes",
       [](SubmissionTest& f, Agent& a, AnswerDraft&) {
         // Lowered only after the earlier answer was stored, so the limit is first met by the new
         // charge.
         f.core().agent_grants.at(a.key).spec.limits.max_retained_bytes = 1100;
       },
       BrokerError::kQuota},
      {"the broker's retention budget is spent",
       [](SubmissionTest& f, Agent&, AnswerDraft&) {
         // One transaction takes the whole budget. Even with the ticket's old bytes released, the
         // total would be the budget plus the ticket's new size, which can't fit.
         f.PutTransaction("txn", f.env_.now + milliseconds(9)).retained_bytes = f.core().limits.max_retained_bytes;
       },
       BrokerError::kQuota},
  };
  for (const SubmitCase& c : cases) {
    SetUp();
    std::string earlier = MustSubmit(Draft("An earlier answer."));
    const uint64_t retained = T().retained_bytes;
    // The row changes copies, so a_ keeps its credential. The draft is likewise taken before
    // arrange runs and still names the ticket's snapshot unless the row alters it.
    Agent agent = a_;
    AnswerDraft draft = Draft();
    c.arrange(*this, agent, draft);
    auto id = Submit(agent, draft);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error(), c.error) << c.name;
    // A refusal may have removed the ticket, and T() would then throw. Where it remains, a failed
    // submit must leave the earlier submission and the charge as they were.
    if (core().tickets.count(ticket_) == 0) continue;
    EXPECT_EQ(T().submission->submission_id, earlier) << c.name << ": the earlier submission stays";
    EXPECT_EQ(T().retained_bytes, retained) << c.name;
  }
}

TEST_F(SubmissionTest, HostReadsTheSubmissionWithItsKeys) {
  // A live ticket without an answer is stale, while an unknown ticket id, tried further down, is
  // denied.
  EXPECT_EQ(ReadTicketSubmission(core(), lines(), ticket_).error(), BrokerError::kStale) << "nothing submitted yet";
  AnswerDraft draft = Draft("Apples are \"red\".");
  // A claim without a confidence has to show up as null in the JSON, not be left out.
  draft.claims.push_back(AnswerClaim{"Apples grow.", {"a1", "a2"}, std::nullopt});
  std::string id = MustSubmit(draft);
  auto view = ReadTicketSubmission(core(), lines(), ticket_);
  ASSERT_TRUE(view) << static_cast<int>(view.error());
  const std::string& snap = T().context.snapshot.id;
  // A review key depends on the claim and the snapshot id. The view lists the keys in the order of
  // the draft's claims, so a reader can match them by position.
  const std::string k1 = *ClaimReviewKey(draft.claims[0], snap);
  const std::string k2 = *ClaimReviewKey(draft.claims[1], snap);
  EXPECT_EQ(SubmissionViewValue(*view).ToJson(),
            "{\"draft\":{\"abstain\":false,\"claims\":[{\"citations\":[\"a1\"],\"confidence_bps\":9000,\"text\":"
            "\"Apples are \\\"red\\\".\"},{\"citations\":[\"a1\",\"a2\"],\"confidence_bps\":null,\"text\":"
            "\"Apples grow.\"}],\"snapshot_id\":\"" +
                snap + "\"},\"review_keys\":[\"" + k1 + "\",\"" + k2 + "\"],\"submission_id\":\"" + id + "\"}");

  EXPECT_EQ(ReadTicketSubmission(core(), lines(), "missing").error(), BrokerError::kAccessDenied);
  // src/a is in the ticket's scope, so rewriting it makes a submission stale that could be read a
  // moment before.
  Write("src/a", {Doc("a1", "src/a", "Apples are green.\n")});
  EXPECT_EQ(ReadTicketSubmission(core(), lines(), ticket_).error(), BrokerError::kStale);
}

TEST_F(SubmissionTest, HostUsesOfATicketNeedItsGrantAndLifetime) {
  MustSubmit(Draft());
  // The ticket lives 500 ms. It can be read at 499, and reaching the deadline itself already
  // counts as too late.
  env_.Advance(milliseconds(499));
  EXPECT_TRUE(ReadTicketSubmission(core(), lines(), ticket_));
  env_.Advance(milliseconds(1));
  EXPECT_EQ(ReadTicketSubmission(core(), lines(), ticket_).error(), BrokerError::kAccessDenied);
  // Starts over with the clock back and a live ticket, so that revoking the grant is the only
  // cause for the second refusal.
  SetUp();
  MustSubmit(Draft());
  ASSERT_TRUE(RevokeAgentGrant(core(), "agent-a"));
  EXPECT_EQ(ReadTicketSubmission(core(), lines(), ticket_).error(), BrokerError::kAccessDenied);
}

struct ReviewCase {
  const char* name;
  // Gets the arguments of the review call by reference, so a row can spoil either id, the reviews
  // or the stored state.
  std::function<void(SubmissionTest&, std::string& ticket, std::string& submission, std::vector<ClaimReview>&)>
      arrange;
  BrokerError error;
};

TEST_F(SubmissionTest, TicketReviewChecksInOrder) {
  const std::vector<ReviewCase> cases = {
      {"no ticket under the id",
       [](SubmissionTest&, std::string& t, std::string&, std::vector<ClaimReview>&) { t = "missing"; },
       BrokerError::kAccessDenied},
      {"the grant's lease has ended",
       [](SubmissionTest& f, std::string&, std::string&, std::vector<ClaimReview>&) {
         // Moves the ticket's own deadline out to 5000 ms. Otherwise it would pass before the
         // lease does, and the row would not show that the lease is checked.
         f.core().tickets.at(f.ticket_).deadline = f.env_.now + milliseconds(5000);
         f.env_.Advance(milliseconds(1000));
       },
       BrokerError::kAccessDenied},
      {"a scope revision moved",
       [](SubmissionTest& f, std::string&, std::string&, std::vector<ClaimReview>&) {
         f.Write("src/a", {Doc("a1", "src/a", "Apples are green.\n")});
       },
       BrokerError::kStale},
      {"the grant's view was redefined",
       [](SubmissionTest& f, std::string&, std::string&, std::vector<ClaimReview>&) { f.RedefineView(); },
       BrokerError::kRequiredUnavailable},
      {"no submission",
       [](SubmissionTest& f, std::string&, std::string&, std::vector<ClaimReview>&) {
         f.core().tickets.at(f.ticket_).submission.reset();
       },
       BrokerError::kStale},
      {"another submission id",
       [](SubmissionTest&, std::string&, std::string& s, std::vector<ClaimReview>&) { s[0] ^= 1; },
       BrokerError::kStale},
      {"a review that names no claim of the draft",
       [](SubmissionTest&, std::string&, std::string&, std::vector<ClaimReview>& r) {
         r.push_back(ClaimReview{std::string(64, '0'), ClaimVerdict::kSupported, {}});
       },
       BrokerError::kWorkerInvalidInput},
  };
  for (const ReviewCase& c : cases) {
    SetUp();
    std::string ticket = ticket_;
    // The answer is stored before arrange runs, so each row starts from a ticket whose review
    // would otherwise go through.
    std::string submission = MustSubmit(Draft());
    std::vector<ClaimReview> reviews;
    c.arrange(*this, ticket, submission, reviews);
    EXPECT_EQ(ReviewTicketSubmission(core(), lines(), ticket, submission, reviews, AnswerPolicy{}).error(), c.error)
        << c.name;
  }
}

TEST_F(SubmissionTest, TicketReviewIsTheAnswerCheckOfTheTicketsSnapshot) {
  // A claim on the snapshot's one cited node.
  const std::string node = T().context.snapshot.blocks.at(0).citations.at(0).node_id;
  AnswerDraft draft{T().context.snapshot.id, {AnswerClaim{"Apples grow on trees.", {node}, 9000}}, false};
  std::string submission = MustSubmit(draft);
  const std::string key = *ClaimReviewKey(draft.claims[0], draft.snapshot_id);
  // The review is matched to its claim by key, so the key must be computed from the same claim and
  // snapshot id as the submitted draft.
  std::vector<ClaimReview> reviews = {ClaimReview{key, ClaimVerdict::kSupported, {}}};
  Write("src/c", {Doc("c1", "src/c", "Cherries.\n")});  // outside the scope: the graph moves on
  auto assessed = ReviewTicketSubmission(core(), lines(), ticket_, submission, reviews, AnswerPolicy{});
  ASSERT_TRUE(assessed) << static_cast<int>(assessed.error());
  EXPECT_EQ(assessed->context_id, T().context.id);
  // The write to src/c came after the ticket was compiled, so this holds only if the review
  // reports the graph as it is now, not as it was at compile time.
  EXPECT_EQ(assessed->checked_graph_revision, core().graph.revision());
  auto direct = CheckAnswerDraft(core().graph, T().context.snapshot, draft, reviews, AnswerPolicy{});
  ASSERT_TRUE(direct);
  EXPECT_EQ(assessed->assessment, *direct);
  // Two equal refusals would also satisfy the comparison above. Requiring kRelease shows that the
  // supported claim really got through.
  EXPECT_EQ(direct->decision, AnswerDecision::kRelease) << AnswerReviewToValue(*direct).ToJson();
}

}  // namespace
}  // namespace morix::broker
