#include "broker_worker/base/shared.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace morix::runtime {
namespace {

// Writes `line` whole when that cannot block, and clears it; otherwise
// leaves all of it. A write of at most PIPE_BUF bytes into a pipe with room
// is whole, and poll tells whether there is room (a pipe without a reader
// reports an error instead and is left to the host thread as well).
void WriteShortLineNow(int pipe_fd, std::string& line) {
  if (line.size() > PIPE_BUF) return;
  pollfd p{pipe_fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1 || p.revents != POLLOUT) return;
  ssize_t n;
  do {
    n = ::write(pipe_fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) {
    line.clear();
  } else if (n > 0) {
    line.erase(0, static_cast<size_t>(n));  // not for a pipe; the rest is still owed
  }
}

// Wakes an owner that waits in poll for a host line; a full counter (never
// reached) or a failed write still leaves the descriptor readable.
void PokePollingOwner(BrokerShared& shared) {
  if (!shared.owner_polls.load(std::memory_order_seq_cst)) return;
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(shared.owner_poll_fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

int MakeOwnerPollFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

BrokerShared::~BrokerShared() {
  if (owner_poll_fd >= 0) ::close(owner_poll_fd);
}

void SignalShutdown(BrokerShared& shared) {
  {
    std::lock_guard<std::mutex> lock(shared.admission_mutex);
    shared.closing.store(true, std::memory_order_release);
    shared.wake_counter.fetch_add(1, std::memory_order_acq_rel);
  }
  shared.owner_wake.notify_all();
  PokePollingOwner(shared);
}

void WakeOwner(BrokerShared& shared) {
  shared.wake_counter.fetch_add(1, std::memory_order_seq_cst);
  shared.owner_wake.notify_one();
  PokePollingOwner(shared);
}

void AlertOwner(BrokerShared& shared) {
  shared.owner_alerts.fetch_add(1, std::memory_order_seq_cst);
  shared.owner_wake.notify_one();
  PokePollingOwner(shared);
}

std::optional<ReplyPayload> BuildJobReply(BrokerShared& shared, const JobRequest& request, const Outcome& outcome,
                                          uint64_t queue_us, uint64_t service_us) {
  size_t bound = request.host ? kHostReplyBound : kAgentReplyBound;
  std::optional<std::string> bytes = EncodeResponseEnvelope(request.id, outcome, queue_us, service_us, bound);
  if (!bytes) return std::nullopt;
  ReplyPayload payload{std::move(*bytes), std::nullopt};
  if (!request.host) {
    payload.reservation = Reserve(shared.outbound, payload.bytes.size());
    if (!payload.reservation) return std::nullopt;
  } else if (shared.host_reply_pipe >= 0) {
    payload.bytes.push_back('\n');
    WriteShortLineNow(shared.host_reply_pipe, payload.bytes);
  }
  return payload;
}

void DeliverJobReply(BrokerShared& shared, JobRequest request, const Outcome& outcome, uint64_t queue_us,
                     uint64_t service_us) {
  std::optional<ReplyPayload> payload = BuildJobReply(shared, request, outcome, queue_us, service_us);
  // Without one, `request.reply` closes without a reply as it goes.
  if (payload) request.reply.Send(std::move(*payload));
}

void ReplyJobError(BrokerShared& shared, TakenJob job, BrokerErrorCode code) {
  DeliverJobReply(shared, std::move(job.request), Outcome::Error(code, false), DurationMicros(job.queue_wait), 0);
}

std::optional<BudgetReservation> AcquireAgentConnectionSlot(BrokerShared& shared, std::string_view grant_id) {
  std::lock_guard<std::mutex> lock(shared.connection_budget_mutex);
  auto& map = shared.connection_budgets;
  for (auto it = map.begin(); it != map.end();) {
    it = it->second.expired() ? map.erase(it) : std::next(it);
  }
  std::shared_ptr<UsageBudget> budget;
  auto it = map.find(grant_id);
  if (it != map.end()) budget = it->second.lock();
  if (!budget) {
    budget = UsageBudget::New(shared.transport.max_connections_per_agent);
    map.insert_or_assign(std::string(grant_id), budget);
  }
  return Reserve(budget, 1);
}

}  // namespace morix::runtime
