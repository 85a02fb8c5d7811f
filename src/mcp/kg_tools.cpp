// The knowledge-graph tools: kg_query, and the codebase scans started by kg_scan and
// "tasks/send" that run as background jobs registered in the task manager.
#include "mcp/kg_tools.h"

#include <atomic>

#include <fmt/format.h>

#include "knowledge_graph/queries.h"
#include "mcp/arguments.h"
#include "mcp/tasks.h"
#include "storage/store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace quorvanel::mcp::kg_tools {

using handlers::Outcome;
using handlers::RpcError;
using nlohmann::json;

namespace {

// The full disabled message, used by kg_query and the kg_scan tool; tasks/send answers with a
// shorter text.
constexpr const char* kDisabled = "Knowledge graph is disabled. Set [knowledge_graph] enabled = true in config.";

// Clears the scan flag however the job ends, so that one failed job cannot refuse every
// later scan until the server restarts.
class ScanFlagGuard {
 public:
  explicit ScanFlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
  // Runs when the inner block in scan_job closes, which is before the cancel check and complete().
  // So kg_scan_status already reports no scan while the result is being recorded.
  ~ScanFlagGuard() { flag_.store(false); }
  ScanFlagGuard(const ScanFlagGuard&) = delete;
  ScanFlagGuard& operator=(const ScanFlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Everything a background scan needs, copied whole into the spawned lambda. The Store is held by
// value and the registry and cancel counter by shared_ptr, so the job never refers back to the
// request's own objects.
struct ScanJob {
  std::string path;
  storage::Store store;
  std::string task_id;
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_counter;
  std::shared_ptr<TaskManager> tasks;
  bool force = false;
  bool with_message = false;
};

// Builds the task's result. A success gives {"ok": true, "symbols": n, "relations": m}, and any
// exception gives {"ok": false, "error": ...}, so even a failed scan completes its task.
json run_scan(const ScanJob& job) {
  // force first clears the graph rows for the project and branch detected from the scanned path,
  // not from the working directory.
  if (job.force) {
    const auto project = storage::detect_project_for_scan(job.path);
    const auto branch = storage::detect_git_branch(job.path);
    try {
      job.store.clear_kg(project, branch);
    } catch (const std::exception&) {
      // The scan still runs; it just finds the old cache rows.
    }
  }
  try {
    const auto [symbols, relations] = job.store.scan_codebase(job.path);
    json result = {{"ok", true}, {"symbols", symbols}, {"relations", relations}};
    // The message is added only for the kg_scan tool; for example, 120 symbols and 340 relations
    // give "Scanned 120 symbols, 340 relations".
    if (job.with_message) result["message"] = fmt::format("Scanned {} symbols, {} relations", symbols, relations);
    return result;
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", to_error(e).message()}};
  } catch (...) {
    return {{"ok", false}, {"error", "the scan ended abnormally"}};
  }
}

void scan_job(const ScanJob& job) {
  json result;
  {
    ScanFlagGuard guard(job.store.scan_running());
    result = run_scan(job);
  }
  // A cancelled task keeps its state and gets no result.
  if (job.cancel_counter->load() == 0) job.tasks->complete(job.task_id, std::move(result));
}

enum class Entry { kTool, kTasksSend };

// Shared by kg_scan and tasks/send; entry only picks the wording, whether the result carries a
// message, and the shape of the reply. path defaults to ".".
Outcome start_scan(const storage::Store& store, const json& arguments, Entry entry) {
  const bool tool = entry == Entry::kTool;
  const std::string path = arguments::text(arguments, "path").value_or(".");
  if (!store.kg().enabled()) return RpcError{-32000, tool ? kDisabled : "Knowledge graph is disabled"};
  bool expected = false;
  // The exchange sets the flag only if it was false, so when two calls race just one starts a scan
  // and the other gets -32001. From here on every exit must clear the flag: the catch below does
  // it if registration or spawning throws, and the guard in scan_job does it once the job has run.
  if (!store.scan_running().compare_exchange_strong(expected, true)) {
    return RpcError{-32001, tool ? "A scan is already in progress. Check kg_scan_status for progress."
                                 : "A scan is already in progress"};
  }
  // Aggregate order is path, store, task_id, cancel_counter, tasks, force, with_message. The id
  // and counter stay empty until registration fills them.
  ScanJob job{path, store, {}, {}, store.tasks(), arguments::flag(arguments, "force"), tool};
  try {
    if (!job.tasks) {
      // The transports install the registry; a caller that did not still gets one.
      store.set_tasks(std::make_shared<TaskManager>());
      job.tasks = store.tasks();
    }
    auto reg = job.tasks->register_task();
    job.task_id = reg.id;
    job.cancel_counter = reg.cancel_counter;
    // The lambda captures a copy of the whole job, so the thread keeps its own Store, registry and
    // counter after this call returns.
    runtime::spawn([job] { scan_job(job); });
  } catch (...) {
    store.scan_running().store(false);
    throw;
  }
  if (tool) {
    return handlers::text_result(
        fmt::format("Task {}: scan started. Use tasks/send to query or kg_scan_status to check.", job.task_id));
  }
  // tasks/send answers with the new task's status record pretty-printed. It falls back to "Task
  // <id> created" when no record is found, and to empty text if dumping fails.
  const auto status = job.tasks->status(job.task_id);
  std::string text = fmt::format("Task {} created", job.task_id);
  if (status) {
    try {
      text = status->dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
      text.clear();
    }
  }
  return handlers::text_result(text);
}

}  // namespace

// All arguments are read before the enabled check. direction defaults to "both" and is parsed by
// parse_direction, while predicate and project stay optional.
Outcome kg_query(const storage::Store& store, const json& args) {
  const std::string mode = arguments::text(args, "mode").value_or("");
  const std::string entity = arguments::text(args, "entity").value_or("");
  const std::string target = arguments::text(args, "target").value_or("");
  const std::optional<std::string> predicate = arguments::text(args, "predicate");
  const std::string direction = arguments::text(args, "direction").value_or("both");
  const std::optional<std::string> project = arguments::text(args, "project");

  if (!store.kg().enabled()) return RpcError{-32000, kDisabled};
  // path mode needs both entity and target. A store exception gives -32000 with "Query failed",
  // and a query that returns no path gives a separate -32000.
  if (mode == "path") {
    if (entity.empty()) return RpcError{-32002, "kg_query mode='path' requires 'entity'"};
    if (target.empty()) return RpcError{-32002, "kg_query mode='path' requires 'target'"};
    std::optional<std::vector<std::string>> path;
    try {
      path = store.kg_query_path(entity, target, project);
    } catch (const std::exception& e) {
      return RpcError{-32000, fmt::format("Query failed: {}", to_error(e).message())};
    }
    if (!path) return RpcError{-32000, fmt::format("No path found between '{}' and '{}'", entity, target)};
    return handlers::text_result(knowledge_graph::format_path(*path));
  }
  // subgraph is answered exactly like neighbors, and the missing-entity message names neighbors in
  // both cases.
  if (mode == "neighbors" || mode == "subgraph") {
    if (entity.empty()) return RpcError{-32002, "kg_query mode='neighbors' requires 'entity'"};
    try {
      const auto rows =
          store.kg_query_neighbors(entity, predicate, knowledge_graph::parse_direction(direction), project);
      return handlers::text_result(knowledge_graph::format_neighbors(entity, rows));
    } catch (const std::exception& e) {
      return RpcError{-32000, fmt::format("Query failed: {}", to_error(e).message())};
    }
  }
  // An unknown or empty mode ends here with -32002.
  return RpcError{-32002, fmt::format("kg_query: unknown mode '{}' (try 'neighbors' or 'path')", mode)};
}

Outcome kg_scan(const storage::Store& store, const json& args) { return start_scan(store, args, Entry::kTool); }

// Reports only whether the scan flag is set, with no progress and no task id.
Outcome kg_scan_status(const storage::Store& store) {
  return handlers::text_result(store.scan_running().load() ? "Scan is running..."
                                                           : "No scan running. Run kg_scan to start one.");
}

// Only "kg_scan" is a known task name. Its arguments come from params["arguments"], taken as null
// when absent or null, and start_scan reads them with the same defaults as the tool.
Outcome tasks_send(const storage::Store& store, const json& params) {
  const std::string name = arguments::text(params, "name").value_or("");
  if (name != "kg_scan") return RpcError{-32602, fmt::format("Unknown task: {}", name)};
  const json* args = arguments::member(params, "arguments");
  return start_scan(store, args ? *args : json(), Entry::kTasksSend);
}

}  // namespace quorvanel::mcp::kg_tools
