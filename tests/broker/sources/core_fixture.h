// A broker core on a ManualEnv for the source tests, with helpers that put
// records straight into its maps and compare what a failed call left.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broker/sources/core.h"
#include "broker/sources/replace.h"
#include "support/manual_env.h"

namespace morix::broker {

// Everything a source operation may change, to compare before and after a
// refused call.
struct CoreImage {
  std::string epoch;
  KeyedMap<SourceEntry> sources;
  uint64_t provenance_bytes = 0;
  KeyedMap<EdgeOwner> edge_owners;
  uint64_t graph_revision = 0;
  std::vector<Document> documents;
  EdgeIndex edges;
  // A copy of a pending replace without its deadline, so two images are equal even if only a
  // deadline has moved.
  struct Txn {
    std::string source;
    SourceRevision expected;
    std::vector<Document> documents;
    std::set<std::string, std::less<>> ids;
    uint64_t text_bytes;
    uint64_t retained_bytes;
    bool operator==(const Txn&) const = default;
  };
  std::map<std::string, Txn> transactions;
  bool operator==(const CoreImage&) const = default;

  static CoreImage Of(const BrokerCore& core) {
    // The members are filled by position, with `documents` and `transactions` left empty for the
    // loops below. A field added to CoreImage needs its place here too.
    CoreImage image{core.epoch, core.sources, core.provenance_bytes, core.edge_owners, core.graph.revision(), {}, core.graph.edges(), {}};
    // The documents are copied by value, so the image keeps its content when the core changes
    // later.
    for (const auto& [id, node] : core.graph.documents()) image.documents.push_back(node->document());
    for (const auto& [id, t] : core.source_transactions) {
      image.transactions[id] = Txn{t.source, t.expected, t.documents, t.document_ids, t.text_bytes, t.retained_bytes};
    }
    return image;
  }
};

inline Document Doc(const std::string& id, const std::string& source, const std::string& text = "some text\n",
                    uint64_t start_line = 1) {
  return Document{id, source, text, start_line};
}

inline SourceProvenance Prov(const std::string& authority = "host", uint64_t observed_at_ms = 1) {
  SourceProvenance p;
  p.authority = authority;
  p.upstream_revision = "rev-1";
  p.observed_at_ms = observed_at_ms;
  return p;
}

// Public, so that table rows can set the scene through it.
class CoreFixture : public ::testing::Test {
 public:
  void SetUp() override { Reset(); }

  // Replaces the core, which makes references taken from core() or the Put helpers invalid. `env_`
  // is not renewed, so its state carries over into the next core. If the core cannot be made, the
  // assertion returns with `core_` empty, and core() must not be called.
  void Reset(const BrokerLimits& limits = BrokerLimits{}, const GraphLimits& graph = GraphLimits{}) {
    core_.reset();
    auto c = NewBrokerCore(env_, "docs", graph, limits);
    ASSERT_TRUE(c);
    core_.emplace(std::move(*c));
  }

  BrokerCore& core() { return *core_; }
  SourceRevision Current(const std::string& source) { return CurrentSourceRevision(core(), source); }

  // Replaces the source from its current revision; the receipt must come.
  ReplaceReceipt Write(const std::string& source, std::vector<Document> docs, SourceProvenance p = Prov()) {
    // Reading the current revision right before the call makes the compare succeed; tests of a
    // stale revision have to call ReplaceSourceCas themselves.
    auto r = ReplaceSourceCas(core(), source, Current(source), std::move(docs), std::move(p));
    EXPECT_TRUE(r) << static_cast<int>(r.error());
    return r ? *r : ReplaceReceipt{};
  }

  runtime::AgentGrantSpec Spec(const std::string& agent, TextSet allowed = {"src/a", "src/b"},
                               TextSet writable = {"src/a"}) {
    runtime::AgentGrantSpec spec;
    spec.view = ContextViewSpec{agent, std::move(allowed), std::move(writable), "policy.v1"};
    spec.lease_ms = 1000;
    return spec;
  }

  // Stores the ticket without any check or accounting. An entry with the same id is overwritten,
  // and fields not set here keep their defaults; the returned reference lets a test fill them in.
  Ticket& PutTicket(const std::string& id, const std::string& owner, MonoTime deadline) {
    Ticket t;
    t.owner = owner;
    t.deadline = deadline;
    return core().tickets[id] = std::move(t);
  }
  // The id doubles as the request key, so proposals under different ids also have different keys.
  Proposal& PutProposal(const std::string& id, const std::string& owner, MonoTime deadline) {
    Proposal p;
    p.owner = owner;
    p.request_key = id;
    p.deadline = deadline;
    return core().proposals[id] = std::move(p);
  }
  PendingReplace& PutTransaction(const std::string& id, MonoTime deadline) {
    PendingReplace r;
    r.source = "src/a";
    r.deadline = deadline;
    return core().source_transactions[id] = std::move(r);
  }

  // Declared before `core_`, which is built on it, so that it is destroyed after the core.
  runtime::ManualEnv env_;
  std::optional<BrokerCore> core_;
};

}  // namespace morix::broker
