// What a queued job carries to the owner thread: a host command, or an
// agent command with the credential of the connection that sent it.
// Admission holds them as opaque payloads; the owner loop, which queued
// nothing itself, knows which kind each job is by its host flag.
//
//   request.payload = std::make_unique<AgentJob>(std::move(r.command), credential);
#pragma once

#include <utility>

#include "broker/commands/agent_request.h"
#include "broker/commands/host_request.h"
#include "broker_worker/base/admission.h"
#include "broker_worker/base/credential.h"

namespace morix::broker {

struct HostJob final : runtime::JobPayload {
  explicit HostJob(HostCommand c) : command(std::move(c)) {}
  HostCommand command;
};

struct AgentJob final : runtime::JobPayload {
  AgentJob(AgentCommand c, runtime::SessionCredential cred) : command(std::move(c)), credential(std::move(cred)) {}
  AgentCommand command;
  runtime::SessionCredential credential;  // wiped when the job is dropped
};

}  // namespace morix::broker
