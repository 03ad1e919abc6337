// Holds the hand-written o200k_base pre-splitter to the pattern run by PCRE2
// on valid UTF-8, the three merge strategies to each other on every piece,
// and the whole counter to not crashing on any bytes. Odd first bytes map
// the rest of the input onto characters of every class the pattern tells
// apart, so that random inputs reach its rarer paths.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/rules.h"
#include "tokenizer/bpe.h"
#include "tokenizer/oracle/pretokenize_pcre2.h"
#include "tokenizer/pretokenize.h"
#include "tokenizer/tokenizer.h"

namespace {

const morix::O200kTokenizer* g_tokenizer = nullptr;
const morix::Pcre2Splitter* g_pcre2 = nullptr;

const char* const kPalette[] = {
    "a", "z", "s", "t", "l", "e", "d", "m", "r", "v", "A", "S", "L", "E", "T", "\xc7\x85", "\xca\xb0", "\xe4\xb8\xad",
    "\xcc\x81", "\xe0\xa4\x83", "\xe2\x83\x9d", "\xc5\xbf", "\xc3\x9f", "0", "7", "\xd9\xa3", "\xe2\x85\xab",
    "\xc2\xb2", " ", "\t", "\n", "\r", "\x0b", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe1\xa0\x8e",
    "\xe2\x80\x8b", "'", "/", ".", "!", "_", "\"", "\xef\xbf\xbd", "\xf0\x9f\x99\x82", "\xf0\xb1\x8d\x90",
    "\xf0\x90\xb5\x90", "\xf0\x90\xb5\xb0", "\xf0\x96\xb5\x80", "\xf0\x96\xb5\xb0", "\xf0\x9e\x9b\x80", "\x00",
    "\x7f", "<|", "|>", "  ", "\r\n", "'s", "'LL", "ab", "__", "\xe6\x96\x87"};
constexpr size_t kPaletteSize = sizeof(kPalette) / sizeof(kPalette[0]);

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s on %zu bytes:", what, text.size());
  for (unsigned char c : text) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto tok = morix::O200kTokenizer::Create();
  if (!tok) std::abort();
  g_tokenizer = tok->release();
  auto pcre2 = morix::Pcre2Splitter::Create(g_tokenizer->ranks(), morix::Pcre2Splitter::Classes::kEmbedded);
  if (!pcre2) std::abort();
  g_pcre2 = pcre2->release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text;
  if (data[0] & 1) {
    // Palette characters; "\x00" is a real NUL.
    for (size_t i = 1; i < size; ++i) {
      const char* c = kPalette[data[i] % kPaletteSize];
      text.append(c, c[0] == 0 ? 1 : std::char_traits<char>::length(c));
    }
  } else {
    text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const morix::PieceSplitter& fast = g_tokenizer->splitter();
  const std::vector<std::string_view> pieces = fast.Split(text);
  size_t covered = 0;
  for (std::string_view p : pieces) {
    if (p.empty() || p.data() != text.data() + covered) Fail("pieces do not tile", text);
    covered += p.size();
    if (p.size() <= 256) {
      const auto* b = reinterpret_cast<const uint8_t*>(p.data());
      const uint64_t scan = morix::bpe_internal::CountByScan(g_tokenizer->ranks(), b, p.size());
      if (morix::bpe_internal::CountReference(g_tokenizer->ranks(), b, p.size()) != scan ||
          morix::bpe_internal::CountByQueue(g_tokenizer->ranks(), b, p.size()) != scan ||
          morix::bpe_internal::CountByRankOrder(g_tokenizer->ranks(), b, p.size()) != scan ||
          morix::bpe_internal::CountByTree(g_tokenizer->ranks(), b, p.size()) != scan) {
        Fail("merge strategies disagree", std::string(p));
      }
    }
  }
  if (covered != text.size()) Fail("pieces do not cover the text", text);
  if (morix::IsValidUtf8(text) && g_pcre2->Split(text) != pieces) Fail("splitters disagree", text);
  (void)g_tokenizer->Count(text);
  return 0;
}
