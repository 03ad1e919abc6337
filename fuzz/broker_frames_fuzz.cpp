// The broker's readers of outside input on any bytes: the first byte picks
// the handshake's ClientHello or ClientProof, a host line or an agent
// request; each must refuse or read, never crash. A hello that reads is
// also answered and checked against a registered grant, so the handshake
// checks run on whatever the reader lets through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/commands/agent_request.h"
#include "broker/commands/host_request.h"
#include "broker_worker/base/handshake.h"

namespace {

using namespace morix;

// A clock that stands still and a random source that counts.
class FixedEnv final : public runtime::Env {
 public:
  runtime::MonoTime Now() override { return runtime::MonoTime(std::chrono::hours(1)); }
  runtime::BrokerResult<uint64_t> NowUnixMs() override { return uint64_t{1700000000000}; }
  runtime::BrokerResult<std::string> RandomHexToken() override { return std::string(64, 'b'); }
};

const std::string kEpoch(64, 'e');
const std::string kSecret(64, 'a');

runtime::AdmissionState& State(runtime::Env& env) {
  static runtime::AdmissionState state = [&] {
    runtime::AdmissionState s(kEpoch, runtime::QueueLimits{});
    auto r = runtime::RegisterTransportGrant(s, env, "agent", runtime::SessionCredential(kEpoch, kSecret), 8, 4096,
                                             60000);
    (void)r;
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static FixedEnv env;
  static broker::HostRequestReader host;
  static broker::AgentRequestReader agent;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto hello = runtime::ReadClientHello(bytes);
      if (!hello) break;
      auto challenge = runtime::AnswerClientHello(State(env), env, *hello);
      if (challenge) {
        auto encoded = runtime::EncodeServerChallenge(*challenge);
        runtime::ClientProof proof{std::string(runtime::kBrokerProtocol), challenge->proof};
        // The server's own proof must never pass as the client's.
        if (runtime::VerifyClientProof(State(env), env, *hello, *challenge, proof)) __builtin_trap();
        (void)encoded;
      }
      break;
    }
    case 1: {
      auto proof = runtime::ReadClientProof(bytes);
      if (proof) {
        volatile size_t n = proof->proof.size();
        (void)n;
      }
      break;
    }
    case 2: {
      protocol::PaddedBuffer line;
      line.append(bytes.data(), bytes.size());
      auto r = host.Read(line);
      if (r) {
        volatile size_t index = r->command.index();
        (void)index;
      }
      break;
    }
    default: {
      protocol::PaddedBuffer payload;
      payload.append(bytes.data(), bytes.size());
      auto r = agent.Read(payload);
      if (r) {
        volatile size_t index = r->command.index();
        (void)index;
      }
      break;
    }
  }
  return 0;
}
