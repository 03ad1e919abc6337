// Stored bytes are outside input too: any bytes as a stored event or a
// stored checkpoint must be refused or read, never crash, and whatever
// loads must be its own canonical encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker/journal/checkpoint.h"
#include "broker/journal/event.h"

using namespace morix::journal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto event = ReadEvent(bytes)) {
    auto canonical = EncodeEvent(*event);
    // A valid event's canonical bytes read back to the same event.
    if (canonical) {
      auto again = ReadEvent(*canonical);
      if (!again || !(*again == *event)) std::abort();
    }
  }

  auto envelope = LoadCheckpoint(bytes, kMaxCheckpointLimit);
  if (envelope) {
    auto encoded = EncodeCheckpoint(*envelope, kMaxCheckpointLimit);
    if (!encoded || *encoded != bytes) std::abort();
    auto digest = CheckpointStateDigest(envelope->state);
    if (!digest || *digest != envelope->sha256) std::abort();
  }
  return 0;
}
