/*
 * Implements the task registry and its wake-up signal. register_task makes the task's cancel
 * counter and Notifier and returns handles to them, so the job can poll and wait without taking
 * the registry's lock. cancel and complete change a task's state under mu_ and then fire its
 * Notifier. status and all_statuses only read the map.
 */
#include "mcp/tasks.h"

#include <fmt/format.h>

namespace quorvanel::mcp {

void Notifier::notify_all() {
  {
    // fired_ is set under the mutex, so a waiter that is between checking its predicate and
    // sleeping cannot miss the wake-up.
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Notifier::wait_for(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // The predicate makes a signal fired before the call return true at once; a timeout with no
  // signal returns false.
  return cv_.wait_for(lock, bound, [&] { return fired_; });
}

const char* TaskState::text() const {
  struct Visitor {
    const char* operator()(const Running&) const { return "running"; }
    const char* operator()(const Completed&) const { return "completed"; }
    const char* operator()(const Failed&) const { return "failed"; }
    const char* operator()(const Cancelled&) const { return "cancelled"; }
  };
  return std::visit(Visitor{}, value);
}

TaskManager::Registration TaskManager::register_task() {
  // Taken outside the lock: ids stay unique when registrations race.
  std::uint64_t n = next_id_.fetch_add(1);
  // "{:04}" pads to at least four digits: n=7 gives "task_0007", and n=12345 gives "task_12345"
  // with no truncation.
  Registration reg{fmt::format("task_{:04}", n), std::make_shared<std::atomic<std::uint64_t>>(0),
                   std::make_shared<Notifier>()};
  std::lock_guard lock(mu_);
  tasks_.emplace(reg.id, Task{reg.id, TaskState{TaskState::Running{}}, std::nullopt, reg.cancel_counter, reg.notifier});
  return reg;
}

std::optional<nlohmann::json> TaskManager::status(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  const Task& task = it->second;
  nlohmann::json record = {{"id", task.id}, {"status", task.state.text()}};
  if (std::holds_alternative<TaskState::Completed>(task.state.value)) {
    // A Completed task with no stored result reports a JSON null.
    record["result"] = task.result.value_or(nullptr);
  } else if (const auto* failed = std::get_if<TaskState::Failed>(&task.state.value)) {
    record["result"] = failed->message;
  }
  return record;
}

std::vector<nlohmann::json> TaskManager::all_statuses() {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> list;
  list.reserve(tasks_.size());
  // The map orders ids as strings, so "task_10000" is listed before "task_9999".
  for (const auto& [id, task] : tasks_) list.push_back({{"id", id}, {"status", task.state.text()}});
  return list;
}

bool TaskManager::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  // Only a Running task is counted, so each task's counter rises at most once through this path.
  if (it == tasks_.end() || !it->second.state.is_running()) return false;
  it->second.cancel_counter->fetch_add(1);
  it->second.state.value = TaskState::Cancelled{};
  it->second.notifier->notify_all();
  return true;
}

void TaskManager::complete(const std::string& id, nlohmann::json result) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  // No state check here: a task that was already Cancelled or Failed becomes Completed.
  it->second.state.value = TaskState::Completed{};
  it->second.result = std::move(result);
  it->second.notifier->notify_all();
}

}  // namespace quorvanel::mcp
