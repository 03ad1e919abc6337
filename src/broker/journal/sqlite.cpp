/*
 * Keeps one compiled statement per SQL text and ties them all to the life of the connection that
 * made them.
 */
#include "broker/journal/sqlite_internal.h"

namespace morix::journal {

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // Releases this object's own handle before it is overwritten.
    Close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
    o.cache_.clear();
  }
  return *this;
}

sqlite3_stmt* Connection::Cached(const char* sql) {
  auto it = cache_.find(std::string_view(sql));
  if (it != cache_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK || !stmt) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  cache_.emplace(std::string(sql), stmt);
  return stmt;
}

void Connection::Close() {
  // Statements go first, because sqlite3_close refuses with SQLITE_BUSY while any remain
  // unfinalized.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

}  // namespace morix::journal
