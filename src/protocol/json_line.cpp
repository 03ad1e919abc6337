#include "protocol/json_line.h"

#include <cstring>

#include "common/simd.h"
#include "protocol/json_line_internal.h"

namespace morix::protocol {

void PaddedBuffer::append(const char* p, size_t n) {
  char* dst = prepare(n);
  if (n != 0) std::memcpy(dst, p, n);
  commit(n);
}

char* PaddedBuffer::prepare(size_t n) {
  size_t need = size_ + n + simdjson::SIMDJSON_PADDING;
  if (data_.size() < need) {
    size_t grow = data_.size() < 4096 ? 4096 : data_.size() * 2;
    data_.resize(grow < need ? need : grow);
  }
  return data_.data() + size_;
}

void PaddedBuffer::Shrink() {
  const size_t target = watch_.Note(size_, data_.size(), kKeepBytes);
  if (target != 0) std::string(target, '\0').swap(data_);
}

bool PrescanJson(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  if (n >= 1 && static_cast<unsigned char>(p[0]) == 0xEF) return false;
  size_t depth = 0;
  size_t i = 0;
  while (i < n) {
    char c = p[i];
    if (c == '"') {
      ++i;
      for (;;) {
        i += json_line_internal::FindQuoteOrBackslash(p + i, n - i);
        if (i >= n) return true;  // unterminated: the parser refuses it
        if (p[i] == '\\') {
          if (n - i <= 2) return true;  // ends inside an escape: the parser refuses it
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        if (++depth > kMaxNestingDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '-':
        return false;
      default:
        break;
    }
    ++i;
  }
  return true;
}

JsonLine::JsonLine() {
  ChooseJsonKernels();
  // simdjson itself stops at 128 levels; deeper values never reach the readers.
  // Should this small allocation fail, parsing allocates again on demand
  // with simdjson's own (larger, still bounded) depth.
  if (parser_.allocate(1 << 12, kMaxNestingDepth + 1) != simdjson::SUCCESS) return;
}

namespace {

bool ContainsMinusZero(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* hit = std::memchr(p, '-', static_cast<size_t>(end - p));
    if (!hit) return false;
    p = static_cast<const char*>(hit) + 1;
    if (p < end && *p == '0') return true;
  }
  return false;
}

}  // namespace

std::optional<simdjson::dom::element> JsonLine::Parse(const PaddedBuffer& line) {
  std::string_view text = line.view();
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) return std::nullopt;
  // A fresh parser takes the smaller buffers; should it fail to allocate,
  // the old one stays.
  if (const size_t target = watch_.Note(line.size(), parser_.capacity(), kKeepBytes); target != 0) {
    simdjson::dom::parser smaller;
    if (smaller.allocate(target, kMaxNestingDepth + 1) == simdjson::SUCCESS) parser_ = std::move(smaller);
  }
  simdjson::dom::element root;
  if (parser_.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
  // simdjson reads "-0" as the integer 0, and every other negative number is
  // refused by the unsigned readers, so the exact scan is only needed when
  // the bytes "-0" occur somewhere (usually inside a string, as in a date).
  if (ContainsMinusZero(text) && !PrescanJson(text)) return std::nullopt;
  return root;
}

}  // namespace morix::protocol
