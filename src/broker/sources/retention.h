// Retention accounting: the counting writer that measures a record by its
// compact JSON, and the two budget checks that sum the stored records each
// time they run (there is no running total that could drift from them).
//
//   RetentionCounter c(8192);                // starts at 1024
//   SinkJsonWriter<RetentionCounter> w(c);
//   w.BeginArray().String(id).String(owner).EndArray();
//   if (!w.ok()) return BrokerError::kQuota;  // c.count() is the size otherwise
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "broker/sources/core.h"
#include "broker/sources/sink_writer.h"

namespace morix::broker {

inline constexpr uint64_t kRetentionStart = 1024;
inline constexpr std::string_view kRetentionLimitMessage = "retention limit";

// A byte sink that keeps no bytes, only their count. A write that would take
// the count past the limit, or past 2^64 - 1, is refused ("retention limit")
// and leaves the count as it was; a count equal to the limit passes.
class RetentionCounter {
 public:
  static constexpr bool kCountsOnly = true;  // SinkJsonWriter adds lengths only

  explicit RetentionCounter(uint64_t limit, uint64_t start = kRetentionStart) : count_(start), limit_(limit) {}

  bool Write(std::string_view bytes) { return Add(bytes.size()); }
  bool Add(uint64_t n) {
    if (n > limit_ || count_ > limit_ - n) return false;
    count_ += n;
    return true;
  }
  uint64_t count() const { return count_; }
  uint64_t limit() const { return limit_; }

 private:
  uint64_t count_;
  uint64_t limit_;
};

// Measures what `write(w)` writes through a SinkJsonWriter: the count of a
// counter that starts at 1024 with `limit`, or Quota when it does not fit.
template <class F>
BrokerResult<uint64_t> MeasureRetained(uint64_t limit, F&& write) {
  RetentionCounter counter(limit);
  SinkJsonWriter<RetentionCounter> w(counter);
  write(w);
  if (!w.ok()) return BrokerError::kQuota;
  return counter.count();
}

// Writes the compact JSON array of the documents, each {"id","source",
// "text","start_line"} in that order, into the counter; false at the first
// write it refuses.
bool CountDocumentList(const std::vector<Document>& documents, RetentionCounter& counter);

// Whether a record of `add` bytes may be stored for the grant `owner` in
// place of `release` bytes it holds now. AccessDenied when the grant is gone
// or its lease has ended; Quota when the broker's budget (tested first) or the
// grant's own would be passed. Changes nothing.
BrokerStatus ChargeRetention(const BrokerCore& core, std::string_view owner, uint64_t release, uint64_t add);

// Whether `add` more bytes fit the broker's budget beside every stored
// ticket, proposal and source transaction; Quota otherwise.
BrokerStatus CheckRetentionCapacity(const BrokerCore& core, uint64_t add);

}  // namespace morix::broker
