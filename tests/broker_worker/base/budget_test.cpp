// Budgets, frame buffers, the reply channel, the envelope and the delivery
// of replies: the pieces whose accounting must come back to zero.
#include "broker_worker/base/budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <limits>
#include <thread>
#include <vector>

#include "broker_worker/base/envelope.h"
#include "broker_worker/base/reply_channel.h"
#include "broker_worker/base/shared.h"
#include "support/manual_env.h"

namespace morix::runtime {
namespace {

TEST(UsageBudget, ReserveUpToTheLimitAndBack) {
  auto b = UsageBudget::New(10);
  auto seven = Reserve(b, 7);
  ASSERT_TRUE(seven);
  // 7 + 4 is 11, over the limit of 10. The refusal must leave the 7 untouched, or the 3 below
  // would not fit exactly.
  EXPECT_FALSE(Reserve(b, 4));
  {
    auto three = Reserve(b, 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(b->used(), 10u);
    BudgetReservation moved = std::move(*three);
    EXPECT_EQ(b->used(), 10u);  // moving does not release
  }
  // Both `three` and `moved` are gone here, but the 3 was given back once: 10 - 3 is 7.
  EXPECT_EQ(b->used(), 7u);
  seven.reset();
  EXPECT_EQ(b->used(), 0u);
  auto huge = UsageBudget::New(std::numeric_limits<uint64_t>::max());
  auto one = Reserve(huge, 1);
  // 1 plus the largest uint64_t wraps to 0, which a plain comparison of the sum with the limit
  // would let through.
  EXPECT_FALSE(Reserve(huge, std::numeric_limits<uint64_t>::max()));  // would overflow
  EXPECT_EQ(huge->used(), 1u);
}

TEST(UsageBudget, ConcurrentReservationsNeverPassTheLimit) {
  auto b = UsageBudget::New(100);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  // Sized up front with one slot per attempt, so the threads write to separate elements and the
  // vector never grows under them.
  std::vector<std::optional<BudgetReservation>> held(8 * 50);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        held[static_cast<size_t>(t * 50 + i)] = Reserve(b, 3);
        if (held[static_cast<size_t>(t * 50 + i)]) granted.fetch_add(1);
        EXPECT_LE(b->used(), 100u);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Nothing is released while the threads run, so the result is exact: 33 reservations of 3 make
  // 99, and a 34th would need 102.
  EXPECT_EQ(granted.load(), 33);
  EXPECT_EQ(b->used(), 99u);
  held.clear();
  EXPECT_EQ(b->used(), 0u);
}

TEST(FrameBuffer, FillsExactlyThenRefusesWithoutAppending) {
  // 1000 + 24 fills the 1024 bytes without setting the overflow flag; one more byte sets it and is
  // not stored.
  FrameBuffer f(1024);
  EXPECT_TRUE(f.Write(std::string(1000, 'x')));
  EXPECT_TRUE(f.Write(std::string(24, 'y')));
  EXPECT_FALSE(f.overflow());
  EXPECT_FALSE(f.Write("z"));
  EXPECT_TRUE(f.overflow());
  EXPECT_EQ(f.size(), 1024u);
}

TEST(ReplyChannel, SendToAGoneReceiverReleasesTheReservationAtOnce) {
  auto outbound = UsageBudget::New(100);
  auto [tx, rx] = MakeReplyChannel();
  rx.Drop();
  // The reservation travels inside the payload. With nobody to receive it, the payload has to be
  // destroyed by the time Send is done, or the 3 bytes would stay counted.
  EXPECT_FALSE(tx.Send(ReplyPayload{"abc", Reserve(outbound, 3)}));
  EXPECT_EQ(outbound->used(), 0u);
}

TEST(ReplyChannel, PayloadClosedAndTimeout) {
  {
    auto [tx, rx] = MakeReplyChannel();
    // A timeout doesn't use up the channel: the reply sent next still arrives.
    EXPECT_EQ(rx.WaitFor(std::chrono::milliseconds(1)).status, ReplyWaitStatus::kTimeout);
    EXPECT_TRUE(tx.Send(ReplyPayload{"x", std::nullopt}));
    auto w = rx.WaitFor(std::chrono::milliseconds(1));
    ASSERT_EQ(w.status, ReplyWaitStatus::kReply);
    EXPECT_EQ(w.payload->bytes, "x");
  }
  {
    auto [tx, rx] = MakeReplyChannel();
    // The sender moves into the other thread, so the close may come before or during the Wait
    // below. Both orders must end in an empty result.
    std::thread owner([t = std::move(tx)]() mutable { t.Close(); });
    EXPECT_FALSE(rx.Wait().has_value());  // closed without a reply
    owner.join();
  }
  {
    // A reply that arrived but was never taken is freed with the receiver.
    auto outbound = UsageBudget::New(100);
    auto [tx, rx] = MakeReplyChannel();
    EXPECT_TRUE(tx.Send(ReplyPayload{"abc", Reserve(outbound, 3)}));
    EXPECT_EQ(outbound->used(), 3u);
    rx.Drop();
    EXPECT_EQ(outbound->used(), 0u);
  }
}

TEST(Envelope, ErrorEnvelopeByteForm) {
  auto p = EncodeErrorResponse(7, BrokerErrorCode::kQuota);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes,
            "{\"protocol\":\"morix.context-broker.v1\",\"id\":7,\"outcome\":{\"status\":\"error\",\"error\":\"Quota\","
            "\"dispatched\":false},\"timing\":{\"queue_us\":0,\"service_us\":0}}");
  EXPECT_EQ(p->bytes.size(), 148u);
  // This reply is encoded without a budget at hand, so it carries no reservation.
  EXPECT_FALSE(p->reservation);
  // The longest error envelope the broker can write.
  auto longest = EncodeResponseEnvelope(4294967295u, Outcome::Error(BrokerErrorCode::kBudgetUnsatisfiable, false),
                                        9007199254740991, 9007199254740991, kAgentReplyBound);
  EXPECT_EQ(longest->size(), 201u);
}

TEST(Envelope, OkResultKeysSortedEnvelopeOrderKept) {
  Value r = Value::Object();
  // Set in the order b, a to show that the result's keys are sorted on output, while the
  // envelope's own fields keep their fixed order.
  r.Set("b", Value::U64(1));
  r.Set("a", Value::Null());
  auto bytes = EncodeResponseEnvelope(3, Outcome::Ok(std::move(r)), 12, 34, kAgentReplyBound);
  EXPECT_EQ(*bytes,
            "{\"protocol\":\"morix.context-broker.v1\",\"id\":3,\"outcome\":{\"status\":\"ok\",\"result\":"
            "{\"a\":null,\"b\":1}},\"timing\":{\"queue_us\":12,\"service_us\":34}}");
  auto dispatched = EncodeResponseEnvelope(3, Outcome::Error(BrokerErrorCode::kClosed, true), 0, 0, 1000);
  EXPECT_NE(dispatched->find("\"error\":\"Closed\",\"dispatched\":true"), std::string::npos);
}

TEST(Envelope, BoundIsInclusive) {
  // An ok envelope around a string result, sized to hit the bound exactly.
  std::string frame = *EncodeResponseEnvelope(1, Outcome::Ok(Value::String("")), 0, 0, 1000);
  size_t overhead = frame.size();
  Value exact = Value::String(std::string(1000 - overhead, 'x'));
  EXPECT_EQ(EncodeResponseEnvelope(1, Outcome::Ok(exact), 0, 0, 1000)->size(), 1000u);
  Value over = Value::String(std::string(1001 - overhead, 'x'));
  EXPECT_FALSE(EncodeResponseEnvelope(1, Outcome::Ok(over), 0, 0, 1000));
  // A bound of 20 can't even hold the fixed text of the envelope.
  EXPECT_FALSE(EncodeResponseEnvelope(1, Outcome::Ok(Value::Null()), 0, 0, 20));
}

struct SharedFixture {
  ManualEnv env;
  TransportLimits transport;
  std::shared_ptr<BrokerShared> shared;
  explicit SharedFixture(uint64_t outbound = 8388608, uint64_t per_agent = 4) {
    transport.max_outbound_bytes = outbound;
    transport.max_connections_per_agent = per_agent;
    // Built in the body because the transport limits must be filled in first. `env` is declared
    // before `shared` and so outlives the fixture's hold on it.
    shared = std::make_shared<BrokerShared>(env, transport, QueueLimits{}, std::string(64, 'e'));
  }
};

JobRequest Job(bool host, ReplySender tx) {
  JobRequest r;
  // The id shows up in the envelopes that the delivery tests expect.
  r.id = 9;
  r.host = host;
  r.reply = std::move(tx);
  return r;
}

TEST(Delivery, AgentRepliesReserveTheirLengthUntilWritten) {
  SharedFixture f;
  auto [tx, rx] = MakeReplyChannel();
  DeliverJobReply(*f.shared, Job(false, std::move(tx)), Outcome::Ok(Value::Bool(true)), 5, 6);
  auto got = rx.Wait();
  ASSERT_TRUE(got);
  // The budget is charged with the length of the encoded reply, and the charge lasts as long as
  // the payload: the reset below frees it.
  EXPECT_EQ(f.shared->outbound->used(), got->bytes.size());
  EXPECT_EQ(got->reservation->amount(), got->bytes.size());
  got.reset();
  EXPECT_EQ(f.shared->outbound->used(), 0u);
  // The receiver gave up first: nothing stays reserved.
  auto [tx2, rx2] = MakeReplyChannel();
  rx2.Drop();
  DeliverJobReply(*f.shared, Job(false, std::move(tx2)), Outcome::Ok(Value::Bool(true)), 0, 0);
  EXPECT_EQ(f.shared->outbound->used(), 0u);
}

TEST(Delivery, NoRoomOrTooLargeClosesTheChannel) {
  SharedFixture f(8388608);
  // Leaves 50 bytes free, fewer than the 100 characters of the result alone.
  auto hog = Reserve(f.shared->outbound, 8388608 - 50);
  auto [tx, rx] = MakeReplyChannel();
  DeliverJobReply(*f.shared, Job(false, std::move(tx)), Outcome::Ok(Value::String(std::string(100, 'x'))), 0, 0);
  // The waiting side is released by the closed channel instead of getting a reply.
  EXPECT_FALSE(rx.Wait());
  EXPECT_EQ(f.shared->outbound->used(), 8388608u - 50);
  // A host reply carries no reservation but has its own bound.
  auto [tx2, rx2] = MakeReplyChannel();
  // The text alone is as long as the bound, so the envelope around it goes over.
  DeliverJobReply(*f.shared, Job(true, std::move(tx2)), Outcome::Ok(Value::String(std::string(kHostReplyBound, 'x'))),
                  0, 0);
  EXPECT_FALSE(rx2.Wait());
  auto [tx3, rx3] = MakeReplyChannel();
  // The outbound budget is still down to 50 free bytes, but host replies don't draw on it.
  DeliverJobReply(*f.shared, Job(true, std::move(tx3)), Outcome::Ok(Value::String("ok")), 0, 0);
  auto host = rx3.Wait();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->reservation);
}

// A pipe for the host's replies: `fill` leaves it full, `reader` false
// closes its read end.
struct HostPipe {
  int r = -1, w = -1;
  HostPipe(bool fill, bool reader) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
    // Non-blocking while filling, so that the loop ends when the pipe is full instead of hanging.
    // Afterwards the flags go back to blocking, and a plain write to the full pipe would hang.
    if (fill) {
      ::fcntl(w, F_SETFL, O_NONBLOCK);
      std::string block(4096, 'f');
      while (::write(w, block.data(), block.size()) > 0) {
      }
      ::fcntl(w, F_SETFL, 0);
    }
    if (!reader) {
      ::close(r);
      // Marks the read end as closed, so the destructor doesn't close the same descriptor number
      // twice.
      r = -1;
    }
  }
  ~HostPipe() {
    if (r >= 0) ::close(r);
    ::close(w);
  }
  // The write end is still open, so a blocking read would wait for more data and never see the
  // end. Non-blocking, the loop stops once the pipe is empty.
  std::string Drain() {
    ::fcntl(r, F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

TEST(Delivery, ShortHostRepliesGoStraightIntoTheHostPipe) {
  const std::string line = *EncodeResponseEnvelope(9, Outcome::Ok(Value::String("ok")), 0, 0, kHostReplyBound) + "\n";
  // The longest reply written here is PIPE_BUF bytes, line feed included.
  const size_t longest = PIPE_BUF - line.size() + 2;
  struct Case {
    const char* name;
    size_t text;  // the length of the result string
    bool fill, reader;
    bool written;  // into the pipe here, else sent whole to the host thread
  };
  const Case cases[] = {
      {"short", 2, false, true, true},
      {"exactly PIPE_BUF", longest, false, true, true},
      {"one byte more", longest + 1, false, true, false},
      {"pipe full", 2, true, true, false},
      {"no reader", 2, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedFixture f;
    HostPipe pipe(c.fill, c.reader);
    f.shared->host_reply_pipe = pipe.w;
    Outcome outcome = Outcome::Ok(Value::String(std::string(c.text, 'x')));
    const std::string expected = *EncodeResponseEnvelope(9, outcome, 1, 2, kHostReplyBound) + "\n";
    if (c.text == longest) {
      // Guards the arithmetic above: if the envelope's length changed, the edge case would no
      // longer sit on the edge.
      ASSERT_EQ(expected.size(), static_cast<size_t>(PIPE_BUF));
    }
    auto [tx, rx] = MakeReplyChannel();
    DeliverJobReply(*f.shared, Job(true, std::move(tx)), outcome, 1, 2);
    auto got = rx.Wait();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->reservation);
    // Even when the reply went into the pipe, the waiting side gets a payload, with empty bytes to
    // say that nothing is left to write.
    EXPECT_EQ(got->bytes, c.written ? "" : expected);
    if (c.reader) {
      std::string in_pipe = pipe.Drain();
      // Strips the filler. A reply starts with a brace, so one that had slipped in behind the
      // filler would remain and fail the check.
      if (c.fill) in_pipe.erase(0, in_pipe.find_first_not_of('f'));
      EXPECT_EQ(in_pipe, c.written ? expected : std::string());
    }
  }
}

TEST(Delivery, AgentRepliesNeverGoIntoTheHostPipe) {
  SharedFixture f;
  HostPipe pipe(false, true);
  f.shared->host_reply_pipe = pipe.w;
  auto [tx, rx] = MakeReplyChannel();
  DeliverJobReply(*f.shared, Job(false, std::move(tx)), Outcome::Ok(Value::Bool(true)), 0, 0);
  auto got = rx.Wait();
  ASSERT_TRUE(got);
  // Agent bytes are the bare envelope, without the line feed that ends a host reply.
  EXPECT_EQ(got->bytes, *EncodeResponseEnvelope(9, Outcome::Ok(Value::Bool(true)), 0, 0, kAgentReplyBound));
  EXPECT_EQ(pipe.Drain(), "");
}

TEST(Delivery, ReplyJobErrorCarriesTheQueueWait) {
  SharedFixture f;
  auto [tx, rx] = MakeReplyChannel();
  TakenJob job(Job(false, std::move(tx)), std::chrono::microseconds(1500000), std::make_shared<JobStatus>());
  ReplyJobError(*f.shared, std::move(job), BrokerErrorCode::kExpired);
  auto got = rx.Wait();
  ASSERT_TRUE(got);
  // The wait of 1.5 s appears as 1500000 microseconds. The job was never run, so its service time
  // is 0 and dispatched is false.
  EXPECT_NE(got->bytes.find("\"error\":\"Expired\",\"dispatched\":false},\"timing\":{\"queue_us\":1500000,"
                            "\"service_us\":0}}"),
            std::string::npos);
}

TEST(ConnectionSlots, PerGrantBudgetLivesWithItsConnections) {
  SharedFixture f(8388608, 1);
  auto first = AcquireAgentConnectionSlot(*f.shared, "grant-a");
  ASSERT_TRUE(first);
  // The limit is one connection for each grant id, so grant-a is full while grant-b still gets its
  // own.
  EXPECT_FALSE(AcquireAgentConnectionSlot(*f.shared, "grant-a"));
  auto other = AcquireAgentConnectionSlot(*f.shared, "grant-b");
  EXPECT_TRUE(other);
  first.reset();
  other.reset();
  auto again = AcquireAgentConnectionSlot(*f.shared, "grant-a");
  EXPECT_TRUE(again);
  // Budgets without connections were dropped from the map.
  EXPECT_EQ(f.shared->connection_budgets.size(), 1u);
}

TEST(Shutdown, SignalIsIdempotentAndWakes) {
  SharedFixture f;
  uint32_t before = f.shared->wake_counter.load();
  SignalShutdown(*f.shared);
  SignalShutdown(*f.shared);
  EXPECT_TRUE(f.shared->closing.load());
  // The second call finds closing already set and still raises the counter, so each signal wakes
  // whoever waits on it.
  EXPECT_EQ(f.shared->wake_counter.load(), before + 2);
}

}  // namespace
}  // namespace morix::runtime
