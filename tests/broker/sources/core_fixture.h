// A broker core on a ManualEnv for the source tests, with helpers that put
// records straight into its maps and compare what a failed call left.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/sources/core.h"
#include "support/manual_env.h"

namespace morix::broker {

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  void Reset(const BrokerLimits& limits = BrokerLimits{}, const GraphLimits& graph = GraphLimits{}) {
    core_.reset();
    auto c = NewBrokerCore(env_, "docs", graph, limits);
    ASSERT_TRUE(c);
    core_.emplace(std::move(*c));
  }

  BrokerCore& core() { return *core_; }

  runtime::AgentGrantSpec Spec(const std::string& agent, TextSet allowed = {"src/a", "src/b"},
                               TextSet writable = {"src/a"}) {
    runtime::AgentGrantSpec spec;
    spec.view = ContextViewSpec{agent, std::move(allowed), std::move(writable), "policy.v1"};
    spec.lease_ms = 1000;
    return spec;
  }

  Ticket& PutTicket(const std::string& id, const std::string& owner, MonoTime deadline) {
    Ticket t;
    t.owner = owner;
    t.deadline = deadline;
    return core().tickets[id] = std::move(t);
  }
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

  runtime::ManualEnv env_;
  std::optional<BrokerCore> core_;
};

}  // namespace morix::broker
