// Compact JSON into any byte sink that has `bool Write(std::string_view)`:
// the same calls and the same escaping as JsonWriter, for sinks that count,
// hash or bound what they are given instead of keeping it. Strings go out in
// pieces, so a long text is never held escaped as a whole; after the first
// refused write nothing more is written and ok() is false. A sink that
// keeps only a count (`kCountsOnly` and `bool Add(uint64_t)`) is given a
// string's escaped length, so nothing is escaped for it.
//
//   RetentionCounter counter(limit);
//   SinkJsonWriter<RetentionCounter> w(counter);
//   w.BeginObject().Key("id").String(id).EndObject();
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_writer.h"

namespace morix::broker {

template <class Sink>
concept CountingSink = Sink::kCountsOnly && requires(Sink& sink, uint64_t n) {
  { sink.Add(n) } -> std::same_as<bool>;
};

template <class Sink>
class SinkJsonWriter {
 public:
  explicit SinkJsonWriter(Sink& sink) : sink_(sink), json_(pending_) {}
  SinkJsonWriter(const SinkJsonWriter&) = delete;
  SinkJsonWriter& operator=(const SinkJsonWriter&) = delete;

  SinkJsonWriter& BeginObject() { return Flush(json_.BeginObject()); }
  SinkJsonWriter& EndObject() { return Flush(json_.EndObject()); }
  SinkJsonWriter& BeginArray() { return Flush(json_.BeginArray()); }
  SinkJsonWriter& EndArray() { return Flush(json_.EndArray()); }
  SinkJsonWriter& Key(std::string_view key) { return Flush(json_.Key(key)); }
  SinkJsonWriter& U64(uint64_t v) { return Flush(json_.U64(v)); }
  SinkJsonWriter& Bool(bool b) { return Flush(json_.Bool(b)); }
  SinkJsonWriter& Null() { return Flush(json_.Null()); }
  SinkJsonWriter& Raw(std::string_view json) { return Flush(json_.Raw(json)); }
  SinkJsonWriter& String(std::string_view s) {
    Flush(json_.Raw(""));  // the separator, if one is due
    PutString(s);
    return *this;
  }

  bool ok() const { return ok_; }

 private:
  // The JsonWriter keeps the commas and nesting; what it wrote goes to the
  // sink at once.
  SinkJsonWriter& Flush(JsonWriter&) {
    Put(pending_);
    pending_.clear();
    return *this;
  }
  void Put(std::string_view bytes) {
    if (ok_ && !bytes.empty() && !sink_.Write(bytes)) ok_ = false;
  }
  // Escaped a slice at a time into a small buffer: a long text is never
  // copied or held escaped as a whole.
  void PutString(std::string_view s) {
    if constexpr (CountingSink<Sink>) {
      if (ok_ && !sink_.Add(JsonStringLength(s))) ok_ = false;
      return;
    }
    Put("\"");
    while (ok_ && !s.empty()) {
      std::string_view slice = s.substr(0, kSlice);
      s.remove_prefix(slice.size());
      Put(std::string_view(stage_.data(), EscapeJsonBytes(slice, stage_.data())));
    }
    Put("\"");
  }

  static constexpr size_t kSlice = 1024;

  Sink& sink_;
  std::string pending_;
  JsonWriter json_;
  std::array<char, 6 * kSlice> stage_;
  bool ok_ = true;
};

}  // namespace morix::broker
