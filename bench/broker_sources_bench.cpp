// Source writes through the broker's host channel against the worker: the
// graph-load corpus loaded by replace_source into `morix-context-worker`
// and into `morix-context-worker --broker` (compare-and-set from version 0,
// with a provenance), and one source committed as a transaction of 100
// batches against one replace_source of the same documents. Every request
// line is built before the clock starts; each side runs in a fresh process.
//
// Each figure is the median over --reps rounds, with its least and greatest,
// and each ratio is given as the ratio of medians and as the spread of the
// ratios paired by round. --base-exe runs a second build's broker in the
// same rounds, for a before-and-after in one run. A broker's load also shows
// the owner's service and queue times its replies report, summed.
//
//   bench_broker_sources [--mib 200] [--docs 100000] [--reps 7] [--txn-mib 16] [--exe path] [--base-exe path]
//                        [--only load|transaction]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker/sources/replace.h"
#include "broker/sources/transactions.h"
#include "broker_worker/base/env.h"
#include "common/json_writer.h"
#include "corpus_files.h"
#include "graph/graph.h"

namespace {

using Clock = std::chrono::steady_clock;
using morix::Document;
using morix::JsonWriter;

struct Options {
  uint64_t max_bytes = 200ull << 20;
  uint64_t max_docs = 100000;
  uint64_t txn_bytes = 16ull << 20;
  int reps = 7;
  std::string exe = MORIX_EXE;
  std::string base_exe;  // a second build's broker side by side, when given
  std::string only;      // "load" or "transaction": that half alone
};

// One child process on two pipes, one request line at a time.
class Child {
 public:
  explicit Child(const std::string& exe, bool broker) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (broker) {
        execl(exe.c_str(), exe.c_str(), "--broker", static_cast<char*>(nullptr));
      } else {
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close(to_);
    close(from_);
    // Bounded: the child ends on end of input; kill it after 10 s.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Writes the line and returns the reply line (without its line feed), or
  // "" when none came within 60 s.
  std::string Ask(const std::string& line) {
    for (size_t done = 0; done < line.size();) {
      ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n <= 0) return "";
      done += static_cast<size_t>(n);
    }
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string reply = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return reply;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return "";
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

void WriteDocuments(JsonWriter& w, const std::vector<Document>& docs, size_t from, size_t to) {
  w.BeginArray();
  for (size_t i = from; i < to; ++i) {
    const Document& d = docs[i];
    w.BeginObject().Key("id").String(d.id).Key("source").String(d.source).Key("text").String(d.text);
    w.Key("start_line").U64(d.start_line).EndObject();
  }
  w.EndArray();
}

void WriteProvenance(JsonWriter& w) {
  w.BeginObject().Key("authority").String("bench").Key("upstream_revision").String("r1");
  w.Key("observed_at_ms").U64(1).Key("origin").String("host").Key("derived_from").BeginArray().EndArray();
  w.EndObject();
}

std::string Request(uint32_t id, const std::function<void(JsonWriter&)>& command) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("id").U64(id).Key("command");
  command(w);
  w.EndObject();
  out.push_back('\n');
  return out;
}

const std::string kWorkerInit = "{\"id\":1,\"command\":{\"op\":\"init\",\"domain\":\"bench\"}}\n";
// The corpus has more sources than the default registry takes.
const std::string kBrokerInit =
    "{\"id\":1,\"command\":{\"op\":\"init\",\"domain\":\"bench\",\"retention\":{\"max_sources\":100000}}}\n";

std::string EpochOf(const std::string& hello) {
  size_t at = hello.find("\"epoch\":\"");
  return at == std::string::npos ? std::string() : hello.substr(at + 9, 64);
}

bool Ok(const std::string& reply, bool broker) {
  return reply.find(broker ? "\"status\":\"ok\"" : "\"ok\":true") != std::string::npos;
}

std::string ReplaceLine(uint32_t id, const std::string& source, const std::vector<Document>& docs, size_t from,
                        size_t to, const std::string* epoch) {
  return Request(id, [&](JsonWriter& w) {
    w.BeginObject().Key("op").String("replace_source").Key("source").String(source);
    if (epoch) {
      w.Key("expected").BeginObject().Key("epoch").String(*epoch).Key("version").String("0").EndObject();
    }
    w.Key("documents");
    WriteDocuments(w, docs, from, to);
    if (epoch) {
      w.Key("provenance");
      WriteProvenance(w);
    }
    w.EndObject();
  });
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The seconds the broker's replies report for the owner's work and for the
// queue before it, summed over a run.
struct OwnerTimes {
  double service = 0, queue = 0;
};

double ReplyMicros(const std::string& reply, const char* key) {
  size_t at = reply.find(key);
  return at == std::string::npos ? 0 : std::strtod(reply.c_str() + at + std::strlen(key), nullptr);
}

// Seconds for every replace_source of the corpus in one fresh process.
double LoadSeconds(const std::string& exe, const morix::bench::Corpus& c, bool broker, OwnerTimes* owner = nullptr) {
  Child child(exe, broker);
  std::string hello = child.Ask(broker ? kBrokerInit : kWorkerInit);
  if (!Ok(hello, broker)) {
    std::fprintf(stderr, "init refused: %s\n", hello.substr(0, 200).c_str());
    std::exit(1);
  }
  std::string epoch = EpochOf(hello);
  std::vector<std::string> lines;
  uint32_t id = 2;
  for (const auto& sd : c.sources) {
    lines.push_back(ReplaceLine(id++, sd.source, sd.docs, 0, sd.docs.size(), broker ? &epoch : nullptr));
  }
  auto t0 = Clock::now();
  OwnerTimes times;
  for (const std::string& l : lines) {
    std::string reply = child.Ask(l);
    if (!Ok(reply, broker)) {
      std::fprintf(stderr, "replace_source refused: %s\n", reply.substr(0, 200).c_str());
      std::exit(1);
    }
    if (broker) {
      times.service += ReplyMicros(reply, "\"service_us\":") / 1e6;
      times.queue += ReplyMicros(reply, "\"queue_us\":") / 1e6;
    }
  }
  double seconds = Seconds(Clock::now() - t0);
  if (owner) *owner = times;
  return seconds;
}

// One source of `docs`: one replace_source, or begin + 100 appends + commit.
double OneSourceSeconds(const std::string& exe, const std::vector<Document>& docs, bool batched,
                        OwnerTimes* owner = nullptr) {
  Child child(exe, true);
  std::string epoch = EpochOf(child.Ask(kBrokerInit));
  const std::string source = docs.front().source;
  std::vector<std::string> lines;
  if (!batched) {
    lines.push_back(ReplaceLine(2, source, docs, 0, docs.size(), &epoch));
  }
  auto t0 = Clock::now();
  if (batched) {
    std::string begin = Request(2, [&](JsonWriter& w) {
      w.BeginObject().Key("op").String("begin_source_replace").Key("source").String(source);
      w.Key("expected").BeginObject().Key("epoch").String(epoch).Key("version").String("0").EndObject();
      w.Key("provenance");
      WriteProvenance(w);
      w.Key("lease_ms").U64(300000).EndObject();
    });
    std::string reply = child.Ask(begin);
    size_t at = reply.find("\"id\":\"");
    if (!Ok(reply, true) || at == std::string::npos) {
      std::fprintf(stderr, "begin refused: %s\n", reply.substr(0, 200).c_str());
      std::exit(1);
    }
    std::string txn = reply.substr(at + 6, 64);
    // The batch lines are built before the clock counts them.
    auto t_build = Clock::now();
    const size_t kBatches = 100;
    for (size_t b = 0; b < kBatches; ++b) {
      size_t from = docs.size() * b / kBatches;
      size_t to = docs.size() * (b + 1) / kBatches;
      lines.push_back(Request(static_cast<uint32_t>(3 + b), [&](JsonWriter& w) {
        w.BeginObject().Key("op").String("append_source_documents");
        w.Key("transaction").BeginObject().Key("epoch").String(epoch).Key("id").String(txn).EndObject();
        w.Key("documents");
        WriteDocuments(w, docs, from, to);
        w.EndObject();
      }));
    }
    lines.push_back(Request(200, [&](JsonWriter& w) {
      w.BeginObject().Key("op").String("commit_source_replace");
      w.Key("transaction").BeginObject().Key("epoch").String(epoch).Key("id").String(txn).EndObject();
      w.EndObject();
    }));
    t0 += Clock::now() - t_build;
  }
  OwnerTimes times;
  for (const std::string& l : lines) {
    std::string reply = child.Ask(l);
    if (!Ok(reply, true)) {
      std::fprintf(stderr, "refused: %s\n", reply.substr(0, 200).c_str());
      std::exit(1);
    }
    times.service += ReplyMicros(reply, "\"service_us\":") / 1e6;
    times.queue += ReplyMicros(reply, "\"queue_us\":") / 1e6;
  }
  double seconds = Seconds(Clock::now() - t0);
  if (owner) *owner = times;
  return seconds;
}

// In process, without the channel: the corpus through ReplaceSourceCas on a
// core, or through the graph's ReplaceSource alone (the worker's work).
double InProcessSeconds(const morix::bench::Corpus& c, bool core) {
  morix::runtime::BrokerLimits limits;
  limits.max_sources = 100000;
  auto broker = morix::broker::NewBrokerCore(morix::runtime::SystemEnv(), "bench", morix::GraphLimits{}, limits);
  auto graph = morix::ContextGraph::Create("bench", morix::GraphLimits{});
  if (!broker || !graph) std::abort();
  morix::broker::SourceProvenance p;
  p.authority = "bench";
  p.upstream_revision = "r1";
  p.observed_at_ms = 1;
  auto t0 = Clock::now();
  for (const auto& sd : c.sources) {
    std::vector<Document> docs = sd.docs;  // copied inside the clock on both sides
    bool ok = core ? morix::broker::ReplaceSourceCas(*broker, sd.source, {broker->epoch, 0}, std::move(docs), p).ok()
                   : graph->ReplaceSource(sd.source, std::move(docs)).ok();
    if (!ok) std::abort();
  }
  return Seconds(Clock::now() - t0);
}

// In process, without the channel: one source of `docs` through
// ReplaceSourceCas, or through a transaction of 100 batches and its commit.
double InProcessOneSourceSeconds(const std::vector<Document>& docs, bool batched) {
  auto broker = morix::broker::NewBrokerCore(morix::runtime::SystemEnv(), "bench", morix::GraphLimits{},
                                             morix::runtime::BrokerLimits{});
  if (!broker) std::abort();
  morix::broker::SourceProvenance p;
  p.authority = "bench";
  p.upstream_revision = "r1";
  p.observed_at_ms = 1;
  const std::string source = docs.front().source;
  // Both sides' documents are copied before the clock starts.
  std::vector<Document> copy = docs;
  std::vector<std::vector<Document>> batches;
  const size_t kBatches = 100;
  for (size_t b = 0; b < kBatches; ++b) {
    batches.emplace_back(docs.begin() + static_cast<std::ptrdiff_t>(docs.size() * b / kBatches),
                         docs.begin() + static_cast<std::ptrdiff_t>(docs.size() * (b + 1) / kBatches));
  }
  auto t0 = Clock::now();
  bool ok;
  if (batched) {
    auto txn = morix::broker::OpenSourceTransaction(*broker, source, {broker->epoch, 0}, p, 300000);
    ok = txn.ok();
    for (size_t b = 0; ok && b < kBatches; ++b) {
      ok = morix::broker::AppendTransactionDocuments(*broker, *txn, std::move(batches[b])).ok();
    }
    ok = ok && morix::broker::CommitSourceTransaction(*broker, *txn).ok();
  } else {
    ok = morix::broker::ReplaceSourceCas(*broker, source, {broker->epoch, 0}, std::move(copy), p).ok();
  }
  if (!ok) std::abort();
  return Seconds(Clock::now() - t0);
}

// Median, least and greatest of a set of timings or ratios.
struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

std::vector<double> Ratios(const std::vector<double>& num, const std::vector<double>& den) {
  std::vector<double> r;
  for (size_t i = 0; i < num.size() && i < den.size(); ++i) r.push_back(num[i] / den[i]);
  return r;
}

void PrintSeconds(const char* name, const std::vector<double>& v) {
  Spread s = SpreadOf(v);
  std::printf("  %-28s median %.3f s  (%.3f .. %.3f)\n", name, s.median, s.min, s.max);
}

// The ratio of medians (the figure held to its target, when one is given) and the spread of
// the ratios paired by round, which share one stretch of machine load.
void PrintRatio(const char* name, const std::vector<double>& num, const std::vector<double>& den, double target) {
  Spread r = SpreadOf(Ratios(num, den));
  double of_medians = SpreadOf(num).median / SpreadOf(den).median;
  std::printf("  %-28s %.3fx of medians; paired by round median %.3fx (%.3f .. %.3f)", name, of_medians, r.median,
              r.min, r.max);
  if (target > 0) std::printf("; at most %.1fx: %s", target, of_medians <= target ? "met" : "NOT met");
  std::printf("\n");
}

void RunLoad(const Options& opt, const morix::bench::Corpus& c);
void RunTransaction(const Options& opt, const morix::bench::Corpus& c);

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") opt.max_bytes = std::strtoull(argv[i + 1], nullptr, 10) << 20;
    if (a == "--docs") opt.max_docs = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--reps") opt.reps = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--txn-mib") opt.txn_bytes = std::strtoull(argv[i + 1], nullptr, 10) << 20;
    if (a == "--exe") opt.exe = argv[i + 1];
    if (a == "--base-exe") opt.base_exe = argv[i + 1];
    if (a == "--only") opt.only = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  morix::bench::Corpus c = morix::bench::LoadCorpus(opt.max_bytes, opt.max_docs);
  std::printf("corpus: %llu documents in %zu sources, %.1f MB\n", static_cast<unsigned long long>(c.docs),
              c.sources.size(), static_cast<double>(c.bytes) / 1e6);

  // Rounds interleave the sides, in turned order every other round, so a
  // stretch of load elsewhere on the machine falls on both.
  if (opt.only != "transaction") RunLoad(opt, c);
  if (opt.only != "load") RunTransaction(opt, c);
  return 0;
}

namespace {

void RunLoad(const Options& opt, const morix::bench::Corpus& c) {
  std::vector<double> worker, broker, base;
  std::vector<double> service, queue, base_service, base_queue;
  for (int r = 0; r < opt.reps; ++r) {
    bool turned = r % 2 == 1;
    OwnerTimes t;
    if (!turned) worker.push_back(LoadSeconds(opt.exe, c, false));
    broker.push_back(LoadSeconds(opt.exe, c, true, &t));
    service.push_back(t.service);
    queue.push_back(t.queue);
    if (!opt.base_exe.empty()) {
      base.push_back(LoadSeconds(opt.base_exe, c, true, &t));
      base_service.push_back(t.service);
      base_queue.push_back(t.queue);
    }
    if (turned) worker.push_back(LoadSeconds(opt.exe, c, false));
  }
  std::vector<double> graph_only, core;
  for (int r = 0; r < opt.reps; ++r) {
    graph_only.push_back(InProcessSeconds(c, false));
    core.push_back(InProcessSeconds(c, true));
  }
  std::printf("in process (%d rounds):\n", opt.reps);
  PrintSeconds("graph", graph_only);
  PrintSeconds("broker core", core);
  PrintRatio("core / graph", core, graph_only, 0);
  std::printf("replace_source of the corpus (%d rounds):\n", opt.reps);
  PrintSeconds("worker", worker);
  PrintSeconds("broker", broker);
  PrintSeconds("  its owner's service", service);
  PrintSeconds("  its queue waits", queue);
  PrintRatio("broker / worker", broker, worker, 1.2);
  if (!base.empty()) {
    PrintSeconds("base broker", base);
    PrintSeconds("  its owner's service", base_service);
    PrintSeconds("  its queue waits", base_queue);
    PrintRatio("base broker / worker", base, worker, 1.2);
  }
}

void RunTransaction(const Options& opt, const morix::bench::Corpus& c) {
  // One source: the first documents of the corpus up to --txn-mib.
  std::vector<Document> one;
  uint64_t bytes = 0;
  for (const auto& sd : c.sources) {
    for (const Document& d : sd.docs) {
      if (bytes >= opt.txn_bytes) break;
      one.push_back(Document{d.id, "bench/one", d.text, d.start_line});
      bytes += d.text.size();
    }
  }
  std::vector<double> single, batched, base_single, base_batched;
  std::vector<double> single_service, batched_service;
  OwnerTimes t;
  for (int r = 0; r < opt.reps; ++r) {
    bool turned = r % 2 == 1;
    if (!turned) {
      single.push_back(OneSourceSeconds(opt.exe, one, false, &t));
      single_service.push_back(t.service);
    }
    batched.push_back(OneSourceSeconds(opt.exe, one, true, &t));
    batched_service.push_back(t.service);
    if (!opt.base_exe.empty()) {
      base_single.push_back(OneSourceSeconds(opt.base_exe, one, false));
      base_batched.push_back(OneSourceSeconds(opt.base_exe, one, true));
    }
    if (turned) {
      single.push_back(OneSourceSeconds(opt.exe, one, false, &t));
      single_service.push_back(t.service);
    }
  }
  std::vector<double> in_single, in_batched;
  for (int r = 0; r < opt.reps; ++r) {
    in_single.push_back(InProcessOneSourceSeconds(one, false));
    in_batched.push_back(InProcessOneSourceSeconds(one, true));
  }
  std::printf("one source of %zu documents, %.1f MB (%d rounds):\n", one.size(), static_cast<double>(bytes) / 1e6,
              opt.reps);
  PrintSeconds("replace_source", single);
  PrintSeconds("  its owner's service", single_service);
  PrintSeconds("100-batch transaction", batched);
  PrintSeconds("  its owner's service", batched_service);
  PrintRatio("transaction / replace", batched, single, 1.3);
  PrintSeconds("in process: replace", in_single);
  PrintSeconds("in process: transaction", in_batched);
  PrintRatio("in process: txn / replace", in_batched, in_single, 0);
  if (!base_single.empty()) {
    PrintSeconds("base replace_source", base_single);
    PrintSeconds("base 100-batch transaction", base_batched);
    PrintRatio("base transaction / replace", base_batched, base_single, 1.3);
  }
}

}  // namespace
