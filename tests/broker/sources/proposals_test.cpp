// Agent proposals: creation with one broken check per row, the agent's
// status and release, the host's lookup with one broken check per row,
// admission and rejection, and the retained size of a proposal.
#include "broker/sources/proposals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker/sources/agent_fixture.h"
#include "broker/sources/replace.h"

namespace morix::broker {
namespace {

using std::chrono::milliseconds;

// Ids in the map's own iteration order. Two snapshots of the same map are therefore equal when it
// holds the same ids, which is how the creation table shows that a refused call stored nothing.
std::vector<std::string> Keys(const KeyedMap<Proposal>& proposals) {
  std::vector<std::string> keys;
  for (const auto& [id, p] : proposals) keys.push_back(id);
  return keys;
}

// AdmitPendingProposal refuses a provenance of another origin before it looks at the id, so every
// admission meant to get past that first check starts from this value.
SourceProvenance Reviewed() {
  SourceProvenance p = Prov("reviewer", 5);
  p.origin = ProvenanceOrigin::kReviewedProposal;
  return p;
}

// Ask and the helpers are public because CreateCase and LookupCase, declared outside the class,
// name them or take the fixture by reference.
class ProposalTest : public AgentFixture {
 public:
  // The table tests call this again for each row, so it has to rebuild everything a row can spoil:
  // the clock and its failure switches, the core and the grant. The broker's limit of 6 lies above
  // the 4 proposals that fill the agent's own grant, so each of the two quotas can be reached
  // without the other.
  void SetUp() override {
    env_ = runtime::ManualEnv();
    BrokerLimits limits;
    limits.max_proposals = 6;
    GraphLimits graph;
    graph.max_document_bytes = 4096;
    Reset(limits, graph);
    Seed();
    a_ = Grant(AgentSpec("agent-a"));
  }

  // What an agent proposes in the tables: a new document list for src/a.
  struct Ask {
    std::string request_key = "k1";
    std::string source = "src/a";
    SourceRevision expected;
    std::vector<Document> documents;
  };
  // Reads the source's revision at the time of the call, so build it after any write or reset.
  // Against the seeded src/a it changes a1, adds a3 and leaves out a2, which gives an admission
  // one replaced, one inserted and one removed document.
  Ask DefaultAsk() {
    return Ask{"k1", "src/a", Current("src/a"),
               {Doc("a1", "src/a", "Apples are green.\n"), Doc("a3", "src/a", "Apple pie.\n")}};
  }
  // Takes the ask by value so that its documents can be moved into the call while the caller keeps
  // its own copy to compare with.
  BrokerResult<ProposalStatus> Propose(const Agent& agent, Ask ask) {
    return CreateProposal(core(), agent.credential, ask.request_key, ask.source, ask.expected,
                          std::move(ask.documents));
  }
  // Uses EXPECT because a fatal assertion can't be used in a function that returns a value. The
  // error is read only when the expectation fails, and the caller then gets an empty id.
  std::string MustPropose(const Agent& agent, const std::string& key = "k1") {
    Ask ask = DefaultAsk();
    ask.request_key = key;
    auto s = Propose(agent, ask);
    EXPECT_TRUE(s) << static_cast<int>(s.error());
    return s ? s->proposal_id : std::string();
  }

  Agent a_;
};

TEST_F(ProposalTest, CreateStoresAPendingProposal) {
  // Taken before the call because the stored deadline is checked exactly, at 500 ms after this
  // instant.
  const MonoTime start = env_.now;
  Ask ask = DefaultAsk();
  auto status = Propose(a_, ask);
  ASSERT_TRUE(status) << static_cast<int>(status.error());
  EXPECT_EQ(status->request_key, "k1");
  EXPECT_EQ(status->outcome, ProposalOutcome{});
  const Proposal& p = core().proposals.at(status->proposal_id);
  EXPECT_EQ(p.owner, a_.key);
  EXPECT_EQ(p.source, "src/a");
  EXPECT_EQ(p.expected, ask.expected);
  EXPECT_EQ(p.documents, ask.documents);
  EXPECT_EQ(p.deadline, start + milliseconds(500));
  // The limit of 1 << 20 only has to be larger than the proposal. What counts is that the stored
  // size equals a fresh measurement of the same five parts.
  EXPECT_EQ(p.retained_bytes, *MeasureProposal(a_.key, "k1", "src/a", ask.expected, ask.documents, 1 << 20));
  // The agent's view carries the outcome, the id and the request key. The documents and the
  // expected revision appear in the host's view below, which in turn leaves out the owner.
  EXPECT_EQ(ProposalStatusValue(*status).ToJson(),
            "{\"outcome\":{\"status\":\"pending\"},\"proposal_id\":\"" + status->proposal_id +
                "\",\"request_key\":\"k1\"}");
  EXPECT_EQ(PendingProposalValue(p).ToJson(),
            "{\"documents\":[{\"id\":\"a1\",\"source\":\"src/a\",\"start_line\":1,\"text\":\"Apples are green.\\n\"},"
            "{\"id\":\"a3\",\"source\":\"src/a\",\"start_line\":1,\"text\":\"Apple pie.\\n\"}],\"expected\":{\"epoch\":\"" +
                core().epoch + "\",\"version\":\"1\"},\"source\":\"src/a\"}");
  // The dry run left the broker's graph alone.
  EXPECT_EQ(core().graph.Find("a3"), nullptr);
}

TEST_F(ProposalTest, ProposalLifetimeEndsAtTheLease) {
  runtime::AgentGrantSpec spec = AgentSpec("agent-long");
  // 5000 ms would outlast the grant's lease, so the deadline is cut to lease_end instead of start
  // plus 5000 ms.
  spec.limits.proposal_lifetime_ms = 5000;
  Agent l = Grant(spec);
  std::string id = MustPropose(l);
  EXPECT_EQ(core().proposals.at(id).deadline, core().agent_grants.at(l.key).lease_end);
}

// One row of the creation table. arrange runs on a new fixture and may change the core, the row's
// copy of the agent or the ask.
struct CreateCase {
  const char* name;
  std::function<void(ProposalTest&, Agent&, ProposalTest::Ask&)> arrange;
  // Empty when the creation must succeed, as in the rows that sit exactly on a limit.
  std::optional<BrokerError> error;
};

// Each row starts from an ask that would be accepted. The last two rows get as far as drawing the
// id: a failing random source and an id already in use both end in kUnavailable, with no overwrite
// of the proposal that holds the id.
TEST_F(ProposalTest, CreateChecksInOrder) {
  // Ids n0, n1 and so on differ from the seeded ones, so a list of 9 fails by its number alone and
  // a list of 8 passes.
  auto docs = [](int n) {
    std::vector<Document> d;
    for (int i = 0; i < n; ++i) d.push_back(Doc("n" + std::to_string(i), "src/a", "New text.\n"));
    return d;
  };
  const std::vector<CreateCase> cases = {
      {"a credential of no grant", [](ProposalTest&, Agent& a, Ask&) { a.credential.secret = std::string(64, 'b'); },
       BrokerError::kAccessDenied},
      {"an allowed source that is not writable",
       [](ProposalTest& f, Agent&, Ask& k) {
         // The revision and the document move to src/b along with the name. Otherwise a stale
         // revision or a foreign document could be what refuses the call, and not the missing
         // right to write.
         k.source = "src/b";
         k.expected = f.Current("src/b");
         k.documents = {Doc("b1", "src/b", "B.\n")};
       },
       BrokerError::kAccessDenied},
      {"a source outside the scope", [](ProposalTest&, Agent&, Ask& k) { k.source = "src/c"; },
       BrokerError::kAccessDenied},
      {"an empty request key", [](ProposalTest&, Agent&, Ask& k) { k.request_key = ""; }, BrokerError::kInvalidInput},
      {"a request key of 129 bytes", [](ProposalTest&, Agent&, Ask& k) { k.request_key = std::string(129, 'k'); },
       BrokerError::kInvalidInput},
      {"a request key with a space", [](ProposalTest&, Agent&, Ask& k) { k.request_key = "k 1"; },
       BrokerError::kInvalidInput},
      {"a request key of 128 printable bytes", [](ProposalTest&, Agent&, Ask& k) { k.request_key = std::string(128, '~'); },
       std::nullopt},
      {"an expected version that moved", [](ProposalTest&, Agent&, Ask& k) { k.expected.version = 0; },
       BrokerError::kConflict},
      {"an expected epoch of another run", [](ProposalTest&, Agent&, Ask& k) { k.expected.epoch[5] ^= 1; },
       BrokerError::kConflict},
      {"the request key of a rejected proposal",
       [](ProposalTest& f, Agent& a, Ask&) { ASSERT_TRUE(RejectPendingProposal(f.core(), f.MustPropose(a))); },
       BrokerError::kConflict},
      {"the broker holds max_proposals",
       [](ProposalTest& f, Agent&, Ask&) {
         // Six proposals of another owner reach the broker's limit while the agent holds none.
         // Their deadline lies 9 ms ahead because creation sweeps out expired proposals before it
         // counts, which would make room again.
         for (int i = 0; i < 6; ++i) f.PutProposal("other-" + std::to_string(i), "other", f.env_.now + milliseconds(9));
       },
       BrokerError::kQuota},
      {"more documents than max_proposal_documents", [&](ProposalTest&, Agent&, Ask& k) { k.documents = docs(9); },
       BrokerError::kQuota},
      {"max_proposal_documents exactly", [&](ProposalTest&, Agent&, Ask& k) { k.documents = docs(8); }, std::nullopt},
      {"the grant holds its max_proposals",
       [](ProposalTest& f, Agent& a, Ask&) {
         // Four proposals of the agent itself stay below the broker's six, so the refusal comes
         // from the grant's own limit.
         for (int i = 0; i < 4; ++i) f.PutProposal("own-" + std::to_string(i), a.key, f.env_.now + milliseconds(9));
       },
       BrokerError::kQuota},
      {"a document id of another source's document",
       [](ProposalTest&, Agent&, Ask& k) { k.documents.push_back(Doc("b1", "src/a", "Taken.\n")); },
       BrokerError::kAccessDenied},
      {"a document id another source owns through its links",
       [](ProposalTest& f, Agent&, Ask& k) {
         // No document "gone" is in the graph; the owner record alone ties the id to src/b. Its
         // size follows MeasureRelation: 1024 plus the 16 bytes of ["gone","src/b"] is 1040.
         f.core().edge_owners["gone"] = EdgeOwner{"src/b", 1, 1040};
         k.documents.push_back(Doc("gone", "src/a", "Taken.\n"));
       },
       BrokerError::kAccessDenied},
      {"a proposal over the grant's max_proposal_bytes",
       [](ProposalTest& f, Agent& a, Ask&) { f.core().agent_grants.at(a.key).spec.limits.max_proposal_bytes = 1100; },
       BrokerError::kQuota},
      {"the broker's retention budget is spent",
       [](ProposalTest& f, Agent&, Ask&) {
         // Transactions and proposals draw on one retention budget. This transaction takes all of
         // it, so a proposal of any size is refused.
         f.PutTransaction("txn", f.env_.now + milliseconds(9)).retained_bytes = f.core().limits.max_retained_bytes;
       },
       BrokerError::kQuota},
      {"a blank document, refused by the dry run",
       [](ProposalTest&, Agent&, Ask& k) { k.documents.push_back(Doc("a9", "src/a", " \n")); },
       BrokerError::kWorkerInvalidInput},
      {"a document over the graph's max_document_bytes",
       [](ProposalTest&, Agent&, Ask& k) { k.documents.push_back(Doc("a9", "src/a", std::string(4097, 'x'))); },
       BrokerError::kLimitExceeded},
      {"the random source fails", [](ProposalTest& f, Agent&, Ask&) { f.env_.fail_random = true; },
       BrokerError::kUnavailable},
      {"the drawn id is in use",
       [](ProposalTest& f, Agent&, Ask&) { f.PutProposal(f.NextToken(), "other", f.env_.now + milliseconds(9)); },
       BrokerError::kUnavailable},
  };
  // SetUp comes first in each row so that clock changes, failure switches and stored proposals of
  // the row before are gone. The ask is built after it, since it needs the revision of the new
  // core.
  for (const CreateCase& c : cases) {
    SetUp();
    Agent agent = a_;
    Ask ask = DefaultAsk();
    c.arrange(*this, agent, ask);
    // Taken after arrange, because some rows store proposals themselves and those must still be
    // there after the refusal.
    std::vector<std::string> before = Keys(core().proposals);
    const uint64_t graph_revision = core().graph.revision();
    auto status = Propose(agent, ask);
    // Checked for accepted rows too: creation tries the documents out without moving the real
    // graph.
    EXPECT_EQ(core().graph.revision(), graph_revision) << c.name;
    if (c.error) {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error(), *c.error) << c.name;
      EXPECT_EQ(Keys(core().proposals), before) << c.name << ": nothing stored";
    } else {
      ASSERT_TRUE(status) << c.name << ": " << static_cast<int>(status.error());
      EXPECT_EQ(core().proposals.size(), before.size() + 1) << c.name;
    }
  }
}

TEST_F(ProposalTest, CreateSweepStandsWhenALaterCheckFails) {
  // A deadline equal to the present instant already counts as expired, so both entries are due for
  // the sweep.
  PutProposal("expired", "other", env_.now);
  PutTicket("expired-ticket", "other", env_.now);
  Ask ask = DefaultAsk();
  ask.request_key = "";
  // The sweep runs before the request key is checked and is not undone by the refusal, so a failed
  // creation can still shrink the core.
  EXPECT_EQ(Propose(a_, ask).error(), BrokerError::kInvalidInput);
  EXPECT_TRUE(core().proposals.empty());
  EXPECT_TRUE(core().tickets.empty());
}

TEST_F(ProposalTest, AgentsSeeOnlyTheirOwnLiveProposals) {
  Agent b = Grant(AgentSpec("agent-b"));
  // Both agents use the key "same". Request keys are looked up within the caller's own proposals,
  // so the two don't collide and each agent gets its own id back.
  std::string pa = MustPropose(a_, "same");
  std::string pb = MustPropose(b, "same");
  auto sa = FindAgentProposal(core(), a_.credential, "same");
  auto sb = FindAgentProposal(core(), b.credential, "same");
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->proposal_id, pa);
  EXPECT_EQ(sb->proposal_id, pb);
  EXPECT_EQ(FindAgentProposal(core(), a_.credential, "other").error(), BrokerError::kAccessDenied);
  // The epoch is right and the secret belongs to no grant. The error is the same as for an unknown
  // key, so the caller can't tell the two apart.
  EXPECT_EQ(FindAgentProposal(core(), SessionCredential{core().epoch, std::string(64, '3')}, "same").error(),
            BrokerError::kAccessDenied);

  // Forgetting frees the key; it removes only the caller's proposal.
  EXPECT_TRUE(DropAgentProposal(core(), a_.credential, "same"));
  EXPECT_EQ(core().proposals.count(pa), 0u);
  EXPECT_EQ(core().proposals.count(pb), 1u);
  EXPECT_EQ(DropAgentProposal(core(), a_.credential, "same").error(), BrokerError::kAccessDenied);
  // The lambda builds the ask in place. Creation under "same" succeeds again because the drop
  // removed the proposal that held the key; a rejected proposal would still hold it and cause a
  // conflict.
  EXPECT_TRUE(Propose(a_, [&] {
    Ask k = DefaultAsk();
    k.request_key = "same";
    return k;
  }()));

  // An expired proposal that no sweep removed yet is not found.
  env_.Advance(milliseconds(500));
  // b's proposal was made 500 ms ago, so this is its deadline itself. Both calls compare the
  // deadline with the clock and don't rely on a sweep having run.
  EXPECT_EQ(FindAgentProposal(core(), b.credential, "same").error(), BrokerError::kAccessDenied);
  EXPECT_EQ(DropAgentProposal(core(), b.credential, "same").error(), BrokerError::kAccessDenied);
}

struct LookupCase {
  const char* name;
  // The id is passed by reference so that a row can point the lookups at another proposal.
  std::function<void(ProposalTest&, std::string& id)> arrange;
  BrokerError error;
};

TEST_F(ProposalTest, HostLookupChecksInOrder) {
  const std::vector<LookupCase> cases = {
      {"no proposal under the id", [](ProposalTest&, std::string& id) { id = "missing"; }, BrokerError::kAccessDenied},
      {"the proposal's deadline has come", [](ProposalTest& f, std::string&) { f.env_.Advance(milliseconds(500)); },
       BrokerError::kAccessDenied},
      {"its grant is gone",
       [](ProposalTest& f, std::string& id) {
         // The proposal is put back by hand: revoking the grant removed it.
         Proposal kept = f.core().proposals.at(id);
         // ASSERT_TRUE in a lambda leaves the lambda and not the test. The copy above it must be
         // taken before the revocation, which erases the entry.
         ASSERT_TRUE(RevokeAgentGrant(f.core(), "agent-a"));
         f.core().proposals[id] = kept;
       },
       BrokerError::kAccessDenied},
      {"its grant's lease has ended",
       [](ProposalTest& f, std::string& id) {
         // Moves the proposal's own deadline out to 5000 ms, so that after 1000 ms the lease is
         // what has ended. With the usual 500 ms this row would repeat the deadline row.
         f.core().proposals.at(id).deadline = f.env_.now + milliseconds(5000);
         f.env_.Advance(milliseconds(1000));
       },
       BrokerError::kAccessDenied},
      {"its source is no longer writable",
       [](ProposalTest& f, std::string&) {
         // The right to write is checked again at lookup, so taking it away after creation is
         // enough to block a pending proposal.
         f.core().agent_grants.begin()->second.spec.view.writable_sources.clear();
       },
       BrokerError::kAccessDenied},
      {"it was rejected",
       [](ProposalTest& f, std::string& id) { ASSERT_TRUE(RejectPendingProposal(f.core(), id)); },
       BrokerError::kConflict},
      {"it was admitted",
       [](ProposalTest& f, std::string& id) { ASSERT_TRUE(AdmitPendingProposal(f.core(), id, Reviewed())); },
       BrokerError::kConflict},
  };
  for (const LookupCase& c : cases) {
    SetUp();
    std::string id = MustPropose(a_);
    c.arrange(*this, id);
    // The four host calls share their checks and must give the same error. They run on the same
    // state one after another, the two plain lookups first, so a refusal that changed the proposal
    // would show in a later call.
    EXPECT_EQ(LookupPendingProposal(core(), id).error(), c.error) << c.name;
    EXPECT_EQ(LookupProposalExpectation(core(), id).error(), c.error) << c.name;
    EXPECT_EQ(RejectPendingProposal(core(), id).error(), c.error) << c.name;
    EXPECT_EQ(AdmitPendingProposal(core(), id, Reviewed()).error(), c.error) << c.name;
  }
}

TEST_F(ProposalTest, AdmissionReplacesTheSourceAndKeepsTheReceipt) {
  std::string id = MustPropose(a_);
  auto expectation = LookupProposalExpectation(core(), id);
  ASSERT_TRUE(expectation);
  EXPECT_EQ(expectation->first, "src/a");
  EXPECT_EQ(expectation->second, (SourceRevision{core().epoch, 1}));
  // Read before admission, which clears the documents but must leave this charge as it was.
  const uint64_t retained = core().proposals.at(id).retained_bytes;

  auto receipt = AdmitPendingProposal(core(), id, Reviewed());
  ASSERT_TRUE(receipt) << static_cast<int>(receipt.error());
  // Version 1 becomes 2, with a3 inserted, a1 replaced, a2 removed and no document left unchanged.
  EXPECT_EQ(*receipt, (ReplaceReceipt{SourceRevision{core().epoch, 2}, 1, 1, 1, 0}));
  ASSERT_NE(core().graph.Find("a3"), nullptr);
  EXPECT_EQ(core().graph.Find("a2"), nullptr);
  EXPECT_EQ(core().sources.at("src/a").provenance, Reviewed());
  const Proposal& p = core().proposals.at(id);
  EXPECT_TRUE(p.documents.empty());
  EXPECT_EQ(p.retained_bytes, retained) << "kept until the proposal goes";
  EXPECT_EQ(RetainedTotal(), retained);

  auto status = FindAgentProposal(core(), a_.credential, "k1");
  ASSERT_TRUE(status);
  // The agent learns the result through its request key: the admitted status now carries the same
  // receipt the host got.
  EXPECT_EQ(ProposalStatusValue(*status).ToJson(),
            "{\"outcome\":{\"receipt\":" + ReplaceReceiptValue(*receipt).ToJson() +
                ",\"status\":\"admitted\"},\"proposal_id\":\"" + id + "\",\"request_key\":\"k1\"}");
  EXPECT_EQ(AdmitPendingProposal(core(), id, Reviewed()).error(), BrokerError::kConflict);
  EXPECT_EQ(RejectPendingProposal(core(), id).error(), BrokerError::kConflict);

  // Forgetting the admitted proposal frees its bytes and its key.
  EXPECT_TRUE(DropAgentProposal(core(), a_.credential, "k1"));
  EXPECT_EQ(RetainedTotal(), 0u);
}

TEST_F(ProposalTest, AdmissionNeedsAReviewedOriginBeforeAnyLookup) {
  // An unknown id would give kAccessDenied, as in the lookup table. kInvalidInput here shows that
  // the origin is judged first.
  EXPECT_EQ(AdmitPendingProposal(core(), "missing", Prov()).error(), BrokerError::kInvalidInput);
  std::string id = MustPropose(a_);
  EXPECT_EQ(AdmitPendingProposal(core(), id, Prov()).error(), BrokerError::kInvalidInput);
  EXPECT_TRUE(LookupPendingProposal(core(), id));
}

TEST_F(ProposalTest, FailedAdmissionLeavesTheProposalPending) {
  std::string id = MustPropose(a_);
  Proposal before = core().proposals.at(id);
  // Compares the stored proposal with the copy taken before the first attempt. A failed admission
  // must keep the documents, or a later attempt would have nothing to write.
  auto unchanged = [&](const char* after) {
    const Proposal& p = core().proposals.at(id);
    EXPECT_EQ(p.documents, before.documents) << after;
    EXPECT_EQ(p.outcome, before.outcome) << after;
    EXPECT_EQ(p.retained_bytes, before.retained_bytes) << after;
  };
  // A provenance the source refuses.
  SourceProvenance bad = Reviewed();
  // The origin is still the reviewed one, so the call gets past the first check and it is the
  // empty authority that refuses it.
  bad.authority = "";
  CoreImage image = CoreImage::Of(core());
  EXPECT_EQ(AdmitPendingProposal(core(), id, bad).error(), BrokerError::kInvalidInput);
  EXPECT_EQ(CoreImage::Of(core()), image);
  unchanged("a refused provenance");
  // A source that moved since the proposal was made.
  Write("src/a", {Doc("a1", "src/a", "Apples, written by the host.\n")});
  // The host's write moved src/a beyond the revision the proposal expects and changed the core, so
  // the image has to be taken again.
  image = CoreImage::Of(core());
  EXPECT_EQ(AdmitPendingProposal(core(), id, Reviewed()).error(), BrokerError::kConflict);
  EXPECT_EQ(CoreImage::Of(core()), image);
  unchanged("a moved source");
  // Still pending, so the host may reject it.
  EXPECT_TRUE(RejectPendingProposal(core(), id));
  EXPECT_TRUE(core().proposals.at(id).documents.empty());
  auto status = FindAgentProposal(core(), a_.credential, "k1");
  ASSERT_TRUE(status);
  EXPECT_EQ(ProposalStatusValue(*status).Find("outcome")->ToJson(), "{\"status\":\"rejected\"}");
}

TEST(ProposalSizeTest, CountsTheCompactJsonOfTheFiveParts) {
  // The text holds a quote and a control byte, which JSON writes as 2 and 6 bytes. The size must
  // count the escaped form and not the raw 3 bytes.
  std::vector<Document> docs = {Document{"x", "s", "t\"\x01", 7}};
  const std::string json =
      "[\"own\",\"k\",\"s\",{\"epoch\":\"e\",\"version\":\"12\"},[{\"id\":\"x\",\"source\":\"s\",\"text\":\"t\\\""
      "\\u0001\",\"start_line\":7}]]";
  auto size = MeasureProposal("own", "k", "s", SourceRevision{"e", 12}, docs, 1 << 16);
  ASSERT_TRUE(size);
  // The JSON is 104 bytes long, so the size is 1024 + 104 = 1128. A limit of 1128 passes and one
  // of 1127 gives kQuota, which shows that the limit includes the fixed 1024.
  EXPECT_EQ(*size, 1024 + json.size());
  EXPECT_TRUE(MeasureProposal("own", "k", "s", SourceRevision{"e", 12}, docs, 1024 + json.size()));
  EXPECT_EQ(MeasureProposal("own", "k", "s", SourceRevision{"e", 12}, docs, 1023 + json.size()).error(),
            BrokerError::kQuota);
}

}  // namespace
}  // namespace morix::broker
