// Strict parsing of one JSON line: the dialect of the wire (RFC 8259 only,
// UTF-8 validated, at most 127 levels of nesting, no negative numbers
// anywhere) on top of simdjson's DOM parser.
//
//   JsonLine parser;
//   auto root = parser.Parse(buffer);   // std::nullopt: refused
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

namespace morix::protocol {

inline constexpr size_t kMaxNestingDepth = 127;

// When a buffer grown for the largest line so far may shrink: after kRun
// consecutive uses of at most a quarter of its capacity, to twice the
// largest of them (never under the floor). A run of large lines keeps the
// buffer, so no line faults its pages in again.
class ShrinkWatch {
 public:
  static constexpr size_t kRun = 32;

  // Notes one use of `used` bytes of `capacity`: the capacity to shrink to
  // now, or 0 to keep it. Capacities up to four floors are always kept.
  size_t Note(size_t used, size_t capacity, size_t floor) {
    if (capacity <= 4 * floor || used > capacity / 4) {
      run_ = 0;
      largest_ = 0;
      return 0;
    }
    largest_ = used > largest_ ? used : largest_;
    if (++run_ < kRun) return 0;
    const size_t target = 2 * largest_ > floor ? 2 * largest_ : floor;
    run_ = 0;
    largest_ = 0;
    return target;
  }

 private:
  size_t run_ = 0;
  size_t largest_ = 0;
};

// A byte buffer that always has simdjson's padding behind its contents, so
// lines are parsed in place without a copy.
class PaddedBuffer {
 public:
  PaddedBuffer() = default;
  const char* data() const { return data_.data(); }
  char* data() { return data_.data(); }
  size_t size() const { return size_; }
  // Bytes held, contents and padding.
  size_t capacity() const { return data_.size(); }
  std::string_view view() const { return std::string_view(data_.data(), size_); }
  // Empties the buffer; once lines have stayed small for a while after a
  // large one, the memory goes back too (ShrinkWatch).
  void clear() {
    if (data_.size() > 4 * kKeepBytes) Shrink();
    size_ = 0;
  }
  void append(const char* p, size_t n);
  void assign(std::string_view s) {
    clear();
    append(s.data(), s.size());
  }
  // Room for `n` more bytes; returns where they go. Call commit(k) after.
  char* prepare(size_t n);
  void commit(size_t n) { size_ += n; }

 private:
  static constexpr size_t kKeepBytes = size_t{64} << 10;
  void Shrink();

  std::string data_;  // size() = capacity in use, contents + padding
  size_t size_ = 0;
  ShrinkWatch watch_;
};

// The exact scan for what simdjson would accept but the wire does not: a
// leading byte-order mark, a minus sign outside strings (every number the
// worker reads is unsigned, and simdjson reads "-0" as 0), and nesting beyond
// 127 levels.
bool PrescanJson(std::string_view text);

// One reusable parser. The element returned stays valid until the next Parse.
// Its buffers grow to the largest line and shrink again under ShrinkWatch.
// simdjson, allocated for 128 levels, refuses a 128th level that holds any
// value and everything deeper; the only 128-level texts it parses end in an
// empty array or object there, a shape no record of either mode accepts. So
// "127 levels are read, the 128th fails" holds for every reader without a
// scan.
class JsonLine {
 public:
  JsonLine();
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;

  std::optional<simdjson::dom::element> Parse(const PaddedBuffer& line);
  // The longest line the buffers hold now without growing.
  size_t capacity() const { return parser_.capacity(); }

 private:
  static constexpr size_t kKeepBytes = size_t{64} << 10;

  simdjson::dom::parser parser_;
  ShrinkWatch watch_;
};

}  // namespace morix::protocol
