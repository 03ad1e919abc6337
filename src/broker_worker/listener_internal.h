// The agent side of the broker: the listener thread, which accepts loopback
// connections within the connection budget and starts one detached client
// thread per connection, and the client thread's one exchange (handshake,
// one request, at most one reply) on that connection.
//
//   JoinableThread::Start("morix-broker-listener", [=] { RunListener(shared, listen_fd); });
#pragma once

#include <memory>

#include "broker_worker/base/budget.h"
#include "broker_worker/base/env.h"
#include "broker_worker/base/shared.h"

namespace morix::runtime {

// Accepts until an accept fails for another reason than an interruption
// (then it signals the shutdown) or a connection arrives once closing has
// begun. Closes `listen_fd` when it returns.
void RunListener(std::shared_ptr<BrokerShared> shared, int listen_fd);

// What the listener hands to a client thread. Dropping it closes the socket
// and gives the connection slot back.
struct ClientStart {
  ClientStart(int socket_fd, MonoTime accepted, std::shared_ptr<BrokerShared> s, BudgetReservation slot,
              bool nodelay_to_set = true)
      : fd(socket_fd),
        accepted_at(accepted),
        shared(std::move(s)),
        connection_slot(std::move(slot)),
        set_nodelay(nodelay_to_set) {}
  ClientStart(ClientStart&& o) noexcept;
  ClientStart& operator=(ClientStart&&) = delete;
  ClientStart(const ClientStart&) = delete;
  ClientStart& operator=(const ClientStart&) = delete;
  ~ClientStart();

  int fd;
  MonoTime accepted_at;
  std::shared_ptr<BrokerShared> shared;
  BudgetReservation connection_slot;
  // False when the socket came with TCP_NODELAY from the listening one.
  bool set_nodelay;
};

// The body of one client thread. Every failure closes the connection
// without a reply; only a refusal at admission is answered (one error
// envelope).
void ServeAgentConnection(ClientStart start);

}  // namespace morix::runtime
