// The broker mode of the executable: the host channel on standard streams,
// with the runtime behind it.
#pragma once

#include "common/process.h"

namespace morix::runtime {

// Runs the broker for one host until its channel ends.
ProcessResult RunBroker(int in_fd, int out_fd);

}  // namespace morix::runtime
