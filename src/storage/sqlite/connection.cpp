#include "storage/sqlite/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "util/error.h"

namespace quorvanel::storage::sqlite {

namespace {

// Waits for a locked database in short steps (0.1 ms growing to 2 ms) until the busy
// timeout has passed. SQLite's own handler sleeps 1 to 100 ms a step, so a writer that
// queues behind another one commit typically loses a whole 10 ms or more.
int busy_wait(void* timeout_ms, int count) {
  const long long limit_us = static_cast<long long>(reinterpret_cast<std::intptr_t>(timeout_ms)) * 1000;
  const long long n = count;
  // Time already spent: steps of 100 us * (i + 1) up to 2 ms, then 2 ms each.
  const long long ramp = std::min<long long>(n, 20);
  const long long spent = 100 * ramp * (ramp + 1) / 2 + 2000 * std::max<long long>(0, n - 20);
  if (spent >= limit_us) return 0;
  const long long step = std::min<long long>(100 * (n + 1), 2000);
  std::this_thread::sleep_for(std::chrono::microseconds(std::min(step, limit_us - spent)));
  return 1;
}

// Process-wide settings that must precede SQLite's initialisation. Memory statistics
// take one global mutex around every allocation of every connection, which the many
// connections of a busy server then queue on; nothing here reads them.
void configure_library_once() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

std::string last_error(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  const char* msg = sqlite3_errmsg(db);
  return msg ? msg : "unknown SQLite error";
}

Connection Connection::open(const ConnectOptions& options) {
  configure_library_once();
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  const std::string path = options.path.string();
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes the handle on every exit below
  if (rc != SQLITE_OK) throw Error(last_error(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, busy_wait,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(options.busy_timeout.count())));
  conn.execute_batch(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  if (options.mmap_size > 0) conn.execute_batch(fmt::format("PRAGMA mmap_size = {}", options.mmap_size));
  if (!options.synchronous.empty()) conn.execute_batch("PRAGMA synchronous=" + options.synchronous);
  if (options.cache_kib > 0) conn.execute_batch(fmt::format("PRAGMA cache_size = -{}", options.cache_kib));
  if (!options.extensions.empty()) {
    // Only the C API may load extensions; the SQL function load_extension() stays off.
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK)
      throw Error(last_error(raw));
    for (const Extension& ext : options.extensions) {
      char* err = nullptr;
      if (sqlite3_load_extension(raw, ext.path.c_str(), ext.entry_point.c_str(), &err) != SQLITE_OK) {
        std::string message = err ? err : last_error(raw);
        sqlite3_free(err);
        throw Error(std::move(message));
      }
    }
  }
  return conn;
}

Connection::~Connection() {
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

Statement& Connection::cached(std::string_view sql) {
  // The store runs a fixed set of texts; the bound only guards against a caller that
  // builds texts on the fly.
  constexpr std::size_t kMaxCached = 64;
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    auto st = std::make_unique<Statement>(db_, sql);
    if (cache_.size() >= kMaxCached) cache_.clear();
    it = cache_.emplace(std::string(sql), std::move(st)).first;
  }
  it->second->reset();
  return *it->second;
}

std::int64_t Connection::execute(std::string_view sql, const Params& params) {
  Statement& st = cached(sql);
  StatementReset done(st);
  st.bind_all(params);
  while (st.step()) {
  }
  return sqlite3_changes64(db_);
}

void Connection::execute_batch(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : last_error(db_);
    sqlite3_free(err);
    throw Error(std::move(message));
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::healthy() const { return db_ != nullptr && sqlite3_get_autocommit(db_) != 0; }

}  // namespace quorvanel::storage::sqlite
