// The journal store: one SQLite database `broker.sqlite3` in a private
// directory, holding the hash-chained journal of broker events and the
// checkpoint written with the newest entry. Opening prepares and checks the
// directory and the file and configures the connection; appending writes an
// event with a fresh checkpoint in one exclusive transaction; recovering
// verifies a stored journal before anything of it is used.
//
//   BrokerResult<OpenedStore> opened = OpenStoreDatabase(options, SystemFileSystem());
//   if (opened->existing) envelope = RecoverStore(opened->store);
//   AppendResult r = AppendEvent(opened->store, event, core.epoch, EncodeEnvelope(envelope));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "broker/journal/checkpoint.h"
#include "broker/journal/event.h"
#include "broker/journal/file_checks.h"
#include "broker/journal/file_system.h"
#include "broker/journal/sqlite_internal.h"
#include "broker_worker/base/config.h"
#include "broker_worker/base/error.h"

namespace morix::journal {

using runtime::BrokerStorageOptions;

inline constexpr std::string_view kDatabaseFileName = "broker.sqlite3";
inline constexpr int64_t kApplicationId = 1297242178;  // the bytes "MRXB", big-endian
inline constexpr uint64_t kMaxSequence = 9223372036854775806ULL;  // 2^63 - 2

inline constexpr const char* kCreateMeta =
    "CREATE TABLE broker_meta (id INTEGER PRIMARY KEY CHECK(id=1), sequence INTEGER NOT NULL, "
    "anchor_sequence INTEGER NOT NULL, anchor_digest TEXT NOT NULL, head_digest TEXT NOT NULL, "
    "checkpoint_digest TEXT NOT NULL, checkpoint BLOB NOT NULL) STRICT";
inline constexpr const char* kCreateJournal =
    "CREATE TABLE broker_journal (sequence INTEGER PRIMARY KEY, previous TEXT NOT NULL, digest TEXT NOT NULL, "
    "checkpoint_digest TEXT NOT NULL, event BLOB NOT NULL) STRICT";
// Run as one batch; 261 bytes.
inline constexpr const char* kPragmaBatch =
    "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=DELETE;\n"
    "        PRAGMA synchronous=EXTRA; PRAGMA fullfsync=ON; PRAGMA trusted_schema=OFF;\n"
    "        PRAGMA secure_delete=ON; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-4096;\n"
    "        PRAGMA journal_size_limit=0;";
// Read-write, no mutex, no symbolic links; never created by SQLite.
inline constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// The ranges start-up checks before it builds the core: `directory` starts
// with `/` and holds no NUL byte (a NUL would cut the path short in every
// system call); `max_checkpoint_bytes` 1,024 to 536,870,912;
// `max_database_bytes` from 2 x `max_checkpoint_bytes` + 65,536 to
// 2,147,483,648; `max_journal_records` 1 to 4,096. InvalidInput otherwise.
BrokerStatus CheckStorageOptions(const BrokerStorageOptions& options);

// The open store. Only one thread uses it at a time, and the exclusive
// locking mode keeps other processes out of the file while it is open.
// Dropping it closes the connection (releasing the lock) and the directory.
class JournalStore {
 public:
  JournalStore(JournalStore&&) noexcept = default;
  JournalStore& operator=(JournalStore&&) noexcept = default;
  JournalStore(const JournalStore&) = delete;
  JournalStore& operator=(const JournalStore&) = delete;

  const StoreFiles& files() const { return files_; }
  const BrokerStorageOptions& options() const { return options_; }
  // The newest entry: (0, 64 zeros) until the first.
  int64_t head_sequence() const { return head_sequence_; }
  const std::string& head_digest() const { return head_digest_; }
  // The sequence just below the oldest entry kept.
  int64_t anchor_sequence() const { return anchor_sequence_; }
  // The bytes of the last checkpoint written, until the next append.
  const std::string& checkpoint_bytes() const { return checkpoint_buffer_; }
  sqlite3* connection() const { return connection_.get(); }

 private:
  friend struct StoreAccess;
  JournalStore(FileSystem& fs, StoreFiles files, BrokerStorageOptions options, Connection connection);

  FileSystem* fs_;
  StoreFiles files_;
  BrokerStorageOptions options_;
  Connection connection_;
  int64_t head_sequence_ = 0;
  std::string head_digest_{kChainStart};
  int64_t anchor_sequence_ = 0;
  std::string checkpoint_buffer_;
};

struct OpenedStore {
  JournalStore store;
  bool existing = false;  // the database file was there before this open
};

// Prepares the directory and the database file, opens and configures the
// connection and creates or verifies the schema, in the fixed order of the
// store's checks; the head is (0, 64 zeros). InvalidInput for options out
// of range or `create_directory` without a parent; Unavailable for any
// refused file-system condition and any failing SQLite call; Quota for a
// file over its size or a `max_page_count` not taken; Integrity for
// defensive mode, a PRAGMA or the schema not as required. A directory or
// file it created stays behind when a later step fails.
BrokerResult<OpenedStore> OpenStoreDatabase(const BrokerStorageOptions& options, FileSystem& fs);

// Success when the user version is 1, the application id "MRXB" and the
// schema exactly the two tables with their statements; Integrity for any
// difference, Unavailable when a query fails or a schema row has no text.
BrokerStatus VerifyStoreSchema(Connection& connection);

// Verifies an existing store before anything of it is used: the database's
// own check, the one meta row and its bounds, the checkpoint against its
// digest, the row count and every kept row of the chain byte for byte, then
// the checkpoint's strict load. On success the head is the stored one and
// the loaded envelope is returned. Unavailable when a query fails or a
// column breaks its rule; Integrity for any inconsistency (a non-canonical
// event's Quota passes through); the load's own errors. Writes nothing.
BrokerResult<Envelope> RecoverStore(JournalStore& store);

// Why an append failed, and whether it failed for size alone with nothing
// written: the checkpoint over `max_checkpoint_bytes` or SQLite reporting
// the database full (rolled back). Such a refusal leaves the store as it
// was; every other failure is final for the broker.
struct AppendError {
  BrokerError kind = BrokerError::kUnavailable;
  bool refused_for_size = false;
};
using AppendResult = Result<void, AppendError>;

// Writes the checkpoint that goes with an entry, the envelope's bytes, into
// `bytes` (given empty) within `limit`, and returns their plain SHA-256;
// on failure `bytes` is left empty. Quota is the refusal for size.
using EncodeCheckpointFn = std::function<BrokerResult<std::string>(std::string& bytes, uint64_t limit)>;

// An EncodeCheckpointFn that writes `envelope` as it stands.
EncodeCheckpointFn EncodeEnvelope(const Envelope& envelope);

// Writes `event` as the next entry with the checkpoint `encode` writes into
// the store's buffer, moves the anchor and trims to `max_journal_records`,
// in one exclusive transaction between two file checks. `core_epoch` is the
// epoch of the state encoded. In order: the event's Integrity or Quota;
// Integrity for an epoch other than `core_epoch`; InvalidInput for a limit
// out of range; the encoding's error (Quota for a checkpoint over the
// limit); Quota when the sequence space is spent; Unavailable when the anchor would fall below
// the stored one (the limit was raised after trimming began); the file
// check's error; Unavailable or, for a full database, Quota when SQLite
// refuses (rolled back); the second file check's error (the entry is then
// committed but the head does not move). On success the head is the new
// entry.
AppendResult AppendEvent(JournalStore& store, const Event& event, std::string_view core_epoch,
                         const EncodeCheckpointFn& encode);

}  // namespace morix::journal
