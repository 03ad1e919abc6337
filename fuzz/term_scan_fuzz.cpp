// Holds the term scan by 64-byte masks to the scan one character at a
// time: the same calls, in the same order, with the same forms, on any
// bytes. Odd first bytes map the rest of the input onto a palette of the
// classes the scan tells apart, so that long runs, case changes and block
// edges come up often.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graph/terms_scan.h"

namespace {

const char* const kPalette[] = {"a", "z", "A", "Z", "0", "9", "_", " ", "\n", "\r", "-", "\x7f", "abcdefgh", "XYZ",
                                "fooBar", "a_b", "\xc3\xa9", "\xce\xa3", "\xe2\x84\xaa", "\xe4\xb8\xad", "\xff"};
constexpr size_t kPaletteSize = sizeof(kPalette) / sizeof(kPalette[0]);

struct RecordingSink {
  std::vector<std::string> calls;
  void Piece(std::string_view p, uint8_t form) { calls.push_back("P" + std::to_string(form) + std::string(p)); }
  void Word(std::string_view w, uint8_t form) { calls.push_back("W" + std::to_string(form) + std::string(w)); }
  void LineEnd() { calls.push_back("L"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text;
  if (data[0] & 1) {
    for (size_t i = 1; i < size; ++i) text += kPalette[data[i] % kPaletteSize];
  } else {
    text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  RecordingSink by_block, by_char;
  morix::terms_internal::ScanTerms<false>(text, by_block);
  morix::terms_internal::ScanTermsByChar<false>(text, by_char);
  if (by_block.calls != by_char.calls) {
    std::fprintf(stderr, "scans differ on %zu bytes\n", text.size());
    std::abort();
  }
  return 0;
}
