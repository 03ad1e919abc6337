#include "broker/commands/host_intake.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <variant>

#include "broker/commands/jobs.h"
#include "broker_worker/base/envelope.h"
#include "broker_worker/base/spin.h"

namespace morix::broker {

using runtime::BrokerShared;
using runtime::ReplyPayload;
using runtime::ReplySender;

HostStep AdmitHostLine(BrokerShared& shared, HostRequestReader& parser, const protocol::PaddedBuffer& line) {
  HostStep step;
  step.kind = HostStep::Kind::kTransport;
  std::optional<HostRequest> request = parser.Read(line);
  if (!request) return step;
  step.close = std::holds_alternative<host::Close>(request->command);
  auto [sender, receiver] = runtime::MakeReplyChannel();
  runtime::JobRequest job;
  job.reply = std::move(sender);
  job.id = request->id;
  job.host = true;
  job.payload = std::make_unique<HostJob>(std::move(request->command));
  {
    std::lock_guard<std::mutex> lock(shared.admission_mutex);
    if (shared.closing.load(std::memory_order_acquire)) return step;
    runtime::BrokerStatus admitted =
        runtime::SubmitHostJob(shared.admission, shared.env, std::move(job), line.size(), shared.host_wait_ms);
    if (!admitted) {
      step.refusal = runtime::EncodeErrorResponse(request->id, runtime::MapBrokerError(admitted.error()));
      if (step.refusal) step.kind = HostStep::Kind::kRefused;
      return step;
    }
  }
  step.kind = HostStep::Kind::kQueued;
  step.receiver = std::move(receiver);
  return step;
}

HostStep HostIntake::AwaitReading() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !owner_reads_; });
  std::optional<HostStep> handed = std::move(handed_);
  handed_.reset();
  return handed ? std::move(*handed) : HostStep{};
}

void HostIntake::HandBack(HostStep step) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    handed_ = std::move(step);
    owner_reads_ = false;
  }
  cv_.notify_one();
}

bool HostIntake::OwnerWait(BrokerShared& shared, std::unique_lock<std::mutex>& lock) {
  if (ended_ || in_flight_ || shared.owner_poll_fd < 0) return false;
  {
    std::lock_guard<std::mutex> held(mu_);
    if (!owner_reads_) return false;
  }
  for (;;) {
    if (reader_.HasBufferedLine()) break;
    if (reader_.buffered_bytes() > kOwnerLineBytes) {
      HandBack(HostStep{});
      return true;
    }
    // The flag goes up under the admission lock before the last look, so a
    // job queued after that look finds it and wakes the poll.
    shared.owner_polls.store(true, std::memory_order_seq_cst);
    if (runtime::HasQueuedJob(shared.admission) || shared.closing.load(std::memory_order_acquire)) {
      shared.owner_polls.store(false, std::memory_order_relaxed);
      return true;
    }
    lock.unlock();
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {shared.owner_poll_fd, POLLIN, 0}};
    // The host's next line often follows its reply within tens of
    // microseconds, and waking from poll costs about as much again: look
    // briefly before sleeping, as the owner does before its other waits.
    const auto until = std::chrono::steady_clock::now() + runtime::kSpinBeforeSleep;
    int ready;
    do {
      ready = ::poll(fds, 2, 0);
    } while ((ready == 0 || (ready < 0 && errno == EINTR)) && std::chrono::steady_clock::now() < until);
    while (ready == 0 || (ready < 0 && errno == EINTR)) ready = ::poll(fds, 2, -1);
    lock.lock();
    shared.owner_polls.store(false, std::memory_order_relaxed);
    if (ready < 0) {  // cannot wait here: the host thread reads again
      HandBack(HostStep{});
      return true;
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      while (::read(shared.owner_poll_fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      return true;
    }
    // An end, an error or a closed input is the host thread's to report.
    if (fds[0].revents != 0 && !reader_.ReadAvailable()) {
      HandBack(HostStep{});
      return true;
    }
  }
  lock.unlock();
  protocol::LineStatus status = reader_.Next(line_);
  HostStep step;
  // A buffered line feed within the owner's size makes a whole line; the
  // other statuses cannot come here and end the channel if they do.
  step.kind = HostStep::Kind::kTransport;
  if (status == protocol::LineStatus::kLine) step = AdmitHostLine(shared, parser_, line_);
  line_.clear();
  if (step.kind == HostStep::Kind::kQueued) {
    in_flight_ = std::move(step);
  } else {
    HandBack(std::move(step));
  }
  lock.lock();
  return true;
}

void HostIntake::OwnerBusy() {
  if (in_flight_) return;
  bool reads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reads = owner_reads_;
  }
  if (reads) HandBack(HostStep{});
}

void HostIntake::SendHostReply(BrokerShared& shared, ReplySender& sender, std::optional<ReplyPayload> payload,
                               bool close) {
  const bool written = payload && payload->bytes.empty();
  if (!in_flight_) {
    // The host thread's line: it learns who reads next once it has this
    // reply, so the choice is made before the reply goes. With other work
    // waiting the owner would hand reading straight back: it leaves it.
    if (written && !close && !ended_ && shared.owner_poll_fd >= 0) {
      bool idle;
      {
        std::lock_guard<std::mutex> lock(shared.admission_mutex);
        idle = !shared.closing.load(std::memory_order_acquire) && !runtime::HasQueuedJob(shared.admission);
      }
      if (idle) {
        std::lock_guard<std::mutex> lock(mu_);
        owner_reads_ = true;
      }
    }
    if (payload) sender.Send(std::move(*payload));
    sender.Close();
    return;
  }
  if (payload) sender.Send(std::move(*payload));
  sender.Close();
  HostStep step = std::move(*in_flight_);
  in_flight_.reset();
  // The owner's own line: answered in full, it reads on; else the host
  // thread writes the reply (or ends without one) and goes on from there.
  if (written && !close) return;
  HandBack(std::move(step));
}

void HostIntake::OwnerEnds() {
  ended_ = true;
  if (in_flight_) {
    HostStep step = std::move(*in_flight_);
    in_flight_.reset();
    HandBack(std::move(step));
    return;
  }
  OwnerBusy();
}

}  // namespace morix::broker
