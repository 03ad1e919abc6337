// Capturing a checkpoint: the broker core's sources, documents, links and
// edge owners copied into a sealed envelope within the store's size limit,
// stamped with the wall clock, freshness deadlines kept as the time left.
//
//   BrokerResult<Envelope> e = CaptureCheckpoint(core, options.max_checkpoint_bytes);
#pragma once

#include <cstdint>
#include <string_view>

#include "broker/journal/checkpoint.h"
#include "broker/sources/core.h"

namespace morix::journal {

// The image of one registry entry at the monotonic instant `now`:
// `remaining_ms` none without a deadline, 0 once it has passed, else the
// whole milliseconds left (at most 2^64 - 1).
SourceImage SourceEntryToImage(std::string_view name, const broker::SourceEntry& entry, runtime::MonoTime now);

// The core's image, whose JSON form plus 1,024 is at most `limit`, so
// writing it under the same limit cannot fail on size. In order:
// InvalidInput for a limit outside 1..536,870,912; Quota when the document
// texts alone pass the limit (nothing is copied then); Unavailable when the
// wall clock cannot be read; Quota for the state or the envelope over the
// limit; Integrity should the digest fail. The core is not changed.
BrokerResult<Envelope> CaptureCheckpoint(const broker::BrokerCore& core, uint64_t limit);

}  // namespace morix::journal
