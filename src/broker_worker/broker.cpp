// The host channel: the first line starts the broker, every later line is
// admitted into the host queue and answered with the owner's reply, one line
// in flight at a time; the owner runs each on the CPU that read it and writes
// short replies to a host pipe itself, and after such a reply reads the
// next lines itself while it has nothing else to do (see HostIntake).
// Every end after the hello runs the stop sequence, and
// the process then ends here with `_exit`, so no static destructor races the
// detached client threads that may still be running.
#include "broker_worker/broker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "broker/commands/host_intake.h"
#include "broker/commands/host_request.h"
#include "broker_worker/base/envelope.h"
#include "broker_worker/base/shared.h"
#include "broker_worker/startup_internal.h"
#include "broker_worker/threads_internal.h"
#include "protocol/line_io.h"

namespace morix::runtime {
namespace {

ProcessError TransportError() { return ProcessError{0, std::string(kBrokerTransportUnavailable)}; }

// One reply line: the envelope, a line feed, in one write.
ProcessResult WriteHostResponse(int out_fd, ReplyPayload payload) {
  payload.bytes.push_back('\n');
  if (int e = protocol::WriteAll(out_fd, payload.bytes)) return OsError(e);
  return std::nullopt;
}

// How long a host job runs on the host thread's CPU before the owner may
// move off it again: a longer job outlives the cache it was placed for, and
// must not stay on a CPU that others have since made busy.
constexpr std::chrono::milliseconds kPlacedJobWait{2};

// Lines shorter than this leave the owner where it is: moving it costs two
// system calls and a migration, more than a short command gains in cache,
// and the host thread's short look catches its reply sooner than a wake-up.
constexpr size_t kPlacedLineBytes = 1024;

// Waits for the owner's reply to a queued job and writes it. When the owner
// writes replies to the pipe itself (see DeliverJobReply), the host thread's
// wake-up is off the host's path, so it sleeps without a short look first
// and writes only what the owner left, line feed included. An unplaced job
// is short: its reply is awaited with the short look first.
ProcessResult RelayOwnerReply(BrokerShared& shared, ReplyReceiver& receiver, CpuFollower* placement, int out_fd) {
  std::optional<ReplyPayload> reply;
  if (!placement) reply = receiver.Wait();
  for (std::chrono::nanoseconds slice = kPlacedJobWait; placement;) {
    ReplyWait w = receiver.WaitFor(slice);
    if (w.status == ReplyWaitStatus::kReply) {
      reply = std::move(w.payload);
      break;
    }
    if (w.status == ReplyWaitStatus::kClosed) break;
    placement->Release();
    slice = std::chrono::seconds(60);
  }
  if (placement) placement->Release();
  if (!reply) return TransportError();
  if (shared.host_reply_pipe < 0) return WriteHostResponse(out_fd, std::move(*reply));
  if (int e = protocol::WriteAll(out_fd, reply->bytes)) return OsError(e);
  return std::nullopt;
}

bool IsPipe(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The host loop after the hello; returns how the channel ended. Each turn
// starts from the step the owner handed over, or reads a line itself.
ProcessResult ServeHost(BrokerShared& shared, protocol::LineReader& reader, broker::HostRequestReader& parser,
                        int out_fd, CpuFollower& placement, broker::HostIntake& intake) {
  protocol::PaddedBuffer line;
  broker::HostStep step;
  for (;;) {
    CpuFollower* placed = nullptr;
    if (step.kind == broker::HostStep::Kind::kRead) {
      switch (reader.Next(line)) {
        case protocol::LineStatus::kLine: break;
        case protocol::LineStatus::kEnd: return std::nullopt;
        case protocol::LineStatus::kError: return OsError(reader.error_number());
        default: return TransportError();
      }
      step = broker::AdmitHostLine(shared, parser, line);
      if (step.kind == broker::HostStep::Kind::kQueued) {
        if (line.size() >= kPlacedLineBytes) placed = &placement;
        if (placed) placed->Follow();
        WakeOwner(shared);
      }
    }
    switch (step.kind) {
      case broker::HostStep::Kind::kRead:
      case broker::HostStep::Kind::kTransport: return TransportError();
      case broker::HostStep::Kind::kRefused:
        if (ProcessResult r = WriteHostResponse(out_fd, std::move(*step.refusal))) return r;
        break;
      case broker::HostStep::Kind::kQueued:
        if (ProcessResult r = RelayOwnerReply(shared, step.receiver, placed, out_fd)) return r;
        break;
    }
    if (step.close) return std::nullopt;
    step = intake.AwaitReading();
  }
}

[[noreturn]] void EndProcess(const ProcessResult& result) {
  if (result) protocol::WriteAll(STDERR_FILENO, ErrorLine(*result));
  ::_exit(result ? 1 : 0);
}

}  // namespace

ProcessResult RunBroker(int in_fd, int out_fd) {
  protocol::LineReader reader(in_fd, kMaxFrameBytes);
  broker::HostRequestReader parser;
  broker::HostIntake intake(reader, parser, in_fd);
  protocol::PaddedBuffer line;
  switch (reader.Next(line)) {
    case protocol::LineStatus::kLine: break;
    case protocol::LineStatus::kEnd: return std::nullopt;
    case protocol::LineStatus::kError: return OsError(reader.error_number());
    default: return TransportError();
  }
  std::optional<broker::HostRequest> first = parser.Read(line);
  if (!first) return TransportError();
  const uint32_t id = first->id;
  Result<BrokerRuntime, BrokerErrorCode> started = StartBroker(SystemEnv(), std::move(first->command), &intake);
  if (!started) {
    std::optional<ReplyPayload> refusal = EncodeErrorResponse(id, started.error());
    if (!refusal) return TransportError();
    return WriteHostResponse(out_fd, std::move(*refusal));
  }
  BrokerRuntime& rt = *started;
  std::optional<std::string> hello = EncodeResponseEnvelope(id, Outcome::Ok(std::move(rt.hello)), 0, 0, kHostReplyBound);
  ProcessResult result;
  if (!hello) {
    result = TransportError();
  } else {
    result = WriteHostResponse(out_fd, ReplyPayload{std::move(*hello), std::nullopt});
    // Before the first job: the admission lock orders it for the owner.
    if (IsPipe(out_fd)) rt.shared->host_reply_pipe = out_fd;
    if (!result) {
      // Each host job runs on the CPU that read its line, where the line
      // and the parsed command are still in cache and where the host thread
      // is about to sleep; left to itself the owner wakes where it last ran,
      // on a busy machine a CPU others have used since.
      CpuFollower placement(rt.owner->handle());
      result = ServeHost(*rt.shared, reader, parser, out_fd, placement, intake);
    }
  }
  StopBroker(rt);
  EndProcess(result);
}

}  // namespace morix::runtime
