// Tickets: the source authority digest, scope revisions, compile and the
// ticket gate with one broken check per row, citations, release and the
// retained size of a ticket's parts.
#include "broker/sources/tickets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "broker/sources/agent_fixture.h"
#include "broker/sources/ticket_json_internal.h"
#include "common/json_writer.h"
#include "select/snapshot.h"
#include "views/context.h"

namespace morix::broker {
namespace {

using std::chrono::milliseconds;

// A fixed epoch keeps the digests below constant. Changing one character here invalidates both
// expected hex strings.
const std::string kEpoch(64, 'e');

// Holds ids alone, so comparing two of these lists shows a ticket added or removed but not one
// altered in place.
std::vector<std::string> Keys(const KeyedMap<Ticket>& tickets) {
  std::vector<std::string> keys;
  for (const auto& [id, t] : tickets) keys.push_back(id);
  return keys;
}

// Two literal digests pin the byte format: tag, key order, escaping and number form. Any change to
// that format gives a new digest for the same revisions, so these values must not be updated
// lightly.
TEST(SourceAuthorityDigestTest, IsTheTaggedArrayOfEpochAndRevisionMap) {
  // Worked out with Python's hashlib over the same bytes.
  auto empty = SourceAuthorityDigest(kEpoch, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "f646b15d3bb0552d5706a2bd627040bb9014b322994bdb281ab27caed403b972");
  // One version is 3 and the other 0. In the payload below both appear as quoted decimal strings,
  // and the entry at version 0 is kept rather than left out.
  RevisionMap two = {{"src/a", {kEpoch, 3}}, {"src/\"b", {kEpoch, 0}}};
  auto digest = SourceAuthorityDigest(kEpoch, two);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "af0710bd4490cb94d7598ce9a3266be8246293437da8151b4564e5a7ba7879a8");
  // The quotation mark sorts before the letter and is escaped in its key.
  const std::string payload = "[\"" + kEpoch + "\",{\"src/\\\"b\":{\"epoch\":\"" + kEpoch +
                              "\",\"version\":\"0\"},\"src/a\":{\"epoch\":\"" + kEpoch + "\",\"version\":\"3\"}}]";
  // Ties the literal to readable bytes. If this holds while the literal comparison fails, the
  // hashing helper has changed and not the payload.
  EXPECT_EQ(*digest, *TaggedDigest("morix.broker-source-authority.v1", payload));
}

// Gives each test a seeded broker and one granted agent. The members are public because the table
// rows are lambdas that reach the fixture through a TicketTest reference.
class TicketTest : public AgentFixture {
 public:
  // Runs once from the test framework and again for each table row, so it must rebuild the
  // environment, the core, the sources and the grant in that order and lean on nothing left from
  // before.
  void SetUp() override {
    env_ = runtime::ManualEnv();  // the tables run every row on a fresh scene
    BrokerLimits limits;
    // Six lies above the four tickets a grant may hold here. A row can thus fill the grant with
    // four while the broker still has room, or fill the broker with six tickets of another owner.
    limits.max_tickets = 6;
    Reset(limits);
    Seed();
    a_ = Grant(AgentSpec("agent-a"));
  }

  // Freshness is measured on the wall clock, while ticket deadlines and leases use the monotonic
  // env_.now. The end is exclusive: with in_ms 100, a source is stale once exactly 100 ms have
  // passed.
  SourceProvenance Expiring(uint64_t in_ms) {
    SourceProvenance p = Prov("host", 2);
    p.valid_until_ms = env_.unix_ms + in_ms;
    return p;
  }

  // Granted anew by each SetUp. Rows that spoil a credential work on a copy, so this one keeps
  // matching its grant.
  Agent a_;
};

// src/z is in the grant but has had no write, and it is still recorded, at version 0. A later
// first write would then show as a moved revision. A grant without sources yields an empty map,
// not an error.
TEST_F(TicketTest, ScopeRevisionsHoldEveryAllowedSource) {
  Agent z = Grant(AgentSpec("agent-z", {"src/a", "src/z"}, {}));
  const AgentGrant& grant = core().agent_grants.at(z.key);
  EXPECT_EQ(CollectScopeRevisions(core(), grant),
            (RevisionMap{{"src/a", {core().epoch, 1}}, {"src/z", {core().epoch, 0}}}));
  Agent none = Grant(AgentSpec("agent-none", {}, {}));
  EXPECT_TRUE(CollectScopeRevisions(core(), core().agent_grants.at(none.key)).empty());
}

TEST_F(TicketTest, CompileStoresATicketBoundToTheScopeAndItsAuthority) {
  // The extra write takes src/b to version 2 while src/a stays at 1, so the revision map and the
  // digest below would expose swapped or defaulted versions.
  Write("src/b", {Doc("b1", "src/b", "Bananas are yellow; apples are not.\n"), Doc("b2", "src/b", "Bread.\n")});
  ContextRequest request = Query("apples");
  auto compiled = Compile(a_, request);
  ASSERT_TRUE(compiled) << static_cast<int>(compiled.error());
  const Ticket& t = core().tickets.at(compiled->id);
  // The result points into the core's own map instead of at a copy, so the pointer is good no
  // longer than the ticket is stored.
  EXPECT_EQ(compiled->ticket, &t);
  EXPECT_EQ(t.owner, a_.key);
  const RevisionMap expected_revisions = {{"src/a", {core().epoch, 1}}, {"src/b", {core().epoch, 2}}};
  EXPECT_EQ(t.revisions, expected_revisions);
  // The grant's ticket lifetime is 500 ms and its lease 1000 ms, so here the lifetime sets the
  // deadline. TicketLifetimeEndsAtTheLease covers the opposite case.
  EXPECT_EQ(t.deadline, env_.now + milliseconds(500));
  EXPECT_FALSE(t.submission);
  EXPECT_FALSE(t.binding);

  // The context is what the grant's view compiles under the authority of
  // the scope's revisions, and keeps the agent's request unrestricted.
  const std::string authority =
      *TaggedDigest("morix.broker-source-authority.v1",
                    "[\"" + core().epoch + "\",{\"src/a\":{\"epoch\":\"" + core().epoch +
                        "\",\"version\":\"1\"},\"src/b\":{\"epoch\":\"" + core().epoch + "\",\"version\":\"2\"}}]");
  const AgentGrant& grant = core().agent_grants.at(a_.key);
  // The context is compiled a second time through the grant's view handle with the hand-built
  // authority digest. Equality with the stored context shows that compile used these revisions and
  // not some other state.
  auto reference = CompileView(core().views, core().graph, grant.view, request, lines(), std::string_view(authority));
  ASSERT_TRUE(reference);
  EXPECT_EQ(t.context, *reference);
  EXPECT_EQ(t.context.request, request);
  // The same compile without an authority must land in another scope id. This proves that the
  // digest takes part in the scope id, so a context compiled without it cannot be taken for a
  // ticket's.
  auto worker_mode = CompileView(core().views, core().graph, grant.view, request, lines());
  ASSERT_TRUE(worker_mode);
  EXPECT_NE(t.context.scope_id, worker_mode->scope_id);
  EXPECT_EQ(compiled->rendered, RenderEvidenceText(t.context.snapshot.blocks));
  // The agent's scope is src/a and src/b, as the revision map above shows, so a citation of src/c
  // would mean that the view did not restrict the search.
  for (const EvidenceBlock& b : t.context.snapshot.blocks) {
    for (const Citation& c : b.citations) EXPECT_NE(c.source, "src/c") << "outside the view";
  }

  // The retained size is exact: one byte less of room refuses the ticket.
  EXPECT_EQ(RetainedTotal(), t.retained_bytes);
  // The two null pointers stand for no submission and no handoff, the state of a new ticket. The
  // last argument is the most bytes allowed, and a ticket of exactly that size still fits.
  EXPECT_TRUE(MeasureTicket(t.owner, t.context, t.revisions, nullptr, nullptr, t.retained_bytes));
  EXPECT_EQ(MeasureTicket(t.owner, t.context, t.revisions, nullptr, nullptr, t.retained_bytes - 1).error(),
            BrokerError::kQuota);

  Value v = CompiledTicketValue(*compiled);
  // The keys come out in alphabetical order, and the rendered text must pass through the JSON
  // string writer because it holds line breaks that need escaping.
  EXPECT_EQ(v.ToJson(), "{\"context\":" + ContextViewToValue(t.context).ToJson() + ",\"rendered\":" +
                            Value::String(compiled->rendered).ToJson() + ",\"ticket\":\"" + compiled->id + "\"}");
}

// The asked lifetime of 5000 ms runs past the grant's 1000 ms lease, so the deadline is cut back
// to lease_end. A ticket must not outlive the grant that its uses are checked against.
TEST_F(TicketTest, TicketLifetimeEndsAtTheLease) {
  runtime::AgentGrantSpec spec = AgentSpec("agent-long");
  spec.limits.ticket_lifetime_ms = 5000;
  Agent l = Grant(spec);
  std::string id = MustCompile(l);
  EXPECT_EQ(core().tickets.at(id).deadline, core().agent_grants.at(l.key).lease_end);
}

// A grant without sources is a valid if useless scope: compile succeeds with no evidence and an
// empty map instead of refusing.
TEST_F(TicketTest, EmptyScopeCompilesAnEmptyRevisionMap) {
  Agent none = Grant(AgentSpec("agent-none", {}, {}));
  auto compiled = Compile(none, Query("apples"));
  ASSERT_TRUE(compiled) << static_cast<int>(compiled.error());
  EXPECT_TRUE(compiled->ticket->revisions.empty());
  EXPECT_TRUE(compiled->ticket->context.snapshot.blocks.empty());
}

// The agent and the request are copies made for the row, while the fixture is the live scene. A
// row may change any of the three before Compile is called.
struct CompileCase {
  const char* name;
  std::function<void(TicketTest&, Agent&, ContextRequest&)> arrange;
  std::optional<BrokerError> error;  // none: the compile passes
};

// One row per check of compile, in their order; the rows that pass stand on
// the edge of the check before them.
TEST_F(TicketTest, CompileChecksInOrder) {
  // Each refusal row leaves the earlier checks satisfied, so its error can be put down to one
  // check. When a check is added or moved, the rows after it have to be looked at again for the
  // same property.
  const std::vector<CompileCase> cases = {
      {"a credential of no grant", [](TicketTest&, Agent& a, ContextRequest&) { a.credential.secret = std::string(64, 'a'); },
       BrokerError::kAccessDenied},
      {"the epoch of another run",
       [](TicketTest&, Agent& a, ContextRequest&) { a.credential.epoch = std::string(64, '0'); },
       BrokerError::kAccessDenied},
      {"the lease has ended", [](TicketTest& f, Agent&, ContextRequest&) { f.env_.Advance(milliseconds(1000)); },
       BrokerError::kAccessDenied},
      {"max_tokens above the grant's", [](TicketTest&, Agent&, ContextRequest& r) { r.max_tokens = 1001; },
       BrokerError::kQuota},
      {"max_tokens equal to the grant's", [](TicketTest&, Agent&, ContextRequest& r) { r.max_tokens = 1000; },
       std::nullopt},
      {"the broker holds max_tickets",
       [](TicketTest& f, Agent&, ContextRequest&) {
         // The owner is another key, so the agent's own count stays at zero and the broker's total
         // of six is what refuses. The deadlines lie 9 ms ahead because compile first sweeps
         // tickets that have ended.
         for (int i = 0; i < 6; ++i) f.PutTicket("other-" + std::to_string(i), "other", f.env_.now + milliseconds(9));
       },
       BrokerError::kQuota},
      {"the grant holds its max_tickets",
       [](TicketTest& f, Agent& a, ContextRequest&) {
         // Four tickets reach the grant's limit while the broker's total of six still has two
         // places, so the refusal comes from the grant's own count.
         for (int i = 0; i < 4; ++i) f.PutTicket("own-" + std::to_string(i), a.key, f.env_.now + milliseconds(9));
       },
       BrokerError::kQuota},
      {"the grant holds one ticket less than its max",
       [](TicketTest& f, Agent& a, ContextRequest&) {
         // Three held plus the new one make four, exactly the grant's limit, which is allowed.
         for (int i = 0; i < 3; ++i) f.PutTicket("own-" + std::to_string(i), a.key, f.env_.now + milliseconds(9));
       },
       std::nullopt},
      {"a scope source went stale",
       [](TicketTest& f, Agent&, ContextRequest&) {
         // The provenance is good for 100 ms and the clock then moves exactly that far. The 1000
         // ms lease still runs, so the error is kStale and not kAccessDenied.
         f.Write("src/b", {Doc("b1", "src/b", "Bananas.\n")}, f.Expiring(100));
         f.env_.Advance(milliseconds(100));
       },
       BrokerError::kStale},
      {"the wall clock fails", [](TicketTest& f, Agent&, ContextRequest&) { f.env_.fail_wall_clock = true; },
       BrokerError::kUnavailable},
      {"the grant's view was revoked",
       [](TicketTest& f, Agent&, ContextRequest&) { f.core().views.RevokeView("agent-a"); },
       BrokerError::kRequiredUnavailable},
      {"a required document outside the view", [](TicketTest&, Agent&, ContextRequest& r) { r.required = {"c1"}; },
       BrokerError::kRequiredUnavailable},
      {"the ticket passes the grant's max_retained_bytes",
       [](TicketTest& f, Agent& a, ContextRequest&) {
         // A ticket is charged 1024 bytes plus the length of its JSON. A limit of 1100 leaves 76
         // bytes for the JSON, less than the field names of a context alone take.
         f.core().agent_grants.at(a.key).spec.limits.max_retained_bytes = 1100;
       },
       BrokerError::kQuota},
      {"the broker's retention budget is spent",
       [](TicketTest& f, Agent&, ContextRequest&) {
         // Tickets and transactions draw on one retention budget. A single live transaction
         // holding the full amount leaves no byte for a ticket, although both ticket counts are
         // far below their limits.
         f.PutTransaction("txn", f.env_.now + milliseconds(9)).retained_bytes = f.core().limits.max_retained_bytes;
       },
       BrokerError::kQuota},
      {"the random source fails", [](TicketTest& f, Agent&, ContextRequest&) { f.env_.fail_random = true; },
       BrokerError::kUnavailable},
      {"the drawn ticket id is in use",
       [](TicketTest& f, Agent&, ContextRequest&) { f.PutTicket(f.NextToken(), "other", f.env_.now + milliseconds(9)); },
       BrokerError::kUnavailable},
  };
  for (const CompileCase& c : cases) {
    // Rows move the clock, set failure flags, lower limits and revoke views, so a row started on
    // the scene of the one before would meet the wrong check.
    SetUp();
    Agent agent = a_;
    ContextRequest request = Query("apples");
    c.arrange(*this, agent, request);
    // Taken after arrange, so the tickets a row puts in place belong to the baseline and the
    // comparison shows just what Compile did.
    std::vector<std::string> before = Keys(core().tickets);
    auto compiled = Compile(agent, request);
    if (c.error) {
      ASSERT_FALSE(compiled) << c.name;
      EXPECT_EQ(compiled.error(), *c.error) << c.name;
      EXPECT_EQ(Keys(core().tickets), before) << c.name << ": nothing stored";
    } else {
      ASSERT_TRUE(compiled) << c.name << ": " << static_cast<int>(compiled.error());
      // Exactly one more also means that the sweep removed none of the row's live tickets: three
      // held become four.
      EXPECT_EQ(core().tickets.size(), before.size() + 1) << c.name;
    }
  }
}

// Ended entries are swept before the request is checked, and the refusal does not bring them back.
// A deadline equal to the present instant already counts as ended, for tickets and proposals
// alike.
TEST_F(TicketTest, CompileSweepStandsWhenALaterCheckFails) {
  PutTicket("expired", "other", env_.now);
  PutProposal("expired-proposal", "other", env_.now);
  // Asks for 5000 tokens where the grant allows 1000, a refusal that has nothing to do with the
  // swept entries.
  auto compiled = Compile(a_, Query("apples", 5000));
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error(), BrokerError::kQuota);
  EXPECT_TRUE(core().tickets.empty());
  EXPECT_TRUE(core().proposals.empty());
}

// The key and the ticket id are passed by reference, so a row can either change the scene around a
// good ticket or point the gate at another grant or ticket.
struct GateCase {
  const char* name;
  std::function<void(TicketTest&, std::string& key, std::string& ticket)> arrange;
  std::optional<BrokerError> error;
};

// Access comes first, then freshness of the sources, then the comparison of revisions. A missing,
// foreign or ended ticket gives the same kAccessDenied, so the error does not tell a caller
// whether an id exists.
TEST_F(TicketTest, GateChecksInOrder) {
  const std::vector<GateCase> cases = {
      {"no grant under the key", [](TicketTest&, std::string& key, std::string&) { key = std::string(64, 'f'); },
       BrokerError::kAccessDenied},
      {"the grant's lease has ended",
       [](TicketTest& f, std::string&, std::string&) { f.env_.Advance(milliseconds(1000)); },
       BrokerError::kAccessDenied},
      {"no ticket under the id", [](TicketTest&, std::string&, std::string& t) { t = "no-such-ticket"; },
       BrokerError::kAccessDenied},
      {"a ticket of another grant",
       [](TicketTest& f, std::string&, std::string& t) { t = f.MustCompile(f.Grant(f.AgentSpec("agent-b"))); },
       BrokerError::kAccessDenied},
      {"the ticket's deadline has come",
       [](TicketTest& f, std::string&, std::string&) { f.env_.Advance(milliseconds(500)); },
       BrokerError::kAccessDenied},
      {"the ticket's last instant", [](TicketTest& f, std::string&, std::string&) { f.env_.now += milliseconds(500) - std::chrono::nanoseconds(1); },
       std::nullopt},
      {"a scope source went stale",
       [](TicketTest& f, std::string&, std::string&) {
         // Its version moves too, but freshness is tested first.
         f.Write("src/b", {Doc("b1", "src/b", "Bananas are yellow; apples are not.\n")}, f.Expiring(100));
         // 100 ms is well inside the ticket's 500 ms, so the ticket itself is still live and the
         // refusal comes from the source.
         f.env_.Advance(milliseconds(100));
       },
       BrokerError::kStale},
      {"the wall clock fails", [](TicketTest& f, std::string&, std::string&) { f.env_.fail_wall_clock = true; },
       BrokerError::kUnavailable},
      {"a scope revision moved",
       [](TicketTest& f, std::string&, std::string&) { f.Write("src/b", {Doc("b1", "src/b", "Bananas.\n")}); },
       BrokerError::kStale},
      {"a source outside the scope moved",
       [](TicketTest& f, std::string&, std::string&) { f.Write("src/c", {Doc("c1", "src/c", "Cherries.\n")}); },
       std::nullopt},
      {"a write of the scope that changed nothing",
       [](TicketTest& f, std::string&, std::string&) {
         // Same document and default provenance, so the version stays where it was and the ticket
         // passes. The stale row above writes the same text under another provenance, and there
         // the version does move.
         f.Write("src/b", {Doc("b1", "src/b", "Bananas are yellow; apples are not.\n")});
       },
       std::nullopt},
  };
  for (const GateCase& c : cases) {
    SetUp();
    std::string key = a_.key;
    // The ticket is compiled before arrange runs, the reverse of the compile table, because the
    // gate is about what happens to the scene after a ticket was issued.
    std::string ticket = MustCompile(a_);
    c.arrange(*this, key, ticket);
    auto gate = TicketSourceAuthority(core(), key, ticket);
    if (c.error) {
      ASSERT_FALSE(gate) << c.name;
      EXPECT_EQ(gate.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(gate) << c.name << ": " << static_cast<int>(gate.error());
      // The gate hands back pointers to the entries in the core's maps. Code that uses the result
      // must not erase the ticket or the grant while it still holds them.
      EXPECT_EQ(gate->ticket, &core().tickets.at(ticket)) << c.name;
      EXPECT_EQ(gate->grant, &core().agent_grants.at(key)) << c.name;
      // The digest is taken over the revisions stored in the ticket. Having passed the gate, these
      // equal the present ones, so it also describes the current state of the scope.
      EXPECT_EQ(gate->digest, *SourceAuthorityDigest(core().epoch, gate->ticket->revisions)) << c.name;
    }
  }
}

TEST_F(TicketTest, TicketUsesNeedTheCallersLiveTicket) {
  std::string ticket = MustCompile(a_);
  // This agent has a live grant of its own, so the refusals below are about who owns the ticket
  // and not about a failed login.
  Agent b = Grant(AgentSpec("agent-b"));
  EXPECT_TRUE(AgentRevalidateTicket(core(), lines(), a_.credential, ticket));
  EXPECT_EQ(AgentRevalidateTicket(core(), lines(), b.credential, ticket).error(), BrokerError::kAccessDenied);
  EXPECT_EQ(AgentExplainTicket(core(), lines(), b.credential, ticket).error(), BrokerError::kAccessDenied);
  EXPECT_EQ(AgentTicketCitations(core(), lines(), b.credential, ticket, "a1").error(), BrokerError::kAccessDenied);
  // The epoch is right but no grant has this secret. The key is left empty since the calls
  // identify the agent by credential.
  Agent stranger{SessionCredential{core().epoch, std::string(64, '1')}, ""};
  EXPECT_EQ(AgentRevalidateTicket(core(), lines(), stranger.credential, ticket).error(), BrokerError::kAccessDenied);

  // Moves a revision of the scope. From here on even the owner is refused, and with the same error
  // from revalidation, explanation and citations.
  Write("src/a", {Doc("a1", "src/a", "Apples are green.\n")});
  EXPECT_EQ(AgentRevalidateTicket(core(), lines(), a_.credential, ticket).error(), BrokerError::kStale);
  EXPECT_EQ(AgentExplainTicket(core(), lines(), a_.credential, ticket).error(), BrokerError::kStale);
  EXPECT_EQ(AgentTicketCitations(core(), lines(), a_.credential, ticket, "a1").error(), BrokerError::kStale);

  // A new ticket binds to the revisions as they now stand, so it is usable until its own deadline,
  // which the next step reaches exactly. The lease still has 500 ms left.
  std::string fresh = MustCompile(a_);
  env_.Advance(milliseconds(500));
  EXPECT_EQ(AgentRevalidateTicket(core(), lines(), a_.credential, fresh).error(), BrokerError::kAccessDenied);
}

TEST_F(TicketTest, RevalidationRecompilesUnderTheGrantsView) {
  std::string ticket = MustCompile(a_);
  // A changed view makes the recompiled context differ even though no
  // revision moved: the old handle is refused.
  const AgentGrant& grant = core().agent_grants.at(a_.key);
  // A copy is edited, so the grant keeps its own spec and handle and the change reaches the view
  // registry alone.
  ContextViewSpec spec = grant.spec.view;
  spec.policy_revision = "policy.v2";
  ASSERT_TRUE(core().views.DefineView(spec));
  EXPECT_EQ(AgentRevalidateTicket(core(), lines(), a_.credential, ticket).error(),
            BrokerError::kRequiredUnavailable);
}

// An explanation comes from compiling again and recording the steps. It keeps the ticket's
// snapshot id but names the graph revision it was checked at, which may be later than the
// snapshot's.
TEST_F(TicketTest, ExplainIsTheFreshCompilationsExplanation) {
  ContextRequest request = Query("apples");
  std::string ticket = MustCompile(a_, request);
  Write("src/c", {Doc("c1", "src/c", "Cherries.\n")});  // the graph moves, the scope does not
  auto explained = AgentExplainTicket(core(), lines(), a_.credential, ticket);
  ASSERT_TRUE(explained) << static_cast<int>(explained.error());
  const Ticket& t = core().tickets.at(ticket);
  EXPECT_EQ(explained->snapshot_id, t.context.snapshot.id);
  EXPECT_EQ(explained->checked_graph_revision, core().graph.revision());
  // The write to src/c has moved the graph since the ticket was compiled. Without this inequality
  // the test could not tell the two revisions apart.
  EXPECT_NE(explained->checked_graph_revision, t.context.snapshot.graph_revision);
  StepCollector steps;
  const AgentGrant& grant = core().agent_grants.at(a_.key);
  auto authority = SourceAuthorityDigest(core().epoch, t.revisions);
  // The reference must be compiled with the authority digest of the ticket's own revisions, as the
  // ticket was. The collector fills up during this call, so it is read afterwards.
  ASSERT_TRUE(CompileView(core().views, core().graph, grant.view, request, lines(), std::string_view(*authority),
                          &steps));
  // Guards the comparison below, which would prove little if no steps had been recorded.
  ASSERT_FALSE(steps.empty());
  auto reference = BuildSelectionExplanation(t.context.snapshot.id, request, core().graph.revision(), steps);
  ASSERT_TRUE(reference);
  EXPECT_EQ(ExplanationToValue(*explained).ToJson(), ExplanationToValue(*reference).ToJson());
}

TEST_F(TicketTest, CitationsOfANodeInSnapshotOrderWithRepeats) {
  // A long document whose two query windows cite it twice.
  std::string text;
  for (int i = 1; i <= 60; ++i) text += i == 2 || i == 50 ? "Zebras graze here.\n" : "Filler line " + std::to_string(i) + ".\n";
  // A write replaces the source's whole document set, so a1 is listed again to stay in it.
  Write("src/a", {Doc("a1", "src/a", "Apples are red and sweet.\n"), Doc("long", "src/a", text)});
  ContextRequest request = Query("zebras");
  request.excerpt_mode = ExcerptMode::kQueryWindows;
  // With one piece of evidence per term, the default, the second window would not be selected and
  // the node would be cited once.
  request.evidence_per_term = 2;
  std::string ticket = MustCompile(a_, request);
  // Collected in block order and then citation order without removing repeats, which is the order
  // and content the call has to return.
  std::vector<Citation> expected;
  for (const EvidenceBlock& b : core().tickets.at(ticket).context.snapshot.blocks) {
    for (const Citation& c : b.citations) {
      if (c.node_id == "long") expected.push_back(c);
    }
  }
  ASSERT_GE(expected.size(), 2u) << "the fixture must cite the node twice";
  auto cited = AgentTicketCitations(core(), lines(), a_.credential, ticket, "long");
  ASSERT_TRUE(cited) << static_cast<int>(cited.error());
  EXPECT_EQ(*cited, expected);
  EXPECT_LT(cited->front().start_line, cited->back().start_line);
  // b1 lies in the agent's scope but this ticket does not cite it, and that is refused like a
  // foreign ticket. The next line shows that node ids are compared with their case.
  EXPECT_EQ(AgentTicketCitations(core(), lines(), a_.credential, ticket, "b1").error(), BrokerError::kAccessDenied);
  EXPECT_EQ(AgentTicketCitations(core(), lines(), a_.credential, ticket, "Long").error(), BrokerError::kAccessDenied);
}

TEST_F(TicketTest, ForgetTicketReleasesOnlyTheCallersTicket) {
  std::string ticket = MustCompile(a_);
  Agent b = Grant(AgentSpec("agent-b"));
  // A refused release must change nothing, which the owner's successful revalidation on the next
  // line confirms.
  EXPECT_EQ(DropAgentTicket(core(), b.credential, ticket).error(), BrokerError::kAccessDenied);
  EXPECT_TRUE(AgentRevalidateTicket(core(), lines(), a_.credential, ticket)) << "still serves its owner";
  EXPECT_TRUE(DropAgentTicket(core(), a_.credential, ticket));
  // Releasing twice is an error, not a silent success: once gone, the ticket looks the same as one
  // that was never there.
  EXPECT_EQ(DropAgentTicket(core(), a_.credential, ticket).error(), BrokerError::kAccessDenied);
  // The ticket's bytes leave the retention budget together with the ticket.
  EXPECT_EQ(RetainedTotal(), 0u);

  // A ticket past its deadline but not yet swept is released all the same.
  std::string expired = MustCompile(a_);
  // 600 ms lies past the ticket's 500 ms deadline but inside the 1000 ms lease, so the credential
  // still works while the ticket has ended.
  env_.Advance(milliseconds(600));
  ASSERT_EQ(core().tickets.count(expired), 1u);
  EXPECT_TRUE(DropAgentTicket(core(), a_.credential, expired));
  EXPECT_EQ(DropAgentTicket(core(), SessionCredential{core().epoch, std::string(64, '2')}, "x").error(),
            BrokerError::kAccessDenied);
}

// Four tickets fill the grant and the fifth compile is refused. Releasing one frees its place with
// the clock standing still, so the count does not wait for a deadline or a sweep.
TEST_F(TicketTest, ForgottenTicketsStopCountingAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(MustCompile(a_));
  EXPECT_EQ(Compile(a_, Query("apples")).error(), BrokerError::kQuota);
  ASSERT_TRUE(DropAgentTicket(core(), a_.credential, ids[0]));
  EXPECT_TRUE(Compile(a_, Query("apples")));
}

// A small hand-made context whose JSON is written out in full below.
ContextView SmallContext() {
  // Fields not set here keep their defaults, and the expected JSON spells those out, such as
  // max_tokens 4096. A changed default therefore breaks the literal too.
  ContextView c;
  c.id = "cid";
  c.view = ContextViewHandle{"v\"1", 7};
  c.request.query = "q\n";
  c.request.required = {"r1"};
  // Deliberately out of sorted order: the JSON must keep the caller's order.
  c.request.semantic_candidates = {"s1", "s0"};
  c.scope_id = "sid";
  c.snapshot.id = "snap";
  c.snapshot.domain = "d";
  c.snapshot.policy_revision = "sid";
  c.snapshot.tokenizer = "tok";
  c.snapshot.graph_revision = 4;
  c.snapshot.blocks = {EvidenceBlock{"t\x01", {Citation{"n", "s", "dd", 1, 2}}}};
  c.snapshot.stats.documents = 3;
  return c;
}

// The size of a ticket is counted from these bytes, so key order aside, an added field or a longer
// name changes what is charged. An unset allowed list is written as null, and line numbers and
// revisions inside the context are plain numbers.
const char kSmallContextJson[] =
    "{\"id\":\"cid\",\"view\":{\"id\":\"v\\\"1\",\"generation\":7},\"request\":{\"query\":\"q\\n\",\"max_tokens\":"
    "4096,\"reserve_tokens\":0,\"required\":[\"r1\"],\"allowed\":null,\"semantic_candidates\":[\"s1\",\"s0\"],"
    "\"policy_revision\":\"local-owner.v1\",\"max_candidates\":256,\"max_blocks\":16,\"graph_depth\":2,"
    "\"evidence_per_term\":1,\"excerpt_mode\":\"full\"},\"scope_id\":\"sid\",\"snapshot\":{\"id\":\"snap\","
    "\"domain\":\"d\",\"policy_revision\":\"sid\",\"tokenizer\":\"tok\",\"graph_revision\":4,\"blocks\":[{"
    "\"text\":\"t\\u0001\",\"citations\":[{\"node_id\":\"n\",\"source\":\"s\",\"document_digest\":\"dd\","
    "\"start_line\":1,\"end_line\":2}]}],\"stats\":{\"documents\":3,\"lexical_matches\":0,\"candidates\":0,"
    "\"selected_blocks\":0,\"selected_sources\":0,\"query_terms\":0,\"covered_terms\":0,\"rendered_tokens\":0,"
    "\"available_tokens\":0,\"unavailable_roots\":0,\"limit_rejected_roots\":0,\"budget_rejected_roots\":0}}}";

TEST(TicketSizeTest, CountsTheCompactJsonOfTheTicketsParts) {
  ContextView c = SmallContext();
  std::string written;
  JsonWriter w(written);
  WriteContextViewJson(w, c);
  EXPECT_EQ(written, kSmallContextJson);

  RevisionMap revisions = {{"s", {"e", 2}}};
  const std::string revisions_json = "{\"s\":{\"epoch\":\"e\",\"version\":\"2\"}}";
  // The measured form is an array of owner, context, revisions and submission. A missing
  // submission is written as null, while a missing handoff adds no element at all.
  const std::string bare = std::string("[\"own\",") + kSmallContextJson + "," + revisions_json + ",null]";
  // The limit of 1 MiB is far above the result, so this call tests the count and the next two test
  // the limit, which is inclusive.
  auto size = MeasureTicket("own", c, revisions, nullptr, nullptr, 1 << 20);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 1024 + bare.size());
  EXPECT_TRUE(MeasureTicket("own", c, revisions, nullptr, nullptr, 1024 + bare.size()));
  EXPECT_EQ(MeasureTicket("own", c, revisions, nullptr, nullptr, 1024 + bare.size() - 1).error(),
            BrokerError::kQuota);

  Submission s{"sub", AnswerDraft{"snap", {AnswerClaim{"x", {"a", "b"}, std::nullopt}}, false}};
  const std::string submission_json =
      "{\"submission_id\":\"sub\",\"draft\":{\"snapshot_id\":\"snap\",\"claims\":[{\"text\":\"x\",\"citations\":"
      "[\"a\",\"b\"],\"confidence_bps\":null}],\"abstain\":false}}";
  HandoffRecord h;
  // Each field gets a different short value, so two fields written in swapped places would show in
  // the JSON.
  h.binding = ExecutionBinding{"sc", "i", "e", "t", "su", "c", "sn", "sa", "r", "ef", "in"};
  const std::string handoff_json =
      "{\"binding\":{\"schema\":\"sc\",\"id\":\"i\",\"epoch\":\"e\",\"ticket\":\"t\",\"submission_id\":\"su\","
      "\"context_id\":\"c\",\"snapshot_id\":\"sn\",\"source_authority_digest\":\"sa\",\"review_digest\":\"r\","
      "\"effect_id\":\"ef\",\"intent_digest\":\"in\"},\"taken\":false}";
  const std::string bound = std::string("[\"own\",") + kSmallContextJson + "," + revisions_json + "," +
                            submission_json + "," + handoff_json + "]";
  // With a submission and a handoff the array has five elements. The charge for a ticket therefore
  // grows as it moves from compiled to submitted to bound.
  auto bound_size = MeasureTicket("own", c, revisions, &s, &h, 1 << 20);
  ASSERT_TRUE(bound_size);
  EXPECT_EQ(*bound_size, 1024 + bound.size());
}

}  // namespace
}  // namespace morix::broker
