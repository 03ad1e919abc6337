// Access to the o200k_base blob embedded at build time (see o200k_data.h for
// its layout).
#pragma once

#include <cstdint>
#include <span>

namespace morix::o200k {

// The blob's bytes; 64-byte aligned, valid for the whole run.
std::span<const uint8_t> EmbeddedBlob();

}  // namespace morix::o200k
