// Broker start-up and stop: `StartBroker` checks the first host request (an
// `init`) in a fixed order, builds the core, the store, the token-count
// cache, the loopback listener and the shared state, starts the owner and
// then the listener thread, and hands back the running broker with its
// hello; `StopBroker` is the one stop sequence every end of the host channel
// runs.
//
//   BrokerResult<BrokerRuntime> rt = StartBroker(SystemEnv(), std::move(request.command));
//   ...
//   StopBroker(*rt);
#pragma once

#include <netinet/in.h>

#include <memory>
#include <optional>

#include "broker/commands/host_intake.h"
#include "broker/commands/host_request.h"
#include "broker_worker/base/error.h"
#include "broker_worker/base/shared.h"
#include "broker_worker/threads_internal.h"
#include "common/value.h"

namespace morix::runtime {

struct BrokerRuntime {
  sockaddr_in listener_address{};
  std::shared_ptr<BrokerShared> shared;
  std::optional<JoinableThread> owner;
  std::optional<JoinableThread> listener;
  Value hello;
};

// The refusal is the code of the first failing step: InvalidInput (not an
// init; transport limits; max_agents of queues and retention differ;
// storage options; retention limits, domain, graph limits), the store's
// code, Tokenizer, InvalidInput (queue limits), Unavailable (bind, threads,
// random source).
// With `intake` (which must outlive the owner) the owner may read host lines
// itself.
Result<BrokerRuntime, BrokerErrorCode> StartBroker(Env& env, broker::HostCommand command,
                                                   broker::HostIntake* intake = nullptr);

// An object with the seven transport limits under their own names.
Value TransportLimitsToValue(const TransportLimits& limits);

// Signals the shutdown, releases a listener blocked in accept by connecting
// to it (100 ms), joins the listener and then the owner, which answers
// every queued job Closed. Client threads are never joined; the stop waits
// at most 200 ms for the open connections to end.
void StopBroker(BrokerRuntime& runtime);

}  // namespace morix::runtime
