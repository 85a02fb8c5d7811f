// The connection layer: typed reads, connection options, and the pool's limits, order,
// expiry and closing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "storage/sqlite/pool.h"
#include "support/test_support.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using storage::sqlite::Connection;
using storage::sqlite::Pool;
using storage::sqlite::PoolOptions;
using storage::sqlite::Row;

// Each test gets its own database file in its own temp dir, with synchronous NORMAL, which
// OptionsAndTypedReads reads back.
PoolOptions options_for(const testing::TempDir& dir) {
  PoolOptions o;
  o.connect.path = dir.path() / "pool.db";
  o.connect.synchronous = "NORMAL";
  return o;
}

// Returns the Error's message, or "(no error)" so that an unexpected success shows up in the
// assertion output. Exceptions of any other type propagate.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// A writer that finds the database locked waits for the lock (in short steps) until its
// busy timeout, and gives up with "database is locked" after it.
TEST(SqliteConnection, LockedDatabaseWaitsThenTimesOut) {
  testing::TempDir dir;
  auto options = options_for(dir);
  // A 300 ms busy timeout. The bounds below allow the wait to end 20 ms early or run up to 3 s
  // late under scheduling delays.
  options.connect.busy_timeout = std::chrono::milliseconds(300);
  auto pool = Pool::open(options);
  pool->execute("CREATE TABLE t (i INTEGER)");
  auto holder = pool->acquire();
  auto other = pool->acquire();
  // BEGIN IMMEDIATE takes the write lock at once, so the other connection's INSERT finds the
  // database locked.
  holder->execute("BEGIN IMMEDIATE");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { other->execute("INSERT INTO t VALUES (1)"); }), "database is locked");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(280));
  EXPECT_LT(waited, std::chrono::seconds(3));

  // The COMMIT comes after 50 ms, well inside the 300 ms timeout, so the second INSERT acquires
  // the lock while still waiting.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder->execute("COMMIT");
  });
  // execute returns the number of rows changed, here 1.
  EXPECT_EQ(other->execute("INSERT INTO t VALUES (2)"), 1);  // waits, then gets the lock
  // get waits for the thread and rethrows any exception it raised.
  release.get();
}

TEST(SqliteConnection, OptionsAndTypedReads) {
  testing::TempDir dir;
  auto pool = Pool::open(options_for(dir));
  auto c = pool->acquire();
  auto one = [&](const char* sql) {
    auto st = c->prepare(sql);
    st.step();
    return st.get<std::int64_t>(0);
  };
  EXPECT_EQ(one("PRAGMA foreign_keys"), 1);
  // In SQLite's numbering, a synchronous value of 1 is NORMAL.
  EXPECT_EQ(one("PRAGMA synchronous"), 1);  // NORMAL on every pooled connection

  c->execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)");
  // Column n has no declared type, so it keeps whatever is bound; the empty optional binds NULL.
  c->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)",
             {7, 0.6f, std::string("txt"), storage::sqlite::Blob{1, 2}, std::optional<int>()});
  auto st = c->prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(st.step());
  const Row row(st);
  EXPECT_EQ(row.get<std::int64_t>("i"), 7);
  // 0.6f widened to double is exactly 0.6000000238418579, and that value is stored and read back
  // unrounded.
  EXPECT_EQ(row.get<double>("r"), 0.6000000238418579);  // a float binds as its exact value
  EXPECT_EQ(row.get<double>("i"), 7.0);                 // an integer widens to REAL
  EXPECT_EQ(row.get<std::string>("s"), "txt");
  EXPECT_EQ(row.get<storage::sqlite::Blob>("b"), (storage::sqlite::Blob{1, 2}));
  EXPECT_FALSE(row.get<std::optional<std::string>>("n"));
  // Column indexes count from 0 (i=0, r=1, s=2), and the message names both the stored and the
  // expected type.
  EXPECT_EQ(message_of([&] { row.get<std::int64_t>("s"); }),
            "mismatched types; column 2 (s) holds TEXT where INTEGER was expected");
  EXPECT_EQ(message_of([&] { row.get<std::string>("n"); }), "unexpected null; column 4 (n) is NULL");
  EXPECT_EQ(message_of([&] { row.get<std::string>("missing"); }), "no column found for name: missing");
  EXPECT_EQ(message_of([&] { c->execute("SELEC 1"); }), "near \"SELEC\": syntax error");
  // fetch_one with no matching row throws kRowNotFound instead of returning an empty result.
  EXPECT_EQ(message_of([&] { pool->fetch_one("SELECT 1 WHERE 0", {}, [](const Row& r) { return r.get<int>(0); }); }),
            storage::sqlite::kRowNotFound);
}

TEST(SqliteConnection, ExtensionThatCannotLoadFailsTheOpen) {
  testing::TempDir dir;
  PoolOptions o = options_for(dir);
  o.connect.extensions.push_back({(dir.path() / "missing.so").string(), "sqlite3_vec_init"});
  // The failed extension load ends Pool::open, and its message names the file that could not be
  // loaded.
  EXPECT_NE(message_of([&] { Pool::open(o); }).find("missing.so"), std::string::npos);
  // SQL-level loading stays off even on connections that load an extension.
  auto pool = Pool::open(options_for(dir));
  // Calling load_extension from SQL is refused with "not authorized".
  EXPECT_EQ(message_of([&] { pool->execute("SELECT load_extension('x')"); }), "not authorized");
}

TEST(SqlitePool, AtMostMaxConnectionsThenTimeout) {
  testing::TempDir dir;
  PoolOptions o = options_for(dir);
  o.max_connections = 3;
  o.acquire_timeout = 100ms;
  auto pool = Pool::open(o);
  std::vector<storage::sqlite::Lease> held;
  // Three leases fill the pool to max_connections.
  for (int i = 0; i < 3; ++i) held.push_back(pool->acquire());
  EXPECT_EQ(pool->size(), 3u);
  const auto start = std::chrono::steady_clock::now();
  // A fourth acquire waits for acquire_timeout, then throws kPoolTimedOut.
  EXPECT_EQ(message_of([&] { pool->acquire(); }), storage::sqlite::kPoolTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // Dropping a lease returns its connection, so the next acquire succeeds and the pool does not
  // grow past 3.
  held.pop_back();
  EXPECT_NO_THROW(pool->acquire());
  EXPECT_EQ(pool->size(), 3u);
}

TEST(SqlitePool, WaitersAreServedInArrivalOrder) {
  testing::TempDir dir;
  PoolOptions o = options_for(dir);
  o.max_connections = 1;
  auto pool = Pool::open(o);
  // Held in an optional so the only connection can be released at a chosen moment with reset.
  std::optional<storage::sqlite::Lease> held(pool->acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool->acquire();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // The gap lets each thread queue before the next one starts; a shorter gap could blur the
    // arrival order under test.
    std::this_thread::sleep_for(30ms);  // let waiter i queue before i + 1
  }
  // Releases the only connection. Each waiter takes it in turn and gives it back when its lease
  // leaves scope.
  held.reset();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SqlitePool, ExpiredOrUnhealthyConnectionsAreNotReused) {
  testing::TempDir dir;
  {
    PoolOptions o = options_for(dir);
    o.idle_timeout = 40ms;
    auto pool = Pool::open(o);
    // Opening the pool creates one idle connection up front.
    EXPECT_EQ(pool->idle(), 1u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool->idle(), 0u);  // closed by the reaper, nobody acquired
    EXPECT_EQ(pool->size(), 0u);
  }
  {
    PoolOptions o = options_for(dir);
    // max_lifetime is counted from the connection's creation, so after 60 ms the returned
    // connection is closed instead of pooled.
    o.max_lifetime = 40ms;
    auto pool = Pool::open(o);
    auto lease = pool->acquire();
    std::this_thread::sleep_for(60ms);
    { auto drop = std::move(lease); }
    EXPECT_EQ(pool->size(), 0u);  // too old to go back
  }
  {
    auto pool = Pool::open(options_for(dir));
    {
      auto lease = pool->acquire();
      // A connection returned while still inside a transaction is discarded, and the next acquire
      // opens a new one.
      lease->execute("BEGIN");  // left inside a transaction
    }
    EXPECT_EQ(pool->size(), 0u);
    auto fresh = pool->acquire();
    EXPECT_TRUE(fresh->healthy());
  }
}

// close blocks until every lent connection comes back. Meanwhile acquire fails with kPoolClosed,
// and a second close after that returns without error.
TEST(SqlitePool, CloseWaitsForLentConnections) {
  testing::TempDir dir;
  auto pool = Pool::open(options_for(dir));
  auto lease = std::make_unique<storage::sqlite::Lease>(pool->acquire());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  // The pause gives the closer thread time to start its close and block on the outstanding lease.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed);
  EXPECT_EQ(message_of([&] { pool->acquire(); }), storage::sqlite::kPoolClosed);
  lease.reset();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_NO_THROW(pool->close());
}

}  // namespace
}  // namespace quorvanel
