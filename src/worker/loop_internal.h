// The context worker's request loop over one host's standard streams.
#pragma once

#include "common/process.h"

namespace morix {

// Serves requests from `in_fd` until the input ends or the process must stop.
// For the process's last call: the state `init` built is not freed on
// return (sanitizer builds free it).
ProcessResult RunContextWorker(int in_fd, int out_fd);

}  // namespace morix
