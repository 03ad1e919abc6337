// The benchmarks' side of the broker: a child process of the executable with
// its standard streams on pipes (the host channel), and an agent's exchange
// on loopback (connect, hello, challenge, proof, one request, the reply).
//
//   Child broker(exe, true);
//   std::string hello = broker.Ask(init_line);
//   std::string reply;
//   AgentExchange(grant, request_json, &reply);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/digest.h"

namespace morix::bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline bool WriteAllFd(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool ReadExact(int fd, char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, p + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// A frame in one send, prefix and payload together, as the example agent
// client (examples/broker_agent.py) and the broker write theirs; two sends
// made two segments, and the broker's thread woke for each.
inline bool SendFrame(int fd, const std::string& payload) {
  uint32_t n = htonl(static_cast<uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<const char*>(&n), 4);
  frame += payload;
  return WriteAllFd(fd, frame);
}

inline bool RecvFrame(int fd, std::string& out) {
  uint32_t n;
  if (!ReadExact(fd, reinterpret_cast<char*>(&n), 4) || ntohl(n) > (8u << 20)) return false;
  out.resize(ntohl(n));
  return ReadExact(fd, out.data(), out.size());
}

inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A broker that stops answering ends the exchange instead of the run.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

inline std::string Field(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

inline std::string Hmac(const std::string& secret_hex, const std::string& message) {
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(secret_hex.substr(2 * i, 2), nullptr, 16));
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return morix::ToHex(out, 32);
}

struct Grant {
  uint16_t port = 0;
  std::string epoch, secret, grant_id;
};

// One agent exchange with `request` (an AgentRequest's JSON); the reply
// frame goes to `reply` when given, and the time from before the connect to
// the server's challenge to `handshake` when given.
inline bool AgentExchange(const Grant& g, const std::string& request, std::string* reply = nullptr,
                          Clock::duration* handshake = nullptr) {
  const Clock::time_point start = Clock::now();
  int fd = Connect(g.port);
  if (fd < 0) return false;
  std::string nonce(64, '7');
  std::string hello = R"({"protocol":"morix.context-broker.v1","epoch":")" + g.epoch + R"(","grant_id":")" +
                      g.grant_id + R"(","nonce":")" + nonce + R"("})";
  std::string challenge, answer;
  bool ok = SendFrame(fd, hello) && RecvFrame(fd, challenge);
  if (handshake) *handshake = Clock::now() - start;
  if (ok) {
    std::string server_nonce = Field(challenge, "server_nonce");
    std::string message = std::string("morix.broker-client-proof.v1", 28) + '\0' + g.epoch + g.grant_id + nonce +
                          server_nonce;
    std::string proof = R"({"protocol":"morix.context-broker.v1","proof":")" + Hmac(g.secret, message) + R"("})";
    ok = SendFrame(fd, proof) && SendFrame(fd, request) && RecvFrame(fd, answer) && !answer.empty();
  }
  ::close(fd);
  if (ok && reply) *reply = std::move(answer);
  return ok;
}

// A child process with its standard streams on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  explicit Child(const char* exe, bool broker) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      if (broker) {
        ::execl(exe, exe, "--broker", static_cast<char*>(nullptr));
      } else {
        ::execl(exe, exe, static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  std::string Ask(const std::string& line) {
    if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string r = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return r;
      }
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return {};
      char tmp[65536];
      ssize_t n = ::read(out, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  double CpuSeconds() const {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char text[4096] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string s(text, n);
    size_t close = s.rfind(')');
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < s.size()) {
      size_t sp = s.find(' ', at);
      fields.push_back(s.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 here.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

}  // namespace morix::bench
