/*
 * Keeps a hash-chained journal and one checkpoint row in a single SQLite database. Opening checks
 * the directory, the file and the schema; for an existing store, RecoverStore must then walk the
 * chain and set the head before anything is appended. Each append extends the chain from that
 * head, replaces the checkpoint and trims old rows in one exclusive transaction. The in-memory
 * head moves only after the commit and the file check that follows it, so it never runs ahead of
 * the database.
 */
#include "broker/journal/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace morix::journal {

// Gives the operations of this file the store's fields.
struct StoreAccess {
  static JournalStore Make(FileSystem& fs, StoreFiles files, const BrokerStorageOptions& options,
                           Connection connection) {
    return JournalStore(fs, std::move(files), options, std::move(connection));
  }
  static FileSystem& fs(JournalStore& s) { return *s.fs_; }
  static Connection& connection(JournalStore& s) { return s.connection_; }
  static std::string& buffer(JournalStore& s) { return s.checkpoint_buffer_; }
  // The three values describe one point of the chain and are set together; the next append takes
  // its sequence, its previous digest and its lower bound for the anchor from them.
  static void SetHead(JournalStore& s, int64_t sequence, std::string digest, int64_t anchor) {
    s.head_sequence_ = sequence;
    s.head_digest_ = std::move(digest);
    s.anchor_sequence_ = anchor;
  }
};

JournalStore::JournalStore(FileSystem& fs, StoreFiles files, BrokerStorageOptions options, Connection connection)
    : fs_(&fs), files_(std::move(files)), options_(std::move(options)), connection_(std::move(connection)) {}

namespace {

using runtime::BrokerError;

constexpr uint64_t kMinCheckpointLimit = 1024;
constexpr uint64_t kMaxDatabaseBytes = 2147483648ULL;
constexpr uint64_t kMaxJournalRecordsLimit = 4096;
// Room beyond the checkpoint itself, used for SQLite's length limit and for the smallest database
// size accepted.
constexpr uint64_t kLengthLimitSlack = 65536;
constexpr int kSqlLengthLimit = 16384;
constexpr int64_t kPageSize = 4096;

constexpr const char* kInsertEntry =
    "INSERT INTO broker_journal(sequence,previous,digest,checkpoint_digest,event) VALUES(?1,?2,?3,?4,?5)";
constexpr const char* kSelectAnchor = "SELECT digest FROM broker_journal WHERE sequence=?1";
// The fixed id 1 makes each append overwrite the same row, which keeps the single row that
// RecoverStore insists on.
constexpr const char* kUpsertMeta =
    "INSERT INTO broker_meta(id,sequence,anchor_sequence,anchor_digest,head_digest,checkpoint_digest,checkpoint) "
    "VALUES(1,?1,?2,?3,?4,?5,?6) ON CONFLICT(id) DO UPDATE SET sequence=excluded.sequence,"
    "anchor_sequence=excluded.anchor_sequence,anchor_digest=excluded.anchor_digest,"
    "head_digest=excluded.head_digest,checkpoint_digest=excluded.checkpoint_digest,"
    "checkpoint=excluded.checkpoint";
// The row at the anchor goes too; its digest lives on in the meta row as the start of the
// remaining chain.
constexpr const char* kTrim = "DELETE FROM broker_journal WHERE sequence<=?1";

constexpr const char* kQuickCheck = "PRAGMA quick_check(1)";
constexpr const char* kMetaCount = "SELECT count(*) FROM broker_meta";
constexpr const char* kMetaRow =
    "SELECT sequence,anchor_sequence,anchor_digest,head_digest,checkpoint_digest,checkpoint FROM broker_meta "
    "WHERE id=1";
constexpr const char* kJournalCount = "SELECT count(*) FROM broker_journal";
constexpr const char* kJournalRows =
    "SELECT sequence,previous,digest,checkpoint_digest,event FROM broker_journal ORDER BY sequence";
constexpr const char* kSchemaRows = "SELECT name,sql FROM sqlite_schema ORDER BY name";

bool SameIdentity(const FileStatus& st, dev_t device, ino_t inode) {
  return st.device == device && st.inode == inode;
}

// --- Column rules: a value that breaks one fails the query ---------------

bool ColumnInt(sqlite3_stmt* s, int i, int64_t& out) {
  // The type is tested before the value is read, because SQLite would otherwise convert, for
  // instance turning text into 0.
  if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(s, i);
  return true;
}

bool ColumnText(sqlite3_stmt* s, int i, std::string_view& out) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return false;
  // The text is fetched before its length, as a conversion could change the byte count. The view
  // points into SQLite's memory and ends with the next step or reset of the statement.
  const unsigned char* p = sqlite3_column_text(s, i);
  int n = sqlite3_column_bytes(s, i);
  if (!p || n < 0) return false;
  out = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  return true;
}

bool ColumnDigest(sqlite3_stmt* s, int i, std::string_view& out) { return ColumnText(s, i, out) && IsLowerHex64(out); }

bool ColumnBlob(sqlite3_stmt* s, int i, uint64_t max, std::string_view& out) {
  if (sqlite3_column_type(s, i) != SQLITE_BLOB) return false;
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  if (n < 0 || static_cast<uint64_t>(n) > max) return false;
  // SQLite returns a null pointer for an empty blob, so null counts as a failure only when the
  // length is above zero.
  if (n > 0 && !p) return false;
  out = n == 0 ? std::string_view() : std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
  return true;
}

// One row of one integer, or nothing when the query fails.
bool QueryInt(Connection& c, const char* sql, int64_t& out) {
  sqlite3_stmt* s = c.Cached(sql);
  if (!s) return false;
  StatementScope scope(s);
  return sqlite3_step(s) == SQLITE_ROW && ColumnInt(s, 0, out);
}

bool QueryText(Connection& c, const char* sql, std::string& out) {
  sqlite3_stmt* s = c.Cached(sql);
  if (!s) return false;
  StatementScope scope(s);
  std::string_view v;
  if (sqlite3_step(s) != SQLITE_ROW || !ColumnText(s, 0, v)) return false;
  // Copied out, because the scope resets the statement on return and the view would dangle.
  out.assign(v);
  return true;
}

bool BindText(sqlite3_stmt* s, int i, std::string_view v) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the bytes must stay
  // unchanged until the statement has run and its bindings are cleared. The callers'
  // StatementScope does the clearing.
  return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}
bool BindBlob(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_STATIC) == SQLITE_OK;
}

// Runs a statement that returns no rows; the SQLite result code.
int StepDone(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  // A row from a statement that should return none comes back as SQLITE_ROW, which is not
  // SQLITE_OK and so counts as a failure.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// --- Opening -------------------------------------------------------------

bool IsPrivateDirectory(const FileStatus& st, uid_t euid) {
  return st.mode == kPrivateDirectoryMode && st.uid == euid;
}

bool IsPrivateFile(const FileStatus& st, uid_t euid) {
  // A link count of 1 means the file has no second name through which it could be reached.
  return st.nlink == 1 && st.mode == kPrivateFileMode && st.uid == euid;
}

// Creates `dir` (one level) below a checked parent and flushes the parent.
BrokerStatus CreateDirectory(FileSystem& fs, const std::string& dir) {
  // The parent is checked as written and again after links are resolved, before anything is
  // created in it.
  std::optional<std::string> parent = LexicalParent(dir);
  if (!parent) return BrokerError::kInvalidInput;
  MORIX_TRY(CheckAncestors(fs, *parent));
  auto canonical_parent = fs.RealPath(*parent);
  if (!canonical_parent) return BrokerError::kUnavailable;
  MORIX_TRY(CheckAncestors(fs, *canonical_parent));
  auto made = fs.Mkdir(dir, 0700);
  if (!made) {
    // An existing directory is accepted here with its mode untouched; OpenStoreDatabase then
    // judges its mode and owner like those of any other.
    if (made.error().value == EEXIST) return {};
    return BrokerError::kUnavailable;
  }
  // The umask may have taken bits the exact-mode checks require.
  {
    auto fd = fs.OpenDirectory(dir, false);
    if (!fd) return BrokerError::kUnavailable;
    UniqueFd owned(fs, *fd);
    if (!fs.Fchmod(owned.get(), 0700)) return BrokerError::kUnavailable;
  }
  // The new name is an entry in the parent, so the parent must be flushed for the directory to
  // survive a crash.
  auto pfd = fs.OpenDirectory(*parent, true);
  if (!pfd) return BrokerError::kUnavailable;
  UniqueFd owned_parent(fs, *pfd);
  return FsyncRetrying(fs, owned_parent.get());
}

// Creates the database file exclusively, mode 0600, flushed.
BrokerStatus CreateDatabaseFile(FileSystem& fs, const std::string& path) {
  // Exclusive creation fails if the name appeared since the caller looked, so a file made by
  // someone else is never taken for a new store.
  auto fd = fs.CreateExclusive(path, 0600);
  if (!fd) return BrokerError::kUnavailable;
  UniqueFd owned(fs, *fd);
  if (!fs.Fchmod(owned.get(), 0600)) return BrokerError::kUnavailable;
  return FsyncRetrying(fs, owned.get());
}

BrokerStatus ConfigureConnection(Connection& c, const BrokerStorageOptions& o) {
  sqlite3* db = c.get();
  // A zero timeout makes a lock held elsewhere fail at once instead of blocking the broker.
  if (sqlite3_busy_timeout(db, 0) != SQLITE_OK) return BrokerError::kUnavailable;
  // sqlite3_limit reports nothing; a value it clamped shows when read back.
  const int length = static_cast<int>(o.max_checkpoint_bytes + kLengthLimitSlack);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, length);
  if (sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1) != length) return BrokerError::kUnavailable;
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kSqlLengthLimit);
  if (sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1) != kSqlLengthLimit) return BrokerError::kUnavailable;

  int defensive = -1;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive) != SQLITE_OK) return BrokerError::kUnavailable;
  if (defensive != 1) return BrokerError::kIntegrity;

  if (c.Exec(kPragmaBatch) != SQLITE_OK) return BrokerError::kUnavailable;

  struct IntPragma {
    const char* sql;
    int64_t want;
  };
  // page_size is never set: an existing file of another page size is refused.
  static constexpr IntPragma kInts[] = {
      {"PRAGMA synchronous", 3}, {"PRAGMA trusted_schema", 0}, {"PRAGMA secure_delete", 1},
      {"PRAGMA temp_store", 2},  {"PRAGMA page_size", kPageSize}, {"PRAGMA fullfsync", 1},
  };
  for (const IntPragma& p : kInts) {
    int64_t v;
    if (!QueryInt(c, p.sql, v)) return BrokerError::kUnavailable;
    if (v != p.want) return BrokerError::kIntegrity;
  }
  struct TextPragma {
    const char* sql;
    std::string_view want;
  };
  static constexpr TextPragma kTexts[] = {{"PRAGMA locking_mode", "exclusive"}, {"PRAGMA journal_mode", "delete"}};
  for (const TextPragma& p : kTexts) {
    std::string v;
    if (!QueryText(c, p.sql, v)) return BrokerError::kUnavailable;
    if (v != p.want) return BrokerError::kIntegrity;
  }

  // SQLite keeps a larger count when the file already holds more pages.
  const int64_t pages = static_cast<int64_t>(o.max_database_bytes / kPageSize);
  std::string set = "PRAGMA max_page_count=" + std::to_string(pages);
  if (c.Exec(set.c_str()) != SQLITE_OK) return BrokerError::kUnavailable;
  int64_t got;
  if (!QueryInt(c, "PRAGMA max_page_count", got)) return BrokerError::kUnavailable;
  if (got != pages) return BrokerError::kQuota;
  return {};
}

BrokerStatus CreateSchema(Connection& c) {
  // Runs inside the caller's exclusive transaction, so a failure part way through leaves no
  // half-made schema.
  if (c.Exec(kCreateMeta) != SQLITE_OK || c.Exec(kCreateJournal) != SQLITE_OK) return BrokerError::kUnavailable;
  std::string app = "PRAGMA application_id=" + std::to_string(kApplicationId);
  if (c.Exec(app.c_str()) != SQLITE_OK || c.Exec("PRAGMA user_version=1") != SQLITE_OK) {
    return BrokerError::kUnavailable;
  }
  return {};
}

void RollBackIfOpen(Connection& c) {
  // A failed statement may already have rolled the whole transaction back.
  if (!sqlite3_get_autocommit(c.get())) c.Exec("ROLLBACK");
}

}  // namespace

BrokerStatus CheckStorageOptions(const BrokerStorageOptions& o) {
  if (o.directory.empty() || o.directory[0] != '/') return BrokerError::kInvalidInput;
  // SQLite receives the path as a C string, which would end at an embedded NUL and name another
  // place.
  if (o.directory.find('\0') != std::string::npos) return BrokerError::kInvalidInput;
  if (o.max_checkpoint_bytes < kMinCheckpointLimit || o.max_checkpoint_bytes > kMaxCheckpointLimit) {
    return BrokerError::kInvalidInput;
  }
  // The checkpoint limit is bounded above before it is doubled here. The smallest one, 1024, needs
  // a database limit of at least 2 * 1024 + 65536 = 67584 bytes.
  if (o.max_database_bytes < 2 * o.max_checkpoint_bytes + kLengthLimitSlack || o.max_database_bytes > kMaxDatabaseBytes) {
    return BrokerError::kInvalidInput;
  }
  if (o.max_journal_records < 1 || o.max_journal_records > kMaxJournalRecordsLimit) return BrokerError::kInvalidInput;
  return {};
}

// Accepts a database only if its version, its application id and its full schema are the expected
// ones. The SQL text is compared byte for byte, so even a change of spacing is refused, as is any
// additional table, index, view or trigger.
BrokerStatus VerifyStoreSchema(Connection& c) {
  int64_t user_version, application_id;
  if (!QueryInt(c, "PRAGMA user_version", user_version) || !QueryInt(c, "PRAGMA application_id", application_id)) {
    return BrokerError::kUnavailable;
  }
  sqlite3_stmt* s = c.Cached(kSchemaRows);
  if (!s) return BrokerError::kUnavailable;
  StatementScope scope(s);
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return BrokerError::kUnavailable;
    std::string_view name, sql;
    if (!ColumnText(s, 0, name) || !ColumnText(s, 1, sql)) return BrokerError::kUnavailable;
    // Only the first three rows can matter; a schema with more is refused.
    if (rows.size() < 3) rows.emplace_back(name, sql);
  }
  if (user_version != 1 || application_id != kApplicationId) return BrokerError::kIntegrity;
  // The query sorts by name, which fixes the journal table at index 0 and the meta table at index
  // 1.
  if (rows.size() != 2 || rows[0].first != "broker_journal" || rows[0].second != kCreateJournal ||
      rows[1].first != "broker_meta" || rows[1].second != kCreateMeta) {
    return BrokerError::kIntegrity;
  }
  return {};
}

// Works from the outside in: options, directory, file, connection, schema. Device and inode
// numbers are noted at the first look and compared later, so a directory or file swapped between
// two steps is noticed. The returned flag says whether the store existed, which tells the caller
// that it must be recovered before use.
BrokerResult<OpenedStore> OpenStoreDatabase(const BrokerStorageOptions& options, FileSystem& fs) {
  MORIX_TRY(CheckStorageOptions(options));
  const std::string& dir = options.directory;
  const uid_t euid = fs.EffectiveUid();

  // The storage directory.
  if (options.create_directory) MORIX_TRY(CreateDirectory(fs, dir));
  // Lstat does not follow a link, so a symbolic link in place of the directory fails the check.
  auto dst = fs.Lstat(dir);
  if (!dst || !IsPrivateDirectory(*dst, euid)) return BrokerError::kUnavailable;
  MORIX_TRY(CheckAncestors(fs, dir));
  auto canonical = fs.RealPath(dir);
  if (!canonical) return BrokerError::kUnavailable;
  MORIX_TRY(CheckAncestors(fs, *canonical));
  auto dfd = fs.OpenDirectory(*canonical, false);
  if (!dfd) return BrokerError::kUnavailable;
  StoreFiles files;
  files.directory = UniqueFd(fs, *dfd);
  files.directory_device = dst->device;
  files.directory_inode = dst->inode;
  auto fst = fs.Fstat(files.directory.get());
  // The path was examined before it was opened; this confirms that the descriptor refers to that
  // same directory.
  if (!fst || !IsPrivateDirectory(*fst, euid) || !SameIdentity(*fst, dst->device, dst->inode)) {
    return BrokerError::kUnavailable;
  }

  // The database file.
  files.database_path = *canonical == "/" ? std::string("/") : *canonical + "/";
  files.database_path += kDatabaseFileName;
  bool created = false;
  auto st = fs.Lstat(files.database_path);
  if (!st) {
    // Only a file that does not exist is created; any other error leaves its state unknown and
    // ends the open.
    if (st.error().value != ENOENT) return BrokerError::kUnavailable;
    MORIX_TRY(CreateDatabaseFile(fs, files.database_path));
    created = true;
  } else if (!IsPrivateFile(*st, euid)) {
    return BrokerError::kUnavailable;
  }
  // An empty file this open did not create is what a failed first start
  // leaves; it cannot be told from a truncated store.
  auto again = fs.Lstat(files.database_path);
  if (!again || !IsPrivateFile(*again, euid) || (!created && again->size == 0)) return BrokerError::kUnavailable;
  files.database_device = again->device;
  files.database_inode = again->inode;
  // SQLite opens the file by path, not through a descriptor held here, so the files are checked
  // both before and after that open.
  MORIX_TRY(CheckStoreFiles(fs, files, options.max_database_bytes));

  // The connection.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(files.database_path.c_str(), &raw, kOpenFlags, nullptr);
  // Wrapped before the result is tested, because SQLite can hand back a handle even when opening
  // fails, and it still has to be closed.
  Connection connection(raw);
  if (rc != SQLITE_OK || !raw) return BrokerError::kUnavailable;
  sqlite3_extended_result_codes(raw, 1);
  MORIX_TRY(CheckStoreFiles(fs, files, options.max_database_bytes));
  if (!created) MORIX_TRY(VerifyStoreSchema(connection));
  MORIX_TRY(ConfigureConnection(connection, options));

  // The schema, created or verified again inside the exclusive transaction.
  if (connection.Exec("BEGIN EXCLUSIVE") != SQLITE_OK) return BrokerError::kUnavailable;
  // The first check ran without the exclusive lock, so the schema is checked once more now that no
  // other connection can change it.
  BrokerStatus schema = created ? CreateSchema(connection) : VerifyStoreSchema(connection);
  if (!schema) {
    RollBackIfOpen(connection);
    return schema.error();
  }
  if (connection.Exec("COMMIT") != SQLITE_OK) {
    RollBackIfOpen(connection);
    return BrokerError::kUnavailable;
  }
  return OpenedStore{StoreAccess::Make(fs, std::move(files), options, std::move(connection)), !created};
}

// Verifies the database from its pages up to the last journal entry, and only then decodes the
// checkpoint. The head is set at the very end, so a failure leaves the store's head as it was.
// Values that cannot be read give Unavailable; values that contradict each other give Integrity.
BrokerResult<Envelope> RecoverStore(JournalStore& store) {
  Connection& c = StoreAccess::connection(store);
  const uint64_t max_checkpoint = store.options().max_checkpoint_bytes;

  std::string check;
  if (!QueryText(c, kQuickCheck, check)) return BrokerError::kUnavailable;
  if (check != "ok") return BrokerError::kIntegrity;

  int64_t meta_count;
  if (!QueryInt(c, kMetaCount, meta_count)) return BrokerError::kUnavailable;
  if (meta_count != 1) return BrokerError::kIntegrity;

  // The meta statement stays on its row until the checkpoint is loaded, so
  // the blob is read in place rather than copied.
  sqlite3_stmt* meta = c.Cached(kMetaRow);
  if (!meta) return BrokerError::kUnavailable;
  // The views read from this row stay valid during the walk below, because each SQL text has its
  // own cached statement and no other query here resets this one.
  StatementScope meta_scope(meta);
  int64_t sequence, anchor;
  std::string_view anchor_digest, head_digest, checkpoint_digest, checkpoint;
  if (sqlite3_step(meta) != SQLITE_ROW || !ColumnInt(meta, 0, sequence) || !ColumnInt(meta, 1, anchor) ||
      !ColumnDigest(meta, 2, anchor_digest) || !ColumnDigest(meta, 3, head_digest) ||
      !ColumnDigest(meta, 4, checkpoint_digest) || !ColumnBlob(meta, 5, max_checkpoint, checkpoint)) {
    return BrokerError::kUnavailable;
  }
  // The chain holds the entries after the anchor up to the sequence. Sequence 12 with anchor 2
  // means 10 entries, 3 to 12, which passes with a limit of 10. The limit comes from the current
  // options, so a store holding more entries than it allows is refused.
  if (!(sequence > anchor) || anchor < 0 || sequence < 1 || static_cast<uint64_t>(sequence) > kMaxSequence ||
      static_cast<uint64_t>(sequence - anchor) > store.options().max_journal_records) {
    return BrokerError::kIntegrity;
  }
  auto blob_digest = CheckpointBlobDigest(checkpoint);
  if (!blob_digest) return blob_digest.error();
  if (*blob_digest != checkpoint_digest) return BrokerError::kIntegrity;
  // With anchor 0 no entry has been trimmed, so the chain must begin at its fixed start value.
  // With a later anchor, the stored digest stands in for the trimmed entry, and the first
  // remaining row must name it as its predecessor.
  if (anchor == 0 && anchor_digest != kChainStart) return BrokerError::kIntegrity;

  int64_t rows;
  if (!QueryInt(c, kJournalCount, rows)) return BrokerError::kUnavailable;
  if (rows != sequence - anchor) return BrokerError::kIntegrity;

  sqlite3_stmt* walk = c.Cached(kJournalRows);
  if (!walk) return BrokerError::kUnavailable;
  StatementScope walk_scope(walk);
  int64_t running = anchor;
  std::string running_digest(anchor_digest);
  std::string last_checkpoint_digest;
  EventReader reader;
  for (;;) {
    int rc = sqlite3_step(walk);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return BrokerError::kUnavailable;
    int64_t row_sequence;
    std::string_view previous, digest, row_checkpoint_digest, event_bytes;
    if (!ColumnInt(walk, 0, row_sequence) || !ColumnDigest(walk, 1, previous) || !ColumnDigest(walk, 2, digest) ||
        !ColumnDigest(walk, 3, row_checkpoint_digest) || !ColumnBlob(walk, 4, kMaxEventBytes, event_bytes)) {
      return BrokerError::kUnavailable;
    }
    std::optional<Event> event = reader.Read(event_bytes);
    if (!event) return BrokerError::kIntegrity;
    if (row_sequence != running + 1) return BrokerError::kIntegrity;
    if (previous != running_digest) return BrokerError::kIntegrity;
    // Encoding the decoded event again must give the stored bytes, so an event is accepted in one
    // byte form only.
    auto canonical = EncodeEvent(*event);
    if (!canonical) return canonical.error();
    if (*canonical != event_bytes) return BrokerError::kIntegrity;
    // Recomputed from the row's own columns, so a change to its number, predecessor, checkpoint
    // digest or event shows up here.
    auto recomputed = JournalEntryDigest(static_cast<uint64_t>(row_sequence), previous, row_checkpoint_digest,
                                         event_bytes);
    if (!recomputed) return recomputed.error();
    if (*recomputed != digest) return BrokerError::kIntegrity;
    running = row_sequence;
    running_digest.assign(digest);
    last_checkpoint_digest.assign(row_checkpoint_digest);
  }
  // Ties the walk to the meta row: the last entry must be the recorded head and must name the
  // checkpoint stored beside it. The checkpoint digests of earlier entries have no stored blob
  // left to compare with.
  if (running != sequence || running_digest != head_digest || last_checkpoint_digest != checkpoint_digest) {
    return BrokerError::kIntegrity;
  }

  auto envelope = LoadCheckpoint(checkpoint, max_checkpoint);
  if (!envelope) return envelope.error();
  StoreAccess::SetHead(store, sequence, std::string(head_digest), anchor);
  return std::move(*envelope);
}

EncodeCheckpointFn EncodeEnvelope(const Envelope& envelope) {
  // Holds a reference, so the envelope must outlive the returned function.
  return [&envelope](std::string& bytes, uint64_t limit) -> BrokerResult<std::string> {
    MORIX_TRY(EmitCheckpointEnvelope(envelope, bytes, limit));
    auto digest = CheckpointBlobDigest(bytes);
    // On failure the buffer is emptied, so no encoded bytes remain without a digest.
    if (!digest) bytes.clear();
    return digest;
  };
}

// Everything that can fail without the database is done first: encoding, digests, anchor and file
// checks. The transaction then inserts the entry, reads the anchor's digest, replaces the meta row
// and trims. The size flag in the error tells the caller whether the write can be undone and the
// broker go on; it is set only where nothing was committed.
AppendResult AppendEvent(JournalStore& store, const Event& event, std::string_view core_epoch,
                         const EncodeCheckpointFn& encode) {
  const BrokerStorageOptions& o = store.options();
  auto final_error = [](BrokerError kind) { return AppendError{kind, false}; };
  // Only Quota from the checkpoint encoder counts as a size refusal; its other errors are final.
  auto size_refusal = [](BrokerError kind) { return AppendError{kind, kind == BrokerError::kQuota}; };

  auto bytes = EncodeEvent(event);
  if (!bytes) return final_error(bytes.error());
  if (event.epoch != core_epoch) return final_error(BrokerError::kIntegrity);
  std::string& buffer = StoreAccess::buffer(store);
  buffer.clear();
  if (o.max_checkpoint_bytes < 1 || o.max_checkpoint_bytes > kMaxCheckpointLimit) {
    return final_error(BrokerError::kInvalidInput);
  }
  // The buffer is reused by every append and keeps its capacity.
  auto checkpoint_digest = encode(buffer, o.max_checkpoint_bytes);
  if (!checkpoint_digest) return size_refusal(checkpoint_digest.error());

  // Running out of sequence numbers is also Quota, but it is final, since a smaller write would
  // not help.
  if (static_cast<uint64_t>(store.head_sequence()) >= kMaxSequence) return final_error(BrokerError::kQuota);
  const int64_t sequence = store.head_sequence() + 1;
  // Including the previous digest links the entries: altering an old one would change every digest
  // after it.
  auto digest = JournalEntryDigest(static_cast<uint64_t>(sequence), store.head_digest(), *checkpoint_digest, *bytes);
  if (!digest) return final_error(digest.error());

  // A limit raised after trimming began puts the anchor below rows already
  // gone. Writing anchor 0 over such a chain would lose the store, so the
  // raise is refused before anything is written.
  const int64_t records = static_cast<int64_t>(o.max_journal_records);
  // With a limit of 10, sequence 10 gives anchor 0 and keeps all entries, while sequence 12 gives
  // anchor 2 and keeps 3 to 12.
  const int64_t anchor = sequence > records ? sequence - records : 0;
  // If the limit goes from 10 to 20 while the anchor is 5, sequence 16 would give anchor 0, which
  // is below 5 and is refused.
  if (anchor < store.anchor_sequence()) return final_error(BrokerError::kUnavailable);

  FileSystem& fs = StoreAccess::fs(store);
  if (auto checked = CheckStoreFiles(fs, store.files(), o.max_database_bytes); !checked) {
    return final_error(checked.error());
  }

  Connection& c = StoreAccess::connection(store);
  if (c.Exec("BEGIN EXCLUSIVE") != SQLITE_OK) return final_error(BrokerError::kUnavailable);
  auto refused = [&](int rc) {
    RollBackIfOpen(c);
    // SQLITE_FULL (max_page_count or a full disk) rolls back like any
    // failure, but it is the one refusal a smaller write could pass.
    if ((rc & 0xff) == SQLITE_FULL) return AppendError{BrokerError::kQuota, true};
    return AppendError{BrokerError::kUnavailable, false};
  };

  int rc;
  {
    sqlite3_stmt* s = c.Cached(kInsertEntry);
    // The error code is read as the argument, before the rollback inside can replace it.
    if (!s) return refused(sqlite3_errcode(c.get()));
    StatementScope scope(s);
    if (sqlite3_bind_int64(s, 1, sequence) != SQLITE_OK || !BindText(s, 2, store.head_digest()) ||
        !BindText(s, 3, *digest) || !BindText(s, 4, *checkpoint_digest) || !BindBlob(s, 5, *bytes)) {
      return refused(SQLITE_ERROR);
    }
    if ((rc = StepDone(s)) != SQLITE_OK) return refused(rc);
  }
  std::string anchor_digest(kChainStart);
  if (anchor > 0) {
    // Must run before the trim, which deletes this very row.
    sqlite3_stmt* s = c.Cached(kSelectAnchor);
    if (!s) return refused(sqlite3_errcode(c.get()));
    StatementScope scope(s);
    if (sqlite3_bind_int64(s, 1, anchor) != SQLITE_OK) return refused(SQLITE_ERROR);
    rc = sqlite3_step(s);
    std::string_view v;
    // No row means that the anchor entry is already gone. With anchor 5 and the limit raised from
    // 10 to 11, sequence 16 gives anchor 5 again, whose row was trimmed earlier, so the append is
    // refused and rolled back.
    if (rc != SQLITE_ROW) return refused(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
    if (!ColumnText(s, 0, v)) return refused(SQLITE_ERROR);
    anchor_digest.assign(v);
  }
  {
    sqlite3_stmt* s = c.Cached(kUpsertMeta);
    if (!s) return refused(sqlite3_errcode(c.get()));
    StatementScope scope(s);
    if (sqlite3_bind_int64(s, 1, sequence) != SQLITE_OK || sqlite3_bind_int64(s, 2, anchor) != SQLITE_OK ||
        !BindText(s, 3, anchor_digest) || !BindText(s, 4, *digest) || !BindText(s, 5, *checkpoint_digest) ||
        !BindBlob(s, 6, buffer)) {
      return refused(SQLITE_ERROR);
    }
    if ((rc = StepDone(s)) != SQLITE_OK) return refused(rc);
  }
  {
    // Anchor 0 deletes nothing, as sequences start at 1.
    sqlite3_stmt* s = c.Cached(kTrim);
    if (!s) return refused(sqlite3_errcode(c.get()));
    StatementScope scope(s);
    if (sqlite3_bind_int64(s, 1, anchor) != SQLITE_OK) return refused(SQLITE_ERROR);
    if ((rc = StepDone(s)) != SQLITE_OK) return refused(rc);
  }
  // The statement scopes have all closed by now, so no statement is left half-stepped when the
  // transaction commits.
  if ((rc = c.Exec("COMMIT")) != SQLITE_OK) return refused(rc);

  if (auto checked = CheckStoreFiles(fs, store.files(), o.max_database_bytes); !checked) {
    // The entry is committed by this point, so the error is final and not marked as a size
    // refusal: undoing the write in memory would contradict the database. The head stays at the
    // old entry.
    return final_error(checked.error());
  }
  // The digest is moved only here, after the statements that had its bytes bound were cleared.
  StoreAccess::SetHead(store, sequence, std::move(*digest), anchor);
  return {};
}

}  // namespace morix::journal
