// Broker round trips, measured side by side in one run:
//   bench_broker_roundtrip <morix-context-worker> [rounds]
// 1. agent exchanges on loopback (connect, hello, challenge, proof, request,
//    reply, close) against the broker with an idle owner, and against a bare
//    baseline server in this process (a thread per connection, the same five
//    frames, no MAC, no parsing); sequential p50/p90 and the throughput of 32
//    concurrent agents;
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

// The baseline: the same five frames, a thread per connection, nothing
// checked and nothing parsed.
class Baseline {
 public:
  Baseline() {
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
        std::thread([c] {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::string f;
          std::string challenge = R"({"protocol":"morix.context-broker.v1","epoch":")" + std::string(64, 'e') +
                                  R"(","grant_id":")" + std::string(64, 'g') + R"(","client_nonce":")" +
                                  std::string(64, '7') + R"(","server_nonce":")" + std::string(64, 's') +
                                  R"(","proof":")" + std::string(64, 'p') + R"("})";
          std::string reply =
              R"({"protocol":"morix.context-broker.v1","id":1,"outcome":{"status":"ok","result":null},"timing":{"queue_us":0,"service_us":0}})";
          if (RecvFrame(c, f) && SendFrame(c, challenge) && RecvFrame(c, f) && RecvFrame(c, f)) SendFrame(c, reply);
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
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
};

struct Figures {
  double p50, p90, per_second;
};

Figures Sequential(const Grant& g, int rounds) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    if (!Exchange(g)) continue;
    us.push_back(Micros(Clock::now() - t));
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return {0, 0, 0};
  return {us[us.size() / 2], us[us.size() * 9 / 10], 0};
}

double Concurrent(const Grant& g, int agents, int per_agent) {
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
  return done.load() / std::chrono::duration<double>(Clock::now() - t).count();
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
  Baseline baseline;
  Grant b = g;
  b.port = baseline.port();

  for (int i = 0; i < 200; ++i) {  // warm both
    Exchange(g);
    Exchange(b);
  }
  // Interleaved halves, so drift hits both sides alike.
  Figures broker_seq = Sequential(g, rounds / 2), base_seq = Sequential(b, rounds / 2);
  Figures broker_seq2 = Sequential(g, rounds / 2), base_seq2 = Sequential(b, rounds / 2);
  std::printf("agent exchange, sequential (us)   broker p50 %.1f / %.1f  p90 %.1f   baseline p50 %.1f / %.1f  p90 %.1f\n",
              broker_seq.p50, broker_seq2.p50, broker_seq.p90, base_seq.p50, base_seq2.p50, base_seq.p90);
  double broker_tp = Concurrent(g, 32, rounds / 32), base_tp = Concurrent(b, 32, rounds / 32);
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
  broker.Ask(R"({"id":99,"command":["close"]})" "\n");
  return 0;
}
