/*
 * Builds a reply's JSON text in order into a buffer with the caller's bound, and gives up at the
 * first part that does not fit. A success lets the result tree write itself, an error writes its
 * code and the dispatched flag, and both then share the timing tail. Early refusals take the same
 * path.
 */
#include "broker_worker/base/envelope.h"

#include "broker_worker/base/grant_keys.h"
#include "common/json_writer.h"

namespace morix::runtime {

std::optional<std::string> EncodeResponseEnvelope(uint32_t id, const Outcome& outcome, uint64_t queue_us,
                                                  uint64_t service_us, size_t bound) {
  FrameBuffer buf(bound);
  std::string piece;
  // One scratch string serves each group of members in turn, so a group is checked against the
  // bound as a unit.
  auto put = [&](auto&& fill) {
    piece.clear();
    fill(piece);
    return buf.Write(piece);
  };
  bool ok = put([&](std::string& s) {
    s.append("{\"protocol\":");
    AppendJsonString(s, kBrokerProtocol);
    s.append(",\"id\":");
    AppendU64(s, id);
    s.append(",\"outcome\":{\"status\":");
  });
  if (!ok) return std::nullopt;
  if (outcome.ok) {
    if (!buf.Write("\"ok\",\"result\":")) return std::nullopt;
    // The result is written straight into the buffer, past the check in Write, so the size before
    // it is kept for the bound test that follows.
    size_t mark = buf.size();
    outcome.result.WriteSorted(buf.raw());
    if (!buf.CheckAfterRawWrite(mark)) return std::nullopt;
  } else {
    ok = put([&](std::string& s) {
      s.append("\"error\",\"error\":");
      AppendJsonString(s, BrokerErrorCodeName(outcome.code));
      s.append(",\"dispatched\":").append(outcome.dispatched ? "true" : "false");
    });
    if (!ok) return std::nullopt;
  }
  ok = put([&](std::string& s) {
    // The leading brace closes the outcome; the last two close the timing and the envelope.
    s.append("},\"timing\":{\"queue_us\":");
    AppendU64(s, queue_us);
    s.append(",\"service_us\":");
    AppendU64(s, service_us);
    s.append("}}");
  });
  if (!ok) return std::nullopt;
  return buf.Take();
}

std::optional<ReplyPayload> EncodeErrorResponse(uint32_t id, BrokerErrorCode code) {
  std::optional<std::string> bytes = EncodeResponseEnvelope(id, Outcome::Error(code, false), 0, 0, kAgentReplyBound);
  if (!bytes) return std::nullopt;
  return ReplyPayload{std::move(*bytes), std::nullopt};
}

}  // namespace morix::runtime
