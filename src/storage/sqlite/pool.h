// The connection pool every store operation runs its statements through.
//
// At most `max_connections` connections, none opened ahead of need; an acquire waits
// at most `acquire_timeout`, waiters are served first come, first served; a connection
// idle longer than `idle_timeout` is closed, any connection older than `max_lifetime`
// is replaced, and each one is checked before it is handed out. There is no lock around
// the database beyond SQLite's own: each statement runs by itself, in its own implicit
// transaction.
//
// Thread-safe: share it through the std::shared_ptr that open() returns. A Lease keeps
// the pool alive and must be used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/sqlite/connection.h"
#include "storage/sqlite/statement.h"
#include "util/error.h"

namespace quorvanel::storage::sqlite {

struct PoolOptions {
  ConnectOptions connect;
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
};

// The message of a fetch_one() whose query returned no row.
inline constexpr const char* kRowNotFound = "no rows returned by a query that expected to return at least one row";
// The message of an acquire that waited `acquire_timeout` in vain.
inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
// The message of an acquire on a closed pool.
inline constexpr const char* kPoolClosed = "attempted to acquire a connection on a closed pool";

class Pool;

// A connection borrowed from the pool; given back (or closed, when it is no longer
// healthy or too old) by its destructor.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
  ~Lease();
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and, as a check, one connection that goes back into it at once.
  // Throws Error when that connection cannot be opened (the file cannot be created, an
  // extension cannot be loaded).
  static std::shared_ptr<Pool> open(PoolOptions options);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a connection. Throws Error(kPoolTimedOut) after acquire_timeout,
  // Error(kPoolClosed) once close() has begun, or the open error of a new connection.
  Lease acquire();

  // Runs one statement on a pooled connection; returns the number of rows it changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});

  // Runs a query and maps every row with `map(const Row&)`, in result order.
  template <class Fn>
  auto fetch_all(std::string_view sql, const Params& params, Fn&& map)
      -> std::vector<std::invoke_result_t<Fn&, const Row&>> {
    Lease conn = acquire();
    Statement& st = conn->cached(sql);
    StatementReset done(st);
    st.bind_all(params);
    std::vector<std::invoke_result_t<Fn&, const Row&>> out;
    const Row row(st);
    while (st.step()) out.push_back(map(row));
    return out;
  }

  // The first row mapped, or nullopt when the query returns none.
  template <class Fn>
  auto fetch_optional(std::string_view sql, const Params& params, Fn&& map)
      -> std::optional<std::invoke_result_t<Fn&, const Row&>> {
    Lease conn = acquire();
    Statement& st = conn->cached(sql);
    StatementReset done(st);
    st.bind_all(params);
    if (!st.step()) return std::nullopt;
    const Row row(st);
    return map(row);
  }

  // The first row mapped; throws Error(kRowNotFound) when there is none.
  template <class Fn>
  auto fetch_one(std::string_view sql, const Params& params, Fn&& map) -> std::invoke_result_t<Fn&, const Row&> {
    auto row = fetch_optional(sql, params, std::forward<Fn>(map));
    if (!row) throw Error(kRowNotFound);
    return std::move(*row);
  }

  // Refuses new acquires, closes the idle connections at once and waits until every
  // lent connection has come back and been closed. Idempotent.
  void close();
  bool is_closed() const;

  // Open connections (idle and lent), and the idle ones alone.
  std::size_t size() const;
  std::size_t idle() const;

  const PoolOptions& options() const { return options_; }

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };

  explicit Pool(PoolOptions options);
  void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
  void reap_loop();

  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::deque<std::uint64_t> waiters_;  // tickets, oldest first
  std::uint64_t next_ticket_ = 0;
  std::size_t size_ = 0;  // open connections plus ones being opened
  bool closed_ = false;
  std::condition_variable reaper_cv_;
  std::thread reaper_;
};

}  // namespace quorvanel::storage::sqlite
