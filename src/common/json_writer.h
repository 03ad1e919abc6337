// Compact JSON writing with the system's one string escaping: `"` and `\`
// get a backslash; BS, TAB, LF, FF, CR become \b \t \n \f \r; every other
// byte below 0x20 becomes \u00xx (lowercase hex); every other byte (0x7F,
// `/`, all of UTF-8) is copied unchanged. Canonical payloads and responses
// share it.
//
//   std::string out;
//   JsonWriter w(out);
//   w.BeginObject().Key("id").String(id).Key("n").U64(3).EndObject();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morix {

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// Appends the decimal digits of `v`.
void AppendU64(std::string& out, uint64_t v);
// The number of bytes AppendJsonString would append for `s`.
size_t JsonStringLength(std::string_view s);

// Writes into `out` the bytes AppendJsonString writes between its quotes
// and returns their number. `out` must have room for 6 bytes per byte of
// `s`. One pass, no allocation: for escaping a long text a slice at a time.
size_t EscapeJsonBytes(std::string_view s, char* out);

// Writes compact JSON; keys come out in the order the caller gives them.
// The writer inserts commas; it does not check that the calls nest.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }
  JsonWriter& Key(std::string_view key) {
    Separate();
    AppendJsonString(out_, key);
    out_.push_back(':');
    after_key_ = true;
    return *this;
  }
  JsonWriter& String(std::string_view s) {
    Separate();
    AppendJsonString(out_, s);
    return *this;
  }
  JsonWriter& U64(uint64_t v) {
    Separate();
    AppendU64(out_, v);
    return *this;
  }
  JsonWriter& Bool(bool b) {
    Separate();
    out_.append(b ? "true" : "false");
    return *this;
  }
  JsonWriter& Null() {
    Separate();
    out_.append("null");
    return *this;
  }
  // A value already written as JSON by the caller.
  JsonWriter& Raw(std::string_view json) {
    Separate();
    out_.append(json);
    return *this;
  }

  std::string& out() { return out_; }

 private:
  JsonWriter& Open(char c) {
    Separate();
    out_.push_back(c);
    first_.push_back(1);
    return *this;
  }
  JsonWriter& Close(char c) {
    out_.push_back(c);
    if (!first_.empty()) first_.pop_back();
    return *this;
  }
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    if (first_.back()) {
      first_.back() = 0;
    } else {
      out_.push_back(',');
    }
  }

  std::string& out_;
  std::vector<uint8_t> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace morix
