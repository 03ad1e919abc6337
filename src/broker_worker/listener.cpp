#include "broker_worker/listener_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "broker/commands/agent_request.h"
#include "broker/commands/jobs.h"
#include "broker_worker/base/handshake.h"
#include "broker_worker/threads_internal.h"
#include "broker_worker/transport_internal.h"

namespace morix::runtime {
namespace {

constexpr auto kReplySlice = std::chrono::milliseconds(10);

#if defined(__SANITIZE_ADDRESS__)
#define MORIX_CLIENT_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORIX_CLIENT_STACK_SANITIZED 1
#endif
#endif

// A client thread's stack. Its deepest path touched 16 KiB in the
// end-to-end tests (the request reader counts nesting without recursing);
// 256 KiB leaves a wide margin. A stack this size, not glibc's 8 MiB, costs
// less to start and to give back at exit, and many of them fit glibc's cache
// of free stacks when many agents connect at once. Sanitizer frames are
// several times larger.
#ifdef MORIX_CLIENT_STACK_SANITIZED
constexpr size_t kClientThreadStack = size_t{4} << 20;
#else
constexpr size_t kClientThreadStack = size_t{256} << 10;
#endif

bool IsLoopbackPeer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return std::memcmp(&in6.sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Waits for the reply in 10 ms slices, probing the peer between slices, and
// writes it; `next_up` (the job was the only one queued) looks briefly before
// the first slice sleeps; `reads` holds what was received past the request.
// Every way out leaves a still-queued job abandoned.
void AwaitReply(BrokerShared& shared, int fd, const ReadAhead& reads, const JobStatusHandle& status,
                ReplyReceiver& reply, bool next_up) {
  Env& env = shared.env;
  if (next_up) reply.LookBriefly();
  BrokerResult<MonoTime> reply_deadline = DeadlineAfterMs(env, shared.transport.response_timeout_ms);
  while (reply_deadline) {
    MonoTime now = env.Now();
    if (now >= *reply_deadline) break;
    MonoClock::duration left = *reply_deadline - now;
    ReplyWait w = reply.WaitFor(left < kReplySlice ? left : MonoClock::duration(kReplySlice));
    if (w.status == ReplyWaitStatus::kReply) {
      BrokerResult<MonoTime> write_deadline = DeadlineAfterMs(env, shared.transport.write_timeout_ms);
      if (write_deadline && w.payload->bytes.size() < (uint64_t{1} << 32)) {
        WriteFrame(env, Connection{fd, *write_deadline}, w.payload->bytes);
      }
      break;  // the payload, and its outbound reservation, go here
    }
    if (w.status == ReplyWaitStatus::kClosed) break;
    if (shared.closing.load(std::memory_order_acquire)) break;
    // Bytes already read past the request mean gone, as the peek would.
    if (reads.HasUnread() || ProbePeerAlive(fd) != PeerState::kAlive) break;
  }
  status->Change(JobState::kQueued, JobState::kAbandoned);
  reply.Drop();
}

void RefuseAtAdmission(BrokerShared& shared, int fd, uint32_t id, BrokerError error) {
  std::optional<ReplyPayload> payload = EncodeErrorResponse(id, MapBrokerError(error));
  if (!payload) return;
  payload->reservation = Reserve(shared.outbound, payload->bytes.size());
  if (!payload->reservation) return;
  BrokerResult<MonoTime> write_deadline = DeadlineAfterMs(shared.env, shared.transport.write_timeout_ms);
  if (!write_deadline) return;
  WriteFrame(shared.env, Connection{fd, *write_deadline}, payload->bytes);
}

// The exchange after the accept; returning closes the connection.
void Exchange(ClientStart& start) {
  BrokerShared& shared = *start.shared;
  Env& env = shared.env;
  int one = 1;
  if (start.set_nodelay && ::setsockopt(start.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return;
  BrokerResult<MonoTime> deadline = AddMs(start.accepted_at, shared.transport.frame_timeout_ms);
  if (!deadline) return;
  const MonoTime frame_deadline = *deadline;
  ReadAhead reads(start.fd);

  std::optional<std::string> hello_bytes = reads.ReadHandshakeFrame(env, frame_deadline);
  if (!hello_bytes) return;
  std::optional<ClientHello> hello = ReadClientHello(*hello_bytes);
  if (!hello) return;
  // Drawn before the lock: getrandom is a system call, and every client
  // thread and the owner queue on the admission lock.
  BrokerResult<std::string> server_nonce = env.RandomHexToken();
  if (!server_nonce) return;
  std::optional<ServerChallenge> challenge;
  {
    std::lock_guard<std::mutex> lock(shared.admission_mutex);
    if (shared.closing.load(std::memory_order_acquire)) return;
    BrokerResult<ServerChallenge> answered =
        AnswerClientHello(shared.admission, env, *hello, std::move(server_nonce).value());
    if (!answered) return;
    challenge = std::move(answered).value();
  }
  std::optional<std::string> challenge_bytes = EncodeServerChallenge(*challenge);
  if (!challenge_bytes || WriteFrame(env, Connection{start.fd, frame_deadline}, *challenge_bytes) != IoStatus::kOk) {
    return;
  }

  std::optional<std::string> proof_bytes = reads.ReadHandshakeFrame(env, frame_deadline);
  if (!proof_bytes) return;
  std::optional<ClientProof> proof = ReadClientProof(*proof_bytes);
  if (!proof) return;
  std::optional<SessionCredential> credential;
  {
    std::lock_guard<std::mutex> lock(shared.admission_mutex);
    BrokerResult<SessionCredential> verified = VerifyClientProof(shared.admission, env, *hello, *challenge, *proof);
    if (!verified) return;
    credential = std::move(verified).value();
  }
  std::optional<BudgetReservation> grant_slot = AcquireAgentConnectionSlot(shared, hello->grant_id);
  if (!grant_slot) return;

  char prefix[4];
  if (reads.ReadExact(env, frame_deadline, prefix, 4) != IoStatus::kOk) return;
  uint32_t length = DecodeLength(prefix);
  if (length == 0 || length > broker::kMaxAgentRequestBytes) return;
  std::optional<BudgetReservation> inbound = Reserve(shared.inbound, length);
  if (!inbound) return;
  // The body's memory is committed only now, under its reservation (before
  // it, at most the read-ahead's fixed buffer holds some of its bytes).
  protocol::PaddedBuffer body;
  char* at = body.prepare(length);
  std::memset(at, 0, length);
  if (reads.ReadExact(env, frame_deadline, at, length) != IoStatus::kOk) return;
  body.commit(length);
  // The job is a parse and a queue operation away: a sleeping owner starts
  // waking now, while the request is parsed and queued.
  AlertOwner(shared);
  std::optional<broker::AgentRequest> request = broker::AgentRequestReader().Read(body);
  body = protocol::PaddedBuffer();
  if (!request) return;

  auto [sender, receiver] = MakeReplyChannel();
  JobRequest job;
  job.reply = std::move(sender);
  job.id = request->id;
  job.payload = std::make_unique<broker::AgentJob>(std::move(request->command), *credential);
  std::optional<BrokerResult<JobStatusHandle>> admitted;
  bool next_up = false;
  {
    std::lock_guard<std::mutex> lock(shared.admission_mutex);
    if (shared.closing.load(std::memory_order_acquire)) return;
    admitted.emplace(SubmitAgentJob(shared.admission, env, *credential, std::move(job), length, request->wait_ms));
    next_up = HasOneQueuedJob(shared.admission);
  }
  inbound.reset();
  if (!*admitted) {
    RefuseAtAdmission(shared, start.fd, request->id, admitted->error());
    return;
  }
  WakeOwner(shared);
  AwaitReply(shared, start.fd, reads, admitted->value(), receiver, next_up);
  // grant_slot is released before the connection slot, as the closing step
  // requires (locals die before `start`).
}

}  // namespace

ClientStart::ClientStart(ClientStart&& o) noexcept
    : fd(std::exchange(o.fd, -1)),
      accepted_at(o.accepted_at),
      shared(std::move(o.shared)),
      connection_slot(std::move(o.connection_slot)),
      set_nodelay(o.set_nodelay) {}

ClientStart::~ClientStart() {
  if (fd >= 0) ::close(fd);
}

void ServeAgentConnection(ClientStart start) { Exchange(start); }

void RunListener(std::shared_ptr<BrokerShared> shared, int listen_fd) {
  // Set on the listening socket, TCP_NODELAY comes with every accepted one
  // on Linux, which saves each connection a system call; the first
  // connection checks that it did, else each sets its own.
  int one = 1;
  bool nodelay_checked = false;
  bool set_nodelay = ::setsockopt(listen_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      SignalShutdown(*shared);
      break;
    }
    if (shared->closing.load(std::memory_order_acquire)) {
      ::close(fd);
      break;
    }
    if (!IsLoopbackPeer(peer)) {
      ::close(fd);
      continue;
    }
    std::optional<BudgetReservation> slot = Reserve(shared->connections, 1);
    if (!slot) {
      ::close(fd);
      continue;
    }
    if (!set_nodelay && !nodelay_checked) {
      int on = 0;
      socklen_t on_len = sizeof on;
      nodelay_checked = true;
      set_nodelay = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) != 0 || on == 0;
    }
    ClientStart start(fd, shared->env.Now(), shared, std::move(*slot), set_nodelay);
    // On a failed start the record is dropped here: socket closed, slot back.
    StartDetachedThread("morix-broker-client",
                        [s = std::move(start)]() mutable { ServeAgentConnection(std::move(s)); },
                        kClientThreadStack);
  }
  ::close(listen_fd);
}

}  // namespace morix::runtime
