/*
 * Brings a broker up from one init command and takes it down again. The init's limits are checked
 * in stages between the building steps. The core passes through the store, which may give back a
 * restored one, and then moves into the owner thread together with the journal and the token-count
 * cache, while the listening socket goes to the listener thread. Both threads and the stop
 * sequence meet in the BrokerShared state, through which the shutdown is signalled. StopBroker
 * clears its reference to that state, so a repeated call returns at once.
 */
#include "broker_worker/startup_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "broker/commands/owner_loop.h"
#include "broker/sources/core.h"
#include "broker_worker/base/grant_keys.h"
#include "broker_worker/listener_internal.h"
#include "broker_worker/store_opening_internal.h"
#include "common/process.h"
#include "graph/graph.h"
#include "tokenizer/token_cache.h"

namespace morix::runtime {
namespace {

// Hello sends these in the order given here. The array size has to match the list: a count above
// the number of names would put empty strings into the hello.
constexpr std::array<std::string_view, 11> kCapabilities = {
    "broker_scopes.v1",         "source_cas.v1",        "proposal_admission.v1", "provenance_freshness.v1",
    "exact_answer_review.v1",   "fair_admission.v1",    "mutual_grant_proof.v1", "execution_handoff.v1",
    "selection_explanation.v1", "document_boundaries.v1", "source_batches.v1"};

// Both ends count as inside: for 1 to 128, the values 1 and 128 pass while 0 and 129 fail.
bool In(uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; }

bool TransportLimitsInRange(const TransportLimits& t) {
  return In(t.max_connections, 1, 128) && In(t.max_connections_per_agent, 1, 128) &&
         In(t.max_inbound_bytes, 2097152, 268435456) && In(t.max_outbound_bytes, 8388608, 268435456) &&
         In(t.frame_timeout_ms, 1, 30000) && In(t.write_timeout_ms, 1, 30000) && In(t.response_timeout_ms, 1, 300000);
}

bool QueueLimitsInRange(const QueueLimits& q) {
  return In(q.max_agents, 1, 128) && In(q.max_agent_jobs, 2, 65536) && In(q.max_agent_bytes, 2, 1073741824) &&
         In(q.max_host_jobs, 1, 128) && In(q.max_host_bytes, 1, 1073741824) && In(q.max_wait_ms, 1, 86400000);
}

// The checkpoint limit is checked before it is doubled, so the product stays at or below
// 1073741824. The smallest checkpoint limit, 1024, asks for a database limit of at least 2 * 1024
// + 65536 = 67584 bytes.
bool StorageOptionsInRange(const BrokerStorageOptions& s) {
  // A NUL byte would cut the path short in every system call.
  if (s.directory.empty() || s.directory[0] != '/' || s.directory.find('\0') != std::string::npos) return false;
  if (!In(s.max_checkpoint_bytes, 1024, 536870912)) return false;
  if (s.max_database_bytes < 2 * s.max_checkpoint_bytes + 65536 || s.max_database_bytes > 2147483648u) return false;
  return In(s.max_journal_records, 1, 4096);
}

// A listener on 127.0.0.1 with a port of the system's choosing.
std::optional<std::pair<int, sockaddr_in>> BindLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system pick the port, so getsockname has to overwrite addr with the
  // real one; Hello announces it and PokeListener connects to it later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The caller owns the descriptor from here on.
  return std::make_pair(fd, addr);
}

// Expects the port in host byte order and the epoch of the core that will really run, after any
// restore.
Value Hello(const std::string& epoch, uint16_t port, bool with_store, bool restored, const TransportLimits& t) {
  Value caps = Value::Array();
  for (std::string_view c : kCapabilities) caps.Push(Value::String(std::string(c)));
  Value storage = Value::Object();
  storage.Set("mode", Value::String(with_store ? "sqlite-checkpoint.v1" : "memory"));
  storage.Set("restored", Value::Bool(restored));
  Value h = Value::Object();
  h.Set("capabilities", std::move(caps));
  h.Set("core_version", Value::String(std::string(kCoreVersion)));
  h.Set("epoch", Value::String(epoch));
  h.Set("execution", Value::String("single-owner-fair-dispatch"));
  h.Set("host", Value::String("127.0.0.1"));
  h.Set("host_max_frame_bytes", Value::U64(kMaxFrameBytes));
  h.Set("host_max_response_bytes", Value::U64(kMaxResponseBytes));
  // This and the response size below equal the lowest max_inbound_bytes and max_outbound_bytes
  // that TransportLimitsInRange accepts, so an accepted byte budget is at least as large as one
  // frame or response of the announced size.
  h.Set("max_frame_bytes", Value::U64(2097152));
  h.Set("max_response_bytes", Value::U64(8388608));
  h.Set("port", Value::U64(port));
  h.Set("protocol", Value::String(std::string(kBrokerProtocol)));
  h.Set("requires_hol_services", Value::Bool(false));
  h.Set("storage", std::move(storage));
  h.Set("tokenizer", Value::String(std::string(kTokenizerId)));
  h.Set("transport_limits", TransportLimitsToValue(t));
  return h;
}

// Connects once to release a blocked accept; every failure is ignored.
void PokeListener(const sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // The socket does not block, so a connect still under way reports EINPROGRESS; the poll gives it
  // up to 100 ms to complete before the close below would abandon it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  ::close(fd);
}

}  // namespace

Value TransportLimitsToValue(const TransportLimits& t) {
  Value v = Value::Object();
  v.Set("max_connections", Value::U64(t.max_connections));
  v.Set("max_connections_per_agent", Value::U64(t.max_connections_per_agent));
  v.Set("max_inbound_bytes", Value::U64(t.max_inbound_bytes));
  v.Set("max_outbound_bytes", Value::U64(t.max_outbound_bytes));
  v.Set("frame_timeout_ms", Value::U64(t.frame_timeout_ms));
  v.Set("write_timeout_ms", Value::U64(t.write_timeout_ms));
  v.Set("response_timeout_ms", Value::U64(t.response_timeout_ms));
  return v;
}

Result<BrokerRuntime, BrokerErrorCode> StartBroker(Env& env, broker::HostCommand command,
                                                   broker::HostIntake* intake) {
  auto* init = std::get_if<broker::host::Init>(&command);
  if (init == nullptr) return BrokerErrorCode::kInvalidInput;
  if (!TransportLimitsInRange(init->transport)) return BrokerErrorCode::kInvalidInput;
  // The range of max_agents is checked later with the other queue limits; here the two settings
  // only have to agree, whatever their value.
  if (init->queues.max_agents != init->retention.max_agents) return BrokerErrorCode::kInvalidInput;
  GraphLimits graph_limits = GraphLimits::From(init->graph);
  if (init->storage && !StorageOptionsInRange(*init->storage)) return BrokerErrorCode::kInvalidInput;
  BrokerResult<broker::BrokerCore> built = broker::NewBrokerCore(env, init->domain, graph_limits, init->retention);
  if (!built) return MapBrokerError(built.error());
  broker::BrokerCore core = std::move(built).value();
  std::unique_ptr<broker::HostCommandJournal> journal;
  bool restored = false;
  if (init->storage) {
    BrokerResult<OpenedStore> opened = OpenBrokerStore(*init->storage, std::move(core));
    if (!opened) return MapBrokerError(opened.error());
    // The core was moved into the store opening, so it must be taken back here. A restored one
    // carries a new epoch, and the hello and the shared state below have to be built from that
    // one.
    core = std::move(opened->core);
    journal = std::move(opened->journal);
    restored = opened->restored;
  }
  // Options left out of the init fall back to 2048 entries and 8388608 bytes of text.
  auto cache = TokenCountCache::Create(init->graph.cache_entries.value_or(2048),
                                       init->graph.cache_text_bytes.value_or(8388608));
  if (!cache) return MapBrokerError(FromWorkerError(cache.error()));
  // This check stays behind the store and the cache because the first failing step decides the
  // code: an init with an unusable store and bad queue limits gets the store's code.
  if (!QueueLimitsInRange(init->queues)) return BrokerErrorCode::kInvalidInput;
  // The socket comes after every check of the init, so the refusals above have no descriptor to
  // close.
  auto bound = BindLoopback();
  if (!bound) return BrokerErrorCode::kUnavailable;
  // From here listen_fd is a bare descriptor: both failing paths below must close it, until a
  // started listener thread takes that over in RunListener.
  auto [listen_fd, address] = *bound;

  BrokerRuntime rt;
  rt.listener_address = address;
  // The hello and the shared state read core.epoch, so both must be made before the core is moved
  // into the owner's closure.
  rt.hello = Hello(core.epoch, ntohs(address.sin_port), init->storage.has_value(), restored, init->transport);
  rt.shared = std::make_shared<BrokerShared>(env, init->transport, init->queues, core.epoch);
  // The lambda is mutable because it moves its captures on into the loop; the body can therefore
  // run just once. The owner starts before the listener, so its thread exists by the time a
  // connection can be accepted.
  rt.owner = JoinableThread::Start(
      "morix-broker-owner", [core = std::move(core), journal = std::move(journal), cache = std::move(*cache),
                             shared = rt.shared, intake]() mutable {
        broker::RunOwnerLoop(std::move(core), std::move(journal), std::move(cache), std::move(shared), intake);
      });
  if (!rt.owner) {
    ::close(listen_fd);
    return BrokerErrorCode::kUnavailable;
  }
  rt.listener = JoinableThread::Start("morix-broker-listener", [shared = rt.shared, listen_fd = listen_fd] {
    RunListener(shared, listen_fd);
  });
  if (!rt.listener) {
    // The listener's body (and the socket it would close) was never run.
    ::close(listen_fd);
    // The owner is already running. Without the signal, this join, or the one in JoinableThread's
    // destructor, would wait for a thread that was not told to stop.
    SignalShutdown(*rt.shared);
    rt.owner->Join();
    return BrokerErrorCode::kUnavailable;
  }
  return rt;
}

void StopBroker(BrokerRuntime& rt) {
  if (!rt.shared) return;
  // The signal must come before the poke: a listener woken earlier would take the poke for an
  // ordinary connection and could block in accept again.
  SignalShutdown(*rt.shared);
  PokeListener(rt.listener_address);
  // Once the listener is joined no further client threads start, so the wait below deals with
  // those that already exist.
  if (rt.listener) rt.listener->Join();
  if (rt.owner) rt.owner->Join();
  // Client threads are not joined, but those holding an answer (the drain's
  // Closed among them) get a short while to write it before the process
  // ends: until no connection is open, at most 200 ms.
  for (int i = 0; i < 200 && rt.shared->connections->used() != 0; ++i) {
    ::usleep(1000);
  }
  // Client threads still running hold their own reference to the state, so it outlives this reset
  // for them.
  rt.shared.reset();
}

}  // namespace morix::runtime
