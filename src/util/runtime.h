// The process-wide runtime: one thread pool that runs background tasks, the HTTP
// transport's connections and the concurrent half of a search. Store, embedder and
// scanner operations are plain blocking calls; "in the background" means "on this pool".
//
// The pool is created on first use and lives until the process exits (it is never
// joined, so a worker blocked in a system call cannot hold up exit).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quorvanel::runtime {

// The pool; created with max(4, hardware threads) workers on first use.
boost::asio::thread_pool& pool();

using Executor = boost::asio::thread_pool::executor_type;
inline Executor executor() { return pool().get_executor(); }

// Starts a detached background task. An exception that escapes it is logged at ERROR
// (target "quorvanel") as the crash record and ends that task only.
void spawn(std::function<void()> task);

// As spawn(), but the task runs only after every earlier serial task has finished. For
// small writes that would otherwise queue behind each other on the database's write lock
// (observation records): a burst of them then holds one worker thread, not all of them,
// and none sleeps waiting for the lock that its siblings hold.
void spawn_serial(std::function<void()> task);

// Number of spawned tasks that have not finished yet.
std::size_t pending();

// Waits until every spawned task has finished or `bound` has passed. Returns true
// when none is left. Commands call this before they end so that work started by a
// save (its triples, its observation) is not lost.
bool wait_idle(std::chrono::milliseconds bound);

// Runs `fn` on the pool and returns its future (exceptions travel through the future).
template <class F>
auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  boost::asio::post(pool(), [task] { (*task)(); });
  return fut;
}

// The crash record for an exception that escaped a task or the main thread.
void report_panic(const std::string& description);

}  // namespace quorvanel::runtime
