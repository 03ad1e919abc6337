#include "broker_worker/broker.h"

#include "protocol/line_io.h"

namespace morix::runtime {

ProcessResult RunBroker(int in_fd, int out_fd) {
  (void)out_fd;
  // The runtime is not built yet: only end of input before the first line
  // ends cleanly.
  protocol::LineReader reader(in_fd, kMaxFrameBytes);
  protocol::PaddedBuffer line;
  switch (reader.Next(line)) {
    case protocol::LineStatus::kEnd: return std::nullopt;
    case protocol::LineStatus::kError: return OsError(reader.error_number());
    default: return ProcessError{0, std::string(kBrokerTransportUnavailable)};
  }
}

}  // namespace morix::runtime
