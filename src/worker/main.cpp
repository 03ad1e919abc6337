// morix-context-worker: the context service's one executable. The command
// line chooses the mode; this is the one place that knows both.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "broker_worker/broker.h"
#include "common/digest.h"
#include "common/process.h"
#include "protocol/line_io.h"
#include "worker/loop_internal.h"

namespace {

constexpr std::string_view kRefusal = "worker accepts JSONL on stdin only";

morix::ProcessResult Run(std::span<const std::string_view> args) {
  if (args.empty()) return morix::RunContextWorker(STDIN_FILENO, STDOUT_FILENO);
  if (args.size() == 1 && args[0] == "--broker") return morix::runtime::RunBroker(STDIN_FILENO, STDOUT_FILENO);
  if (args.size() == 1 && args[0] == "--version") {
    std::string line = "morix-context-worker ";
    line.append(morix::kCoreVersion).append(" ").append(morix::kWorkerProtocol).append("\n");
    if (int e = morix::protocol::WriteAll(STDOUT_FILENO, line)) return morix::OsError(e);
    return std::nullopt;
  }
  return morix::ProcessError{0, std::string(kRefusal)};
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!morix::StartCrypto()) {
    morix::protocol::WriteAll(STDERR_FILENO, morix::ErrorLine({0, "crypto library failed to start"}));
    return 1;
  }
  try {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    morix::ProcessResult result = Run(args);
    if (!result) return 0;
    morix::protocol::WriteAll(STDERR_FILENO, morix::ErrorLine(*result));
    return 1;
  } catch (const std::bad_alloc&) {
    morix::protocol::WriteAll(STDERR_FILENO, "Error: Custom { kind: OutOfMemory, error: \"memory allocation failed\" }\n");
  } catch (...) {
    morix::protocol::WriteAll(STDERR_FILENO, "Error: Custom { kind: Other, error: \"internal failure\" }\n");
  }
  return 1;
}
