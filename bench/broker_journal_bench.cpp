// The journal against bare SQLite, side by side in one run, in one
// directory (so on one disk) and with the store's PRAGMA batch:
//   small:   journaled set_edge appends per second against a bare program
//            committing one small row per transaction;
//   large:   one append with a checkpoint of about 64 MiB against a bare
//            transaction replacing a 64 MiB blob (and the capture, encoding
//            and hashing alone);
//   restart: opening that store again (verification, load, restore, the
//            resume append) against loading the same documents into a graph
//            as the worker's replace_source does.
//
//   bench_broker_journal [--dir /tmp] [--appends 200] [--mib 64] [--reps 3]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "broker/journal/journal.h"
#include "broker/sources/replace.h"
#include "corpus_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using morix::Document;
using namespace morix::journal;
namespace broker = morix::broker;
namespace runtime = morix::runtime;

struct Options {
  std::string dir = "/tmp";
  int appends = 200;
  uint64_t mib = 64;
  int reps = 3;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_broker_journal: %s\n", what);
  std::exit(1);
}

// A fresh private directory below `base`.
std::string MakeDir(const std::string& base, const char* name) {
  std::string tmpl = base + "/morix-journal-bench-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) Fail("mkdtemp");
  std::string dir = tmpl + "/store";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

// A bare database with the store's PRAGMAs and one table.
sqlite3* OpenBare(const std::string& dir, uint64_t max_length) {
  sqlite3* db = nullptr;
  std::string path = dir + "/bare.sqlite3";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Fail("bare open");
  }
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(max_length));
  if (sqlite3_exec(db, kPragmaBatch, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB NOT NULL) STRICT", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    Fail("bare schema");
  }
  return db;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
}

// One transaction writing `value` as row `id` (inserted or replaced).
void BareWrite(sqlite3* db, sqlite3_stmt* upsert, int64_t id, const std::string& value) {
  Exec(db, "BEGIN EXCLUSIVE");
  sqlite3_reset(upsert);
  sqlite3_bind_int64(upsert, 1, id);
  sqlite3_bind_blob64(upsert, 2, value.data(), value.size(), SQLITE_STATIC);
  if (sqlite3_step(upsert) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
  Exec(db, "COMMIT");
}

sqlite3_stmt* PrepareUpsert(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(id,v) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET v=excluded.v", -1, &s,
                         nullptr) != SQLITE_OK) {
    Fail("bare prepare");
  }
  return s;
}

broker::BrokerCore NewCore(runtime::Env& env) {
  runtime::BrokerLimits limits;
  limits.max_sources = 100000;
  morix::GraphLimits graph;
  graph.max_document_bytes = 4u << 20;
  auto core = broker::NewBrokerCore(env, "bench", graph, limits);
  if (!core) Fail("core");
  return std::move(*core);
}

broker::SourceProvenance Provenance() {
  broker::SourceProvenance p;
  p.authority = "bench";
  p.upstream_revision = "r1";
  p.observed_at_ms = 1;
  return p;
}

void Write(broker::BrokerCore& core, const std::string& source, std::vector<Document> docs) {
  auto r = broker::ReplaceSourceCas(core, source, broker::CurrentSourceRevision(core, source), std::move(docs),
                                    Provenance());
  if (!r) Fail("replace_source");
}

// --- small ------------------------------------------------------------------

void Small(const Options& o) {
  const std::string dir = MakeDir(o.dir, "small");
  runtime::Env& env = runtime::SystemEnv();
  BrokerStorageOptions storage;
  storage.directory = dir;
  auto j = OpenJournalStore(storage, NewCore(env));
  if (!j) Fail("open store");
  Write(j->core, "src/a", {Document{"a1", "src/a", "alpha\n", 1}});
  Write(j->core, "src/b", {Document{"b1", "src/b", "beta\n", 1}});

  // Journaled: a link made and removed in turn, each appended as the owner
  // loop does.
  auto start = Clock::now();
  for (int i = 0; i < o.appends; ++i) {
    broker::RevisionMap expected = {{"src/a", broker::CurrentSourceRevision(j->core, "src/a")}};
    auto resulting = broker::SetEdgeCas(j->core, "a1", "b1", morix::EdgeKind::kRequires, i % 2 == 0, expected);
    if (!resulting) Fail("set_edge");
    Event e{EventOperation::kSetEdge, j->core.epoch, expected, *resulting};
    if (!AppendEvent(j->store, j->core, e)) Fail("append");
  }
  const double journaled = o.appends / Seconds(Clock::now() - start);

  sqlite3* db = OpenBare(dir, 1u << 20);
  sqlite3_stmt* upsert = PrepareUpsert(db);
  const std::string row(200, 'r');
  start = Clock::now();
  for (int i = 0; i < o.appends; ++i) BareWrite(db, upsert, i + 1, row);
  const double bare = o.appends / Seconds(Clock::now() - start);
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
  std::printf("small: journaled set_edge %.1f appends/s, bare one-row commits %.1f/s, ratio %.2f (at least 0.5)\n",
              journaled, bare, journaled / bare);
}

// --- large and restart --------------------------------------------------------

void Large(const Options& o) {
  const uint64_t limit = o.mib << 20;
  const std::string dir = MakeDir(o.dir, "large");
  runtime::Env& env = runtime::SystemEnv();
  BrokerStorageOptions storage;
  storage.directory = dir;
  storage.max_checkpoint_bytes = limit;
  storage.max_database_bytes = std::max<uint64_t>(4 * limit, 268435456);

  // The corpus, cut down until its checkpoint fits the limit.
  morix::bench::Corpus corpus = morix::bench::LoadCorpus(limit, 1000000);
  broker::BrokerCore core = NewCore(env);
  for (const auto& s : corpus.sources) Write(core, s.source, s.docs);
  std::string probe;
  while (!EncodeCoreCheckpoint(core, limit, probe)) {
    const std::string source = corpus.sources.back().source;
    corpus.sources.pop_back();
    Write(core, source, {});
  }
  uint64_t text = 0, docs = 0;
  for (const auto& s : corpus.sources) {
    docs += s.docs.size();
    for (const Document& d : s.docs) text += d.text.size();
  }

  std::vector<double> append, encode, bare;
  uint64_t checkpoint = 0;
  std::string encoded;  // reused, as the store reuses its buffer
  {
  auto j = OpenJournalStore(storage, std::move(core));
  if (!j) Fail("open store");
  const std::string& touched = corpus.sources.front().source;
  for (int rep = 0; rep < o.reps; ++rep) {
    // A small change, then the whole checkpoint with it.
    std::vector<Document> docs_now = corpus.sources.front().docs;
    docs_now[0].text += "\nchanged " + std::to_string(rep) + "\n";
    broker::SourceRevision expected = broker::CurrentSourceRevision(j->core, touched);
    Write(j->core, touched, std::move(docs_now));
    Event e{EventOperation::kReplaceSource, j->core.epoch, {{touched, expected}},
            {{touched, broker::CurrentSourceRevision(j->core, touched)}}};
    auto start = Clock::now();
    if (!AppendEvent(j->store, j->core, e)) Fail("large append");
    append.push_back(Seconds(Clock::now() - start));

    start = Clock::now();
    if (!EncodeCoreCheckpoint(j->core, limit, encoded)) Fail("encode");
    encode.push_back(Seconds(Clock::now() - start));
  }
  checkpoint = j->store.checkpoint_bytes().size();
  }

  sqlite3* db = OpenBare(dir, limit + 65536);
  sqlite3_stmt* upsert = PrepareUpsert(db);
  std::string blob(checkpoint, 'b');
  BareWrite(db, upsert, 1, blob);  // the first write only grows the file
  for (int rep = 0; rep < o.reps; ++rep) {
    blob[static_cast<size_t>(rep)] = 'c';
    auto start = Clock::now();
    BareWrite(db, upsert, 1, blob);
    bare.push_back(Seconds(Clock::now() - start));
  }
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  std::printf("large: %llu documents, %.1f MiB of text, checkpoint %.1f MiB\n",
              static_cast<unsigned long long>(docs), static_cast<double>(text) / 1048576.0,
              static_cast<double>(checkpoint) / 1048576.0);
  std::printf("large: journaled append %.3f s (capture, encoding and hashing alone %.3f s), bare blob write %.3f s, "
              "ratio %.2f (at most 2)\n",
              Median(append), Median(encode), Median(bare), Median(append) / Median(bare));

  // Restart: the store opened again, against the same documents loaded
  // into a fresh graph source by source.
  std::vector<double> restart, load;
  for (int rep = 0; rep < o.reps; ++rep) {
    auto start = Clock::now();
    auto again = OpenJournalStore(storage, NewCore(env));
    if (!again || !again->restored) Fail("restart");
    restart.push_back(Seconds(Clock::now() - start));

    auto graph = morix::ContextGraph::Create("bench", again->core.graph.limits());
    if (!graph) Fail("graph");
    start = Clock::now();
    for (const auto& s : corpus.sources) {
      if (!graph->ReplaceSource(s.source, s.docs)) Fail("load");
    }
    load.push_back(Seconds(Clock::now() - start));
  }
  std::printf("restart: open, verify, restore and resume %.3f s, loading the documents %.3f s, ratio %.2f (at most 2)\n",
              Median(restart), Median(load), Median(restart) / Median(load));
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--dir") {
      o.dir = argv[i + 1];
    } else if (k == "--appends") {
      o.appends = std::atoi(argv[i + 1]);
    } else if (k == "--mib") {
      o.mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (k == "--reps") {
      o.reps = std::atoi(argv[i + 1]);
    } else {
      Fail("unknown option");
    }
  }
  Small(o);
  Large(o);
  return 0;
}
