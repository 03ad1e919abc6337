// The generated o200k_base blob, linked into the binary as read-only data so
// that nothing is read or parsed from a file at run time.
#include "tokenizer/o200k_embed_internal.h"

#ifndef MORIX_O200K_BLOB_PATH
#error "MORIX_O200K_BLOB_PATH must name the generated blob"
#endif

__asm__(
    ".pushsection .rodata\n"
    ".balign 64\n"
    ".globl morix_o200k_blob\n"
    ".hidden morix_o200k_blob\n"
    ".type morix_o200k_blob, @object\n"
    "morix_o200k_blob:\n"
    ".incbin \"" MORIX_O200K_BLOB_PATH "\"\n"
    ".globl morix_o200k_blob_end\n"
    ".hidden morix_o200k_blob_end\n"
    "morix_o200k_blob_end:\n"
    ".byte 0\n"
    ".size morix_o200k_blob, morix_o200k_blob_end - morix_o200k_blob\n"
    ".popsection\n");

extern "C" {
__attribute__((visibility("hidden"))) extern const unsigned char morix_o200k_blob[];
__attribute__((visibility("hidden"))) extern const unsigned char morix_o200k_blob_end[];
}

namespace morix::o200k {

std::span<const uint8_t> EmbeddedBlob() {
  return {morix_o200k_blob, static_cast<size_t>(morix_o200k_blob_end - morix_o200k_blob)};
}

}  // namespace morix::o200k
