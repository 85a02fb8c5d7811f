/*
 * Lends a bounded number of SQLite connections as Leases, serving callers strictly in arrival
 * order through a ticket queue. Returned connections wait on an idle deque, and acquire() takes
 * the most recently returned first. Both acquire() and a background reaper thread close
 * connections that are past their idle or lifetime limit. size_ counts open connections plus ones
 * being opened, and close() waits for it to reach zero. Connections are closed with mu_ released.
 */
#include "storage/sqlite/pool.h"

#include <algorithm>

namespace quorvanel::storage::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

Lease::~Lease() {
  // A moved-from Lease holds no connection, so only the final holder gives it back; pool_ keeps
  // the Pool alive until then.
  if (conn_ && pool_) pool_->give_back(std::move(conn_), created_);
}

Pool::Pool(PoolOptions options) : options_(std::move(options)) {}

std::shared_ptr<Pool> Pool::open(PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  // The thread captures a raw pointer, so it does not keep the pool alive; ~Pool joins it after
  // close() has woken it.
  pool->reaper_ = std::thread([p = pool.get()] { p->reap_loop(); });
  // Fail here, not at the first operation, when the file or an extension cannot be opened.
  { Lease first = pool->acquire(); }
  return pool;
}

Pool::~Pool() {
  close();
  if (reaper_.joinable()) reaper_.join();
}

Lease Pool::acquire() {
  std::vector<std::unique_ptr<Connection>> discard;  // closed after the lock is released
  std::unique_lock lock(mu_);
  if (closed_) throw Error(kPoolClosed);
  // Only the ticket at the front may take or open a connection, so a later caller cannot overtake
  // an earlier one that is still waiting.
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  const auto deadline = Clock::now() + options_.acquire_timeout;
  auto leave = [&] {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    cv_.notify_all();
  };
  for (;;) {
    if (closed_) {
      leave();
      throw Error(kPoolClosed);
    }
    if (waiters_.front() == ticket) {
      const auto now = Clock::now();
      // Stale or unhealthy entries are dropped and uncounted until a usable one turns up or the
      // deque is empty.
      while (!idle_.empty()) {
        Idle entry = std::move(idle_.back());
        idle_.pop_back();
        if (now - entry.created >= options_.max_lifetime || now - entry.idle_since >= options_.idle_timeout ||
            !entry.conn->healthy()) {
          --size_;
          discard.push_back(std::move(entry.conn));
          continue;
        }
        leave();
        lock.unlock();
        discard.clear();
        return Lease(shared_from_this(), std::move(entry.conn), entry.created);
      }
      // The slot is counted before the unlocked open so that other callers respect the limit
      // meanwhile; the catch gives it back if the open throws.
      if (size_ < options_.max_connections) {
        ++size_;
        leave();
        lock.unlock();
        discard.clear();
        try {
          auto conn = std::make_unique<Connection>(Connection::open(options_.connect));
          return Lease(shared_from_this(), std::move(conn), Clock::now());
        } catch (...) {
          std::lock_guard relock(mu_);
          --size_;
          cv_.notify_all();
          throw;
        }
      }
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      leave();
      throw Error(kPoolTimedOut);
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  // Closing the connection here and notifying lets close() see size_ fall and lets a waiter open a
  // replacement.
  if (closed_ || !conn->healthy() || now - created >= options_.max_lifetime) {
    --size_;
    cv_.notify_all();
    lock.unlock();
    conn.reset();
    return;
  }
  idle_.push_back(Idle{std::move(conn), created, now});
  cv_.notify_all();
}

std::int64_t Pool::execute(std::string_view sql, const Params& params) {
  Lease conn = acquire();
  return conn->execute(sql, params);
}

void Pool::close() {
  std::deque<Idle> closing;
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    closing.swap(idle_);
    // Lent connections are subtracted by give_back as they return, so the wait below ends once all
    // of them are back.
    size_ -= closing.size();
    cv_.notify_all();
    reaper_cv_.notify_all();
  }
  lock.unlock();
  closing.clear();
  lock.lock();
  cv_.wait(lock, [&] { return size_ == 0; });
}

bool Pool::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Pool::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Pool::reap_loop() {
  // A quarter of the shorter limit, clamped to between 5 ms and 30 s: the defaults of 10 and 30
  // minutes give 150 s, which is clamped to 30 s.
  const auto period = std::clamp<std::chrono::milliseconds>(std::min(options_.idle_timeout, options_.max_lifetime) / 4,
                                                            std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(std::chrono::seconds(30)));
  std::unique_lock lock(mu_);
  while (!closed_) {
    reaper_cv_.wait_for(lock, period);
    if (closed_) break;
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      // Only age is checked here; acquire checks health when it hands a connection out.
      if (now - it->idle_since >= options_.idle_timeout || now - it->created >= options_.max_lifetime) {
        expired.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --size_;
      } else {
        ++it;
      }
    }
    if (!expired.empty()) {
      cv_.notify_all();
      lock.unlock();
      expired.clear();
      lock.lock();
    }
  }
}

}  // namespace quorvanel::storage::sqlite
