/*
 * Counts every task posted through spawn() or spawn_serial() in one mutex-guarded counter, which
 * is raised before the post and lowered after the task ends, so pending() and wait_idle() can see
 * outstanding work. spawn_serial() sends tasks through one strand on the shared pool, so they run
 * one at a time. An exception that escapes a task is caught and logged by report_panic() and never
 * reaches the pool's worker. Futures from submit() bypass this counter.
 */
#include "util/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/strand.hpp>

#include "util/log.h"

namespace quorvanel::runtime {

namespace {

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

Pending& pending_state() {
  // Never destroyed, so tasks that finish during process exit can still lock and update it.
  static Pending* p = new Pending();
  return *p;
}

}  // namespace

boost::asio::thread_pool& pool() {
  // Leaked on purpose: joining at exit would wait for workers blocked in I/O.
  static boost::asio::thread_pool* p =
      new boost::asio::thread_pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *p;
}

void report_panic(const std::string& description) {
  auto logger = log::get("quorvanel");
  logger->error("[quorvanel] PANIC (non-fatal): {}", description);
}

namespace {

template <class Executor>
void post_counted(const Executor& ex, std::function<void()> task) {
  Pending& p = pending_state();
  {
    std::lock_guard lock(p.mu);
    // Raised before posting so that a waiter cannot see zero between the post and the start of the
    // task.
    ++p.count;
  }
  boost::asio::post(ex, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      report_panic(e.what());
    } catch (...) {
      report_panic("unknown exception");
    }
    Pending& p = pending_state();
    std::lock_guard lock(p.mu);
    --p.count;
    p.cv.notify_all();
  });
}

}  // namespace

void spawn(std::function<void()> task) { post_counted(pool().get_executor(), std::move(task)); }

void spawn_serial(std::function<void()> task) {
  static auto* serial = new boost::asio::strand<Executor>(pool().get_executor());
  post_counted(*serial, std::move(task));
}

std::size_t pending() {
  Pending& p = pending_state();
  std::lock_guard lock(p.mu);
  return p.count;
}

bool wait_idle(std::chrono::milliseconds bound) {
  Pending& p = pending_state();
  std::unique_lock lock(p.mu);
  return p.cv.wait_for(lock, bound, [&] { return p.count == 0; });
}

}  // namespace quorvanel::runtime
