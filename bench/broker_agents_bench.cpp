// Agent compiles through the broker, measured side by side in one run:
//   bench_broker_agents [documents=8000] [rounds=200] [exe]
// The compile benchmark's corpus, links and queries (its files spread over 64
// sources so that one grant's view holds them all), loaded alike into a
// worker and a broker child.
// 1. One agent's compile (connection, handshake, compile, ticket, reply)
//    against the worker's compile of the same request, interleaved, both as
//    their clients see them: p50 and p90, and the agent's rendered evidence
//    checked against the worker's; beside them the worker's compile_view
//    under a view of the same sources.
// 2. 16 agents compiling at once while the host replaces a source of their
//    scope every 50 ms. Every compile must be answered, either with a ticket
//    that revalidates unless a replace was sent since the compile was (a
//    fresh ticket) or with an error envelope, counted by kind; the host's
//    replace round trips (p50, p99) beside the agents' compile service time.
// Every socket is on 127.0.0.1; every loop is bounded; the children end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker_link.h"
#include "common/json_writer.h"
#include "compile_corpus.h"

namespace {

using namespace morix::bench;

constexpr size_t kSources = 64;  // a grant's view names at most 256
constexpr int kAgents = 16;

// Works on its own copy, so the caller's samples keep their order. The index is floor(n * p), held
// to the last sample: 4 samples at p 0.5 give index 2, the upper of the middle two. No samples
// give 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The prefix is seven characters long, and main's link loop drops exactly those to get the index
// back, so the two must change together.
std::string SourceName(size_t i) { return "corpus/" + std::to_string(i); }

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

// Ask reads one reply up to a newline for each line it writes, so the command must hold no raw
// newline. It is spliced in as ready JSON.
std::string Line(int id, const std::string& command) {
  return "{\"id\":" + std::to_string(id) + ",\"command\":" + command + "}\n";
}

// The version is a quoted string, as in the replies, where Field finds quoted values: version 3 of
// epoch e gives {"epoch":"e","version":"3"}.
std::string Revision(const std::string& epoch, uint64_t v) {
  return "{\"epoch\":\"" + epoch + "\",\"version\":\"" + std::to_string(v) + "\"}";
}

const char* kProvenance =
    R"({"authority":"bench","upstream_revision":"r","observed_at_ms":1,"origin":"host","derived_from":[]})";

// Compare-and-set: `version` is the one the host last got back for this source, 0 before its first
// load. The source name is spliced in unescaped, so it must need no escaping.
std::string ReplaceSource(const std::string& epoch, const std::string& source, uint64_t version,
                          const std::vector<morix::Document>& docs) {
  return R"({"op":"replace_source","source":")" + source + R"(","expected":)" + Revision(epoch, version) +
         R"(,"documents":)" + DocsJson(docs) + R"(,"provenance":)" + kProvenance + "}";
}

const char* KindName(morix::EdgeKind kind) {
  return kind == morix::EdgeKind::kRequires ? "requires" : "related";
}

std::string AgentRequest(int id, const std::string& command) {
  return R"({"protocol":"morix.context-broker.v1","id":)" + std::to_string(id) +
         R"(,"wait_ms":30000,"command":)" + command + "}";
}

std::string TicketCommand(const char* op, const std::string& ticket) {
  return std::string(R"({"op":")") + op + R"(","ticket":")" + ticket + "\"}";
}

// For bare numbers: the 3 skips the key's two quotes and the colon, and parsing stops at the first
// non-digit. A missing key and a quoted number both give 0; Field reads the quoted ones.
uint64_t Number(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + key.size() + 3, nullptr, 10);
}

// A plain search of the whole reply. Text quoted inside a JSON string can't match, because its
// quotes are escaped there. The worker's replies are tested for "ok":true instead.
bool Ok(const std::string& envelope) { return envelope.find(R"("status":"ok")") != std::string::npos; }

// The JSON text of a string value that starts at `at` (its opening quote),
// escapes kept as written.
std::string StringAt(const std::string& json, size_t at) {
  // Starts past the opening quote. A backslash takes the next character with it, so an escaped
  // quote inside the value does not end the string.
  size_t end = at + 1;
  while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
  // `end` is at the closing quote, so both quotes are part of the result. For a string cut short,
  // substr gives what is left.
  return json.substr(at, end + 1 - at);
}

// The pattern is 12 characters long and ends with the value's opening quote, so at + 11 is where
// StringAt must start. Without the field the result is empty.
std::string Rendered(const std::string& json) {
  size_t at = json.find(R"("rendered":")");
  return at == std::string::npos ? std::string() : StringAt(json, at + 11);
}

// The compile benchmark's requests (its first excerpt mode): query words,
// max_candidates 256 and, for every fourth, three semantic candidates.
std::vector<std::string> Requests(const std::vector<morix::Document>& docs, size_t n) {
  // A fixed seed, and one generator for both the query words and the semantic ids: an extra draw
  // anywhere shifts the ones after it and changes the requests.
  std::mt19937_64 rng(42);
  std::vector<std::vector<std::string>> words = CompileQueryWords(docs, n, rng);
  std::vector<std::string> out;
  for (size_t q = 0; q < words.size(); ++q) {
    std::string query;
    for (auto& w : words[q]) query += w + " ";
    std::string json;
    morix::JsonWriter w(json);
    w.BeginObject().Key("query").String(query).Key("max_candidates").U64(256);
    if (q % 4 == 0) {
      std::vector<std::string> ids;
      for (int k = 0; k < 3; ++k) ids.push_back(docs[rng() % docs.size()].id);
      std::sort(ids.begin(), ids.end());
      // unique drops adjacent repeats, hence the sort. When a document was drawn twice, the
      // request names fewer than three candidates.
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      w.Key("semantic_candidates").BeginArray();
      for (auto& id : ids) w.String(id);
      w.EndArray();
    }
    w.EndObject();
    out.push_back(json);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8000;
  // The first ten rounds are warm-up and are not recorded, so more than ten are needed for part 1
  // to print anything but zeros.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const char* exe = argc > 3 ? argv[3] : MORIX_EXE;
  ::signal(SIGPIPE, SIG_IGN);

  // The files of the corpus spread over kSources sources, in their order.
  std::vector<morix::Document> docs = LoadCompileCorpus(want);
  std::map<std::string, size_t> file_index;
  std::vector<std::vector<morix::Document>> sources(kSources);
  for (morix::Document& d : docs) {
    // A file seen before keeps its number; a new one gets the count of files so far. File 70 then
    // lands in source 70 % 64 = 6. This must read d.source before the next line overwrites it.
    size_t f = file_index.emplace(d.source, file_index.size()).first->second;
    // Changed in `docs` too, not just in the copy pushed below: the link loop finds a document's
    // source through this name.
    d.source = SourceName(f % kSources);
    sources[f % kSources].push_back(d);
  }
  std::vector<std::string> requests = Requests(docs, static_cast<size_t>(rounds));
  std::printf("corpus: %zu documents from %zu files in %zu sources\n", docs.size(), file_index.size(), kSources);

  // The destructors kill and reap both children, so each early return below ends them as well.
  Child worker(exe, false);
  Child broker(exe, true);
  worker.Ask(Line(1, R"({"op":"init","domain":"bench"})"));
  std::string hello = broker.Ask(Line(
      1, R"({"op":"init","domain":"bench","transport":{"max_connections":128,"max_connections_per_agent":8}})"));
  // Holds what the grants have in common, port and epoch; the grant lambda copies it and adds the
  // secret and the id.
  Grant host;
  host.port = static_cast<uint16_t>(Number(hello, "port"));
  host.epoch = Field(hello, "epoch");
  if (host.port == 0 || host.epoch.empty()) {
    std::fprintf(stderr, "no hello: %.300s\n", hello.c_str());
    return 1;
  }
  int id = 10;
  // The version the broker last returned for each source. Every accepted replace_source or
  // set_edge must store the new one here, or the next command would expect an outdated revision.
  std::vector<uint64_t> versions(kSources, 0);
  auto load_failed = [](const char* what, const std::string& reply) {
    std::fprintf(stderr, "%s refused: %.300s\n", what, reply.c_str());
    return 1;
  };
  for (size_t s = 0; s < kSources; ++s) {
    // With fewer than 64 files some sources stay empty; they are not loaded and keep version 0.
    if (sources[s].empty()) continue;
    std::string w = worker.Ask(Line(++id, R"({"op":"replace_source","source":")" + SourceName(s) +
                                              R"(","documents":)" + DocsJson(sources[s]) + "}"));
    if (w.find(R"("ok":true)") == std::string::npos) return load_failed("worker replace_source", w);
    std::string r = broker.Ask(Line(++id, ReplaceSource(host.epoch, SourceName(s), versions[s], sources[s])));
    if (!Ok(r)) return load_failed("replace_source", r);
    versions[s] = std::stoull(Field(r, "version"));
  }
  size_t links = 0;
  int failed = 0;
  ForEachCompileLink(docs, [&](const morix::Document& from, const morix::Document& to, morix::EdgeKind kind) {
    // The callback cannot end the iteration, so after a failure the remaining links are passed
    // over.
    if (failed) return;
    std::string edge = R"("from":")" + from.id + R"(","to":")" + to.id + R"(","kind":")" + KindName(kind) + "\"";
    std::string w = worker.Ask(Line(++id, R"({"op":"link",)" + edge + "}"));
    // "corpus/12" gives 12. The edge is written against the revision of its `from` source, and
    // that source's version is the one updated below.
    size_t s = std::stoul(from.source.substr(7));
    std::string r = broker.Ask(Line(++id, R"({"op":"set_edge",)" + edge + R"(,"present":true,"expected":{")" +
                                              from.source + "\":" + Revision(host.epoch, versions[s]) + "}}"));
    if (w.find(R"("ok":true)") == std::string::npos || !Ok(r)) {
      failed = load_failed("link", w + " / " + r);
      return;
    }
    versions[s] = std::stoull(Field(r, "version"));
    ++links;
  });
  if (failed) return failed;
  std::printf("links: %zu in both\n", links);

  std::string allowed;
  for (size_t s = 0; s < kSources; ++s) allowed += (s ? ",\"" : "\"") + SourceName(s) + "\"";
  // Uses the host channel and the shared `id` without a lock, so all grants are made on the main
  // thread before the agents start. The lease of 86400000 ms is 24 hours, far longer than the run.
  auto grant = [&](const std::string& agent) {
    std::string r = broker.Ask(Line(++id, R"({"op":"grant","spec":{"view":{"id":")" + agent +
                                              R"(","allowed_sources":[)" + allowed +
                                              R"(],"policy_revision":"p"},"limits":{},"lease_ms":86400000}})"));
    Grant g = host;
    g.secret = Field(r, "secret");
    // The reply supplies the secret; the grant id is computed here as a tagged digest of epoch and
    // secret.
    g.grant_id = *morix::TaggedDigest("morix.broker-grant-id.v1", g.epoch + g.secret);
    return g;
  };

  // 1. One agent against the worker, interleaved so drift hits both alike;
  // the worker's compile under a view of the same sources tells the view's
  // own cost from the broker's.
  Grant agent = grant("bench-agent");
  std::string v = worker.Ask(Line(++id, R"({"op":"define_view","spec":{"id":"bench-view","allowed_sources":[)" +
                                            allowed + R"(],"policy_revision":"p"}})"));
  if (v.find(R"("ok":true)") == std::string::npos) return load_failed("define_view", v);
  std::vector<double> broker_ms, worker_ms, view_ms, service_ms, queue_ms, handshake_ms, rest_ms;
  int differ = 0;
  for (int q = 0; q < static_cast<int>(requests.size()); ++q) {
    const std::string compile = R"({"op":"compile","request":)" + requests[static_cast<size_t>(q)] + "}";
    auto t = Clock::now();
    std::string w = worker.Ask(Line(++id, compile));
    double wm = Ms(Clock::now() - t);
    t = Clock::now();
    std::string wv = worker.Ask(Line(++id, R"({"op":"compile_view","view":{"generation":1,"id":"bench-view"},)"
                                           R"("request":)" + requests[static_cast<size_t>(q)] + "}"));
    double vm = Ms(Clock::now() - t);
    std::string reply;
    Clock::duration handshake{};
    t = Clock::now();
    bool ok = AgentExchange(agent, AgentRequest(q + 1, compile), &reply, &handshake);
    double bm = Ms(Clock::now() - t);
    if (!ok || !Ok(reply) || w.find(R"("ok":true)") == std::string::npos ||
        wv.find(R"("ok":true)") == std::string::npos) {
      std::fprintf(stderr, "compile failed: %.300s / %.300s\n", ok ? reply.c_str() : "no reply", w.c_str());
      return 1;
    }
    // Counted in the warm-up rounds too; a single difference makes the exit status 1.
    if (Rendered(reply) != Rendered(w)) ++differ;
    // Sent after the clock was read, so giving the ticket back adds nothing to the compile's time.
    AgentExchange(agent, AgentRequest(q + 1, TicketCommand("forget_ticket", Field(reply, "ticket"))));
    if (q >= 10) {  // the first ones warm both sides
      worker_ms.push_back(wm);
      view_ms.push_back(vm);
      broker_ms.push_back(bm);
      const double service = static_cast<double>(Number(reply, "service_us")) / 1000.0;
      const double queue = static_cast<double>(Number(reply, "queue_us")) / 1000.0;
      service_ms.push_back(service);
      queue_ms.push_back(queue);
      handshake_ms.push_back(Ms(handshake));
      // What remains of the round trip: 3.0 ms with handshake 0.5, queue 0.1 and service 1.8
      // leaves 0.6. The printed medians are taken separately for each part and need not add up to
      // the total's.
      rest_ms.push_back(bm - Ms(handshake) - queue - service);
    }
  }
  std::printf("compile (ms)   agent through the broker p50 %.3f p90 %.3f (service p50 %.3f)   worker p50 %.3f "
              "p90 %.3f   p50 above the worker %.3f   rendered evidence differs in %d of %zu\n"
              "               worker compile_view under a view of the same sources p50 %.3f p90 %.3f\n"
              "               the agent's time outside the service, p50: handshake %.3f, queue %.3f, the rest "
              "(request, hand-offs, reply) %.3f\n",
              Pct(broker_ms, 0.5), Pct(broker_ms, 0.9), Pct(service_ms, 0.5), Pct(worker_ms, 0.5),
              Pct(worker_ms, 0.9), Pct(broker_ms, 0.5) - Pct(worker_ms, 0.5), differ, requests.size(),
              Pct(view_ms, 0.5), Pct(view_ms, 0.9), Pct(handshake_ms, 0.5), Pct(queue_ms, 0.5), Pct(rest_ms, 0.5));

  // 2. kAgents agents at once, the host replacing a source every 50 ms.
  std::vector<Grant> agents;
  for (int a = 0; a < kAgents; ++a) agents.push_back(grant("agent-" + std::to_string(a)));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> replaces_sent{0};
  // Each compile sent ends in one of these counters or in `errors`, so after the join they add up
  // to `sent`.
  std::atomic<int> sent{0}, tickets{0}, lost{0}, stale_after_replace{0}, not_fresh{0};
  // Guards `errors` and `agent_service_ms`, which all agent threads write; the counters are
  // atomic.
  std::mutex m;
  std::map<std::string, int> errors;
  std::vector<double> agent_service_ms;
  std::vector<std::thread> threads;
  for (int a = 0; a < kAgents; ++a) {
    threads.emplace_back([&, a] {
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        // The offset starts the agents at different requests: with 200 of them, agent 7 begins at
        // 217 % 200 = 17.
        const std::string& request = requests[static_cast<size_t>(a * 31 + i) % requests.size()];
        std::string reply, check;
        sent.fetch_add(1);
        // Read before the compile goes out and again after the revalidation. A Stale answer with
        // 12 before and 13 after is put down to the replace; with 12 both times it counts as not
        // fresh.
        uint64_t before = replaces_sent.load();
        if (!AgentExchange(agents[a], AgentRequest(i + 1, R"({"op":"compile","request":)" + request + "}"),
                           &reply)) {
          lost.fetch_add(1);
          continue;
        }
        if (!Ok(reply)) {
          std::string kind = Field(reply, "error");
          std::lock_guard<std::mutex> lock(m);
          ++errors[kind.empty() ? "(no envelope)" : kind];
          continue;
        }
        std::string ticket = Field(reply, "ticket");
        bool revalidated = AgentExchange(agents[a], AgentRequest(i + 1, TicketCommand("revalidate", ticket)), &check);
        uint64_t after = replaces_sent.load();
        if (revalidated && Ok(check)) {
          tickets.fetch_add(1);
        } else if (revalidated && Field(check, "error") == "Stale" && after != before) {
          stale_after_replace.fetch_add(1);  // a source moved since the compile was sent
        } else {
          // Also reached when the revalidation got no reply or failed with an error other than
          // Stale.
          not_fresh.fetch_add(1);
        }
        {
          std::lock_guard<std::mutex> lock(m);
          agent_service_ms.push_back(static_cast<double>(Number(reply, "service_us")) / 1000.0);
        }
        AgentExchange(agents[a], AgentRequest(i + 1, TicketCommand("forget_ticket", ticket)));
      }
    });
  }
  std::vector<double> host_ms;
  int host_refused = 0;
  auto until = Clock::now() + std::chrono::seconds(6);
  // At 50 ms a round, six seconds allow about 120 rounds, so time is normally the limit. Rounds
  // that skip an empty source don't sleep, and there the count bounds the loop.
  for (int r = 0; r < 200 && Clock::now() < until; ++r) {
    // Set before the replace, so its round trip is part of the 50 ms; a slower one is followed by
    // no sleep.
    auto next = Clock::now() + std::chrono::milliseconds(50);
    // 7 and 64 share no factor, so all 64 sources come up before one repeats: 0, 7, ... 63, 6.
    size_t s = static_cast<size_t>(r * 7) % kSources;
    if (sources[s].empty()) continue;
    // Copied from the documents as loaded, so the revision lines don't pile up from one replace to
    // the next.
    std::vector<morix::Document> changed = sources[s];
    changed.front().text += "revised " + std::to_string(r) + "\n";
    // Counted before it is sent, so an agent that meets its effect already sees the higher number.
    replaces_sent.fetch_add(1);
    auto t = Clock::now();
    std::string reply = broker.Ask(Line(++id, ReplaceSource(host.epoch, SourceName(s), versions[s], changed)));
    host_ms.push_back(Ms(Clock::now() - t));
    if (Ok(reply)) {
      versions[s] = std::stoull(Field(reply, "version"));
    } else {
      ++host_refused;
    }
    std::this_thread::sleep_until(next);
  }
  // The agents finish their current round first. After the join their results are read without the
  // lock.
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("%d agents, host replacing a source every 50 ms: %d compiles, %d fresh tickets, %d stale after a "
              "replace, %d not fresh, %d lost",
              kAgents, sent.load(), tickets.load(), stale_after_replace.load(), not_fresh.load(), lost.load());
  for (auto& [kind, n] : errors) std::printf(", %d %s", n, kind.c_str());
  std::printf("\n");
  double service = Pct(agent_service_ms, 0.5);
  std::printf("host replace round trip (ms) p50 %.3f p99 %.3f (%zu, %d refused)   agent compile service p50 %.3f "
              "p99 %.3f   host p99 / compile service p50 %.2f\n",
              Pct(host_ms, 0.5), Pct(host_ms, 0.99), host_ms.size(), host_refused, service,
              Pct(agent_service_ms, 0.99), service > 0 ? Pct(host_ms, 0.99) / service : 0.0);
  broker.Ask(Line(++id, R"({"op":"close"})"));
  // Error envelopes and tickets made stale by a replace are expected under this load and don't
  // fail the run.
  return lost.load() == 0 && not_fresh.load() == 0 && host_refused == 0 && differ == 0 ? 0 : 1;
}
