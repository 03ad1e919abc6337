// The checkpoint readers over a whole blob, apart from the load's digest
// and canonical-bytes checks, so tests can show that a non-canonical form
// parses to the same envelope and is refused only by those checks.
#pragma once

#include <optional>
#include <string_view>

#include "broker/journal/checkpoint.h"

namespace morix::journal {

// One JSON value holding an envelope (white space around it, 127 levels at
// most), every record in its object or array form. Nothing when any reader
// refuses.
std::optional<Envelope> ReadCheckpointEnvelope(std::string_view blob);

}  // namespace morix::journal
