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

// One pass over `text`. Reports to `sink`:
//  - Piece(p, form) for every piece that is counted as a term (a
//    word run of >= 2 bytes holding '_' or a case change, and every part
//    of >= 2 bytes between underscores and lowercase-to-uppercase steps);
//  - Word(w, form) for every maximal word run, any length, in order;
//  - LineEnd() at every line feed.
// A separator never belongs to a piece, so scanning a whole text gives the
// pieces of each of its lines. With kIcuOnly every character goes through
// ICU and every form is kFormNonAscii (the reference for the fast path).
template <bool kIcuOnly, class Sink>
void ScanTerms(std::string_view text, Sink& sink) {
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
