// Agent compiles through the broker, measured side by side in one run:
//   bench_broker_agents [documents=8000] [rounds=200] [exe]
// 1. one agent's compile (connection, handshake, compile, ticket, reply) on
//    the benchmark corpus against the worker's compile of the same request
//    over the same documents, both as their clients see them, p50 and p90;
// 2. 16 agents compiling at once while the host replaces a source of their
//    scope every 50 ms: every reply must come and be a ticket or an error
//    envelope; the host's replace round trips (p50, p99) beside the agents'
//    compile service time (p50 of service_us).
// Every socket is on 127.0.0.1; every loop is bounded; the children end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_link.h"
#include "common/json_writer.h"
#include "corpus_files.h"

namespace {

using namespace morix::bench;

constexpr size_t kSources = 64;  // a grant's view allows at most 256

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

std::string SourceName(size_t i) { return "corpus/" + std::to_string(i); }

// The corpus' documents spread over kSources sources.
std::vector<std::vector<morix::Document>> Spread(const Corpus& corpus, size_t want) {
  std::vector<std::vector<morix::Document>> out(kSources);
  size_t n = 0;
  for (size_t f = 0; f < corpus.sources.size() && n < want; ++f) {
    for (const morix::Document& d : corpus.sources[f].docs) {
      if (n++ >= want) break;
      morix::Document doc = d;
      doc.source = SourceName(f % kSources);
      out[f % kSources].push_back(std::move(doc));
    }
  }
  return out;
}

std::string DocsJson(const std::vector<morix::Document>& docs) {
  std::string out;
  morix::JsonWriter w(out);
  w.BeginArray();
  for (const morix::Document& d : docs) {
    w.BeginObject().Key("id").String(d.id).Key("source").String(d.source).Key("text").String(d.text);
    w.Key("start_line").U64(d.start_line).EndObject();
  }
  w.EndArray();
  return out;
}

std::string Line(int id, const std::string& command) {
  return "{\"id\":" + std::to_string(id) + ",\"command\":" + command + "}\n";
}

std::string Revision(const std::string& epoch, uint64_t v) {
  return "{\"epoch\":\"" + epoch + "\",\"version\":\"" + std::to_string(v) + "\"}";
}

const char* kProvenance =
    R"({"authority":"bench","upstream_revision":"r","observed_at_ms":1,"origin":"host","derived_from":[]})";

std::string ReplaceSource(const std::string& epoch, const std::string& source, uint64_t version,
                          const std::vector<morix::Document>& docs) {
  return R"({"op":"replace_source","source":")" + source + R"(","expected":)" + Revision(epoch, version) +
         R"(,"documents":)" + DocsJson(docs) + R"(,"provenance":)" + kProvenance + "}";
}

std::string AgentRequest(int id, const std::string& command) {
  return R"({"protocol":"morix.context-broker.v1","id":)" + std::to_string(id) +
         R"(,"wait_ms":30000,"command":)" + command + "}";
}

uint64_t Number(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + key.size() + 3, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const char* exe = argc > 3 ? argv[3] : MORIX_EXE;
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::vector<morix::Document>> sources = Spread(LoadCorpus(256ull << 20, want), want);
  size_t docs = 0;
  for (auto& s : sources) docs += s.size();
  std::printf("corpus: %zu documents in %zu sources\n", docs, sources.size());

  Child worker(exe, false);
  Child broker(exe, true);
  worker.Ask(Line(1, R"({"op":"init","domain":"bench"})"));
  std::string hello = broker.Ask(Line(
      1, R"({"op":"init","domain":"bench","transport":{"max_connections":128,"max_connections_per_agent":8}})"));
  Grant host;
  host.port = static_cast<uint16_t>(Number(hello, "port"));
  host.epoch = Field(hello, "epoch");
  int id = 10;
  std::vector<uint64_t> versions(kSources, 0);
  for (size_t s = 0; s < kSources; ++s) {
    worker.Ask(Line(++id, R"({"op":"replace_source","source":")" + SourceName(s) + R"(","documents":)" +
                              DocsJson(sources[s]) + "}"));
    std::string r = broker.Ask(Line(++id, ReplaceSource(host.epoch, SourceName(s), versions[s], sources[s])));
    if (r.find("\"status\":\"ok\"") == std::string::npos) {
      std::fprintf(stderr, "replace_source refused: %.300s\n", r.c_str());
      return 1;
    }
    ++versions[s];
  }
  std::string allowed;
  for (size_t s = 0; s < kSources; ++s) allowed += (s ? ",\"" : "\"") + SourceName(s) + "\"";
  auto grant = [&](const std::string& agent) {
    std::string r = broker.Ask(Line(++id, R"({"op":"grant","spec":{"view":{"id":")" + agent +
                                             R"(","allowed_sources":[)" + allowed +
                                             R"(],"policy_revision":"p"},"limits":{"max_tokens":4096,"max_tickets":64},"lease_ms":86400000}})"));
    Grant g = host;
    g.secret = Field(r, "secret");
    g.grant_id = *morix::TaggedDigest("morix.broker-grant-id.v1", g.epoch + g.secret);
    return g;
  };

  // Queries: words of documents spread over the corpus.
  std::vector<std::string> queries;
  for (int q = 0; q < rounds; ++q) {
    const auto& src = sources[static_cast<size_t>(q * 7) % kSources];
    const morix::Document& d = src[static_cast<size_t>(q * 13) % src.size()];
    std::string words;
    size_t at = 0;
    for (int w = 0; w < 4 && at < d.text.size(); ++w) {
      while (at < d.text.size() && !std::isalpha(static_cast<unsigned char>(d.text[at]))) ++at;
      size_t start = at;
      while (at < d.text.size() && std::isalpha(static_cast<unsigned char>(d.text[at]))) ++at;
      words += d.text.substr(start, at - start) + " ";
    }
    queries.push_back(R"({"query":")" + words + R"(","max_tokens":4096})");
  }

  // 1. One agent against the worker, interleaved so drift hits both alike.
  Grant agent = grant("bench-agent");
  std::vector<double> broker_ms, worker_ms;
  for (int q = 0; q < rounds; ++q) {
    const std::string& request = queries[static_cast<size_t>(q)];
    auto t = Clock::now();
    std::string w = worker.Ask(Line(++id, R"({"op":"compile","request":)" + request + "}"));
    double wm = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    std::string reply;
    t = Clock::now();
    bool ok = AgentExchange(agent, AgentRequest(q + 1, R"({"op":"compile","request":)" + request + "}"), &reply);
    double bm = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (!ok || reply.find("\"ticket\":\"") == std::string::npos || w.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "compile failed: %.300s\n", ok ? reply.c_str() : "no reply");
      return 1;
    }
    AgentExchange(agent, AgentRequest(q + 1, R"({"op":"forget_ticket","ticket":")" + Field(reply, "ticket") + "\"}"));
    if (q >= 10) {  // the first ones warm both sides
      worker_ms.push_back(wm);
      broker_ms.push_back(bm);
    }
  }
  std::printf("compile (ms)   agent through the broker p50 %.3f p90 %.3f   worker p50 %.3f p90 %.3f   p50 above %.3f\n",
              Pct(broker_ms, 0.5), Pct(broker_ms, 0.9), Pct(worker_ms, 0.5), Pct(worker_ms, 0.9),
              Pct(broker_ms, 0.5) - Pct(worker_ms, 0.5));

  // 2. 16 agents at once, the host replacing a source every 50 ms.
  std::vector<Grant> agents;
  for (int a = 0; a < 16; ++a) agents.push_back(grant("agent-" + std::to_string(a)));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, tickets{0}, errors{0}, lost{0};
  std::mutex m;
  std::vector<double> service_us;
  std::vector<std::thread> threads;
  for (int a = 0; a < 16; ++a) {
    threads.emplace_back([&, a] {
      for (int i = 0; i < 400 && !stop.load(); ++i) {
        std::string reply;
        sent.fetch_add(1);
        const std::string& request = queries[static_cast<size_t>(a * 31 + i) % queries.size()];
        if (!AgentExchange(agents[a], AgentRequest(i + 1, R"({"op":"compile","request":)" + request + "}"), &reply)) {
          lost.fetch_add(1);
          continue;
        }
        if (reply.find("\"status\":\"ok\"") != std::string::npos && reply.find("\"ticket\":\"") != std::string::npos) {
          tickets.fetch_add(1);
          {
            std::lock_guard<std::mutex> lock(m);
            service_us.push_back(static_cast<double>(Number(reply, "service_us")));
          }
          AgentExchange(agents[a], AgentRequest(i + 1, R"({"op":"forget_ticket","ticket":")" + Field(reply, "ticket") + "\"}"));
        } else if (reply.find("\"status\":\"error\"") != std::string::npos) {
          errors.fetch_add(1);
        } else {
          lost.fetch_add(1);
        }
      }
    });
  }
  std::vector<double> host_ms;
  auto until = Clock::now() + std::chrono::seconds(6);
  for (int r = 0; r < 200 && Clock::now() < until; ++r) {
    auto next = Clock::now() + std::chrono::milliseconds(50);
    size_t s = static_cast<size_t>(r) % kSources;
    std::vector<morix::Document> changed = sources[s];
    changed.front().text += "revised " + std::to_string(r) + "\n";
    auto t = Clock::now();
    std::string reply = broker.Ask(Line(++id, ReplaceSource(host.epoch, SourceName(s), versions[s], changed)));
    host_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (reply.find("\"status\":\"ok\"") != std::string::npos) ++versions[s];
    std::this_thread::sleep_until(next);
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("16 agents, host replacing every 50 ms: %d requests, %d tickets, %d error replies, %d lost\n",
              sent.load(), tickets.load(), errors.load(), lost.load());
  double service = Pct(service_us, 0.5) / 1000.0;
  std::printf("host replace round trip (ms) p50 %.3f p99 %.3f   agent compile service p50 %.3f   p99 / service %.2f\n",
              Pct(host_ms, 0.5), Pct(host_ms, 0.99), service, service > 0 ? Pct(host_ms, 0.99) / service : 0.0);
  broker.Ask(Line(++id, R"(["close"])"));
  return lost.load() == 0 ? 0 : 1;
}
