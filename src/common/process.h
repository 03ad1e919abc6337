// What both modes of the executable share: the version, the host channel's
// frame and response limits, and how a failed process reports itself.
//
//   ProcessResult r = RunContextWorker(0, 1);
//   if (r) WriteAll(2, ErrorLine(*r));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/version.h"  // kCoreVersion, generated from the project version

namespace morix {

inline constexpr size_t kMaxFrameBytes = 33554432;
inline constexpr size_t kMaxResponseBytes = 67108864;
inline constexpr std::string_view kWorkerProtocol = "morix.context-worker.v1";
inline constexpr std::string_view kMalformedRequestLine = "{\"id\":null,\"ok\":false,\"error\":\"InvalidInput\"}\n";
inline constexpr std::string_view kBrokerTransportUnavailable = "broker transport unavailable";

// A failed process: an operating-system error, or one of the system's own
// errors (kind Other with a message).
struct ProcessError {
  int os_error = 0;
  std::string message;  // own errors only
};

using ProcessResult = std::optional<ProcessError>;  // nullopt: success

inline ProcessResult OsError(int e) { return ProcessError{e, {}}; }

// The line written to standard error for a failed process.
std::string ErrorLine(const ProcessError& e);

}  // namespace morix
