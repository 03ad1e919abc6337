#include "common/json_writer.h"

#include <cstring>

#include "common/json_writer_internal.h"

namespace morix {
namespace {

using json_internal::PlainPrefix;

const char kHex[] = "0123456789abcdef";

}  // namespace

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
    unsigned char c = static_cast<unsigned char>(*p);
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
