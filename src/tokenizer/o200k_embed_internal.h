// Access to the o200k_base blob embedded at build time (see o200k_data.h for
// its layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morix::o200k {

// The blob's bytes; 64-byte aligned, valid for the whole run.
std::span<const uint8_t> EmbeddedBlob();

// Gives back the resident pages wholly inside [p, p + n) when they lie in
// the embedded blob, for a section read once at start-up: they are clean
// pages of the executable's mapping, so a later read faults them back in
// unchanged. Memory outside the blob (a copy on the heap) is left alone.
void ReleaseEmbeddedPages(const void* p, size_t n);

}  // namespace morix::o200k
