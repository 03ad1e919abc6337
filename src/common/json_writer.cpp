#include "common/json_writer.h"

#include <cstring>

#include "common/simd.h"

namespace morix {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the escape of a byte that needs one (`\n`, `\u001f`, ...) at `w`
// and returns the end of it.
inline char* PutEscape(char* w, unsigned char c) {
  *w++ = '\\';
  switch (c) {
    case '"': *w++ = '"'; break;
    case '\\': *w++ = '\\'; break;
    case '\b': *w++ = 'b'; break;
    case '\t': *w++ = 't'; break;
    case '\n': *w++ = 'n'; break;
    case '\f': *w++ = 'f'; break;
    case '\r': *w++ = 'r'; break;
    default:
      *w++ = 'u';
      *w++ = '0';
      *w++ = '0';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 15];
  }
  return w;
}

#ifdef MORIX_SSE2
// The set bits of a 16-bit mask. Inline: without the popcount instruction
// in the target, the builtin is a library call per block.
inline size_t BitsSet16(unsigned x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}
#endif

// Escapes from `p` into `w` while a whole block both remains to read and
// fits before `end`: a block is stored whole at once; when it holds a byte
// to escape, only its plain prefix stays, the escape follows, and the scan
// goes on right after that byte. Bytes stored past the escaped output lie
// before `end` and are written over by what follows. Returns how far both
// went; the caller escapes the rest a byte at a time.
struct Escaped {
  size_t read;
  char* w;
};
inline Escaped EscapeBlocks(const char* p, size_t n, char* w, const char* end) {
  size_t i = 0;
#ifdef MORIX_SSE2
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (i + 16 <= n && end - w >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i bad = _mm_or_si128(QuoteOrBackslashLanes(v), _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    const int mask = _mm_movemask_epi8(bad);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    if (mask == 0) {
      w += 16;
      i += 16;
      continue;
    }
    const size_t k = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    w += k;
    w = PutEscape(w, static_cast<unsigned char>(p[i + k]));
    i += k + 1;
  }
#else
  (void)p;
  (void)n;
  (void)end;
#endif
  return {i, w};
}

inline char* EscapeBytes(const char* p, size_t n, char* w) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') {
      w = PutEscape(w, c);
    } else {
      *w++ = static_cast<char>(c);
    }
  }
  return w;
}

}  // namespace

size_t EscapeJsonBytes(std::string_view s, char* out) {
  // Six bytes of room per byte: every block fits.
  const Escaped e = EscapeBlocks(s.data(), s.size(), out, out + 6 * s.size());
  return static_cast<size_t>(EscapeBytes(s.data() + e.read, s.size() - e.read, e.w) - out);
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Size the output exactly once, then write into it: escape-heavy texts
  // (prompt text escaped a second time for its digest) would otherwise pay
  // for many small appends. Blocks are stored whole while they fit before
  // the closing quote's byte, which is written last.
  const size_t old = out.size();
  out.resize(old + JsonStringLength(s));
  char* w = out.data() + old;
  char* const last = out.data() + out.size() - 1;
  *w++ = '"';
  const Escaped e = EscapeBlocks(s.data(), s.size(), w, last + 1);
  EscapeBytes(s.data() + e.read, s.size() - e.read, e.w);
  *last = '"';
}

size_t JsonStringLength(std::string_view s) {
  // Two bytes for the quotes, one per byte, and per escaped byte one more
  // for a short escape (\" \\ \b \t \n \f \r) or five for \u00xx.
  size_t len = 2 + s.size();
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#ifdef MORIX_SSE2
  const __m128i ctl = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl);
    const int bad = _mm_movemask_epi8(_mm_or_si128(QuoteOrBackslashLanes(v), low));
    if (bad == 0) continue;
    __m128i named = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\b')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
    named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\f')));
    named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    const int hex = _mm_movemask_epi8(_mm_andnot_si128(named, low));
    len += BitsSet16(static_cast<unsigned>(bad)) + 4 * BitsSet16(static_cast<unsigned>(hex));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': len += 1; break;
      default: len += c < 0x20 ? 5 : 0;
    }
  }
  return len;
}

void AppendU64(std::string& out, uint64_t v) {
  char buf[20];
  int i = 20;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(buf + i, static_cast<size_t>(20 - i));
}

}  // namespace morix
