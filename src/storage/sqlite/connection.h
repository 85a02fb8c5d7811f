// One SQLite connection, owned: opened with the options the store uses for every pooled
// connection (busy timeout, foreign keys, the sqlite-vec extension) and closed by its
// destructor. Move-only; used by one thread at a time (the pool hands it out).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/sqlite/statement.h"

struct sqlite3;

namespace quorvanel::storage::sqlite {

// A loadable extension to load into every new connection.
struct Extension {
  std::string path;         // registered as text
  std::string entry_point;  // "sqlite3_vec_init"
};

struct ConnectOptions {
  std::filesystem::path path;
  bool create_if_missing = true;
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5000};
  // Bytes of the file SQLite may read through a memory map instead of read() into each
  // connection's own page cache; 0 leaves SQLite's default (off).
  std::int64_t mmap_size = 0;
  // Page cache size in KiB per connection; 0 leaves SQLite's default (2 MiB).
  std::int64_t cache_kib = 0;
  // "PRAGMA synchronous" for this connection; empty leaves SQLite's default (FULL).
  std::string synchronous;
  std::vector<Extension> extensions;
};

class Connection {
 public:
  // Opens (and creates when allowed) the database, sets the busy timeout and the
  // foreign-key switch, then loads each extension through the C API only (SQL-level
  // load_extension() stays off). Throws Error with SQLite's message on any failure.
  static Connection open(const ConnectOptions& options);

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares one statement. Throws Error.
  Statement prepare(std::string_view sql);
  // A statement kept prepared on this connection for the next run of the same SQL text;
  // reset and unbound. Valid until the next cached() call with another text; reset it
  // when done so it holds no read snapshot. Throws Error.
  Statement& cached(std::string_view sql);
  // Runs one statement with its parameters to its end; returns the rows it changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  // Runs SQL text that may hold several statements, without parameters.
  void execute_batch(const std::string& sql);

  std::int64_t last_insert_rowid() const;
  // Whether the connection is usable and not stuck inside a transaction.
  bool healthy() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  // Declared after db_ so the statements are finalised before the handle closes.
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// SQLite's message for the last failure on `db`, as the access layer reports it.
std::string last_error(sqlite3* db);

}  // namespace quorvanel::storage::sqlite
