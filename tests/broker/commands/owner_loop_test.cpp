// The owner loop end to end on one thread of its own: jobs queued before it
// starts are run, refused or answered in the fair order, and the stop
// answers everything still queued Closed.
#include "broker/commands/owner_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "broker/commands/jobs.h"
#include "broker/sources/core.h"
#include "broker/sources/grants.h"
#include "support/manual_env.h"

namespace morix::broker {
namespace {

using runtime::JobRequest;
using runtime::ReplyReceiver;

runtime::AgentGrantSpec Spec(const std::string& agent, uint64_t lease_ms = 60000) {
  runtime::AgentGrantSpec s;
  s.view.id = agent;
  s.view.policy_revision = "p1";
  s.lease_ms = lease_ms;
  return s;
}

struct Loop {
  runtime::ManualEnv env;
  std::shared_ptr<runtime::BrokerShared> shared;
  std::optional<BrokerCore> core;
  std::unique_ptr<HostCommandJournal> journal;
  std::thread owner;

  Loop() {
    auto built = NewBrokerCore(env, "docs", GraphLimits{}, runtime::BrokerLimits{});
    EXPECT_TRUE(built);
    core.emplace(std::move(built).value());
    shared = std::make_shared<runtime::BrokerShared>(env, runtime::TransportLimits{}, runtime::QueueLimits{},
                                                     core->epoch);
  }
  ~Loop() { Stop(); }

  ReplyReceiver Host(uint32_t id, HostCommand command) {
    auto [tx, rx] = runtime::MakeReplyChannel();
    JobRequest r;
    r.reply = std::move(tx);
    r.id = id;
    r.payload = std::make_unique<HostJob>(std::move(command));
    std::lock_guard<std::mutex> lock(shared->admission_mutex);
    EXPECT_TRUE(runtime::SubmitHostJob(shared->admission, env, std::move(r), 10, 1000));
    return std::move(rx);
  }
  ReplyReceiver Agent(uint32_t id, const SessionCredential& credential, uint64_t wait_ms = 1000) {
    auto [tx, rx] = runtime::MakeReplyChannel();
    JobRequest r;
    r.reply = std::move(tx);
    r.id = id;
    r.payload = std::make_unique<AgentJob>(agent::ForgetTicket{"t"}, credential);
    std::lock_guard<std::mutex> lock(shared->admission_mutex);
    EXPECT_TRUE(runtime::SubmitAgentJob(shared->admission, env, credential, std::move(r), 10, wait_ms));
    return std::move(rx);
  }
  // Both sides of a grant, as the host command makes them.
  std::optional<SessionCredential> GrantAgent(const std::string& agent) {
    auto credential = IssueAgentGrant(*core, Spec(agent));
    if (!credential) return std::nullopt;
    std::lock_guard<std::mutex> lock(shared->admission_mutex);
    if (!runtime::RegisterTransportGrant(shared->admission, env, agent, *credential, 8, 4096, 60000)) return std::nullopt;
    return *credential;
  }
  void Start() {
    auto cache = TokenCountCache::Create(16, 1 << 16);
    ASSERT_TRUE(cache);
    owner = std::thread([this, c = std::move(*cache)]() mutable {
      RunOwnerLoop(std::move(*core), std::move(journal), std::move(c), shared);
    });
  }
  void Stop() {
    if (!owner.joinable()) return;
    runtime::SignalShutdown(*shared);
    owner.join();
  }
  // Runs the loop once over what is queued now, then stops it.
  void RunAll() {
    Start();
    // A close at the end of the queue stops the loop once it is reached.
    owner.join();
  }
};

std::string Reply(ReplyReceiver& rx) {
  auto p = rx.Wait();
  return p ? p->bytes : std::string("<closed>");
}

std::string Outcome(ReplyReceiver& rx) {
  std::string r = Reply(rx);
  size_t at = r.find("\"outcome\":");
  size_t end = r.find(",\"timing\"");
  return at == std::string::npos ? r : r.substr(at + 10, end - at - 10);
}

TEST(OwnerLoop, GrantThenAgentThenCloseDrainsTheRest) {
  Loop loop;
  auto grant = loop.Host(1, host::Grant{Spec("agent-a"), {}});
  auto close = loop.Host(2, host::Close{});
  loop.RunAll();  // the close stops the loop
  std::string reply = Reply(grant);
  ASSERT_NE(reply.find("\"status\":\"ok\",\"result\":{\"epoch\":\"" + loop.shared->admission.epoch +
                       "\",\"secret\":\""),
            std::string::npos)
      << reply;
  EXPECT_EQ(Outcome(close), R"({"status":"ok","result":null})");
  EXPECT_TRUE(loop.shared->closing.load());
  EXPECT_EQ(loop.shared->admission.grants.size(), 0u);  // drained
}

TEST(OwnerLoop, FairOrderCommandErrorsAndClosedAnswers) {
  Loop loop;
  // A grant issued before the loop runs, as the host command would.
  auto credential = loop.GrantAgent("agent-a");
  ASSERT_TRUE(credential);
  auto a1 = loop.Agent(11, *credential);
  auto a2 = loop.Agent(12, *credential);
  auto h1 = loop.Host(21, host::Init{});
  auto h2 = loop.Host(22, host::Close{});
  auto a3 = loop.Agent(13, *credential);
  loop.RunAll();
  // Host first (nothing taken yet), then alternating; the close stops the
  // loop and the last agent job is answered Closed.
  EXPECT_EQ(Outcome(h1), R"({"status":"error","error":"InvalidInput","dispatched":true})");
  // forget_ticket of a ticket that does not exist.
  EXPECT_EQ(Outcome(a1), R"({"status":"error","error":"AccessDenied","dispatched":true})");
  EXPECT_EQ(Outcome(h2), R"({"status":"ok","result":null})");
  EXPECT_EQ(Outcome(a2), R"({"status":"error","error":"Closed","dispatched":false})");
  EXPECT_EQ(Outcome(a3), R"({"status":"error","error":"Closed","dispatched":false})");
}

// Alerts wake a sleeping owner without a job: it must go back to waiting,
// take no job that is not there, and still run every job submitted after
// any number of alerts (before, between and after the submits).
TEST(OwnerLoop, AlertsWithoutJobsLoseNoJob) {
  Loop loop;
  auto credential = loop.GrantAgent("agent-a");
  ASSERT_TRUE(credential);
  loop.Start();
  for (uint32_t id = 1; id <= 200; ++id) {
    for (uint32_t i = 0; i < id % 4; ++i) runtime::AlertOwner(*loop.shared);
    if (id % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));  // let the owner sleep
    auto rx = loop.Agent(id, *credential);
    runtime::WakeOwner(*loop.shared);
    if (id % 5 == 0) runtime::AlertOwner(*loop.shared);
    EXPECT_EQ(Outcome(rx), R"({"status":"error","error":"AccessDenied","dispatched":true})") << id;
  }
  loop.Stop();
  EXPECT_FALSE(runtime::HasQueuedJob(loop.shared->admission));
}

TEST(OwnerLoop, ExpiredAndRevokedJobs) {
  Loop loop;
  auto credential = loop.GrantAgent("agent-a");
  ASSERT_TRUE(credential);
  auto expired = loop.Agent(1, *credential, 5);
  // The host goes first; the agent's job is taken next, at its deadline.
  auto first = loop.Host(4, host::Init{});
  auto revoke = loop.Host(2, host::Revoke{"agent-a"});
  auto revoke_again = loop.Host(3, host::Revoke{"agent-a"});
  loop.env.Advance(std::chrono::milliseconds(5));  // the agent job's deadline is now
  loop.Host(9, host::Close{});
  loop.RunAll();
  EXPECT_EQ(Outcome(first), R"({"status":"error","error":"InvalidInput","dispatched":true})");
  EXPECT_EQ(Outcome(expired), R"({"status":"error","error":"Expired","dispatched":false})");
  EXPECT_EQ(Outcome(revoke), R"({"status":"ok","result":true})");
  EXPECT_EQ(Outcome(revoke_again), R"({"status":"ok","result":false})");
}

TEST(OwnerLoop, RevokingCancelsQueuedJobs) {
  Loop loop;
  auto credential = loop.GrantAgent("agent-a");
  ASSERT_TRUE(credential);
  auto queued = loop.Agent(1, *credential);
  auto revoke = loop.Host(2, host::Revoke{"agent-a"});
  loop.Host(3, host::Close{});
  loop.RunAll();
  EXPECT_EQ(Outcome(revoke), R"({"status":"ok","result":true})");
  EXPECT_EQ(Outcome(queued), R"({"status":"error","error":"Cancelled","dispatched":false})");
}

TEST(OwnerLoop, ReplacingAGrantCancelsItsQueuedJobs) {
  Loop loop;
  auto credential = loop.GrantAgent("agent-a");
  ASSERT_TRUE(credential);
  auto regrant = loop.Host(1, host::Grant{Spec("agent-a"), {}});
  auto a1 = loop.Agent(2, *credential);
  auto a2 = loop.Agent(3, *credential);
  auto close = loop.Host(4, host::Close{});
  loop.RunAll();
  EXPECT_NE(Outcome(regrant).find("\"secret\""), std::string::npos);
  EXPECT_EQ(Outcome(a1), R"({"status":"error","error":"Cancelled","dispatched":false})");
  EXPECT_EQ(Outcome(a2), R"({"status":"error","error":"Cancelled","dispatched":false})");
  EXPECT_EQ(Outcome(close), R"({"status":"ok","result":null})");
}

TEST(OwnerLoop, GrantRefusalsChangeNothing) {
  Loop loop;
  runtime::AgentQueueLimits too_many;
  too_many.max_jobs = 513;  // half of the default 1024 agent jobs is the most
  auto quota = loop.Host(1, host::Grant{Spec("agent-a"), too_many});
  auto bad_lease = loop.Host(2, host::Grant{Spec("agent-a", 0), {}});
  auto close = loop.Host(3, host::Close{});
  loop.RunAll();
  EXPECT_EQ(Outcome(quota), R"({"status":"error","error":"InvalidInput","dispatched":true})");
  EXPECT_EQ(Outcome(bad_lease), R"({"status":"error","error":"InvalidInput","dispatched":true})");
  EXPECT_EQ(Outcome(close), R"({"status":"ok","result":null})");
}

TEST(OwnerLoop, ChunksAtLinesAnswersWithDocuments) {
  Loop loop;
  Document d{"doc", "src", "a\nb\nc\n", 1};
  auto chunks = loop.Host(1, host::ChunksAtLines{d, {2}});
  auto bad = loop.Host(2, host::ChunksAtLines{d, {1}});
  loop.Host(3, host::Close{});
  loop.RunAll();
  std::string r = Outcome(chunks);
  EXPECT_EQ(r.substr(0, 41), R"({"status":"ok","result":[{"id":"doc:L1",")");
  EXPECT_NE(r.find(R"("start_line":2)"), std::string::npos);
  EXPECT_EQ(Outcome(bad), R"({"status":"error","error":"InvalidInput","dispatched":true})");
}

// A journal that refuses the first command and stops the broker on the next.
class ScriptedJournal final : public HostCommandJournal {
 public:
  int prepared = 0;
  BrokerStatus Prepare(const BrokerCore&, const HostCommand&) override {
    return ++prepared == 1 ? BrokerStatus(BrokerError::kConflict) : BrokerStatus();
  }
  std::optional<BrokerResult<Value>> Finish(BrokerCore&, BrokerResult<Value>) override { return std::nullopt; }
};

TEST(OwnerLoop, JournalRefusalAndStop) {
  Loop loop;
  loop.journal = std::make_unique<ScriptedJournal>();
  auto refused = loop.Host(1, host::Revoke{"x"});
  auto stopped = loop.Host(2, host::Revoke{"x"});
  auto after = loop.Host(3, host::Close{});
  loop.RunAll();  // the failed append stops the loop
  EXPECT_EQ(Outcome(refused), R"({"status":"error","error":"Conflict","dispatched":true})");
  EXPECT_EQ(Reply(stopped), "<closed>");
  EXPECT_EQ(Outcome(after), R"({"status":"error","error":"Closed","dispatched":false})");
  EXPECT_TRUE(loop.shared->closing.load());
}

}  // namespace
}  // namespace morix::broker
