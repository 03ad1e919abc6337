// The generated o200k_base blob, linked into the binary as read-only data so
// that nothing is read or parsed from a file at run time.
#include "tokenizer/o200k_embed_internal.h"

#include <sys/mman.h>
#include <unistd.h>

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

void ReleaseEmbeddedPages(const void* p, size_t n) {
  const auto blob_begin = reinterpret_cast<uintptr_t>(morix_o200k_blob);
  const auto blob_end = reinterpret_cast<uintptr_t>(morix_o200k_blob_end);
  const auto begin = reinterpret_cast<uintptr_t>(p);
  if (begin < blob_begin || begin > blob_end || n > blob_end - begin) return;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<uintptr_t>(page_size);
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t last = (begin + n) & ~(page - 1);
  // Advice only: should the kernel refuse, the pages simply stay.
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace morix::o200k
