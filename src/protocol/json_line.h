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

// A byte buffer that always has simdjson's padding behind its contents, so
// lines are parsed in place without a copy.
class PaddedBuffer {
 public:
  PaddedBuffer() = default;
  const char* data() const { return data_.data(); }
  char* data() { return data_.data(); }
  size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(data_.data(), size_); }
  void clear() { size_ = 0; }
  void append(const char* p, size_t n);
  void assign(std::string_view s) {
    clear();
    append(s.data(), s.size());
  }
  // Room for `n` more bytes; returns where they go. Call commit(k) after.
  char* prepare(size_t n);
  void commit(size_t n) { size_ += n; }

 private:
  std::string data_;  // size() = capacity in use, contents + padding
  size_t size_ = 0;
};

// The exact scan for what simdjson would accept but the wire does not: a
// leading byte-order mark, a minus sign outside strings (every number the
// worker reads is unsigned, and simdjson reads "-0" as 0), and nesting beyond
// 127 levels.
bool PrescanJson(std::string_view text);

// One reusable parser. The element returned stays valid until the next Parse.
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

 private:
  simdjson::dom::parser parser_;
};

}  // namespace morix::protocol
