/*
 * Tests how jobs enter the broker's queues and how they leave them again. Agents register grants
 * and submit under a credential, the host submits directly, and the owner takes one job at a time
 * from the shared AdmissionState. The tests cover the turn order between host and grants,
 * deadlines and abandoned jobs, quotas at their exact edges, registration rules and the final
 * drain. Time comes from a manual clock that moves when a test advances it, so leases and
 * deadlines can be hit to the millisecond.
 */
#include "broker_worker/base/admission.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/manual_env.h"

namespace morix::runtime {
namespace {

using std::chrono::milliseconds;

// The fixture's state and the credentials made by Cred share this epoch; a credential with a
// different one is refused.
const std::string kEpoch(64, 'e');

// A job that names itself, so tests can follow it through the queues.
struct Tag final : JobPayload {
  explicit Tag(std::string n) : name(std::move(n)) {}
  std::string name;
};

JobRequest Request(const std::string& name, uint32_t id = 1) {
  JobRequest r;
  r.id = id;
  r.payload = std::make_unique<Tag>(name);
  return r;
}

// The cast is unchecked. It holds because Request gives each job of these tests a Tag as its
// payload.
std::string NameOf(const TakenJob& job) { return static_cast<const Tag&>(*job.request.payload).name; }

std::string Secret(char c) { return std::string(64, c); }
SessionCredential Cred(char c) { return SessionCredential(kEpoch, Secret(c)); }

struct Fixture {
  ManualEnv env;
  AdmissionState state;
  explicit Fixture(QueueLimits limits = {}) : state(kEpoch, limits) {}

  void Grant(const std::string& agent, char secret, uint64_t lease_ms = 60000, uint64_t max_jobs = 8,
             uint64_t max_bytes = 4096) {
    auto r = RegisterTransportGrant(state, env, agent, Cred(secret), max_jobs, max_bytes, lease_ms);
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(r) << agent;
  }
  BrokerResult<JobStatusHandle> Submit(char secret, const std::string& name, uint64_t length = 10,
                                       uint64_t wait_ms = 1000) {
    return SubmitAgentJob(state, env, Cred(secret), Request(name), length, wait_ms);
  }
  void Host(const std::string& name, uint64_t bytes = 10) {
    ASSERT_TRUE(SubmitHostJob(state, env, Request(name), bytes, 1000));
  }
  // The names of the jobs the owner takes, in order, with their decisions.
  std::vector<std::string> TakeAll() {
    std::vector<std::string> out;
    // The taken job is destroyed at the end of each pass, which releases it. A test that needs to
    // see a job while it is dispatched must call TakeNextJob itself and hold the result.
    while (auto next = TakeNextJob(state, env)) {
      std::string name = NameOf(next->job);
      if (next->decision == Dispatch::kExpired) name += ":expired";
      if (next->decision == Dispatch::kCancelled) name += ":cancelled";
      out.push_back(name);
    }
    return out;
  }
};

TEST(FairChoice, HostFirstThenAlternateWithGrantsInTurn) {
  Fixture f;
  f.Grant("a", 'a');
  f.Grant("b", 'b');
  f.Grant("c", 'c');
  ASSERT_TRUE(f.Submit('a', "a1"));
  ASSERT_TRUE(f.Submit('a', "a2"));
  ASSERT_TRUE(f.Submit('b', "b1"));
  ASSERT_TRUE(f.Submit('c', "c1"));
  f.Host("h1");
  // Nothing taken yet: the host goes first. Then strictly alternating, with
  // a's second job only after b and c had their turns.
  auto first = TakeNextJob(f.state, f.env);
  ASSERT_TRUE(first);
  EXPECT_EQ(NameOf(first->job), "h1");
  f.Host("h2");
  // The host had the last turn with h1, so a1 comes next, then h2. The host queue is now empty and
  // the grants go on in ring order: b1, c1, and a2 last, since a went to the back after a1.
  EXPECT_EQ(f.TakeAll(), (std::vector<std::string>{"a1", "h2", "b1", "c1", "a2"}));
  // A grant without queued jobs holds no place in the ring.
  EXPECT_TRUE(f.state.turn_ring.empty());
}

TEST(FairChoice, AfterAHostJobTheAgentsComeFirst) {
  // The example of the owner's rule: last taken was the host's, a host job and
  // one job each of A, B and C wait.
  Fixture f;
  // The first pair fixes the element type of the list, and the braced ones after it convert to
  // that type.
  for (auto [agent, s] : {std::pair{"a", 'a'}, {"b", 'b'}, {"c", 'c'}}) f.Grant(agent, s);
  f.Host("h0");
  EXPECT_EQ(f.TakeAll(), std::vector<std::string>{"h0"});
  for (auto [s, name] : {std::pair{'a', "A"}, {'b', "B"}, {'c', "C"}}) ASSERT_TRUE(f.Submit(s, name));
  f.Host("h");
  // h0 was the last job taken, so an agent goes first and the host second. With no further host
  // job, B and C follow each other directly.
  EXPECT_EQ(f.TakeAll(), (std::vector<std::string>{"A", "h", "B", "C"}));
}

TEST(FairChoice, GrantLeavesTheRingAndReentersAtTheEnd) {
  Fixture f;
  f.Grant("a", 'a');
  f.Grant("b", 'b');
  ASSERT_TRUE(f.Submit('a', "a1"));
  ASSERT_TRUE(f.Submit('b', "b1"));
  EXPECT_EQ(f.TakeAll().front(), "a1");  // takes a1, then b1
  ASSERT_TRUE(f.Submit('b', "b2"));
  ASSERT_TRUE(f.Submit('a', "a2"));
  // Both grants left the ring when their queues ran empty. b submitted first afterwards and so
  // stands ahead of a, whatever the order was before.
  EXPECT_EQ(f.TakeAll(), (std::vector<std::string>{"b2", "a2"}));
}

// The quick test for "one job queued" against a count of every queue, over
// random submits, takes and grant removals.
TEST(FairChoice, OneQueuedJobAgreesWithACountOfEveryQueue) {
  // A fixed seed makes a failing step repeat in the next run.
  std::mt19937 rng(5);
  Fixture f;
  const std::string agents = "abc";
  for (char a : agents) f.Grant(std::string(1, a), a, 60000, 4);
  auto count = [&] {
    size_t n = f.state.host_queue.size();
    for (const auto& [id, grant] : f.state.grants) n += grant.queue.size();
    return n;
  };
  for (int step = 0; step < 2000; ++step) {
    // Of ten picks, four submit for an agent, two submit for the host, three take a job and one
    // replaces a grant. Submits may fail on a quota and takes may find nothing; the results are
    // dropped because the comparison below has to hold either way.
    unsigned pick = rng() % 10;
    if (pick < 4) {
      char a = agents[rng() % agents.size()];
      (void)f.Submit(a, "j");
    } else if (pick < 6) {
      (void)SubmitHostJob(f.state, f.env, Request("h"), 10, 1000);
    } else if (pick < 9) {
      (void)TakeNextJob(f.state, f.env);
    } else {
      char a = agents[rng() % agents.size()];
      (void)RemoveAgentTransportGrants(f.state, f.env, std::string(1, a));
      // Granted again at once, so that later submits for this agent have a grant to go to.
      f.Grant(std::string(1, a), a, 60000, 4);
    }
    ASSERT_EQ(HasOneQueuedJob(f.state), count() == 1) << "step " << step;
  }
}

TEST(Dispatch, DeadlineEdgesAndAbandonedJobs) {
  Fixture f;
  f.Grant("a", 'a');
  // Counting from the start of the test, the deadlines are 100 ms for this job, 150 for "before"
  // (50 + 100), 100 for "gone" (50 + 50) and 1050 for "gone-early".
  auto at_deadline = f.Submit('a', "at-deadline", 1, 100);
  f.env.Advance(milliseconds(50));
  auto before_deadline = f.Submit('a', "before", 1, 100);
  auto abandoned_and_expired = f.Submit('a', "gone", 1, 50);
  auto abandoned = f.Submit('a', "gone-early", 1, 1000);
  ASSERT_TRUE(at_deadline && before_deadline && abandoned_and_expired && abandoned);
  // The submitter gives up by moving the shared status from queued to abandoned. The job itself
  // stays in its queue until the owner takes it.
  EXPECT_TRUE((*abandoned_and_expired)->Change(JobState::kQueued, JobState::kAbandoned));
  EXPECT_TRUE((*abandoned)->Change(JobState::kQueued, JobState::kAbandoned));
  f.env.Advance(milliseconds(50));  // exactly the first job's deadline
  // At 100 ms a job whose deadline is 100 has already expired. "gone" has the same deadline but
  // was abandoned, and cancelled wins over expired.
  EXPECT_EQ(f.TakeAll(), (std::vector<std::string>{"at-deadline:expired", "before", "gone:cancelled",
                                                   "gone-early:cancelled"}));
  EXPECT_EQ((*at_deadline)->Load(), JobState::kAbandoned);
  // "before" was run and its taken job released: finished.
  EXPECT_EQ((*before_deadline)->Load(), JobState::kFinished);
}

TEST(Dispatch, QueueWaitIsMeasuredAtTheTake) {
  Fixture f;
  ASSERT_TRUE(SubmitHostJob(f.state, f.env, Request("h"), 10, 10000));
  f.env.now += std::chrono::microseconds(1500000) + std::chrono::nanoseconds(999);
  auto next = TakeNextJob(f.state, f.env);
  ASSERT_TRUE(next);
  // The 999 extra nanoseconds are cut off, not rounded up to 1500001.
  EXPECT_EQ(DurationMicros(next->job.queue_wait), 1500000u);
  EXPECT_EQ(next->decision, Dispatch::kRun);
  EXPECT_EQ(next->job.status()->Load(), JobState::kDispatched);
  EXPECT_TRUE(next->job.request.host);
  // The bytes are given back at the take, while the job is still held by `next`.
  EXPECT_EQ(f.state.queued_host_bytes, 0u);
}

TEST(Admission, AgentQuotasAtTheirEdges) {
  QueueLimits limits;
  // A grant may ask for at most half of the broker's limits, here 3 of 6 jobs and 100 of 200
  // bytes, so a and b are both as large as allowed.
  limits.max_agent_jobs = 6;
  limits.max_agent_bytes = 200;
  limits.max_wait_ms = 5000;
  Fixture f(limits);
  f.Grant("a", 'a', 60000, 3, 100);
  f.Grant("b", 'b', 60000, 3, 100);
  // Exactly filling the grant's byte quota is admitted, one byte more is not.
  ASSERT_TRUE(f.Submit('a', "a1", 60));
  // 60 + 41 is 101, one over the grant's 100 bytes. The refused job leaves the count at 60, so the
  // 40 below still fit.
  EXPECT_EQ(f.Submit('a', "a2", 41).error(), BrokerError::kQuota);
  ASSERT_TRUE(f.Submit('a', "a2", 40));
  EXPECT_EQ(f.Submit('a', "a3", 1).error(), BrokerError::kQuota);  // a's bytes are full
  ASSERT_TRUE(f.Submit('b', "b1", 1));
  ASSERT_TRUE(f.Submit('b', "b2", 1));
  ASSERT_TRUE(f.Submit('b', "b3", 1));
  EXPECT_EQ(f.Submit('b', "b4", 1).error(), BrokerError::kQuota);  // b's job quota
  // 100 bytes for a and 3 for b. Adding both makes the check independent of which grant id sorts
  // first.
  EXPECT_EQ(f.state.grants.begin()->second.queued_bytes + std::next(f.state.grants.begin())->second.queued_bytes,
            103u);
  // wait_ms: 1 and max_wait_ms pass the rule, 0 and one more do not.
  Fixture g(limits);
  g.Grant("a", 'a', 60000, 3, 100);
  EXPECT_EQ(g.Submit('a', "x", 1, 0).error(), BrokerError::kInvalidInput);
  EXPECT_EQ(g.Submit('a', "x", 1, 5001).error(), BrokerError::kInvalidInput);
  EXPECT_TRUE(g.Submit('a', "x", 1, 5000));
  EXPECT_TRUE(g.Submit('a', "x", 1, 1));
}

TEST(Admission, GlobalQuotasCountEveryGrant) {
  QueueLimits limits;
  limits.max_agent_jobs = 4;
  limits.max_agent_bytes = 100;
  Fixture f(limits);
  f.Grant("a", 'a', 60000, 2, 50);
  f.Grant("b", 'b', 100, 2, 50);
  f.Grant("c", 'c', 60000, 2, 50);
  ASSERT_TRUE(f.Submit('a', "a1", 30));
  ASSERT_TRUE(f.Submit('b', "b1", 50));
  // b's lease ends; its queued job still counts against the broker's bytes.
  f.env.Advance(milliseconds(100));
  // The lease of 100 ms is over at exactly 100 ms, not one later.
  EXPECT_EQ(f.Submit('b', "b2", 1).error(), BrokerError::kAccessDenied);
  // 30 + 50 + 21 is 101. c's own quota of 50 would allow it, so the refusal comes from the
  // broker's total.
  EXPECT_EQ(f.Submit('c', "c1", 21).error(), BrokerError::kQuota);
  ASSERT_TRUE(f.Submit('c', "c1", 20));  // exactly the broker's 100 bytes
  // A job of no bytes still fits when the byte quota is full, but it takes up a job slot.
  ASSERT_TRUE(f.Submit('a', "a2", 0));
  // c holds one of its two jobs, so what refuses this one is the broker's limit of four.
  EXPECT_EQ(f.Submit('c', "c2", 0).error(), BrokerError::kQuota);  // four jobs queued in all
}

TEST(Admission, SubmitRefusesStrangers) {
  Fixture f;
  f.Grant("a", 'a');
  // The secret is a registered one, but under another epoch it doesn't open the grant.
  EXPECT_EQ(SubmitAgentJob(f.state, f.env, SessionCredential(std::string(64, 'f'), Secret('a')), Request("x"), 1, 10)
                .error(),
            BrokerError::kAccessDenied);
  EXPECT_EQ(f.Submit('b', "x").error(), BrokerError::kAccessDenied);
  // The same secret with its first digit in upper case. Secrets have to match in their lower-case
  // form, even where the hex value would be equal.
  EXPECT_EQ(SubmitAgentJob(f.state, f.env, SessionCredential(kEpoch, "A" + Secret('a').substr(1)), Request("x"), 1, 10)
                .error(),
            BrokerError::kAccessDenied);
  EXPECT_TRUE(f.state.turn_ring.empty());
}

TEST(Admission, DeadlineIsTheLeaseEndWhenThatComesFirst) {
  Fixture f;
  f.Grant("a", 'a', 100);
  ASSERT_TRUE(f.Submit('a', "short-lease", 1, 5000));
  f.env.Advance(milliseconds(100));
  // The lease ends after 100 ms, long before the 5000 ms the submit was willing to wait.
  EXPECT_EQ(f.TakeAll(), std::vector<std::string>{"short-lease:expired"});
}

TEST(Registration, RulesInOrder) {
  QueueLimits limits;  // 1024 jobs, 32 MiB
  Fixture f(limits);
  // Turns the result around for short checks: nullopt when the grant was registered, else the
  // error.
  auto reg = [&](const std::string& key, const SessionCredential& c, uint64_t jobs, uint64_t bytes, uint64_t lease) {
    auto r = RegisterTransportGrant(f.state, f.env, key, c, jobs, bytes, lease);
    return r ? std::optional<BrokerError>() : std::optional<BrokerError>(r.error());
  };
  // Exactly half of the 1024 jobs and of the 32 MiB is allowed; the next two lines go one over in
  // each.
  EXPECT_EQ(reg("a", Cred('a'), 512, 16777216, 1), std::nullopt);
  EXPECT_EQ(reg("b", Cred('b'), 513, 1, 1), BrokerError::kInvalidInput);
  EXPECT_EQ(reg("b", Cred('b'), 1, 16777217, 1), BrokerError::kInvalidInput);
  EXPECT_EQ(reg("", Cred('b'), 1, 1, 1), BrokerError::kInvalidInput);
  // 129 characters is one too many; a key of 128 is accepted further down, together with the
  // longest lease of 86400000 ms, one day.
  EXPECT_EQ(reg(std::string(129, 'k'), Cred('b'), 1, 1, 1), BrokerError::kInvalidInput);
  EXPECT_EQ(reg("with space", Cred('b'), 1, 1, 1), BrokerError::kInvalidInput);
  EXPECT_EQ(reg("b", Cred('b'), 1, 1, 0), BrokerError::kInvalidInput);
  EXPECT_EQ(reg("b", Cred('b'), 1, 1, 86400001), BrokerError::kInvalidInput);
  EXPECT_EQ(reg("b", SessionCredential(std::string(64, '0'), Secret('b')), 1, 1, 1), BrokerError::kAccessDenied);
  EXPECT_EQ(reg("b", SessionCredential(kEpoch, "nothex"), 1, 1, 1), BrokerError::kAccessDenied);
  EXPECT_EQ(reg("b", Cred('a'), 1, 1, 1), BrokerError::kQuota);  // that grant id is registered
  EXPECT_EQ(reg(std::string(128, 'k'), Cred('b'), 1, 1, 86400000), std::nullopt);
  QueueLimits three;
  three.max_agent_jobs = 3;
  Fixture g(three);
  // Half of 3 rounds down to 1, so a grant for 2 jobs is refused.
  EXPECT_FALSE(RegisterTransportGrant(g.state, g.env, "a", Cred('a'), 2, 1, 1));
  EXPECT_TRUE(RegisterTransportGrant(g.state, g.env, "a", Cred('a'), 1, 1, 1));
}

TEST(Registration, ReplacingAGrantReturnsItsJobsAndFreesItsTurn) {
  QueueLimits limits;
  limits.max_agents = 2;
  Fixture f(limits);
  f.Grant("a", 'a');
  f.Grant("b", 'b', 100);
  auto s1 = f.Submit('a', "a1");
  auto s2 = f.Submit('a', "a2");
  ASSERT_TRUE(f.Submit('b', "b1"));
  ASSERT_TRUE(s1 && s2);
  // A third agent is refused while a and b hold grants.
  EXPECT_EQ(RegisterTransportGrant(f.state, f.env, "c", Cred('c'), 1, 1, 100).error(), BrokerError::kQuota);
  // Granting a again is a replacement: allowed at max_agents.
  auto replaced = RegisterTransportGrant(f.state, f.env, "a", Cred('d'), 8, 4096, 1000);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->size(), 2u);
  // The queued jobs come back to the caller in the order they were submitted, so that they can
  // still be answered.
  EXPECT_EQ(NameOf((*replaced)[0]), "a1");
  EXPECT_EQ(NameOf((*replaced)[1]), "a2");
  EXPECT_EQ((*s1)->Load(), JobState::kAbandoned);
  EXPECT_EQ(f.Submit('a', "old-secret").error(), BrokerError::kAccessDenied);
  // a's turn went with its old grant; b's place is the one left.
  EXPECT_EQ(f.state.turn_ring.size(), 1u);
  // Once b's lease has ended, removing the expired grants makes room for c.
  f.env.Advance(milliseconds(100));
  auto expired = RemoveExpiredTransportGrants(f.state, f.env);
  // b's lease of 100 ms has just ended, while a's new grant runs for 1000 and stays.
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(NameOf(expired[0]), "b1");
  EXPECT_TRUE(f.state.turn_ring.empty());
  EXPECT_TRUE(RegisterTransportGrant(f.state, f.env, "c", Cred('c'), 1, 1, 100));
  EXPECT_TRUE(RemoveAgentTransportGrants(f.state, f.env, "nobody").empty());
}

TEST(Admission, HostQueueRules) {
  QueueLimits limits;
  limits.max_host_jobs = 2;
  limits.max_host_bytes = 100;
  Fixture f(limits);
  EXPECT_TRUE(SubmitHostJob(f.state, f.env, Request("h1"), 60, 10));
  EXPECT_EQ(SubmitHostJob(f.state, f.env, Request("h2"), 41, 10).error(), BrokerError::kQuota);
  EXPECT_TRUE(SubmitHostJob(f.state, f.env, Request("h2"), 40, 10));
  // The bytes would fit, but two jobs are already queued.
  EXPECT_EQ(SubmitHostJob(f.state, f.env, Request("h3"), 0, 10).error(), BrokerError::kQuota);
  EXPECT_EQ(f.state.queued_host_bytes, 100u);
  // The wait is invalid too, yet the full queue is reported first. After TakeAll the same call
  // gets as far as the wait and fails on that.
  EXPECT_EQ(SubmitHostJob(f.state, f.env, Request("h3"), 1, std::numeric_limits<uint64_t>::max()).error(),
            BrokerError::kQuota);
  f.TakeAll();
  EXPECT_EQ(SubmitHostJob(f.state, f.env, Request("h3"), 1, std::numeric_limits<uint64_t>::max()).error(),
            BrokerError::kInvalidInput);
}

TEST(Drain, GrantsInIdOrderThenTheHost) {
  Fixture f;
  f.Grant("z", 'a');  // grant ids, not agent keys, give the order
  f.Grant("y", 'b');
  f.Host("h");
  ASSERT_TRUE(f.Submit('b', "b1"));
  ASSERT_TRUE(f.Submit('a', "a1"));
  ASSERT_TRUE(f.Submit('a', "a2"));
  std::string id_a = *ComputeGrantId(kEpoch, Secret('a'));
  std::string id_b = *ComputeGrantId(kEpoch, Secret('b'));
  std::vector<std::string> expected =
      id_a < id_b ? std::vector<std::string>{"a1", "a2", "b1", "h"} : std::vector<std::string>{"b1", "a1", "a2", "h"};
  f.env.Advance(milliseconds(5));
  std::vector<TakenJob> drained = DrainQueuedJobs(f.state, f.env);
  std::vector<std::string> names;
  for (const TakenJob& j : drained) {
    names.push_back(NameOf(j));
    EXPECT_EQ(j.status()->Load(), JobState::kAbandoned);
    // The clock stood still during the submits, so the wait is the same 5 ms for all four jobs.
    EXPECT_EQ(j.queue_wait, milliseconds(5));
  }
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(f.state.grants.empty());
  EXPECT_TRUE(f.state.turn_ring.empty());
  EXPECT_TRUE(f.state.host_queue.empty());
  EXPECT_EQ(f.state.queued_host_bytes, 0u);
}

}  // namespace
}  // namespace morix::runtime
