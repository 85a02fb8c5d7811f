// The task registry: background jobs that agents start through the MCP server (today
// only codebase scans) get an id here, and their state and final result are kept until
// the process ends. Nothing of it is stored in the database.
//
// One TaskManager is shared by every clone of the Store; all operations are safe to call
// from any thread and hold the registry's lock only for their own map access.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanel::mcp {

// A wake-up signal fired when a task is cancelled or completed. Every waiter wakes.
class Notifier {
 public:
  void notify_all();
  // Waits until the signal has fired at least once or `bound` has passed; true when fired.
  bool wait_for(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

struct TaskState {
  struct Running {};
  struct Completed {};
  struct Failed {
    std::string message;
  };
  struct Cancelled {};
  std::variant<Running, Completed, Failed, Cancelled> value;

  // "running", "completed", "failed" or "cancelled".
  const char* text() const;
  bool is_running() const { return std::holds_alternative<Running>(value); }
};

struct Task {
  std::string id;
  TaskState state;
  std::optional<nlohmann::json> result;
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_counter;
  std::shared_ptr<Notifier> notifier;
};

class TaskManager {
 public:
  struct Registration {
    std::string id;
    std::shared_ptr<std::atomic<std::uint64_t>> cancel_counter;
    std::shared_ptr<Notifier> notifier;
  };

  TaskManager() = default;
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // A new Running task with the next id: "task_0001", ..., "task_9999", "task_10000".
  Registration register_task();

  // The status record {"id", "status"[, "result"]} of one task, or nullopt when unknown.
  // Completed tasks carry their result, Failed ones their message as a string.
  std::optional<nlohmann::json> status(const std::string& id);

  // {"id", "status"} for every task ever registered, without results.
  std::vector<nlohmann::json> all_statuses();

  // Cancels a Running task; false for an unknown task or one that is no longer running.
  bool cancel(const std::string& id);

  // Marks the task Completed with `result` (whatever its state); unknown ids are ignored.
  void complete(const std::string& id, nlohmann::json result);

 private:
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mu_;
  std::map<std::string, Task> tasks_;
};

}  // namespace quorvanel::mcp
