#include "common/json_writer.h"

#include <cstring>

#include "common/json_writer_internal.h"

namespace morix {
namespace {

using json_internal::PlainPrefix;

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

}  // namespace

size_t EscapeJsonBytes(std::string_view s, char* out) {
  const char* p = s.data();
  const size_t n = s.size();
  char* w = out;
  size_t i = 0;
#ifdef MORIX_SSE2
  const __m128i ctl = _mm_set1_epi8(0x1F);
  // A block is stored whole at once; when it holds a byte to escape, only
  // its plain prefix stays, the escape follows, and the scan goes on right
  // after that byte. `out` has room for six bytes per input byte, so the
  // 16 bytes stored ahead always fit.
  while (i + 16 <= n) {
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
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') {
      w = PutEscape(w, c);
    } else {
      *w++ = static_cast<char>(c);
    }
  }
  return static_cast<size_t>(w - out);
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Size the output once, then write into it: escape-heavy texts (prompt
  // text escaped a second time for its digest) would otherwise pay for many
  // small appends.
  const size_t old = out.size();
  out.resize(old + JsonStringLength(s));
  char* w = out.data() + old;
  *w++ = '"';
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    size_t plain = PlainPrefix(p, n);
    std::memcpy(w, p, plain);
    w += plain;
    p += plain;
    n -= plain;
    if (n == 0) break;
    w = PutEscape(w, static_cast<unsigned char>(*p));
    ++p;
    --n;
  }
  *w = '"';
}

size_t JsonStringLength(std::string_view s) {
  size_t len = 2;
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    size_t plain = PlainPrefix(p, n);
    len += plain;
    p += plain;
    n -= plain;
    if (n == 0) break;
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': len += 2; break;
      default: len += 6;
    }
    ++p;
    --n;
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
