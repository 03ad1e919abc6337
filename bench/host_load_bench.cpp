// The host's view of loading and compiling: pre-generated JSON Lines piped
// into the real executable, timed from the first byte written to the last
// reply read, beside SQLite FTS5 in memory (fts5(id UNINDEXED, source,
// text), one transaction) fed the same documents in a process of its own.
// Each round runs every executable and FTS5 once, in turn; the figures are
// medians over the rounds.
//
//   bench_host_load [--mb 1.3,10.7,64.3] [--rounds 5] [--compiles 200]
//                   [--mode replace_source|upsert] [--exe PATH]... [--no-fts5]
//                   [--save PREFIX]
//
// --save writes each size's session as PREFIX-<MB>.jsonl (the load, then
// the compiles), for profiling the executable on exactly this input.
// Per executable and corpus size: the load rate (wall and CPU of the worker
// process), the peak resident memory after the load and after the
// compiles (with the default limits), and the reply latency of compiles,
// half of them in `full` and half in `query_windows` mode. FTS5 gets the
// same documents and runs a bm25() top-256 query for the same words.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "corpus_files.h"
#include "graph/terms.h"

using Clock = std::chrono::steady_clock;

namespace {

using morix::bench::Corpus;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy because it sorts. An even count gives the upper of the two middle values, so 1, 2,
// 3, 4 yields 3; an empty list yields 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A kB field of /proc/PID/status (VmHWM, VmRSS); 0 when unreadable.
uint64_t StatusKb(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // The field is passed without its colon, and the colon is checked separately so that a name
    // which merely begins another field's name does not match.
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return 0;
}

// Time the process has run on a CPU, from the scheduler (nanoseconds).
double CpuSecondsOf(const std::string& pid) {
  // The first number in the file is the time spent running. The pid is text so that "self" works
  // too; if the file cannot be read the result is 0.
  std::ifstream in("/proc/" + pid + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) * 1e-9;
}

// One compile request in neutral form: MakeSession renders it as JSON for the executables, and
// main turns its words into an FTS5 match expression.
struct Query {
  std::vector<std::string> words;
  std::vector<std::string> semantic;
  bool windows = false;
};

// Words of random documents, 2 to 6 per query; every fourth query also
// names three documents as semantic candidates. Alternates the modes.
std::vector<Query> MakeQueries(const Corpus& c, size_t n) {
  // These pointers reach into the corpus, which must not change while they are in use. The queries
  // copy the strings they need, so they outlive the corpus.
  std::vector<const morix::Document*> docs;
  for (const auto& sd : c.sources) {
    for (const auto& d : sd.docs) docs.push_back(&d);
  }
  // The fixed seed gives the same queries for the same corpus and count, which keeps separate runs
  // comparable.
  std::mt19937_64 rng(42);
  std::vector<Query> out;
  // The count is of accepted queries, not of draws. The check for an empty list also protects the
  // modulo below from a zero divisor.
  while (out.size() < n && !docs.empty()) {
    const morix::Document& d = *docs[rng() % docs.size()];
    std::vector<std::string> words;
    for (auto& [t, count] : morix::TokenizeTerms(d.text)) {
      // Plain words are at least three letters from a to z. They therefore hold no quote or
      // underscore, which the FTS5 expression in main and the mode test in RunWorker depend on.
      const bool plain = t.size() >= 3 && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
      if (plain && !morix::IsStopWord(t)) words.push_back(t);
    }
    // A document with too few words is passed over and another is drawn. Nothing is added to the
    // list, so the alternation by its size is not disturbed.
    if (words.size() < 2) continue;
    // Shuffling before the cut makes the kept words a random choice rather than the first ones in
    // the tokenizer's order.
    std::shuffle(words.begin(), words.end(), rng);
    // The draw gives 2 to 6, capped by what the document has: with three words and a draw of 5,
    // three are kept.
    words.resize(std::min<size_t>(words.size(), 2 + rng() % 5));
    Query q;
    q.words = std::move(words);
    // Queries 0, 4, 8 and so on get candidates. Those positions are even and query_windows falls
    // on odd ones, so candidates go only with full-mode compiles.
    if (out.size() % 4 == 0) {
      for (int k = 0; k < 3; ++k) q.semantic.push_back(docs[rng() % docs.size()]->id);
      // unique removes only neighbouring duplicates, hence the sort. An id drawn twice is named
      // once, leaving one to three candidates.
      std::sort(q.semantic.begin(), q.semantic.end());
      q.semantic.erase(std::unique(q.semantic.begin(), q.semantic.end()), q.semantic.end());
    }
    q.windows = out.size() % 2 == 1;
    out.push_back(std::move(q));
  }
  return out;
}

// Writes a document as a positional array of id, source, text and start line. The order carries
// the meaning, as no field names are sent.
void AppendDocument(std::string& out, const morix::Document& d) {
  out.push_back('[');
  morix::AppendJsonString(out, d.id);
  out.push_back(',');
  morix::AppendJsonString(out, d.source);
  out.push_back(',');
  morix::AppendJsonString(out, d.text);
  out.push_back(',');
  morix::AppendU64(out, d.start_line);
  out.push_back(']');
}

// The exact bytes to send, terminated line by line. load goes out as one block and load_lines says
// how many replies to wait for; the compiles are sent one at a time.
struct Session {
  std::string load;  // init and the documents
  size_t load_lines = 0;
  std::vector<std::string> compiles;
};

// Renders the whole session before any clock starts, so producing the JSON is not part of the
// timings. Request ids run upwards through the init, the load and the compiles.
Session MakeSession(const Corpus& c, const std::vector<Query>& queries, bool by_source) {
  Session s;
  uint64_t id = 1;
  // The init request uses the object form with named members; the later requests use the shorter
  // array of id and command.
  s.load = "{\"id\":1,\"command\":{\"op\":\"init\",\"domain\":\"bench\"}}\n";
  s.load_lines = 1;
  for (const auto& sd : c.sources) {
    // The mode decides how many requests the load has: 10 files holding 300 documents make 11
    // lines with replace_source and 301 with upsert, the init included.
    if (by_source) {
      s.load += "[" + std::to_string(++id) + ",{\"op\":\"replace_source\",\"source\":";
      morix::AppendJsonString(s.load, sd.source);
      s.load += ",\"documents\":[";
      for (size_t i = 0; i < sd.docs.size(); ++i) {
        if (i) s.load.push_back(',');
        AppendDocument(s.load, sd.docs[i]);
      }
      s.load += "]}]\n";
      ++s.load_lines;
    } else {
      for (const auto& d : sd.docs) {
        s.load += "[" + std::to_string(++id) + ",{\"op\":\"upsert\",\"document\":";
        AppendDocument(s.load, d);
        s.load += "}]\n";
        ++s.load_lines;
      }
    }
  }
  for (const Query& q : queries) {
    // The command is itself an array inside the request array, which is why the line ends with two
    // closing brackets after the options object.
    std::string line = "[" + std::to_string(++id) + ",[\"compile\",{\"query\":";
    std::string text;
    for (const auto& w : q.words) text += w + " ";
    morix::AppendJsonString(line, text);
    if (!q.semantic.empty()) {
      line += ",\"semantic_candidates\":[";
      for (size_t i = 0; i < q.semantic.size(); ++i) {
        if (i) line.push_back(',');
        morix::AppendJsonString(line, q.semantic[i]);
      }
      line += "]";
    }
    // RunWorker later looks for this mode name in the request text to tell which latency list a
    // reply belongs to.
    line += q.windows ? ",\"excerpt_mode\":\"query_windows\"}]]\n" : "}]]\n";
    s.compiles.push_back(std::move(line));
  }
  return s;
}

// Repeats until all bytes are taken, since write may accept only part of them or be interrupted. A
// closed reader shows up as false only because main ignores SIGPIPE.
bool WriteAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads replies, one line at a time, from a pipe.
class ReplyReader {
 public:
  // The descriptor is borrowed: the caller opens it and closes it.
  explicit ReplyReader(int fd) : fd_(fd) {}
  // The next reply without its line feed; false at the end of output.
  bool Next(std::string& line) {
    for (;;) {
      const size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        line.assign(buf_, pos_, lf - pos_);
        pos_ = lf + 1;
        // Consumed text is dropped only after more than 1 MiB has gathered. Erasing after each
        // line would move the remaining bytes to the front every time.
        if (pos_ > (1u << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return true;
      }
      char chunk[1 << 16];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // The end of output and a read error both end the replies; a last piece without a line feed
      // is not returned.
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  // Offset of the first byte in buf_ not yet handed out; the bytes before it are consumed and
  // await erasing.
  size_t pos_ = 0;
};

// The result of one run of one side. The numbers count only while failure is empty; main stops at
// the first run that sets it.
struct Figures {
  double load_wall = 0;  // seconds
  double load_cpu = 0;
  double hwm_load_mb = 0;
  double hwm_after_mb = 0;
  double full_p50_ms = 0;
  double windows_p50_ms = 0;
  std::string failure;
};

// Starts the executable on two pipes, times the load and then the single compiles, and ends it by
// closing its input. Peaks are read while the process still exists, since they come from its /proc
// entry.
Figures RunWorker(const std::string& exe, const Session& s) {
  Figures f;
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
    f.failure = "pipe failed";
    return f;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // After the copies to stdin and stdout the original descriptors are closed. If the child kept
    // the write end of its own input, it would not see the end of input when the parent closes its
    // side.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    // Reached only when the executable could not be started. The parent then finds the output
    // ended before the expected replies and reports a failed load.
    _exit(127);
  }
  close(in_pipe[0]);
  // Without this the parent would itself hold the output pipe open, and reading could not detect
  // that the worker has ended.
  close(out_pipe[1]);
  const std::string pid_text = std::to_string(pid);
  ReplyReader replies(out_pipe[0]);
  std::string reply;
  const auto t0 = Clock::now();
  // Requests are written by a second thread while this one reads. With a single thread both pipes
  // could fill up, leaving the worker stuck writing replies and the parent stuck writing requests.
  std::thread writer([&] { WriteAllFd(in_pipe[1], s.load.data(), s.load.size()); });
  size_t failed = 0;
  size_t got = 0;
  // One reply is expected per request line. The count stops short if the output ends early, and
  // replies without a success mark are counted as failed.
  for (; got < s.load_lines && replies.Next(reply); ++got) {
    if (reply.find("\"ok\":true") == std::string::npos) ++failed;
  }
  const auto t1 = Clock::now();
  // The writer must be finished before the compiles below go into the same pipe from this thread.
  writer.join();
  f.load_wall = Seconds(t1 - t0);
  // Taken after the last load reply and before the first compile, so that the compiles do not add
  // to the load figures.
  f.load_cpu = CpuSecondsOf(pid_text);
  f.hwm_load_mb = static_cast<double>(StatusKb(pid_text, "VmHWM")) / 1e3;
  if (got < s.load_lines || failed > 0) {
    f.failure = "load: " + std::to_string(got) + " replies, " + std::to_string(failed) + " not ok";
  }
  std::vector<double> full, windows;
  // The next request is sent only after the previous reply has arrived, so a latency covers one
  // compile with its trip through the pipes and no queueing. A failed load skips the loop.
  for (size_t q = 0; q < s.compiles.size() && f.failure.empty(); ++q) {
    const auto c0 = Clock::now();
    if (!WriteAllFd(in_pipe[1], s.compiles[q].data(), s.compiles[q].size()) || !replies.Next(reply)) {
      f.failure = "compile: no reply";
      break;
    }
    const double ms = Seconds(Clock::now() - c0) * 1e3;
    if (reply.find("\"ok\":true") == std::string::npos) {
      f.failure = "compile failed: " + reply.substr(0, 200);
      break;
    }
    (s.compiles[q].find("query_windows") != std::string::npos ? windows : full).push_back(ms);
  }
  f.hwm_after_mb = static_cast<double>(StatusKb(pid_text, "VmHWM")) / 1e3;
  f.full_p50_ms = Median(full);
  f.windows_p50_ms = Median(windows);
  // Closing the input tells the worker there is nothing more to come. Its remaining output is then
  // drained so that it cannot block on a full pipe before it is reaped.
  close(in_pipe[1]);
  while (replies.Next(reply)) {
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

// --- The FTS5 side: a child process reads length-prefixed documents and
// queries from files, so that its memory holds no copy of the corpus.

void PutRecord(std::string& out, std::string_view bytes) {
  // The length goes first as four bytes in the machine's own order, which suits a reader on the
  // same machine. "abc" takes seven bytes: four for the length and three for the text.
  const auto n = static_cast<uint32_t>(bytes.size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  out.append(bytes);
}

// Returns false at the end of the file and on a record cut short. An empty record is valid and
// needs no second read.
bool GetRecord(FILE* in, std::string& out) {
  uint32_t n = 0;
  if (std::fread(&n, 4, 1, in) != 1) return false;
  out.resize(n);
  return n == 0 || std::fread(out.data(), 1, n, in) == n;
}

// Prints "load_wall load_cpu hwm_load_kb hwm_after_kb query_p50_ms".
int Fts5Child(const char* docs_path, const char* queries_path) {
  FILE* docs = std::fopen(docs_path, "rb");
  FILE* queries = std::fopen(queries_path, "rb");
  if (!docs || !queries) return 1;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, source, text)", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return 1;
  }
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(id, source, text) VALUES (?, ?, ?)", -1, &ins, nullptr);
  std::string id, source, text;
  const double cpu0 = CpuSecondsOf("self");
  const auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // The reads run left to right in the order main wrote the fields. They lie inside the timed
  // span, so the load time includes fetching the documents from the file.
  while (GetRecord(docs, id) && GetRecord(docs, source) && GetRecord(docs, text)) {
    // SQLite reads these strings in place. They are refilled only after the row has been stepped
    // and the statement reset.
    sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) return 1;
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double wall = Seconds(Clock::now() - t0);
  const double cpu = CpuSecondsOf("self") - cpu0;
  // Read before the first query, so that the load's peak can be told from the peak after the
  // queries.
  const uint64_t hwm_load = StatusKb("self", "VmHWM");
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  // In FTS5 a better match has a smaller bm25 value, so ascending order puts the best rows first
  // and the limit keeps the top 256.
  sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 256", -1, &sel,
                     nullptr);
  std::vector<double> ms;
  std::string match;
  while (GetRecord(queries, match)) {
    const auto q0 = Clock::now();
    sqlite3_bind_text(sel, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    // Rows are stepped through without reading their columns; what is timed is matching and
    // ranking. The query record was read before the clock started.
    while (sqlite3_step(sel) == SQLITE_ROW) {
    }
    sqlite3_reset(sel);
    ms.push_back(Seconds(Clock::now() - q0) * 1e3);
  }
  sqlite3_finalize(sel);
  const uint64_t hwm_after = StatusKb("self", "VmHWM");
  // RunFts5 parses this line, so the five fields and their order must agree with its sscanf. The
  // line feed is needed as well, since ReplyReader returns only complete lines.
  std::printf("%.6f %.6f %llu %llu %.6f\n", wall, cpu, static_cast<unsigned long long>(hwm_load),
              static_cast<unsigned long long>(hwm_after), Median(ms));
  sqlite3_close(db);
  return 0;
}

Figures RunFts5(const std::string& docs_path, const std::string& queries_path) {
  Figures f;
  int out_pipe[2];
  if (pipe(out_pipe) != 0) {
    f.failure = "pipe failed";
    return f;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    // Starts this same program afresh. The exec replaces the memory image, so the child's peak
    // includes neither the session nor the saved runs of the parent. Program name, flag and two
    // paths make the four arguments main tests for.
    execl("/proc/self/exe", "bench_host_load", "--fts5-child", docs_path.c_str(), queries_path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  ReplyReader reader(out_pipe[0]);
  std::string line;
  // Waits for the child's single line, which it prints after both the load and the queries.
  const bool got = reader.Next(line);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  unsigned long long hwm_load = 0, hwm_after = 0;
  // All five values must parse; a child that stopped early printed nothing and is reported as
  // failed.
  if (!got || std::sscanf(line.c_str(), "%lf %lf %llu %llu %lf", &f.load_wall, &f.load_cpu, &hwm_load, &hwm_after,
                          &f.full_p50_ms) != 5) {
    f.failure = "fts5 child failed";
    return f;
  }
  f.hwm_load_mb = static_cast<double>(hwm_load) / 1e3;
  f.hwm_after_mb = static_cast<double>(hwm_after) / 1e3;
  // FTS5 has no excerpt modes, so the one query median fills both fields.
  f.windows_p50_ms = f.full_p50_ms;
  return f;
}

std::string WriteTemp(const std::string& bytes) {
  // mkstemp overwrites the X characters with the name it chose, so this must be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/bench_host_load.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string();
  const bool ok = WriteAllFd(fd, bytes.data(), bytes.size());
  close(fd);
  if (!ok) return std::string();
  return path;
}

// Splits at commas: "1.3,10.7" becomes 1.3 and 10.7, in units of a million bytes.
std::vector<double> ParseSizes(const char* list) {
  std::vector<double> out;
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(std::strtod(item.c_str(), nullptr));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else: the re-executed child must go straight to its measurement and
  // not have its arguments parsed as options.
  if (argc == 4 && std::strcmp(argv[1], "--fts5-child") == 0) return Fts5Child(argv[2], argv[3]);
  // A worker that dies early then makes write fail with an error that RunWorker can report,
  // instead of a signal ending the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<double> sizes = {1.3, 10.7, 64.3};
  int rounds = 5;
  size_t compiles = 200;
  bool by_source = true;
  bool fts5 = true;
  std::vector<std::string> exes;
  std::string save;
  for (int i = 1; i < argc; ++i) {
    // A flag that needs a value but comes last matches none of the value branches, so it is
    // reported as unknown and the program exits with 2.
    const bool has = i + 1 < argc;
    if (std::strcmp(argv[i], "--mb") == 0 && has) {
      sizes = ParseSizes(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && has) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--compiles") == 0 && has) {
      compiles = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--mode") == 0 && has) {
      // Any value other than upsert selects replace_source.
      by_source = std::strcmp(argv[++i], "upsert") != 0;
    } else if (std::strcmp(argv[i], "--exe") == 0 && has) {
      exes.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--save") == 0 && has) {
      save = argv[++i];
    } else if (std::strcmp(argv[i], "--no-fts5") == 0) {
      fts5 = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Without --exe the path built in through MORIX_EXE is measured. Several --exe flags are
  // compared in the order given.
  if (exes.empty()) exes.emplace_back(MORIX_EXE);

  for (double mb : sizes) {
    Corpus c = morix::bench::LoadHostCorpus(static_cast<uint64_t>(mb * 1e6));
    const std::vector<Query> queries = MakeQueries(c, compiles);
    const Session session = MakeSession(c, queries, by_source);
    std::string docs_file, queries_file;
    for (const auto& sd : c.sources) {
      for (const auto& d : sd.docs) {
        PutRecord(docs_file, d.id);
        PutRecord(docs_file, d.source);
        PutRecord(docs_file, d.text);
      }
    }
    for (const Query& q : queries) {
      std::string match;
      // Gives "alpha" OR "beta" with the quotes included, so a document holding any one of the
      // words matches and bm25 ranks it.
      for (const auto& w : q.words) match += (match.empty() ? "\"" : " OR \"") + w + "\"";
      PutRecord(queries_file, match);
    }
    const std::string docs_path = WriteTemp(docs_file);
    const std::string queries_path = WriteTemp(queries_file);
    const double text_mb = static_cast<double>(c.bytes) / 1e6;
    std::printf("corpus %.1f MB: %llu documents, %zu sources, %zu load lines (%.1f MB of JSON), %zu compiles (%s)\n",
                text_mb, static_cast<unsigned long long>(c.docs), c.sources.size(), session.load_lines,
                static_cast<double>(session.load.size()) / 1e6, session.compiles.size(),
                by_source ? "replace_source" : "upsert");
    std::fflush(stdout);
    // Queries, session and record files hold copies of what they need, and text_mb was saved
    // above, so the corpus can be freed before the runs.
    c = Corpus();
    if (!save.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "-%.1f.jsonl", mb);
      std::ofstream out(save + name, std::ios::binary);
      out << session.load;
      for (const auto& line : session.compiles) out << line;
    }

    // Indexes below exes.size() are executables; FTS5, when enabled, is the last side. The loops
    // below rely on this order.
    const size_t sides = exes.size() + (fts5 ? 1 : 0);
    std::vector<std::vector<Figures>> runs(sides);
    // Rounds form the outer loop so that a slow spell of the machine falls on all sides rather
    // than on one side's whole series.
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < sides; ++k) {
        Figures f = k < exes.size() ? RunWorker(exes[k], session) : RunFts5(docs_path, queries_path);
        // One failed run ends the program without printing medians for this size.
        if (!f.failure.empty()) {
          std::fprintf(stderr, "%s: %s\n", k < exes.size() ? exes[k].c_str() : "fts5", f.failure.c_str());
          return 1;
        }
        runs[k].push_back(f);
      }
    }
    ::unlink(docs_path.c_str());
    ::unlink(queries_path.c_str());
    // Each figure gets its own median, chosen through a pointer to member, so the wall and CPU
    // values on one output line may come from different rounds.
    auto med = [&](size_t k, double Figures::*field) {
      std::vector<double> v;
      for (const Figures& f : runs[k]) v.push_back(f.*field);
      return Median(v);
    };
    for (size_t k = 0; k < sides; ++k) {
      const bool worker = k < exes.size();
      const double wall = med(k, &Figures::load_wall);
      const double cpu = med(k, &Figures::load_cpu);
      // Rates and ratios refer to the document text, not to the larger JSON. 10.7 MB loaded in 0.5
      // s prints 21.4 MB/s, and a peak of 32.1 MB prints 3.00x.
      std::printf("  %-40s load %7.1f MB/s wall %7.1f MB/s cpu | peak RSS load %6.1f MB (%.2fx) after %6.1f MB (%.2fx)",
                  worker ? exes[k].c_str() : "sqlite fts5", text_mb / wall, text_mb / cpu,
                  med(k, &Figures::hwm_load_mb), med(k, &Figures::hwm_load_mb) / text_mb,
                  med(k, &Figures::hwm_after_mb), med(k, &Figures::hwm_after_mb) / text_mb);
      if (worker) {
        std::printf(" | compile p50 full %.3f ms windows %.3f ms\n", med(k, &Figures::full_p50_ms),
                    med(k, &Figures::windows_p50_ms));
      } else {
        std::printf(" | bm25 top-256 p50 %.3f ms\n", med(k, &Figures::full_p50_ms));
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
