/*
 * Exercises the life of an agent grant: issue, authentication, replacement, revocation, removal
 * and expiry, with a last test for the label text rule. The caller holds a secret while the core
 * files the grant under the secret's SHA-256 digest, and tickets and proposals point to their
 * grant by that key. Issuing also creates a view with a new generation number, so replacing a
 * grant makes the old secret and the old view handle stale together. Source transactions belong to
 * no grant and go only when their own time ends. The tests move a manual clock to stand exactly
 * on, or one nanosecond beside, each expiry.
 */
#include "broker/sources/grants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "broker/sources/core_fixture.h"
#include "common/digest.h"
#include "common/rules.h"

namespace morix::broker {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Derives the key under which the core stores a grant. If hashing fails, the test is marked failed
// and an empty string comes back so that the caller can carry on without reading a missing value.
std::string KeyOf(const std::string& secret) {
  auto k = Sha256Hex(secret);
  EXPECT_TRUE(k);
  return k ? *k : std::string();
}

class GrantTest : public CoreFixture {
 protected:
  // Issues a grant that the test needs to succeed. EXPECT is used because gtest's fatal assertions
  // work only in functions returning void; on failure the caller gets an empty credential and the
  // test goes on, already marked as failed.
  SessionCredential Grant(const runtime::AgentGrantSpec& spec) {
    auto cred = IssueAgentGrant(core(), spec);
    EXPECT_TRUE(cred) << static_cast<int>(cred.error());
    return cred ? *cred : SessionCredential{};
  }
};

// The secret itself is not the map key: the test hashes the returned secret and expects that
// digest. It also follows the stored handle into the view registry, so grant and view are checked
// as a linked pair.
TEST_F(GrantTest, IssueStoresTheGrantUnderTheKeyOfItsSecret) {
  auto spec = Spec("agent-a");
  SessionCredential cred = Grant(spec);
  EXPECT_EQ(cred.epoch, core().epoch);
  EXPECT_TRUE(IsHex64(cred.secret));
  ASSERT_EQ(core().agent_grants.size(), 1u);
  const auto& [key, grant] = *core().agent_grants.begin();
  EXPECT_EQ(key, KeyOf(cred.secret));
  EXPECT_EQ(grant.spec, spec);
  // The lease runs from the clock reading at issue, which has not moved since, plus the 1000 ms
  // lease of the fixture's spec.
  EXPECT_EQ(grant.lease_end, env_.now + milliseconds(1000));
  EXPECT_EQ(grant.view, (ContextViewHandle{"agent-a", 1}));
  auto view = core().views.LookupView(grant.view);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->spec, spec.view);
  EXPECT_EQ(GrantReplyToValue(cred).ToJson(),
            "{\"epoch\":\"" + core().epoch + "\",\"secret\":\"" + cred.secret + "\"}");
}

// One change to an otherwise acceptable spec, with the outcome expected from issuing it.
struct LimitCase {
  const char* name;
  std::function<void(runtime::AgentGrantSpec&)> change;
  bool ok;
};

// With broker limits max_tickets 32, max_proposals 16, max_retained_bytes
// 65536 and a graph of at most 50 documents. Each row breaks one check or
// stands exactly on its edge.
TEST_F(GrantTest, IssueChecksEveryLimitAtItsEdge) {
  BrokerLimits limits;
  limits.max_tickets = 32;
  limits.max_proposals = 16;
  limits.max_retained_bytes = 65536;
  GraphLimits graph;
  graph.max_documents = 50;
  // Builds new limits for each row, so one row's change cannot leak into the next. The values lie
  // inside the broker and graph limits set above, and a proposal (2048 bytes) fits in the retained
  // space (8192 bytes).
  auto base = [] {
    runtime::AgentLimits l;
    l.max_tokens = 100;
    l.max_tickets = 4;
    l.max_proposals = 4;
    l.max_retained_bytes = 8192;
    l.max_proposal_bytes = 2048;
    l.max_proposal_documents = 10;
    l.ticket_lifetime_ms = 1000;
    l.proposal_lifetime_ms = 1000;
    return l;
  };
  using S = runtime::AgentGrantSpec;
  // Some ceilings are fixed and some come from elsewhere. Tokens stop at 1048576 and the lease and
  // both lifetimes at 86400000 ms, whatever the broker limits say. Tickets, proposals and retained
  // bytes stop at the broker's 32, 16 and 65536, and proposal documents at the graph's 50.
  // max_proposal_bytes is bounded by the same spec's max_retained_bytes: 8192 passes against 8192,
  // and 8193 does not.
  const LimitCase cases[] = {
      // Also leaves max_proposal_bytes above it: the first check decides.
      {"max_retained_bytes 1023", [](S& s) { s.limits.max_retained_bytes = 1023; }, false},
      {"max_proposals 0", [](S& s) { s.limits.max_proposals = 0; }, false},
      {"max_tickets 0", [](S& s) { s.limits.max_tickets = 0; }, false},
      {"max_tokens 0", [](S& s) { s.limits.max_tokens = 0; }, false},
      {"max_tokens 2^20", [](S& s) { s.limits.max_tokens = 1048576; }, true},
      {"max_tokens 2^20+1", [](S& s) { s.limits.max_tokens = 1048577; }, false},
      {"proposal_lifetime_ms 0", [](S& s) { s.limits.proposal_lifetime_ms = 0; }, false},
      {"proposal_lifetime_ms 1", [](S& s) { s.limits.proposal_lifetime_ms = 1; }, true},
      {"proposal_lifetime_ms 86400001", [](S& s) { s.limits.proposal_lifetime_ms = 86400001; }, false},
      {"ticket_lifetime_ms 0", [](S& s) { s.limits.ticket_lifetime_ms = 0; }, false},
      {"ticket_lifetime_ms 86400000", [](S& s) { s.limits.ticket_lifetime_ms = 86400000; }, true},
      {"ticket_lifetime_ms 86400001", [](S& s) { s.limits.ticket_lifetime_ms = 86400001; }, false},
      {"lease_ms 0", [](S& s) { s.lease_ms = 0; }, false},
      {"lease_ms 1", [](S& s) { s.lease_ms = 1; }, true},
      {"lease_ms 86400000", [](S& s) { s.lease_ms = 86400000; }, true},
      {"lease_ms 86400001", [](S& s) { s.lease_ms = 86400001; }, false},
      {"max_tickets 32", [](S& s) { s.limits.max_tickets = 32; }, true},
      {"max_tickets 33", [](S& s) { s.limits.max_tickets = 33; }, false},
      {"max_proposals 16", [](S& s) { s.limits.max_proposals = 16; }, true},
      {"max_proposals 17", [](S& s) { s.limits.max_proposals = 17; }, false},
      {"max_retained_bytes 65536", [](S& s) { s.limits.max_retained_bytes = 65536; }, true},
      {"max_retained_bytes 65537", [](S& s) { s.limits.max_retained_bytes = 65537; }, false},
      {"max_proposal_documents 0", [](S& s) { s.limits.max_proposal_documents = 0; }, false},
      {"max_proposal_bytes 1023", [](S& s) { s.limits.max_proposal_bytes = 1023; }, false},
      {"max_proposal_bytes 1024", [](S& s) { s.limits.max_proposal_bytes = 1024; }, true},
      {"max_proposal_bytes == max_retained_bytes", [](S& s) { s.limits.max_proposal_bytes = 8192; }, true},
      {"max_proposal_bytes past max_retained_bytes", [](S& s) { s.limits.max_proposal_bytes = 8193; }, false},
      {"max_proposal_documents 50", [](S& s) { s.limits.max_proposal_documents = 50; }, true},
      {"max_proposal_documents 51", [](S& s) { s.limits.max_proposal_documents = 51; }, false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a core without grants; otherwise the emptiness checks for refused rows
    // would see what an accepted row had left.
    Reset(limits, graph);
    auto spec = Spec("agent-a");
    spec.limits = base();
    c.change(spec);
    // Building a core draws a token for its epoch, so a refusal is measured against the count at
    // this point and not against zero.
    uint64_t drawn = env_.tokens_drawn;
    auto cred = IssueAgentGrant(core(), spec);
    ASSERT_EQ(cred.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(cred.error(), BrokerError::kInvalidInput);
      EXPECT_TRUE(core().agent_grants.empty());
      EXPECT_EQ(core().views.size(), 0u);
      EXPECT_EQ(env_.tokens_drawn, drawn);
    }
  }
}

// Replacing agent-a's grant must drop what hung on the old key and touch nothing else: agent-b's
// ticket and the source transaction stay. Tickets and proposals are planted directly in the core,
// so the test needs no working ticket or proposal path.
TEST_F(GrantTest, RegrantReplacesTheGrantItsTicketsProposalsAndViewGeneration) {
  SessionCredential first = Grant(Spec("agent-a"));
  std::string old_key = KeyOf(first.secret);
  SessionCredential other = Grant(Spec("agent-b"));
  PutTicket("t-old", old_key, env_.now + milliseconds(500));
  PutProposal("p-old", old_key, env_.now + milliseconds(500));
  PutTicket("t-b", KeyOf(other.secret), env_.now + milliseconds(500));
  PutTransaction("x", env_.now + milliseconds(500));

  SessionCredential second = Grant(Spec("agent-a"));
  EXPECT_NE(second.secret, first.secret);
  EXPECT_EQ(AuthenticateAgentSession(core(), first).error(), BrokerError::kAccessDenied);
  auto session = AuthenticateAgentSession(core(), second);
  ASSERT_TRUE(session);
  // Generations are counted across the whole core, not per agent: agent-a took 1, agent-b took 2,
  // so the replacement gets 3.
  EXPECT_EQ(session->grant->view, (ContextViewHandle{"agent-a", 3}));
  EXPECT_EQ(core().agent_grants.size(), 2u);
  EXPECT_EQ(core().tickets.count("t-old"), 0u);
  EXPECT_EQ(core().proposals.count("p-old"), 0u);
  EXPECT_EQ(core().tickets.count("t-b"), 1u);
  EXPECT_EQ(core().source_transactions.count("x"), 1u);
  // The old handle is stale; the view itself is there under the new one.
  EXPECT_FALSE(core().views.LookupView(ContextViewHandle{"agent-a", 1}));
  EXPECT_TRUE(core().views.LookupView(ContextViewHandle{"agent-a", 3}));
}

// The view definition is what gets refused here, so this covers a failure arising after the limits
// of the spec are acceptable. The old secret, ticket, proposal and view handle must all still
// work, which means nothing old may be discarded before the new view is accepted.
TEST_F(GrantTest, RefusedViewLeavesThePreviousGrantWhole) {
  SessionCredential first = Grant(Spec("agent-a"));
  std::string key = KeyOf(first.secret);
  PutTicket("t", key, env_.now + milliseconds(500));
  PutProposal("p", key, env_.now + milliseconds(500));
  auto bad = Spec("agent-a");
  bad.view.policy_revision = "";  // breaks a rule of the view definition
  auto cred = IssueAgentGrant(core(), bad);
  ASSERT_FALSE(cred);
  EXPECT_EQ(runtime::MapBrokerError(cred.error()), runtime::BrokerErrorCode::kInvalidInput);
  EXPECT_TRUE(AuthenticateAgentSession(core(), first));
  EXPECT_EQ(core().tickets.count("t"), 1u);
  EXPECT_EQ(core().proposals.count("p"), 1u);
  EXPECT_TRUE(core().views.LookupView(ContextViewHandle{"agent-a", 1}));
  // The refused view did not use up a generation number either.
  EXPECT_EQ(core().views.last_generation(), 1u);
}

// With room for a single agent, a second one is refused with kQuota before a secret is drawn. The
// place is counted per agent, so issuing again to agent-a still works, and its view moves from
// generation 1 to 2.
TEST_F(GrantTest, MaxAgentsStopsANewAgentUntilTheSweepFreesItsPlace) {
  BrokerLimits limits;
  limits.max_agents = 1;
  Reset(limits);
  SessionCredential a = Grant(Spec("agent-a"));
  uint64_t drawn = env_.tokens_drawn;
  auto b = IssueAgentGrant(core(), Spec("agent-b"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), BrokerError::kQuota);
  EXPECT_EQ(env_.tokens_drawn, drawn);
  a = Grant(Spec("agent-a"));  // a replacement is not a new agent
  env_.Advance(milliseconds(1000));  // exactly the lease end
  // No sweep is called by the test: issuing must clear expired grants itself before it counts
  // agents. Agent-a's lease ends at exactly this instant, which already counts as expired.
  SessionCredential b2 = Grant(Spec("agent-b"));
  EXPECT_TRUE(AuthenticateAgentSession(core(), b2));
  EXPECT_EQ(core().agent_grants.size(), 1u);
  EXPECT_FALSE(core().views.LookupView(ContextViewHandle{"agent-a", 2}));
  EXPECT_EQ(core().views.size(), 1u);
}

TEST_F(GrantTest, RandomFailureAndKeyCollisionAreUnavailable) {
  env_.fail_random = true;
  auto failed = IssueAgentGrant(core(), Spec("agent-a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), BrokerError::kUnavailable);
  // The failed draw must come before the view is created, or a view without a grant would remain.
  EXPECT_EQ(core().views.size(), 0u);
  env_.fail_random = false;

  uint64_t before = env_.tokens_drawn;
  SessionCredential a = Grant(Spec("agent-a"));
  // The manual environment derives each token from this counter, so winding it back makes
  // agent-b's secret, and therefore its key, equal to agent-a's. The issue must fail and not
  // overwrite a grant held by another agent.
  env_.tokens_drawn = before;  // the next secret repeats a's
  auto collided = IssueAgentGrant(core(), Spec("agent-b"));
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error(), BrokerError::kUnavailable);
  EXPECT_EQ(core().agent_grants.size(), 1u);
  EXPECT_EQ(core().views.size(), 1u);
  EXPECT_TRUE(AuthenticateAgentSession(core(), a));
}

TEST_F(GrantTest, UnrepresentableLeaseEndIsInvalidInput) {
  // Leaves 999 ms before the clock's largest value. Adding the 1000 ms lease would overflow by one
  // millisecond, so the end has to be checked before the addition is made.
  env_.now = MonoTime(MonoTime::duration::max() - milliseconds(999));
  auto cred = IssueAgentGrant(core(), Spec("agent-a"));
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error(), BrokerError::kInvalidInput);
  EXPECT_EQ(core().views.size(), 0u);
}

// Revocation goes by agent name and returns whether there was a grant to remove, hence false both
// before the first issue and after the revocation. It takes the view along with the tickets and
// proposals.
TEST_F(GrantTest, RevokeRemovesTheGrantWithEverythingItOwns) {
  EXPECT_FALSE(RevokeAgentGrant(core(), "agent-a"));
  SessionCredential a = Grant(Spec("agent-a"));
  PutTicket("t", KeyOf(a.secret), env_.now + milliseconds(500));
  PutProposal("p", KeyOf(a.secret), env_.now + milliseconds(500));
  PutTransaction("x", env_.now + milliseconds(500));
  env_.Advance(milliseconds(5000));  // expired, not swept: revoked all the same
  EXPECT_TRUE(RevokeAgentGrant(core(), "agent-a"));
  EXPECT_TRUE(core().agent_grants.empty());
  EXPECT_TRUE(core().tickets.empty());
  EXPECT_TRUE(core().proposals.empty());
  EXPECT_EQ(core().source_transactions.size(), 1u);
  EXPECT_EQ(core().views.size(), 0u);
  EXPECT_FALSE(RevokeAgentGrant(core(), "agent-a"));
}

// Removal goes by key and is the narrower operation: the grant and its ticket go, but the view
// remains, unlike in revocation. A caller that wants the view gone has to drop it separately. An
// unknown key is accepted and does nothing.
TEST_F(GrantTest, RemoveKeepsTheViewAndTheTransactions) {
  SessionCredential a = Grant(Spec("agent-a"));
  PutTicket("t", KeyOf(a.secret), env_.now + milliseconds(500));
  PutTransaction("x", env_.now + milliseconds(500));
  RemoveAgentGrant(core(), KeyOf(a.secret));
  EXPECT_TRUE(core().agent_grants.empty());
  EXPECT_TRUE(core().tickets.empty());
  EXPECT_EQ(core().source_transactions.size(), 1u);
  EXPECT_EQ(core().views.size(), 1u);
  RemoveAgentGrant(core(), "no such key");
}

TEST_F(GrantTest, SweepRemovesWhatEndsAtOrBeforeNow) {
  SessionCredential a = Grant(Spec("agent-a"));  // lease end now + 1000
  // A lease one millisecond longer keeps agent-b's grant alive at the edge, so its tickets and
  // proposals are judged by their own end times and do not vanish with their grant.
  auto later = Spec("agent-b");
  later.lease_ms = 1001;
  SessionCredential b = Grant(later);
  MonoTime edge = env_.now + milliseconds(1000);
  PutTicket("t-edge", KeyOf(b.secret), edge);
  PutTicket("t-after", KeyOf(b.secret), edge + nanoseconds(1));
  PutProposal("p-edge", KeyOf(b.secret), edge);
  PutProposal("p-after", KeyOf(b.secret), edge + nanoseconds(1));
  // A proposal with a decided outcome still leaves when its time ends; its status does not keep
  // it.
  core().proposals["p-edge"].outcome.status = ProposalStatusKind::kRejected;
  PutTransaction("x-edge", edge);
  PutTransaction("x-after", edge + nanoseconds(1));

  // One nanosecond before the edge nothing may go. At the edge itself the end time equals now, and
  // that already counts as over.
  env_.now = edge - nanoseconds(1);
  SweepExpiredGrants(core());
  EXPECT_EQ(core().agent_grants.size(), 2u);
  EXPECT_EQ(core().tickets.size(), 2u);

  env_.now = edge;
  // Asked before the sweep on purpose: authentication compares the lease with the clock itself, so
  // an expired grant is refused even while it is still stored.
  EXPECT_EQ(AuthenticateAgentSession(core(), a).error(), BrokerError::kAccessDenied);
  SweepExpiredGrants(core());
  EXPECT_EQ(core().agent_grants.count(KeyOf(a.secret)), 0u);
  EXPECT_EQ(core().agent_grants.count(KeyOf(b.secret)), 1u);
  EXPECT_EQ(core().views.size(), 1u);
  EXPECT_FALSE(core().views.LookupView(ContextViewHandle{"agent-a", 1}));
  EXPECT_EQ(core().tickets.count("t-edge"), 0u);
  EXPECT_EQ(core().tickets.count("t-after"), 1u);
  EXPECT_EQ(core().proposals.count("p-edge"), 0u);
  EXPECT_EQ(core().proposals.count("p-after"), 1u);
  EXPECT_EQ(core().source_transactions.count("x-edge"), 0u);
  EXPECT_EQ(core().source_transactions.count("x-after"), 1u);
}

// Each wrong credential must give the same kAccessDenied, so the reply does not reveal which part
// was wrong.
TEST_F(GrantTest, AuthenticationRefusesEveryWrongPart) {
  env_.tokens_drawn = 0xa9;  // the secret drawn next ends in "aa"
  SessionCredential good = Grant(Spec("agent-a"));
  std::string upper = good.secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Guards the upper-case row: if the secret had digits only, changing its case would give back
  // the valid credential, and that row would test nothing.
  ASSERT_NE(upper, good.secret);
  std::string epoch_case = good.epoch;
  // Changes the last character while keeping the length. A final 'a' becomes 'A'; anything else
  // becomes 'a', so the result always differs from the real epoch.
  epoch_case.back() = epoch_case.back() == 'a' ? 'A' : 'a';
  struct Case {
    const char* name;
    SessionCredential credential;
  };
  const Case cases[] = {
      {"epoch one character off", {epoch_case, good.secret}},
      {"empty epoch", {"", good.secret}},
      {"secret 63 characters", {good.epoch, good.secret.substr(1)}},
      {"secret 65 characters", {good.epoch, good.secret + "0"}},
      {"secret not hex", {good.epoch, std::string(63, '0') + "g"}},
      {"secret in upper case", {good.epoch, upper}},
      {"unknown secret", {good.epoch, std::string(64, 'f')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = AuthenticateAgentSession(core(), c.credential);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), BrokerError::kAccessDenied);
  }
  // The last nanosecond of the lease still authenticates; one nanosecond later, at the lease end
  // exactly, the same credential is refused.
  env_.now += milliseconds(1000) - nanoseconds(1);
  auto last = AuthenticateAgentSession(core(), good);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->key, KeyOf(good.secret));
  env_.now += nanoseconds(1);
  EXPECT_EQ(AuthenticateAgentSession(core(), good).error(), BrokerError::kAccessDenied);
  EXPECT_EQ(core().agent_grants.size(), 1u);  // refused, not removed
}

// The length limit counts bytes: 2048 pass and 2049 do not. Control characters are judged as code
// points, not single bytes: U+009F is refused and U+00A0 accepted although both begin with 0xc2.
// Quotes, spaces and other non-ASCII letters are allowed.
TEST(LabelText, Rule) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(2048, 'x'), true},
      {std::string(2049, 'x'), false},
      {"", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},   // U+0085
      {"a\xc2\x9f", false},   // U+009F
      {"a\xc2\xa0", true},    // U+00A0
      {"src/\xc3\xa9 \"q\"", true},
  };
  for (const Case& c : cases) {
    // Traces a long text by its size, so a failure message does not print two thousand characters.
    SCOPED_TRACE(c.text.size() > 40 ? std::to_string(c.text.size()) + " bytes" : c.text);
    // The yes-or-no form and the form returning an error must agree on each text.
    EXPECT_EQ(IsValidLabelText(c.text), c.ok);
    EXPECT_EQ(CheckLabelText(c.text).ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(CheckLabelText(c.text).error(), BrokerError::kInvalidInput);
    }
  }
}

}  // namespace
}  // namespace morix::broker
