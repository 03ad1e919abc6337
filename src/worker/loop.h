// The process entry and the context worker's request loop.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morix {

inline constexpr size_t kMaxFrameBytes = 33554432;
inline constexpr size_t kMaxResponseBytes = 67108864;
inline constexpr std::string_view kCoreVersion = "0.14.0";
inline constexpr std::string_view kWorkerProtocol = "morix.context-worker.v1";
inline constexpr std::string_view kMalformedRequestLine = "{\"id\":null,\"ok\":false,\"error\":\"InvalidInput\"}\n";

// A failed process: an operating-system error, or one of the system's own
// errors (kind Other with a message).
struct ProcessError {
  int os_error = 0;
  std::string message;  // own errors only
};

using ProcessResult = std::optional<ProcessError>;  // nullopt: success

ProcessResult RunContextWorker(int in_fd, int out_fd);
ProcessResult RunBrokerHostChannel(int in_fd, int out_fd);

// Chooses the mode from the arguments after the program name and runs it.
ProcessResult WorkerMain(std::span<const std::string_view> args);

// The line written to standard error for a failed process.
std::string ErrorLine(const ProcessError& e);

}  // namespace morix
