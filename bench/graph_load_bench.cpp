// Loads a corpus of text files from the machine (cut into 40-line
// documents) into a ContextGraph and, in a separate process, into an
// in-memory SQLite FTS5 table; prints the indexing rate of both and the
// peak resident memory per byte of text. Also times re-upserts and
// removals on the loaded graph, and chunking of texts up to 16 MiB.
//
//   bench_graph_load [--mib 200] [--docs 100000] [--reps 1] [--only replace_source|upsert|fts5|chunks]
//                    [--host-mb 10.7]
//
// --host-mb takes the host benchmarks' corpus (LoadHostCorpus) of that many
// megabytes in place of the default one.
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/rules.h"
#include "corpus.h"
#include "corpus_files.h"
#include "graph/chunk.h"
#include "graph/graph.h"

using Clock = std::chrono::steady_clock;

namespace {

using morix::bench::Corpus;
using morix::bench::SourceDocs;

// A flag that is not given leaves its default here. main fills the struct once; the measuring
// functions run in forked children and read the copy they inherit.
struct Options {
  // 200 MiB. The byte limit is checked between files, so the last file taken can carry the corpus
  // past it.
  uint64_t max_bytes = 200ull << 20;
  uint64_t max_docs = 100000;
  std::string only;  // replace_source, upsert, fts5 or chunks; empty: all
  int reps = 1;      // rounds of graph and FTS5 loading, alternated
  double host_mb = 0;  // > 0: the host corpus of this size
};

Corpus LoadCorpus(const Options& opt) {
  if (opt.host_mb > 0) return morix::bench::LoadHostCorpus(static_cast<uint64_t>(opt.host_mb * 1e6));
  return morix::bench::LoadCorpus(opt.max_bytes, opt.max_docs);
}

// kB fields of /proc/self/status.
uint64_t StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // Callers pass the name with its colon. For "VmRSS:" n is 6 and parsing starts at offset 7,
    // past the separator; strtoull skips the padding and stops before "kB".
    if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

// Runs `fn` in a child process and returns what it wrote, so each side's
// peak memory is its own.
template <class Fn>
std::string InChild(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed\n";
  // The parent loads no corpus itself, so a child starts from a small memory image and its peak
  // reflects its own work.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = fn();
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    close(fds[1]);
    // _exit skips the exit handlers and the flushing of stdio buffers, so output the parent had
    // buffered at the fork cannot be printed a second time.
    _exit(0);
  }
  // The parent has to drop its own write end first: read reports the end of the data only once no
  // write end is open, and the loop below would otherwise wait forever.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaping follows the draining of the pipe. A child whose report exceeds the pipe's capacity
  // blocks in write until it is read, so waiting first could deadlock.
  waitpid(pid, &status, 0);
  return out;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of this thread: steadier than wall time on a shared machine.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this place on a definition.
std::string Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Output beyond 511 characters is cut off; the line feed is added afterwards, so even a cut line
  // ends properly.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string s(buf);
  s.push_back('\n');
  return s;
}

// Loads the corpus, indexes it with one ReplaceSource per file or one Upsert per document, and
// returns the report as text. A failure returns its message in place of the report.
std::string GraphSide(const Options& opt, bool by_source) {
  // The baseline is taken before the corpus is read, so the peaks reported against it include the
  // corpus text as well as the graph.
  const uint64_t rss0 = StatusKb("VmRSS:");
  Corpus c = LoadCorpus(opt);
  auto g = morix::ContextGraph::Create("bench", morix::GraphLimits{});
  if (!g) return "graph create failed\n";
  const uint64_t bytes = c.bytes;
  const uint64_t docs = c.docs;
  const size_t nsources = c.sources.size();
  // VmHWM is a high-water mark that does not fall when memory is freed. Reading it here records
  // what reading the corpus alone cost, to set beside the peak after indexing.
  const uint64_t hwm_corpus = StatusKb("VmHWM:");
  const double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  for (SourceDocs& sd : c.sources) {
    if (by_source) {
      auto r = g->ReplaceSource(sd.source, std::move(sd.docs));
      if (!r) return Line("replace_source failed: %d", static_cast<int>(r.error()));
    } else {
      for (morix::Document& d : sd.docs) {
        auto r = g->Upsert(std::move(d));
        if (!r) return Line("upsert failed: %d", static_cast<int>(r.error()));
      }
    }
    // Swapping with an empty temporary gives the vector's storage back, which clear() would keep.
    // Sources already indexed then add less to the measured peak.
    std::vector<morix::Document>().swap(sd.docs);
  }
  auto t1 = Clock::now();
  const double cpu = CpuSeconds() - cpu0;
  // Read before the churn below, which could raise the mark.
  const uint64_t hwm = StatusKb("VmHWM:");
  std::string out;
  const double mb = static_cast<double>(bytes) / 1e6;
  out += Line("graph (%s): %llu documents, %zu sources, %.1f MB text, %zu terms",
              by_source ? "replace_source" : "upsert", static_cast<unsigned long long>(docs), nsources, mb,
              g->term_count());
  out += Line("  indexing: %.2f s, %.1f MB/s wall; %.2f s, %.1f MB/s cpu", Seconds(t0, t1), mb / Seconds(t0, t1), cpu,
              mb / cpu);
  // The status values are in kB: dividing by 1e3 gives MB, multiplying by 1e3 makes them
  // comparable with bytes. 30,000 kB above the start for 10,000,000 bytes of text prints 30.0 MB
  // and 3.00 x.
  out += Line("  peak RSS: %.1f MB above process start = %.2f x text (corpus alone peaked at %.2f x)",
              static_cast<double>(hwm - rss0) / 1e3, static_cast<double>(hwm - rss0) * 1e3 / static_cast<double>(bytes),
              static_cast<double>(hwm_corpus - rss0) * 1e3 / static_cast<double>(bytes));
  const auto mem = g->Memory();
  const double tb = static_cast<double>(bytes);
  out += Line("  memory per text byte: dictionary+postings %.2f, positions %.2f, node term arrays %.2f",
              static_cast<double>(mem.dictionary_bytes) / tb, static_cast<double>(mem.position_bytes) / tb,
              static_cast<double>(mem.node_term_bytes) / tb);
  out += Line("  %zu (term, document) pairs, one per %.1f text bytes", mem.term_pairs,
              tb / static_cast<double>(mem.term_pairs));

  // The churn runs in one of the two modes, after the load time, peak and memory breakdown have
  // been taken, so it cannot disturb those figures.
  if (by_source) {
    // Churn on the loaded graph: changed re-upserts and removals hit
    // common terms, whose posting lists are long.
    std::mt19937 rng(1);
    std::vector<std::string> ids;
    // The ids are copied out because the loops below change the graph while they still draw from
    // this list.
    for (const auto& [id, node] : g->documents()) ids.emplace_back(id);
    const int kOps = 5000;
    auto c0 = Clock::now();
    for (int i = 0; i < kOps; ++i) {
      const morix::DocumentNode* n = g->Find(ids[rng() % ids.size()]);
      // The document is copied so that it can be altered outside the graph. An id drawn twice gets
      // the suffix twice, so its text still differs from the stored one.
      morix::Document d = n->document();
      d.text += " the churn";
      if (!g->Upsert(std::move(d))) return "churn upsert failed\n";
    }
    auto c1 = Clock::now();
    for (int i = 0; i < kOps; ++i) {
      // Ids are drawn with replacement, so one can come up again after its removal; the run goes
      // on only if that call's result also tests true.
      if (!g->Remove(ids[rng() % ids.size()])) return "churn remove failed\n";
    }
    auto c2 = Clock::now();
    // Seconds become microseconds per operation: 0.25 s for 5000 operations prints 50.0.
    out += Line("  changed upsert on the loaded graph: %.1f us/op; remove: %.1f us/op",
                Seconds(c0, c1) * 1e6 / kOps, Seconds(c1, c2) * 1e6 / kOps);
    const morix::TermId the = g->FindTerm("the");
    out += Line("  (the term \"the\" has %zu postings)", g->Postings(the).size());
  }
  return out;
}

// Follows the same steps as GraphSide, with the same corpus, baseline and early release of text,
// so that the two reports can be compared line by line.
std::string Fts5Side(const Options& opt) {
  const uint64_t rss0 = StatusKb("VmRSS:");
  Corpus c = LoadCorpus(opt);
  const uint64_t bytes = c.bytes;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return "sqlite open failed\n";
  char* err = nullptr;
  // SQLite may be built without FTS5. That yields a one-line report instead of ending the whole
  // benchmark.
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, source, text)", nullptr, nullptr, &err) !=
      SQLITE_OK) {
    std::string e = Line("fts5 unavailable: %s", err ? err : "?");
    sqlite3_free(err);
    sqlite3_close(db);
    return e;
  }
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(id, source, text) VALUES (?, ?, ?)", -1, &ins, nullptr);
  const double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (SourceDocs& sd : c.sources) {
    for (morix::Document& d : sd.docs) {
      // SQLITE_STATIC makes SQLite use these buffers without copying them, so they must stay
      // unchanged until the step is done. That is why the text is released only after the reset.
      sqlite3_bind_text(ins, 1, d.id.data(), static_cast<int>(d.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, d.source.data(), static_cast<int>(d.source.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, d.text.data(), static_cast<int>(d.text.size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) return "fts5 insert failed\n";
      sqlite3_reset(ins);
      std::string().swap(d.text);
    }
    std::vector<morix::Document>().swap(sd.docs);
  }
  // The commit falls inside the timed span, since part of the indexing cost may be paid there.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  auto t1 = Clock::now();
  const double cpu = CpuSeconds() - cpu0;
  const uint64_t hwm = StatusKb("VmHWM:");
  sqlite3_finalize(ins);
  sqlite3_close(db);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::string out = Line("sqlite fts5 (in memory, one transaction): %.1f MB text", mb);
  out += Line("  indexing: %.2f s, %.1f MB/s wall; %.2f s, %.1f MB/s cpu", Seconds(t0, t1), mb / Seconds(t0, t1), cpu,
              mb / cpu);
  out += Line("  peak RSS: %.1f MB above process start = %.2f x text", static_cast<double>(hwm - rss0) / 1e3,
              static_cast<double>(hwm - rss0) * 1e3 / static_cast<double>(bytes));
  return out;
}

// Time per byte of chunking at 1, 4 and 16 MiB; linear when the largest
// costs at most twice per byte what the smallest does.
std::string ChunkSide() {
  std::string out = "chunking (ns per text byte at 1 / 4 / 16 MiB):\n";
  struct Shape {
    const char* name;
    size_t line_bytes;
    uint64_t max_lines_at_16;  // giving 4096 windows at 16 MiB
    uint64_t overlap_divisor;  // overlap = max_lines / divisor (0: none)
    bool at_lines;
  };
  // At 16 MiB, 64-byte lines make 262,144 lines, or 4096 windows of 64; 2-byte lines make
  // 8,388,608, or 4096 windows of 2048. With half overlap, windows of 128 advance by 64.
  const Shape shapes[] = {
      {"64-byte lines, windows", 64, 64, 0, false},
      {"64-byte lines, half overlap", 64, 128, 2, false},
      {"2-byte lines, windows", 2, 2048, 0, false},
      {"64-byte lines, 4095 starts", 64, 64, 0, true},
  };
  for (const Shape& s : shapes) {
    double per_byte[3];
    const size_t sizes[3] = {1u << 20, 4u << 20, 16u << 20};
    for (int k = 0; k < 3; ++k) {
      std::string text(sizes[k], 'x');
      for (size_t i = s.line_bytes - 1; i < text.size(); i += s.line_bytes) text[i] = '\n';
      morix::Document doc{"big", "src/big.txt", std::move(text), 1};
      const uint64_t scale = (16u << 20) / sizes[k];
      // The window shrinks with the text so that the number of windows stays the same. At 1 MiB
      // the scale is 16, so 64 lines become 4, and 16,384 lines again give 4096 windows.
      const uint64_t max_lines = std::max<uint64_t>(1, s.max_lines_at_16 / scale);
      const uint64_t overlap = s.overlap_divisor ? max_lines / s.overlap_divisor : 0;
      std::vector<uint64_t> starts;
      if (s.at_lines) {
        const uint64_t lines = sizes[k] / s.line_bytes;
        for (uint64_t i = 1; i < 4096; ++i) starts.push_back(1 + i * lines / 4096);
      }
      auto t0 = Clock::now();
      size_t chunks = 0;
      for (int rep = 0; rep < 3; ++rep) {
        auto r = s.at_lines ? morix::ChunkDocumentAtLines(doc, starts) : morix::ChunkDocument(doc, max_lines, overlap);
        if (!r) return Line("chunking failed: %d", static_cast<int>(r.error()));
        chunks = r->size();
      }
      auto t1 = Clock::now();
      // Averages the three passes: 0.006 s in total over 1,048,576 bytes is about 1.91 ns per
      // byte.
      per_byte[k] = Seconds(t0, t1) / 3 * 1e9 / static_cast<double>(sizes[k]);
      if (k == 2) {
        // Printed at the last size, when all three figures are known. The extra 0.5 ns keeps timer
        // noise from failing a very cheap shape: 0.3 ns at 1 MiB allows up to 1.1 ns at 16 MiB.
        out += Line("  %-30s %6.2f / %6.2f / %6.2f  (%zu chunks at 16 MiB) %s", s.name, per_byte[0], per_byte[1],
                    per_byte[2], chunks, per_byte[2] <= 2 * per_byte[0] + 0.5 ? "linear" : "NOT LINEAR");
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Arguments are taken in pairs. An unknown flag is skipped together with its value, and a last
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) opt.max_bytes = std::strtoull(argv[i + 1], nullptr, 10) << 20;
    if (std::strcmp(argv[i], "--docs") == 0) opt.max_docs = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--only") == 0) opt.only = argv[i + 1];
    if (std::strcmp(argv[i], "--reps") == 0) opt.reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--host-mb") == 0) opt.host_mb = std::strtod(argv[i + 1], nullptr);
  }
  auto run = [&](const char* name, auto fn) {
    if (!opt.only.empty() && opt.only != name) return;
    std::fputs(InChild(fn).c_str(), stdout);
    std::fflush(stdout);
  };
  // Alternating the sides within a round spreads a slow spell of the machine over them. Chunking
  // stands outside the loop and runs once, whatever --reps says.
  for (int rep = 0; rep < opt.reps; ++rep) {
    run("replace_source", [&] { return GraphSide(opt, true); });
    run("upsert", [&] { return GraphSide(opt, false); });
    run("fts5", [&] { return Fts5Side(opt); });
  }
  run("chunks", [] { return ChunkSide(); });
  return 0;
}
