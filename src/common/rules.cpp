/*
 * Tests texts against the shared character and length rules, and converts between UTF-8 bytes and
 * code points. The label, blank and trim scans read multi-byte characters through DecodeUtf8,
 * which moves the caller's pointer past what it consumed, so a scan can run until that pointer
 * meets the end. Malformed bytes decode to U+FFFD, which counts as neither a control character nor
 * White_Space, so they stop a trim and make a text non-blank.
 */
#include "common/rules.h"

#include <simdjson.h>

#include "common/simd.h"

namespace morix {

bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdentifierBytes) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool IsLabelText(std::string_view s) {
  if (s.empty() || s.size() > kMaxLabelBytes) return false;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++p;
      continue;
    }
    // U+0085 arrives as the bytes C2 85, so these controls show only after decoding, which also
    // advances p.
    char32_t c = DecodeUtf8(p, end);
    if (c >= 0x7F && c <= 0x9F) return false;
  }
  return true;
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsWhiteSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsBlank(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      if (!IsWhiteSpace(b)) return false;
      ++p;
      continue;
    }
    if (!IsWhiteSpace(DecodeUtf8(p, end))) return false;
  }
  return true;
}

std::string_view TrimWhiteSpace(std::string_view s) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  // Leading run.
  while (begin < end) {
    const char* q = begin;
    if (!IsWhiteSpace(DecodeUtf8(q, end))) break;
    begin = q;
  }
  // Trailing run: step back over one code point at a time.
  while (end > begin) {
    const char* start = end - 1;
    while (start > begin && (static_cast<unsigned char>(*start) & 0xC0) == 0x80 && end - start < 4) --start;
    const char* q = start;
    char32_t c = DecodeUtf8(q, end);
    // Decoding has to finish exactly at end: for a space followed by a stray 0x80, start backs up
    // to the space, q stops one byte short, and both bytes are kept.
    if (q != end || !IsWhiteSpace(c)) break;
    end = start;
  }
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

char32_t DecodeUtf8(const char*& p, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  unsigned char b0 = u[0];
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  int len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    ++p;
    return 0xFFFD;
  }
  if (end - p < len) {
    ++p;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = u[i];
    if ((b & 0xC0) != 0x80) {
      // Skipping only the lead byte lets the byte that broke the sequence be read afresh: C3 41
      // gives U+FFFD, then U+0041.
      ++p;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below min, and ED A0 80 to the
  // surrogate U+D800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++p;
    return 0xFFFD;
  }
  p += len;
  return c;
}

bool IsValidUtf8(std::string_view text) {
  // validate_utf8 runs on simdjson's active kernel, so the choice has to come first.
  ChooseJsonKernels();
  return simdjson::validate_utf8(text.data(), text.size());
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace morix
