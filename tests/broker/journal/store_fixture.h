// A store directory in a temporary directory, checkpoints to append with,
// and a plain SQLite connection to inspect or tamper with a store that is
// closed.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "broker/journal/outcome.h"
#include "broker/journal/store.h"
#include "broker/journal/temp_dir.h"

namespace morix::journal {

// States, events and appends share this default, because an event from another epoch is refused
// unless a test wants exactly that.
inline const std::string kEpoch(64, 'a');

// A state of `docs` documents of `text_bytes` each, all of source "s".
inline State TestState(int docs, size_t text_bytes = 16, std::string epoch = kEpoch) {
  State s;
  s.domain = "docs";
  s.prior_epoch = std::move(epoch);
  s.captured_at_ms = 1700000000000;
  // Following the document count keeps the two consistent: no documents means revision 0.
  s.graph_revision = static_cast<uint64_t>(docs);
  broker::SourceProvenance p;
  p.authority = "host";
  p.upstream_revision = "r";
  // The provenance has no valid_until_ms, so remaining_ms is left empty to match.
  s.sources.push_back(SourceImage{"s", 1, p, std::nullopt});
  for (int i = 0; i < docs; ++i) {
    // Starting at 1000 gives ids of equal length, so text order is also numeric order up to 9000
    // documents; doc10 would otherwise sort before doc2.
    s.documents.push_back(Document{"doc" + std::to_string(1000 + i), "s", std::string(text_bytes, 'x'), 1});
  }
  return s;
}

inline Envelope Sealed(State s) {
  Envelope e;
  e.schema = std::string(kCheckpointSchema);
  // The digest is taken before the state is moved out of `s` on the next line; the other way round
  // it would cover an emptied state.
  e.sha256 = *CheckpointStateDigest(s);
  e.state = std::move(s);
  return e;
}

// Encodes the sealed `s` for an append.
inline EncodeCheckpointFn CaptureOf(State s) {
  // The closure owns the sealed envelope, so it can be called later and more than once. The limit
  // is whatever the append passes in.
  return [e = Sealed(std::move(s))](std::string& bytes, uint64_t limit) { return EncodeEnvelope(e)(bytes, limit); };
}

inline Event StartEvent(EventOperation op = EventOperation::kInitialize, const std::string& epoch = kEpoch) {
  return Event{op, epoch, {}, {}};
}

// A set_edge event over two sources with names of `name_bytes` bytes.
inline Event EdgeEvent(size_t name_bytes, uint64_t version, const std::string& epoch = kEpoch) {
  // The two names differ in their letter, so they are distinct for any length above zero.
  std::string a(name_bytes, 'a'), b(name_bytes, 'b');
  broker::SourceRevision r{epoch, version};
  // Both lists hold both names, so an event carries four times name_bytes in names. At 2048 that
  // is 8192 bytes, which fills a small database in a few entries.
  return Event{EventOperation::kSetEdge, epoch, {{a, r}, {b, r}}, {{a, r}, {b, r}}};
}

// A plain connection to a closed store.
class Db {
 public:
  explicit Db(const std::string& path) {
    // Without the create flag a missing file is a test failure, not a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
  }
  // A copy would close the same connection twice.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "");
    }
    sqlite3_free(err);
  }
  int64_t Int(const std::string& sql) {
    Stmt s(db_, sql);
    // No row gives -1, which a count or a sequence cannot be; an SQL NULL reads as 0.
    return s.Row() ? sqlite3_column_int64(s.get(), 0) : -1;
  }
  std::string Text(const std::string& sql) {
    Stmt s(db_, sql);
    if (!s.Row()) return "<no row>";
    // The text must be fetched before its length, since fetching may convert the value and change
    // the byte count.
    const unsigned char* p = sqlite3_column_text(s.get(), 0);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)))
             : "<null>";
  }
  std::string Blob(const std::string& sql) {
    Stmt s(db_, sql);
    if (!s.Row()) return "<no row>";
    const void* p = sqlite3_column_blob(s.get(), 0);
    int n = sqlite3_column_bytes(s.get(), 0);
    // SQLite returns a null pointer for an empty blob, so the length decides. An SQL NULL also
    // comes back as an empty string here, unlike in Text.
    return n == 0 ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  // Runs `sql` with ?1 bound to `value` as a blob or text.
  void WithBlob(const std::string& sql, const std::string& value) { Bound(sql, value, true); }
  void WithText(const std::string& sql, const std::string& value) { Bound(sql, value, false); }
  sqlite3* get() { return db_; }

 private:
  class Stmt {
   public:
    Stmt(sqlite3* db, const std::string& sql) {
      // If preparing fails, s_ stays null, Row then returns false and the caller gives its no-row
      // value.
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) ADD_FAILURE() << sql;
    }
    ~Stmt() { sqlite3_finalize(s_); }
    bool Row() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
    sqlite3_stmt* get() { return s_; }

   private:
    sqlite3_stmt* s_ = nullptr;
  };
  void Bound(const std::string& sql, const std::string& value, bool blob) {
    Stmt s(db_, sql);
    if (blob) {
      // SQLite makes its own copy of the bytes, so the statement does not depend on how long
      // `value` lives.
      sqlite3_bind_blob(s.get(), 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(s.get(), 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    // The statement must finish in one step, so this suits updates and inserts; a query that
    // returns a row counts as a failure.
    if (sqlite3_step(s.get()) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  }
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    options_.directory = tmp_ / "store";
    ASSERT_EQ(::mkdir(options_.directory.c_str(), 0700), 0);
    // This has to be the file name the store itself uses, because Db and the file-level tests open
    // it directly.
    db_path_ = options_.directory + "/broker.sqlite3";
  }

  BrokerResult<OpenedStore> Open() { return OpenStoreDatabase(options_, SystemFileSystem()); }

  // A new store with `entries` appended (the first an initialize), closed.
  void Build(int entries, const State& state = TestState(2)) {
    auto opened = Open();
    ASSERT_TRUE(opened) << Outcome(opened);
    // Build needs an empty directory, since the first event is an initialize.
    ASSERT_FALSE(opened->existing);
    for (int i = 0; i < entries; ++i) {
      // Build(3) appends an initialize and then edge events at versions 1 and 2. The store closes
      // when `opened` goes out of scope, after which Db may open the file.
      Event e = i == 0 ? StartEvent() : EdgeEvent(1, static_cast<uint64_t>(i));
      auto r = AppendEvent(opened->store, e, kEpoch, CaptureOf(state));
      ASSERT_TRUE(r) << KindName(r.error().kind);
    }
  }

  // Opens and recovers the existing store: "ok" or the error's name.
  std::string Reopen() {
    auto opened = Open();
    // The prefix tells a failure to open from a failure to recover, which may share an error name.
    if (!opened) return "open " + KindName(opened.error());
    if (!opened->existing) return "not existing";
    auto env = RecoverStore(opened->store);
    return env ? "ok" : KindName(env.error());
  }

  TempDir tmp_;
  BrokerStorageOptions options_;
  std::string db_path_;
};

}  // namespace morix::journal
