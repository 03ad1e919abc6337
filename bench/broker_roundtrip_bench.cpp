// Broker round trips, measured side by side in one run:
//   bench_broker_roundtrip <morix-context-worker> [rounds]
// 1. agent exchanges on loopback (connect, hello, challenge, proof, request,
//    reply, close) against the broker with an idle owner, and against a bare
//    baseline server in this process (a thread per connection, the same five
//    frames, no MAC, no parsing); sequential p50/p90 with the two sides taking
//    turns exchange by exchange, and the throughput of 32 concurrent agents in
//    alternating bursts;
// 2. host line round trips of one small command through the broker and
//    through worker mode;
// 3. the CPU an idle broker uses over two seconds.
// Every socket is on 127.0.0.1; every loop is bounded; the children end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker_link.h"
#include "common/digest.h"

namespace {

using namespace morix::bench;

const char* kRequest =
    R"({"protocol":"morix.context-broker.v1","id":1,"wait_ms":5000,"command":{"op":"forget_ticket","ticket":"t"}})";

bool Exchange(const Grant& g) { return AgentExchange(g, kRequest); }

// A frame as one send, prefix and payload together, as the broker writes
// its frames: two sends would cost the baseline a system call and a segment
// (and the client a wake-up) the broker does not pay.
bool SendWholeFrame(int fd, const std::string& payload) {
  char prefix[4];
  uint32_t n = htonl(static_cast<uint32_t>(payload.size()));
  std::memcpy(prefix, &n, 4);
  return WriteAllFd(fd, std::string(prefix, 4) + payload);
}

// The baseline: the same five frames, a thread per connection, nothing
// checked and nothing parsed. The challenge has the broker's 430 bytes and
// the reply is the broker's own reply to the same request, so both sides
// move the same bytes.
class Baseline {
 public:
  explicit Baseline(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, SOMAXCONN);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_.load()) {
          if (c >= 0) ::close(c);
          return;
        }
        std::thread([c, reply = reply_] {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::string f;
          std::string challenge = R"({"protocol":"morix.context-broker.v1","epoch":")" + std::string(64, 'e') +
                                  R"(","grant_id":")" + std::string(64, 'g') + R"(","client_nonce":")" +
                                  std::string(64, '7') + R"(","server_nonce":")" + std::string(64, 's') +
                                  R"(","proof":")" + std::string(64, 'p') + R"("})";
          if (RecvFrame(c, f) && SendWholeFrame(c, challenge) && RecvFrame(c, f) && RecvFrame(c, f)) {
            SendWholeFrame(c, reply);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Baseline() {
    stop_ = true;
    int c = Connect(port_);
    if (c >= 0) ::close(c);
    accept_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
};

struct Figures {
  double p50, p90;
};

Figures Percentiles(std::vector<double> us) {
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

// Sequential exchanges, the broker's and the baseline's taking turns one by
// one (which goes first alternating), so a change in the machine's load
// hits both alike; p50/p90 of each side over the first and second half.
struct Sequential {
  Figures broker[2], baseline[2];
};

Sequential Interleaved(const Grant& broker, const Grant& baseline, int rounds) {
  std::vector<double> us[2][2];
  for (int i = 0; i < rounds; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      int side = (i + turn) % 2;  // 0 broker, 1 baseline
      auto t = Clock::now();
      if (!Exchange(side == 0 ? broker : baseline)) continue;
      us[side][i < rounds / 2 ? 0 : 1].push_back(Micros(Clock::now() - t));
    }
  }
  Sequential out;
  for (int half = 0; half < 2; ++half) {
    out.broker[half] = Percentiles(us[0][half]);
    out.baseline[half] = Percentiles(us[1][half]);
  }
  return out;
}

// `agents` threads doing `per_agent` exchanges each: the exchanges done and
// the seconds it took.
std::pair<int, double> Burst(const Grant& g, int agents, int per_agent) {
  std::atomic<int> done{0};
  auto t = Clock::now();
  std::vector<std::thread> threads;
  for (int a = 0; a < agents; ++a) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_agent; ++i) {
        if (Exchange(g)) done.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  return {done.load(), std::chrono::duration<double>(Clock::now() - t).count()};
}

// Throughput of 32 concurrent agents, in alternating bursts against the
// broker and the baseline: exchanges per second of each side.
std::pair<double, double> Concurrent(const Grant& broker, const Grant& baseline, int rounds) {
  constexpr int kAgents = 32, kBursts = 4;
  const int per_agent = std::max(1, rounds / kAgents / kBursts);
  int done[2] = {0, 0};
  double seconds[2] = {0, 0};
  for (int b = 0; b < 2 * kBursts; ++b) {
    int side = (b / 2 + b) % 2;  // broker, baseline, baseline, broker, ...
    auto [n, s] = Burst(side == 0 ? broker : baseline, kAgents, per_agent);
    done[side] += n;
    seconds[side] += s;
  }
  return {done[0] / seconds[0], done[1] / seconds[1]};
}

std::string LoadAverage() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char text[128] = {};
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  std::string s(text, n);
  size_t third = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return s.substr(0, third);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <morix-context-worker> [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  ::signal(SIGPIPE, SIG_IGN);
  Child broker(argv[1], true);
  std::string hello = broker.Ask(
      R"({"id":1,"command":{"op":"init","domain":"bench","transport":{"max_connections":128,"max_connections_per_agent":64}}})"
      "\n");
  size_t port_at = hello.find("\"port\":");
  if (port_at == std::string::npos) {
    std::fprintf(stderr, "no hello: %s\n", hello.c_str());
    return 1;
  }
  Grant g;
  g.port = static_cast<uint16_t>(std::atoi(hello.c_str() + port_at + 7));
  std::string grant = broker.Ask(
      R"({"id":2,"command":{"op":"grant","spec":{"view":{"id":"bench","allowed_sources":[],"writable_sources":[],"policy_revision":"p"},"limits":{},"lease_ms":86400000},"queue":{"max_jobs":64}}})"
      "\n");
  g.epoch = Field(grant, "epoch");
  g.secret = Field(grant, "secret");
  g.grant_id = *morix::TaggedDigest("morix.broker-grant-id.v1", g.epoch + g.secret);
  std::string reply;
  if (!AgentExchange(g, kRequest, &reply)) {
    std::fprintf(stderr, "no agent reply\n");
    return 1;
  }
  Baseline baseline(reply);
  Grant b = g;
  b.port = baseline.port();

  for (int i = 0; i < 200; ++i) {  // warm both
    Exchange(g);
    Exchange(b);
  }
  std::printf("load average before: %s\n", LoadAverage().c_str());
  Sequential seq = Interleaved(g, b, rounds);
  std::printf(
      "agent exchange, sequential (us)   broker p50 %.1f / %.1f  p90 %.1f   baseline p50 %.1f / %.1f  p90 %.1f   "
      "p50 ratio %.2f\n",
      seq.broker[0].p50, seq.broker[1].p50, seq.broker[0].p90, seq.baseline[0].p50, seq.baseline[1].p50,
      seq.baseline[0].p90, (seq.broker[0].p50 + seq.broker[1].p50) / (seq.baseline[0].p50 + seq.baseline[1].p50));
  auto [broker_tp, base_tp] = Concurrent(g, b, rounds);
  std::printf("agent exchange, 32 agents         broker %.0f/s   baseline %.0f/s   ratio %.2f\n", broker_tp, base_tp,
              broker_tp / base_tp);

  // Host line round trips of the same small command in both modes.
  Child worker(argv[1], false);
  worker.Ask(R"({"id":1,"command":{"op":"init","domain":"bench"}})" "\n");
  const std::string body = R"("op":"chunks_at_lines","document":{"id":"d","source":"s","text":"a\nb\nc\n","start_line":1},"starts":[2]})";
  auto host_rtt = [&](Child& c) {
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
      std::string line = "{\"id\":" + std::to_string(i + 10) + ",\"command\":{" + body + "}\n";
      auto t = Clock::now();
      if (c.Ask(line).empty()) break;
      us.push_back(Micros(Clock::now() - t));
    }
    std::sort(us.begin(), us.end());
    return us.empty() ? 0.0 : us[us.size() / 2];
  };
  double w1 = host_rtt(worker), h1 = host_rtt(broker), w2 = host_rtt(worker), h2 = host_rtt(broker);
  std::printf("host line round trip p50 (us)      broker %.1f / %.1f   worker %.1f / %.1f   difference %.1f\n", h1, h2,
              w1, w2, (h1 + h2 - w1 - w2) / 2);

  double before = broker.CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double after = broker.CpuSeconds();
  std::printf("idle broker CPU over 2 s          %.3f s\n", after - before);
  std::printf("load average after: %s\n", LoadAverage().c_str());
  broker.Ask(R"({"id":99,"command":["close"]})" "\n");
  return 0;
}
