// Loads the expected o200k_base counts made by scripts/o200k/make_fixtures.cjs
// from the reference package: one {"text", "repeat"?, "count"} object a line.
#pragma once

#include <simdjson.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morix::testing {

struct CountCase {
  std::string text;
  uint64_t count = 0;
};

inline std::string FixturePath(const std::string& name) { return std::string(MORIX_TOKENIZER_DATA_DIR) + "/" + name; }

// Empty when the file cannot be read or a line is malformed; tests check
// the size.
inline std::vector<CountCase> LoadCountCases(const std::string& name) {
  std::vector<CountCase> cases;
  std::ifstream in(FixturePath(name), std::ios::binary);
  if (!in) return {};
  std::string line;
  simdjson::dom::parser parser;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    simdjson::dom::element doc;
    if (parser.parse(line).get(doc) != simdjson::SUCCESS) return {};
    std::string_view text;
    uint64_t count = 0;
    uint64_t repeat = 1;
    if (doc["text"].get(text) != simdjson::SUCCESS || doc["count"].get(count) != simdjson::SUCCESS) return {};
    if (doc["repeat"].error() == simdjson::SUCCESS && doc["repeat"].get(repeat) != simdjson::SUCCESS) return {};
    CountCase c;
    c.count = count;
    c.text.reserve(text.size() * repeat);
    for (uint64_t i = 0; i < repeat; ++i) c.text += text;
    cases.push_back(std::move(c));
  }
  return cases;
}

// The text with control and non-ASCII bytes escaped, for failure messages.
inline std::string Escaped(std::string_view s, size_t limit = 120) {
  std::ostringstream out;
  size_t n = 0;
  for (unsigned char c : s) {
    if (n++ == limit) {
      out << "...(" << s.size() << " bytes)";
      break;
    }
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out << static_cast<char>(c);
    } else {
      static const char* kHex = "0123456789abcdef";
      out << "\\x" << kHex[c >> 4] << kHex[c & 15];
    }
  }
  return out.str();
}

}  // namespace morix::testing
