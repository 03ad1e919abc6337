// A broker core with agents for the ticket, proposal and submission tests:
// a token-count cache shared by the suite, three small sources written
// through the broker, grants issued through the core, and one call per agent
// operation that the tables drive.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/sources/core_fixture.h"
#include "broker/sources/grants.h"
#include "broker/sources/tickets.h"
#include "common/digest.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"

namespace morix::broker {

struct Agent {
  SessionCredential credential;
  std::string key;  // SHA-256 hex of the secret: the grant's key in the core
};

class AgentFixture : public CoreFixture {
 public:
  static void SetUpTestSuite() {
    auto c = TokenCountCache::Create(2048, 8 << 20);
    ASSERT_TRUE(c);
    cache_ = std::move(*c).release();
    lines_ = new LineCounter(*cache_);
  }
  static void TearDownTestSuite() {
    delete lines_;
    delete cache_;
    lines_ = nullptr;
    cache_ = nullptr;
  }

  LineCounter& lines() { return *lines_; }

  // Writes src/a (two documents), src/b and src/c (one each).
  void Seed() {
    Write("src/a", {Doc("a1", "src/a", "Apples are red and sweet.\n"), Doc("a2", "src/a", "Apples grow on trees.\n")});
    Write("src/b", {Doc("b1", "src/b", "Bananas are yellow; apples are not.\n")});
    Write("src/c", {Doc("c1", "src/c", "Cherries are small and apples are large.\n")});
  }

  // A spec whose limits the tables can tighten one at a time.
  runtime::AgentGrantSpec AgentSpec(const std::string& agent, TextSet allowed = {"src/a", "src/b"},
                                    TextSet writable = {"src/a"}) {
    runtime::AgentGrantSpec spec = Spec(agent, std::move(allowed), std::move(writable));
    spec.limits.max_tokens = 1000;
    spec.limits.max_tickets = 4;
    spec.limits.max_proposals = 4;
    spec.limits.max_retained_bytes = 1 << 20;
    spec.limits.max_proposal_bytes = 1 << 16;
    spec.limits.max_proposal_documents = 8;
    spec.limits.ticket_lifetime_ms = 500;
    spec.limits.proposal_lifetime_ms = 500;
    return spec;
  }

  Agent Grant(const runtime::AgentGrantSpec& spec) {
    auto credential = IssueAgentGrant(core(), spec);
    EXPECT_TRUE(credential) << static_cast<int>(credential.error());
    if (!credential) return {};
    auto key = Sha256Hex(credential->secret);
    return Agent{*credential, key ? *key : std::string()};
  }

  static ContextRequest Query(const std::string& query, uint64_t max_tokens = 1000) {
    ContextRequest r;
    r.query = query;
    r.max_tokens = max_tokens;
    return r;
  }

  BrokerResult<CompiledTicket> Compile(const Agent& a, const ContextRequest& request) {
    return AgentCompileTicket(core(), lines(), a.credential, request);
  }
  // A compile that must succeed; the ticket's id.
  std::string MustCompile(const Agent& a, const ContextRequest& request = Query("apples")) {
    auto t = Compile(a, request);
    EXPECT_TRUE(t) << static_cast<int>(t.error());
    return t ? t->id : std::string();
  }

  // The id the next random token will be (ManualEnv counts them).
  std::string NextToken() const {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(env_.tokens_drawn + 1));
    return std::string(buf, 64);
  }

  // Every retained byte the core holds, recounted from its records.
  uint64_t RetainedTotal() {
    uint64_t total = 0;
    for (const auto& [id, t] : core().tickets) total += t.retained_bytes;
    for (const auto& [id, p] : core().proposals) total += p.retained_bytes;
    for (const auto& [id, r] : core().source_transactions) total += r.retained_bytes;
    return total;
  }

  static TokenCountCache* cache_;
  static LineCounter* lines_;
};

inline TokenCountCache* AgentFixture::cache_ = nullptr;
inline LineCounter* AgentFixture::lines_ = nullptr;

}  // namespace morix::broker
