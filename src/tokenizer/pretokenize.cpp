// PieceSplitter: the seven alternatives of the o200k_base pattern, tried in
// the pattern's order, each resolved the way backtracking resolves it:
//
//   1. [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]*[Ll Lm Lo M]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   2. [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]+[Ll Lm Lo M]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   3. \p{N}{1,3}
//   4.  ?[^\s\p{L}\p{N}]+[\r\n/]*
//   5. \s*[\r\n]+
//   6. \s+(?!\S)
//   7. \s+
//
// where \s is White_Space. Every character starts a match of one of them,
// so the pieces tile the text.
#include "tokenizer/pretokenize.h"

#include "common/simd.h"

namespace morix {

namespace {

constexpr size_t kFail = static_cast<size_t>(-1);
constexpr uint8_t kEnd = 0x80;  // past the text: in no class
constexpr uint8_t kLetterOrMark = o200k::kUpperSide | o200k::kLowerSide;

}  // namespace

PieceSplitter::PieceSplitter(const RankTable& table) : table_(table) {
  for (char32_t c = 0; c < 128; ++c) {
    const uint8_t cls = table.ClassOf(c);
    ascii_[c] = cls;
    AsciiKind k = AsciiKind::kOther;
    if (c >= 'a' && c <= 'z') {
      k = AsciiKind::kLower;
    } else if (c >= 'A' && c <= 'Z') {
      k = AsciiKind::kUpper;
    } else if (c >= '0' && c <= '9') {
      k = AsciiKind::kDigit;
    } else if (c == '\r' || c == '\n') {
      k = AsciiKind::kNewline;
    } else if (cls & o200k::kWhiteSpace) {
      k = AsciiKind::kSpace;
    }
    ascii_kind_[c] = k;
  }
  for (int c = 128; c < 256; ++c) ascii_kind_[c] = AsciiKind::kNonAscii;
}

inline PieceSplitter::Char PieceSplitter::At(const unsigned char* s, size_t n, size_t i) const {
  if (i >= n) return {0, 0, kEnd};
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return {b0, 1, ascii_[b0]};
  // Well-formed sequences only; anything else is one byte of no class.
  const size_t left = n - i;
  char32_t c = 0;
  uint32_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && (s[i + 1] & 0xC0) == 0x80) {
      c = (char32_t{b0} & 0x1F) << 6 | (s[i + 1] & 0x3F);
      len = 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
      c = (char32_t{b0} & 0x0F) << 12 | char32_t{s[i + 1] & 0x3Fu} << 6 | (s[i + 2] & 0x3F);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) len = 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80 && (s[i + 3] & 0xC0) == 0x80) {
      c = (char32_t{b0} & 0x07) << 18 | char32_t{s[i + 1] & 0x3Fu} << 12 | char32_t{s[i + 2] & 0x3Fu} << 6 |
          (s[i + 3] & 0x3F);
      if (c >= 0x10000 && c <= 0x10FFFF) len = 4;
    }
  }
  if (len == 0) return {0xFFFD, 1, 0};
  return {c, len, table_.ClassOf(c)};
}

// The letters of alternative 1 (lower_required) or 2 from q, without the
// optional first character and the contraction: the end, or kFail.
size_t PieceSplitter::LetterBody(const unsigned char* s, size_t n, size_t q, bool lower_required) const {
  size_t i = q;
  size_t after_last_lower = kFail;
  Char c = At(s, n, i);
  // The upper-side run, greedy. Lm, Lo and M are on both sides, so when no
  // Ll follows, backtracking hands the run's last such character to the
  // lower-side part.
  while (c.cls & o200k::kUpperSide) {
    i += c.len;
    if (c.cls & o200k::kLowerSide) {
      after_last_lower = i;
      // The characters of CJK and Hangul text are three bytes each and on
      // both sides: their runs are decoded in place, each ending where a
      // byte is anything else, for At to take over.
      while (i + 3 <= n) {
        const unsigned b0 = s[i];
        const unsigned b1 = s[i + 1];
        const unsigned b2 = s[i + 2];
        if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) break;
        const char32_t cp = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) break;
        if ((table_.ClassOf(cp) & kLetterOrMark) != kLetterOrMark) break;
        i += 3;
        after_last_lower = i;
      }
    }
    c = At(s, n, i);
  }
  if (!lower_required && i == q) return kFail;
  if (c.cls & o200k::kLowerSide) {
    while (c.cls & o200k::kLowerSide) {
      i += c.len;
      c = At(s, n, i);
    }
    return i;
  }
  return lower_required ? after_last_lower : i;
}

inline bool IsCrLfOrSlash(unsigned char c) {
  constexpr uint64_t kSet = (uint64_t{1} << '\r') | (uint64_t{1} << '\n') | (uint64_t{1} << '/');
  return c < 64 && ((kSet >> c) & 1) != 0;
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d) at e; case folding also pairs s with ſ (U+017F).
inline size_t AfterContraction(const unsigned char* s, size_t n, size_t e) {
  if (e + 1 < n && s[e] == '\'') {
    const unsigned char b1 = s[e + 1] | 0x20;
    const unsigned char b2 = e + 2 < n ? (s[e + 2] | 0x20) : 0;
    if (b1 == 's' || b1 == 't' || b1 == 'm' || b1 == 'd') return e + 2;
    if ((b1 == 'r' && b2 == 'e') || (b1 == 'v' && b2 == 'e') || (b1 == 'l' && b2 == 'l')) return e + 3;
    if (s[e + 1] == 0xC5 && e + 2 < n && s[e + 2] == 0xBF) return e + 3;
  }
  return e;
}

// Top bit of each byte of x whose value is in [lo, hi] (lo, hi < 0x80).
// Clearing the top bits first keeps the sums from carrying across bytes.
inline uint64_t BytesInRange(uint64_t x, uint8_t lo, uint8_t hi) {
  constexpr uint64_t k01 = 0x0101010101010101ULL;
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  const uint64_t y = x & ~k80;
  const uint64_t at_least_lo = y + k01 * (0x80u - lo);
  const uint64_t above_hi = y + k01 * (0x7Fu - hi);
  return at_least_lo & ~above_hi & ~x & k80;
}

// The end of the run of bytes in [lo, hi] that starts at i.
inline size_t RunEnd(const unsigned char* s, size_t n, size_t i, uint8_t lo, uint8_t hi) {
#ifdef MORIX_SSE2
  // Shifted so that [lo, hi] is [-128, hi - lo - 128] as signed bytes: one
  // compare finds the bytes outside.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - lo));
  const __m128i top = _mm_set1_epi8(static_cast<char>(hi - lo - 0x80));
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), shift);
    const auto outside = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(x, top)));
    if (outside != 0) return i + static_cast<size_t>(__builtin_ctz(outside));
  }
#endif
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    const uint64_t outside = ~BytesInRange(o200k::Load64(s + i), lo, hi) & k80;
    if (outside != 0) return i + (static_cast<size_t>(__builtin_ctzll(outside)) >> 3);
  }
  while (i < n && s[i] >= lo && s[i] <= hi) ++i;
  return i;
}

size_t PieceSplitter::PieceEnd(std::string_view text, size_t offset) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (s[offset] < 0x80) {
    const size_t end = AsciiPieceEnd(s, n, offset);
    if (end != kFail) return end;
  }
  return GeneralPieceEnd(s, n, offset);
}

// ASCII has no marks and no Lm or Lo letters, so the letter alternatives
// reduce to [A-Z]*[a-z]* after an optional lead, and backtracking never
// moves the end. Any non-ASCII byte it looks at hands over to the general
// path.
inline size_t PieceSplitter::AsciiPieceEnd(const unsigned char* s, size_t n, size_t p) const {
  auto kind = [&](size_t i) -> AsciiKind { return i < n ? ascii_kind_[s[i]] : AsciiKind::kEnd; };
  auto letters_end = [&](size_t i) -> size_t {
    if (i < n && s[i] >= 0x80) return kFail;
    return AfterContraction(s, n, i);
  };
  const AsciiKind k0 = ascii_kind_[s[p]];
  switch (k0) {
    case AsciiKind::kLower:
      return letters_end(RunEnd(s, n, p + 1, 'a', 'z'));
    case AsciiKind::kUpper:
      return letters_end(RunEnd(s, n, RunEnd(s, n, p + 1, 'A', 'Z'), 'a', 'z'));
    case AsciiKind::kDigit: {
      size_t i = p + 1;
      for (int k = 1; k < 3; ++k, ++i) {
        const AsciiKind k1 = kind(i);
        if (k1 == AsciiKind::kNonAscii) return kFail;
        if (k1 != AsciiKind::kDigit) break;
      }
      return i;
    }
    default:
      break;
  }
  // k0 may lead a word: anything but CR, LF, a letter or a digit.
  const AsciiKind k1 = kind(p + 1);
  if (k1 == AsciiKind::kNonAscii) return kFail;
  if (k0 != AsciiKind::kNewline) {
    if (k1 == AsciiKind::kLower) return letters_end(RunEnd(s, n, p + 2, 'a', 'z'));
    if (k1 == AsciiKind::kUpper) return letters_end(RunEnd(s, n, RunEnd(s, n, p + 2, 'A', 'Z'), 'a', 'z'));
  }
  // Alternative 4: [space] other+ [\r\n/]*.
  size_t q = kFail;
  if (k0 == AsciiKind::kOther) {
    q = p + 1;
  } else if (s[p] == ' ' && k1 == AsciiKind::kOther) {
    q = p + 2;
  }
  if (q != kFail) {
    AsciiKind k;
    while ((k = kind(q)) == AsciiKind::kOther) ++q;
    if (k == AsciiKind::kNonAscii) return kFail;
    while (q < n && IsCrLfOrSlash(s[q])) ++q;
    return q;
  }
  // Alternatives 5 to 7 on a White_Space run.
  size_t i = p;
  size_t after_last_newline = kFail;
  AsciiKind k = k0;
  for (;;) {
    if (k == AsciiKind::kNewline) {
      after_last_newline = i + 1;
    } else if (k != AsciiKind::kSpace) {
      break;
    }
    k = kind(++i);
  }
  if (k == AsciiKind::kNonAscii) return kFail;
  if (after_last_newline != kFail) return after_last_newline;
  if (i >= n) return i;
  return i - p >= 2 ? i - 1 : i;
}

size_t PieceSplitter::GeneralPieceEnd(const unsigned char* s, size_t n, size_t p) const {
  const Char c0 = At(s, n, p);

  // Alternatives 1 and 2: letters, with one optional leading character that
  // is not CR, LF, a letter or a number.
  const bool c0_letter_or_mark = (c0.cls & kLetterOrMark) != 0;
  const bool c0_lead = (c0.cls & (o200k::kLetter | o200k::kNumber)) == 0 && c0.cp != '\r' && c0.cp != '\n';
  if (c0_letter_or_mark || (c0_lead && (At(s, n, p + c0.len).cls & kLetterOrMark))) {
    size_t e = kFail;
    if (c0_lead) e = LetterBody(s, n, p + c0.len, true);
    if (e == kFail && c0_letter_or_mark) e = LetterBody(s, n, p, true);
    if (e == kFail && c0_lead) e = LetterBody(s, n, p + c0.len, false);
    if (e == kFail && c0_letter_or_mark) e = LetterBody(s, n, p, false);
    if (e == kFail) e = p + c0.len;  // unreachable: one of the four matches
    return AfterContraction(s, n, e);
  }

  // Alternative 3: one to three numbers.
  if (c0.cls & o200k::kNumber) {
    size_t i = p + c0.len;
    for (int k = 1; k < 3; ++k) {
      const Char c = At(s, n, i);
      if (!(c.cls & o200k::kNumber)) break;
      i += c.len;
    }
    return i;
  }

  // Alternative 4: an optional space, a run of characters that are neither
  // White_Space, letters nor numbers, then any CR, LF and '/'.
  auto is_other = [](const Char& c) {
    return (c.cls & (o200k::kWhiteSpace | o200k::kLetter | o200k::kNumber | kEnd)) == 0;
  };
  size_t q = kFail;
  if (c0.cp == ' ') {
    const Char c1 = At(s, n, p + 1);
    if (is_other(c1)) q = p + 1 + c1.len;
  } else if (is_other(c0)) {
    q = p + c0.len;
  }
  if (q != kFail) {
    for (Char c = At(s, n, q); is_other(c); c = At(s, n, q)) q += c.len;
    while (q < n && IsCrLfOrSlash(s[q])) ++q;
    return q;
  }

  // Alternatives 5 to 7: c0 is White_Space. Backtracking makes 5 end after
  // the run's last CR or LF, and 6 give back the run's last character
  // unless the run ends the text.
  size_t i = p;
  size_t after_last_newline = kFail;
  size_t last_start = p;
  for (Char c = c0; c.cls & o200k::kWhiteSpace; c = At(s, n, i)) {
    last_start = i;
    i += c.len;
    if (c.cp == '\r' || c.cp == '\n') after_last_newline = i;
  }
  if (i == p) return p + (c0.len ? c0.len : 1);  // unreachable: c0 is White_Space
  if (after_last_newline != kFail) return after_last_newline;
  if (i >= n) return i;
  if (last_start > p) return last_start;
  return i;
}

size_t PieceSplitter::PieceEnds(std::string_view text, size_t offset, size_t* ends, size_t max) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t k = 0;
  while (k < max && offset < n) {
    size_t end = s[offset] < 0x80 ? AsciiPieceEnd(s, n, offset) : kFail;
    if (end == kFail) end = GeneralPieceEnd(s, n, offset);
    ends[k++] = end;
    offset = end;
  }
  return k;
}

std::vector<std::string_view> PieceSplitter::Split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < text.size();) {
    const size_t end = PieceEnd(text, at);
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

}  // namespace morix
