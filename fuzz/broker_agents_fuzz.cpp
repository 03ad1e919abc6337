// The agent dispatcher in process on any bytes: a small broker core with three
// grants of overlapping scopes, driven by a stream of steps that the bytes
// choose (agent commands with real or foreign credentials, tickets and
// proposals of any grant, source writes, admissions, rejections, execution
// bindings and handoffs, and the clock moving on). After every step the core must hold: every retained
// size equals a fresh measurement of its record, the sums stay within the
// broker's and each grant's budget, no step succeeded on a ticket or a
// proposal that the calling grant does not own, and no agent step changed
// another grant's records (bar the expiry sweep).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/commands/handlers.h"
#include "broker/commands/owner_loop.h"
#include "broker/sources/grants.h"
#include "broker/sources/proposals.h"
#include "broker/sources/replace.h"
#include "broker/sources/tickets.h"
#include "common/digest.h"
#include "review/claim_keys.h"
#include "support/manual_env.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"

namespace {

using namespace morix;
using namespace morix::broker;

#define CHECK(cond)     \
  do {                  \
    if (!(cond)) abort(); \
  } while (0)

constexpr const char* kSources[] = {"s0", "s1", "s2"};
constexpr const char* kWords[] = {"apples", "pears", "plums", "cherries", "grapes", "figs"};
constexpr const char* kKeys[] = {"k0", "k1", "k2"};

// The bytes as a stream of small choices; past the end every choice is 0.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  size_t Pick(size_t n) { return Byte() % n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::vector<Document> Docs(Choices& c, const std::string& source) {
  std::vector<Document> docs;
  size_t n = c.Pick(4);
  for (size_t i = 0; i < n; ++i) {
    // Ids from a small pool shared by the sources, so ownership clashes come up.
    std::string id = "d" + std::to_string(c.Pick(6));
    std::string text = std::string(kWords[c.Pick(6)]) + " and " + kWords[c.Pick(6)] + ".\n";
    if (c.Pick(8) == 0) text = " \n";  // refused by the graph
    docs.push_back(Document{id, source, text, 1});
  }
  return docs;
}

SourceProvenance HostProvenance(ProvenanceOrigin origin) {
  SourceProvenance p;
  p.authority = "fuzz";
  p.upstream_revision = "r";
  p.observed_at_ms = 1;
  p.origin = origin;
  return p;
}

struct Scene {
  runtime::ManualEnv env;
  std::optional<BrokerCore> core;
  std::unique_ptr<runtime::BrokerShared> shared;
  std::vector<SessionCredential> grants;  // index = agent
  std::vector<std::string> keys;
  std::vector<std::string> ticket_ids;    // every ticket id ever made
  std::vector<std::string> proposal_ids;  // every proposal id ever made
};

TokenCountCache& Cache() {
  static std::unique_ptr<TokenCountCache> cache = [] {
    auto c = TokenCountCache::Create(256, 1 << 20);
    CHECK(c);
    return std::move(*c);
  }();
  return *cache;
}

void Build(Scene& s) {
  BrokerLimits limits;
  limits.max_tickets = 6;
  limits.max_proposals = 5;
  limits.max_retained_bytes = 40000;
  GraphLimits graph;
  graph.max_documents = 64;
  graph.max_document_bytes = 512;
  auto core = NewBrokerCore(s.env, "fuzz", graph, limits);
  CHECK(core);
  s.core.emplace(std::move(*core));
  s.shared = std::make_unique<runtime::BrokerShared>(s.env, runtime::TransportLimits{}, runtime::QueueLimits{},
                                                     s.core->epoch);
  for (const char* source : kSources) {
    std::vector<Document> docs = {Document{std::string(source) + "-a", source, "apples and pears.\n", 1},
                                  Document{std::string(source) + "-b", source, "plums and figs.\n", 1}};
    CHECK(ReplaceSourceCas(*s.core, source, CurrentSourceRevision(*s.core, source), docs,
                           HostProvenance(ProvenanceOrigin::kHost)));
  }
  const TextSet allowed[] = {{"s0", "s1"}, {"s1", "s2"}, {"s2"}};
  const TextSet writable[] = {{"s0"}, {"s1", "s2"}, {}};
  for (int i = 0; i < 3; ++i) {
    runtime::AgentGrantSpec spec;
    spec.view = ContextViewSpec{"agent-" + std::to_string(i), allowed[i], writable[i], "p"};
    spec.limits.max_tokens = 600;
    spec.limits.max_tickets = 3;
    spec.limits.max_proposals = 2;
    spec.limits.max_retained_bytes = 16384;
    spec.limits.max_proposal_bytes = 4096;
    spec.limits.max_proposal_documents = 3;
    spec.limits.ticket_lifetime_ms = 300;
    spec.limits.proposal_lifetime_ms = 300;
    spec.lease_ms = 2000;
    auto credential = IssueAgentGrant(*s.core, spec);
    CHECK(credential);
    s.keys.push_back(*Sha256Hex(credential->secret));
    s.grants.push_back(std::move(*credential));
  }
}

std::string PickTicket(Choices& c, const Scene& s) {
  if (s.ticket_ids.empty() || c.Pick(8) == 0) return "t" + std::to_string(c.Pick(3));
  return s.ticket_ids[c.Pick(s.ticket_ids.size())];
}

std::string PickProposal(Choices& c, const Scene& s) {
  if (s.proposal_ids.empty() || c.Pick(8) == 0) return "p" + std::to_string(c.Pick(3));
  return s.proposal_ids[c.Pick(s.proposal_ids.size())];
}

AgentCommand AgentStep(Choices& c, Scene& s, std::string& ticket, std::string& request_key) {
  switch (c.Pick(9)) {
    case 0: {
      ContextRequest r;
      r.query = std::string(kWords[c.Pick(6)]) + " " + kWords[c.Pick(6)];
      r.max_tokens = 100 + c.Byte() * 4;
      if (c.Pick(4) == 0) r.required = {std::string(kSources[c.Pick(3)]) + "-a"};
      return agent::Compile{r};
    }
    case 1: return agent::Revalidate{ticket = PickTicket(c, s)};
    case 2: return agent::Explain{ticket = PickTicket(c, s)};
    case 3: return agent::Citations{ticket = PickTicket(c, s), std::string(kSources[c.Pick(3)]) + "-a"};
    case 4: return agent::ForgetTicket{ticket = PickTicket(c, s)};
    case 5: {
      std::string source = kSources[c.Pick(3)];
      SourceRevision expected = CurrentSourceRevision(*s.core, source);
      if (c.Pick(6) == 0) expected.version += 1;
      return agent::ProposeSource{kKeys[c.Pick(3)], source, expected, Docs(c, source)};
    }
    case 6: return agent::ProposalStatus{request_key = kKeys[c.Pick(3)]};
    case 7: return agent::ForgetProposal{request_key = kKeys[c.Pick(3)]};
    default: {
      ticket = PickTicket(c, s);
      AnswerDraft draft;
      auto t = s.core->tickets.find(ticket);
      draft.snapshot_id = t != s.core->tickets.end() && c.Pick(4) != 0 ? t->second.context.snapshot.id
                                                                        : std::string(64, 'a' + c.Pick(6));
      size_t claims = c.Pick(3);
      for (size_t i = 0; i < claims; ++i) {
        draft.claims.push_back(AnswerClaim{"claim " + std::to_string(i), {std::string(kSources[c.Pick(3)]) + "-a"},
                                           static_cast<uint16_t>(c.Byte() * 40)});
      }
      return agent::SubmitAnswer{ticket, draft};
    }
  }
}

// Every retained size is what measuring its record gives now, and the sums
// keep to the budgets.
void CheckRetention(const Scene& s) {
  const BrokerCore& core = *s.core;
  uint64_t total = 0;
  std::vector<uint64_t> per_grant(s.keys.size(), 0);
  auto charge = [&](const std::string& owner, uint64_t bytes) {
    for (size_t i = 0; i < s.keys.size(); ++i) {
      if (s.keys[i] == owner) per_grant[i] += bytes;
    }
  };
  for (const auto& [id, t] : core.tickets) {
    const Submission* sub = t.submission ? &*t.submission : nullptr;
    // A handoff is not recharged: the size stays the one measured at binding.
    std::optional<HandoffRecord> as_bound = t.binding;
    if (as_bound) as_bound->taken = false;
    const HandoffRecord* bound = as_bound ? &*as_bound : nullptr;
    auto measured = MeasureTicket(t.owner, t.context, t.revisions, sub, bound, UINT64_MAX);
    CHECK(measured && *measured == t.retained_bytes);
    total += t.retained_bytes;
    charge(t.owner, t.retained_bytes);
  }
  for (const auto& [id, p] : core.proposals) {
    if (p.outcome.status == ProposalStatusKind::kPending) {
      auto measured = MeasureProposal(p.owner, p.request_key, p.source, p.expected, p.documents, UINT64_MAX);
      CHECK(measured && *measured == p.retained_bytes);
    }
    total += p.retained_bytes;
    charge(p.owner, p.retained_bytes);
  }
  for (const auto& [id, r] : core.source_transactions) total += r.retained_bytes;
  CHECK(total <= core.limits.max_retained_bytes);
  for (size_t i = 0; i < s.keys.size(); ++i) {
    auto grant = core.agent_grants.find(s.keys[i]);
    if (grant != core.agent_grants.end()) CHECK(per_grant[i] <= grant->second.spec.limits.max_retained_bytes);
  }
}

// The host's review of a draft: every claim supported.
ExecutionReview SupportingReview(const AnswerDraft& draft) {
  ExecutionReview review{"fuzz-review", {}, AnswerPolicy{}};
  Result<std::vector<std::string>> keys = ReviewKeys(draft);
  if (keys) {
    for (std::string& key : *keys) review.reviews.push_back(ClaimReview{std::move(key), ClaimVerdict::kSupported, {}});
  }
  return review;
}

// What a step may not change of a record the caller does not own.
struct Foreign {
  std::string owner;
  MonoTime deadline{};
  uint64_t retained_bytes = 0;
  std::string state;  // the submission and binding of a ticket, the outcome of a proposal
};

std::string TicketState(const Ticket& t) {
  return (t.submission ? t.submission->submission_id : "-") + "/" +
         (t.binding ? t.binding->binding.id + (t.binding->taken ? "+" : "") : "-");
}

std::string ProposalState(const Proposal& p) {
  return std::to_string(static_cast<int>(p.outcome.status)) + "/" + std::to_string(p.documents.size());
}

std::map<std::string, Foreign> ForeignRecords(const BrokerCore& core, const std::string& key) {
  std::map<std::string, Foreign> out;
  for (const auto& [id, t] : core.tickets) {
    if (t.owner != key) out.emplace("t:" + id, Foreign{t.owner, t.deadline, t.retained_bytes, TicketState(t)});
  }
  for (const auto& [id, p] : core.proposals) {
    if (p.owner != key) out.emplace("p:" + id, Foreign{p.owner, p.deadline, p.retained_bytes, ProposalState(p)});
  }
  return out;
}

// Another grant's records stay as they were; only the expiry sweep that
// compile and propose_source run first may remove them, and only when they
// or their grant had expired.
void CheckForeignUntouched(const BrokerCore& core, const std::map<std::string, Foreign>& before, bool sweeps) {
  const MonoTime now = core.env().Now();
  for (const auto& [name, record] : before) {
    const std::string id = name.substr(2);
    std::optional<Foreign> after;
    if (name[0] == 't') {
      auto t = core.tickets.find(id);
      if (t != core.tickets.end()) {
        after = Foreign{t->second.owner, t->second.deadline, t->second.retained_bytes, TicketState(t->second)};
      }
    } else {
      auto p = core.proposals.find(id);
      if (p != core.proposals.end()) {
        after = Foreign{p->second.owner, p->second.deadline, p->second.retained_bytes, ProposalState(p->second)};
      }
    }
    if (!after) {
      CHECK(sweeps);
      auto grant = core.agent_grants.find(record.owner);
      CHECK(record.deadline <= now || grant == core.agent_grants.end());
      continue;
    }
    CHECK(after->owner == record.owner && after->deadline == record.deadline &&
          after->retained_bytes == record.retained_bytes && after->state == record.state);
  }
}

template <class Map>
void Remember(const Map& map, std::vector<std::string>& ids) {
  for (const auto& [id, record] : map) {
    bool known = false;
    for (const std::string& k : ids) known = known || k == id;
    if (!known) ids.push_back(id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Choices c(data, size);
  Scene s;
  Build(s);
  LineCounter lines(Cache());
  CommandContext ctx{*s.core, Cache(), lines, *s.shared, s.env};
  for (int step = 0; step < 64 && c.more(); ++step) {
    switch (c.Pick(10)) {
      case 0: {  // the host writes a source, moving its revision
        std::string source = kSources[c.Pick(3)];
        (void)ReplaceSourceCas(*s.core, source, CurrentSourceRevision(*s.core, source), Docs(c, source),
                               HostProvenance(ProvenanceOrigin::kHost));
        break;
      }
      case 1:
        (void)AdmitPendingProposal(*s.core, PickProposal(c, s), HostProvenance(ProvenanceOrigin::kReviewedProposal));
        break;
      case 2: (void)RejectPendingProposal(*s.core, PickProposal(c, s)); break;
      case 3: s.env.Advance(std::chrono::milliseconds(c.Byte() * 4)); break;
      case 8: {  // the host binds a ticket's submission to an effect
        const std::string ticket = PickTicket(c, s);
        auto t = s.core->tickets.find(ticket);
        if (t == s.core->tickets.end() || !t->second.submission) break;
        const Submission submission = *t->second.submission;
        const bool was_bound = t->second.binding.has_value();
        host::BindExecution bind{ticket, submission.submission_id, "effect", "1220" + std::string(64, 'a'),
                                 SupportingReview(submission.draft)};
        BrokerResult<Value> bound = HostBindExecution(ctx, std::move(bind));
        if (was_bound) CHECK(!bound);  // one binding per submission
        if (bound) {
          const Ticket& after = s.core->tickets.at(ticket);
          CHECK(after.binding && !after.binding->taken && after.binding->binding.submission_id == submission.submission_id);
        }
        break;
      }
      case 9: {  // the host takes the handoff of a ticket's binding
        const std::string ticket = PickTicket(c, s);
        auto t = s.core->tickets.find(ticket);
        if (t == s.core->tickets.end() || !t->second.binding || !t->second.submission) break;
        const bool was_taken = t->second.binding->taken;
        const host::TakeExecutionHandoff take{t->second.binding->binding, SupportingReview(t->second.submission->draft)};
        BrokerResult<Value> taken = HostTakeExecutionHandoff(ctx, take);
        if (was_taken) CHECK(!taken && taken.error() == BrokerError::kConflict);
        if (taken) {
          CHECK(s.core->tickets.at(ticket).binding->taken);
          BrokerResult<Value> again = HostTakeExecutionHandoff(ctx, take);
          CHECK(!again && again.error() == BrokerError::kConflict);  // once only
        }
        break;
      }
      default: {
        size_t who = c.Pick(4);
        SessionCredential credential =
            who < 3 ? s.grants[who] : SessionCredential(s.core->epoch, std::string(64, '0' + c.Pick(10)));
        const std::string key = who < 3 ? s.keys[who] : std::string();
        std::string ticket, request_key;
        AgentCommand command = AgentStep(c, s, ticket, request_key);
        const bool names_ticket = !ticket.empty();
        auto owned_ticket = s.core->tickets.find(ticket);
        const bool ticket_is_theirs = owned_ticket != s.core->tickets.end() && owned_ticket->second.owner == key;
        const size_t variant = command.index();
        const std::map<std::string, Foreign> foreign = ForeignRecords(*s.core, key);
        BrokerResult<Value> result = HandleAgentCommand(ctx, credential, std::move(command));
        CheckForeignUntouched(*s.core, foreign, variant == 0 || variant == 5);
        if (result) {
          CHECK(who < 3);  // a foreign credential gets nothing
          if (names_ticket) CHECK(ticket_is_theirs);
          if (variant == 6) {  // proposal_status answers only the caller's proposal
            bool theirs = false;
            for (const auto& [id, p] : s.core->proposals) {
              theirs = theirs || (p.owner == key && p.request_key == request_key &&
                                  result->ToJson().find(id) != std::string::npos);
            }
            CHECK(theirs);
          }
        }
        break;
      }
    }
    Remember(s.core->tickets, s.ticket_ids);
    Remember(s.core->proposals, s.proposal_ids);
    CheckRetention(s);
  }
  return 0;
}
