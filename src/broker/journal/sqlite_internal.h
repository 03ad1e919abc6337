// A thin owner of one SQLite connection and its cache of prepared
// statements. Statements are compiled once per connection and bound by
// position only; nothing from the store is ever run as SQL text.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <string_view>

namespace morix::journal {

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
    o.db_ = nullptr;
    o.cache_.clear();
  }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  sqlite3* get() const { return db_; }
  // The cached statement for `sql`, reset with its bindings cleared, or
  // nullptr when it does not compile.
  sqlite3_stmt* Cached(const char* sql);
  // Runs statements that take no parameters; the SQLite result code.
  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  void Close();

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// Resets a cached statement when the scope ends, so no read lock or
// half-stepped statement outlives its use.
class StatementScope {
 public:
  explicit StatementScope(sqlite3_stmt* s) : s_(s) {}
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;
  ~StatementScope() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

 private:
  sqlite3_stmt* s_;
};

}  // namespace morix::journal
