// The one scan behind term extraction and declaration extraction, in a
// form the node builder can drive without building maps. Internal to the
// graph library (and its tests).
//
//   struct Sink { void Piece(std::string_view p, uint8_t form);
//                 void Word(std::string_view w, uint8_t form);
//                 void LineEnd(); };
//   ScanTerms<false>(text, sink);
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rules.h"
#include "common/simd.h"

namespace morix::terms_internal {

enum : uint8_t {
  kWordBit = 1,
  kAlnumBit = 2,
  kLowerBit = 4,
  kUpperBit = 8,
  kUnderscoreBit = 16,
};

constexpr std::array<uint8_t, 128> MakeAsciiClasses() {
  std::array<uint8_t, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kWordBit | kAlnumBit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWordBit | kAlnumBit | kLowerBit;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWordBit | kAlnumBit | kUpperBit;
  t['_'] = kWordBit | kUnderscoreBit;
  return t;
}
inline constexpr std::array<uint8_t, 128> kAsciiClasses = MakeAsciiClasses();

// What lowercasing a piece takes: nothing, the ASCII byte map, or ICU.
enum : uint8_t {
  kFormAsIs = 0,         // ASCII without capitals
  kFormAsciiCapitals = 1,
  kFormNonAscii = 2,     // bit set whenever a byte is >= 0x80
};

// The class bits of any code point through ICU's property tables.
uint8_t ClassifyWithIcu(char32_t c);

// Appends the full lowercase of `piece` through ICU (root locale).
void AppendLowercaseIcu(std::string_view piece, std::string& out);

// The lowercase form of `piece` (its `form` as the scan reported it): the
// piece itself when it is ASCII without capitals, else a copy in
// `scratch`. ASCII-only pieces take the byte path; it agrees with ICU.
inline std::string_view LowerPiece(std::string_view piece, uint8_t form, std::string& scratch) {
  if (form & kFormNonAscii) {
    scratch.clear();
    AppendLowercaseIcu(piece, scratch);
    return scratch;
  }
  if (form == kFormAsIs) return piece;
  scratch.assign(piece);
  for (char& c : scratch) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return scratch;
}

// The scan one character at a time (see ScanTerms).
//  - Piece(p, form) for every piece that is counted as a term (a
//    word run of >= 2 bytes holding '_' or a case change, and every part
//    of >= 2 bytes between underscores and lowercase-to-uppercase steps);
//  - Word(w, form) for every maximal word run, any length, in order;
//  - LineEnd() at every line feed.
// A separator never belongs to a piece, so scanning a whole text gives the
// pieces of each of its lines. With kIcuOnly every character goes through
// ICU and every form is kFormNonAscii (the reference for the fast path).
template <bool kIcuOnly, class Sink>
void ScanTermsByChar(std::string_view text, Sink& sink) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  const char* const base = text.data();
  const size_t n = text.size();
  size_t run_begin = kNone;
  size_t part_begin = kNone;
  bool run_underscore = false;
  bool run_case_change = false;
  constexpr uint8_t kStartForm = kIcuOnly ? kFormNonAscii : kFormAsIs;
  uint8_t run_form = kStartForm;
  uint8_t part_form = kStartForm;
  bool prev_lower = false;

  auto close_part = [&](size_t end) {
    if (part_begin != kNone && end - part_begin >= 2) {
      sink.Piece(std::string_view(base + part_begin, end - part_begin), part_form);
    }
    part_begin = kNone;
  };
  auto close_run = [&](size_t end) {
    if (run_begin == kNone) return;
    std::string_view run(base + run_begin, end - run_begin);
    if (run.size() >= 2 && (run_underscore || run_case_change)) sink.Piece(run, run_form);
    sink.Word(run, run_form);
    run_begin = kNone;
  };

  size_t i = 0;
  while (i < n) {
    const size_t at = i;
    const unsigned char b = static_cast<unsigned char>(base[i]);
    uint8_t cls;
    uint8_t form = 0;
    if (b < 0x80 && !kIcuOnly) {
      cls = kAsciiClasses[b];
      form = (cls & kUpperBit) ? kFormAsciiCapitals : 0;
      ++i;
    } else {
      const char* p = base + i;
      char32_t c = DecodeUtf8(p, base + n);
      i = static_cast<size_t>(p - base);
      cls = ClassifyWithIcu(c);
      form = b >= 0x80 ? kFormNonAscii : 0;
    }
    if (!(cls & kWordBit)) {
      close_part(at);
      close_run(at);
      prev_lower = false;
      if (b == '\n') sink.LineEnd();
      if constexpr (!kIcuOnly) {
        // Runs of ASCII separators close nothing further.
        while (i < n) {
          const unsigned char c = static_cast<unsigned char>(base[i]);
          if (c >= 0x80 || (kAsciiClasses[c] & kWordBit)) break;
          if (c == '\n') sink.LineEnd();
          ++i;
        }
      }
      continue;
    }
    if (run_begin == kNone) {
      run_begin = at;
      run_underscore = false;
      run_case_change = false;
      run_form = kStartForm;
    }
    if (cls & kUnderscoreBit) {
      close_part(at);
      run_underscore = true;
      prev_lower = false;
      continue;
    }
    if (prev_lower && (cls & kUpperBit)) {
      close_part(at);
      run_case_change = true;
    }
    if (part_begin == kNone) {
      part_begin = at;
      part_form = kStartForm;
    }
    part_form |= form;
    run_form |= form;
    prev_lower = (cls & kLowerBit) != 0;
    if constexpr (!kIcuOnly) {
      // ASCII lowercase letters and digits only ever extend the part.
      while (i < n) {
        const unsigned char c = static_cast<unsigned char>(base[i]);
        if (c >= 0x80) break;
        const uint8_t k = kAsciiClasses[c];
        if ((k & (kAlnumBit | kUpperBit)) != kAlnumBit) break;
        prev_lower = (k & kLowerBit) != 0;
        ++i;
      }
    }
  }
  close_part(n);
  close_run(n);
}

// Class masks of 64 bytes: bit k tells of byte k.
struct ByteMasks {
  uint64_t word;   // [0-9A-Za-z_]
  uint64_t upper;  // [A-Z]
  uint64_t lower;  // [a-z]
  uint64_t under;  // '_'
  uint64_t feed;   // '\n'
  uint64_t high;   // 0x80 and above: left to the character scan
};
inline constexpr size_t kMaskBytes = 64;

inline ByteMasks ClassifyBytesScalar(const char* p) {
  ByteMasks m{};
  for (unsigned k = 0; k < kMaskBytes; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    const uint64_t bit = uint64_t{1} << k;
    if (b >= 0x80) {
      m.high |= bit;
      continue;
    }
    const uint8_t cls = kAsciiClasses[b];
    if (cls & kWordBit) m.word |= bit;
    if (cls & kUpperBit) m.upper |= bit;
    if (cls & kLowerBit) m.lower |= bit;
    if (cls & kUnderscoreBit) m.under |= bit;
    if (b == '\n') m.feed |= bit;
  }
  return m;
}

#ifdef MORIX_SSE2
inline ByteMasks ClassifyBytesVector(const char* p) {
  ByteMasks m{};
  for (unsigned q = 0; q < 4; ++q) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
    // Signed compares: bytes from 0x80 are negative and fall outside.
    const __m128i folded = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i small = _mm_cmpeq_epi8(_mm_and_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    const __m128i under = _mm_cmpeq_epi8(c, _mm_set1_epi8('_'));
    auto bits = [q](__m128i v) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(v))} << (16 * q); };
    m.word |= bits(_mm_or_si128(_mm_or_si128(alpha, digit), under));
    m.upper |= bits(_mm_andnot_si128(small, alpha));
    m.lower |= bits(_mm_and_si128(small, alpha));
    m.under |= bits(under);
    m.feed |= bits(_mm_cmpeq_epi8(c, _mm_set1_epi8('\n')));
    m.high |= bits(c);
  }
  return m;
}
#endif

inline ByteMasks ClassifyBytes(const char* p) {
#ifdef MORIX_SSE2
  return ClassifyBytesVector(p);
#else
  return ClassifyBytesScalar(p);
#endif
}

// Each mask moved down by `d` bits (below 64); zeros come in at the top.
inline ByteMasks ShiftMasks(const ByteMasks& m, unsigned d) {
  return ByteMasks{m.word >> d, m.upper >> d, m.lower >> d, m.under >> d, m.feed >> d, m.high >> d};
}

// The masks of the 64 bytes from `at`, out of the blocks of a whole text.
inline ByteMasks MasksAt(const ByteMasks* blocks, size_t at) {
  const ByteMasks& a = blocks[at / kMaskBytes];
  const ByteMasks& b = blocks[at / kMaskBytes + 1];
  const unsigned o = at % kMaskBytes;
  auto cat = [o](uint64_t lo, uint64_t hi) { return (lo >> o) | ((hi << 1) << (63 - o)); };
  return ByteMasks{cat(a.word, b.word),   cat(a.upper, b.upper), cat(a.lower, b.lower),
                   cat(a.under, b.under), cat(a.feed, b.feed),   cat(a.high, b.high)};
}

// One pass over `text`. Reports to `sink`:
//  - Piece(p, form) for every piece that is counted as a term (a
//    word run of >= 2 bytes holding '_' or a case change, and every part
//    of >= 2 bytes between underscores and lowercase-to-uppercase steps);
//  - Word(w, form) for every maximal word run, any length, in order;
//  - LineEnd() at every line feed.
// A separator never belongs to a piece, so scanning a whole text gives the
// pieces of each of its lines. With kIcuOnly every character goes through
// ICU and every form is kFormNonAscii (the reference for the fast path).
//
// The fast path takes ASCII runs of up to 63 bytes whole: it finds runs,
// parts and case changes by bit masks of 64 bytes at a time. Anything
// else (a longer run, a byte from 0x80) goes to the character scan, from
// the run's start up to the next ASCII separator, where its state is
// fresh again; the calls come in the same order either way.
template <bool kIcuOnly, class Sink>
void ScanTerms(std::string_view text, Sink& sink) {
  if constexpr (kIcuOnly) {
    ScanTermsByChar<true>(text, sink);
  } else {
    const char* const base = text.data();
    const size_t n = text.size();
    // Every byte is classified once, into blocks of masks; one zero block
    // (separators, no line feeds) follows the last.
    const size_t nblocks = n / kMaskBytes + 2;
    constexpr size_t kOnStack = 64;
    ByteMasks stack_blocks[kOnStack];
    std::unique_ptr<ByteMasks[]> heap_blocks;
    ByteMasks* blocks = stack_blocks;
    if (nblocks > kOnStack) {
      heap_blocks = std::make_unique_for_overwrite<ByteMasks[]>(nblocks);
      blocks = heap_blocks.get();
    }
    size_t full = n / kMaskBytes;
    for (size_t k = 0; k < full; ++k) blocks[k] = ClassifyBytes(base + k * kMaskBytes);
    char last[kMaskBytes] = {};
    std::memcpy(last, base + full * kMaskBytes, n - full * kMaskBytes);
    blocks[full] = ClassifyBytes(last);
    blocks[full + 1] = ByteMasks{};
    // The character scan from `from`, a run's start, to the first ASCII
    // separator at or after `at`.
    auto by_char = [&](size_t from, size_t at) {
      while (at < n) {
        const auto b = static_cast<unsigned char>(base[at]);
        if (b < 0x80 && !(kAsciiClasses[b] & kWordBit)) break;
        ++at;
      }
      ScanTermsByChar<false>(text.substr(from, at - from), sink);
      return at;
    };
    // A window of masks from wpos, read shifted to the current byte; it is
    // filled again once half of it lies behind, or when a search runs into
    // its unread end (shifted-in zeros).
    size_t wpos = 0;
    ByteMasks w = MasksAt(blocks, 0);
    auto refill = [&](size_t at) {
      w = MasksAt(blocks, at);
      wpos = at;
    };
    size_t i = 0;
    while (i < n) {
      if (i - wpos >= kMaskBytes / 2) refill(i);
      unsigned d = static_cast<unsigned>(i - wpos);
      // Separators up to the next run.
      ByteMasks m = ShiftMasks(w, d);
      if (m.word == 0 && d != 0) {
        refill(i);
        continue;
      }
      const uint64_t before_word = m.word ? (m.word & -m.word) - 1 : ~uint64_t{0};
      if (m.high & before_word) {
        i = by_char(i, i + static_cast<size_t>(__builtin_ctzll(m.high)));
        continue;
      }
      for (uint64_t f = m.feed & before_word; f != 0; f &= f - 1) sink.LineEnd();
      if (m.word == 0) {
        i += kMaskBytes;
        continue;
      }
      const auto gap = static_cast<unsigned>(__builtin_ctzll(m.word));
      i += gap;
      d += gap;
      // The run from i and the byte that ends it.
      m = ShiftMasks(w, d);
      uint64_t stop = ~m.word;
      if (d != 0 && static_cast<unsigned>(__builtin_ctzll(stop)) >= kMaskBytes - d) {
        refill(i);
        m = w;
        stop = ~m.word;
      }
      if (stop == 0 || (m.high & (stop ^ (stop - 1)))) {
        i = by_char(i, i + (stop == 0 ? kMaskBytes : static_cast<size_t>(__builtin_ctzll(stop))));
        continue;
      }
      const auto len = static_cast<unsigned>(__builtin_ctzll(stop));
      const uint64_t in_run = (uint64_t{1} << len) - 1;
      const uint64_t upper = m.upper & in_run;
      const uint64_t alnum = m.word & ~m.under & in_run;
      const uint64_t change = (m.lower << 1) & upper;
      // Parts start where an alphanumeric byte follows none or at a case
      // change, and end before a non-alphanumeric byte or a case change;
      // each start pairs with the next end.
      uint64_t starts = alnum & (~(alnum << 1) | change);
      uint64_t ends = (alnum << 1) & (~alnum | change);
      while (starts != 0) {
        const auto s = static_cast<unsigned>(__builtin_ctzll(starts));
        const auto e = static_cast<unsigned>(__builtin_ctzll(ends));
        starts &= starts - 1;
        ends &= ends - 1;
        if (e - s >= 2) {
          const uint64_t part = ((uint64_t{1} << e) - 1) & ~((uint64_t{1} << s) - 1);
          sink.Piece(std::string_view(base + i + s, e - s), (upper & part) ? kFormAsciiCapitals : kFormAsIs);
        }
      }
      const std::string_view run(base + i, len);
      const uint8_t form = upper ? kFormAsciiCapitals : kFormAsIs;
      if (len >= 2 && ((m.under & in_run) || change)) sink.Piece(run, form);
      sink.Word(run, form);
      i += len;
    }
  }
}

// Counts pieces into a map, lowercased (the body of TokenizeTerms).
template <class Map>
struct CountingSink {
  Map& counts;
  std::string scratch;
  void Piece(std::string_view piece, uint8_t form) {
    std::string_view term = LowerPiece(piece, form, scratch);
    auto it = counts.find(term);
    if (it == counts.end()) {
      counts.emplace(std::string(term), 1);
    } else {
      ++it->second;
    }
  }
  void Word(std::string_view, uint8_t) {}
  void LineEnd() {}
};

}  // namespace morix::terms_internal
