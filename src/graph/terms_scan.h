// The one scan behind term extraction and declaration extraction, in a
// form the node builder can drive without building maps. Internal to the
// graph library (and its tests).
//
//   struct Sink { void Piece(std::string_view p, bool non_ascii);
//                 void Word(std::string_view w, bool non_ascii);
//                 void LineEnd(); };
//   ScanTerms<false>(text, sink);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rules.h"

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

// The class bits of any code point through ICU's property tables.
uint8_t ClassifyWithIcu(char32_t c);

// Appends the full lowercase of `piece` through ICU (root locale).
void AppendLowercaseIcu(std::string_view piece, std::string& out);

// Lowercases `piece` into `scratch` and returns it. ASCII-only pieces take
// the byte path; it agrees with ICU on them.
inline std::string_view LowerPiece(std::string_view piece, bool non_ascii, std::string& scratch) {
  scratch.clear();
  if (non_ascii) {
    AppendLowercaseIcu(piece, scratch);
  } else {
    scratch.resize(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
      char c = piece[i];
      scratch[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  return scratch;
}

// One pass over `text`. Reports to `sink`:
//  - Piece(p, non_ascii) for every piece that is counted as a term (a
//    word run of >= 2 bytes holding '_' or a case change, and every part
//    of >= 2 bytes between underscores and lowercase-to-uppercase steps);
//  - Word(w, non_ascii) for every maximal word run, any length, in order;
//  - LineEnd() at every line feed.
// A separator never belongs to a piece, so scanning a whole text gives the
// pieces of each of its lines. With kIcuOnly every character goes through
// ICU and `non_ascii` is always true (the reference for the fast path).
template <bool kIcuOnly, class Sink>
void ScanTerms(std::string_view text, Sink& sink) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  const char* const base = text.data();
  const size_t n = text.size();
  size_t run_begin = kNone;
  size_t part_begin = kNone;
  bool run_underscore = false;
  bool run_case_change = false;
  bool run_non_ascii = kIcuOnly;
  bool part_non_ascii = kIcuOnly;
  bool prev_lower = false;

  auto close_part = [&](size_t end) {
    if (part_begin != kNone && end - part_begin >= 2) {
      sink.Piece(std::string_view(base + part_begin, end - part_begin), part_non_ascii);
    }
    part_begin = kNone;
  };
  auto close_run = [&](size_t end) {
    if (run_begin == kNone) return;
    std::string_view run(base + run_begin, end - run_begin);
    if (run.size() >= 2 && (run_underscore || run_case_change)) sink.Piece(run, run_non_ascii);
    sink.Word(run, run_non_ascii);
    run_begin = kNone;
  };

  size_t i = 0;
  while (i < n) {
    const size_t at = i;
    const unsigned char b = static_cast<unsigned char>(base[i]);
    uint8_t cls;
    bool non_ascii = false;
    if (b < 0x80 && !kIcuOnly) {
      cls = kAsciiClasses[b];
      ++i;
    } else {
      const char* p = base + i;
      char32_t c = DecodeUtf8(p, base + n);
      i = static_cast<size_t>(p - base);
      cls = ClassifyWithIcu(c);
      non_ascii = b >= 0x80;
    }
    if (!(cls & kWordBit)) {
      close_part(at);
      close_run(at);
      prev_lower = false;
      if (b == '\n') sink.LineEnd();
      continue;
    }
    if (run_begin == kNone) {
      run_begin = at;
      run_underscore = false;
      run_case_change = false;
      run_non_ascii = kIcuOnly;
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
      part_non_ascii = kIcuOnly;
    }
    if (non_ascii) {
      part_non_ascii = true;
      run_non_ascii = true;
    }
    prev_lower = (cls & kLowerBit) != 0;
  }
  close_part(n);
  close_run(n);
}

// Counts pieces into a map, lowercased (the body of TokenizeTerms).
template <class Map>
struct CountingSink {
  Map& counts;
  std::string scratch;
  void Piece(std::string_view piece, bool non_ascii) {
    std::string_view term = LowerPiece(piece, non_ascii, scratch);
    auto it = counts.find(term);
    if (it == counts.end()) {
      counts.emplace(std::string(term), 1);
    } else {
      ++it->second;
    }
  }
  void Word(std::string_view, bool) {}
  void LineEnd() {}
};

}  // namespace morix::terms_internal
