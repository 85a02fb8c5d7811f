// The dispatcher: routes the protocol methods, the nine tools and the task methods,
// and turns every failure into an error response carrying the request id.
#include "mcp/handlers.h"

#include <fmt/format.h>

#include "mcp/arguments.h"
#include "mcp/kg_tools.h"
#include "mcp/memory_tools.h"
#include "mcp/server_info.h"
#include "mcp/tasks.h"
#include "mcp/v2024.h"
#include "mcp/v2025_06.h"
#include "mcp/v2025_11.h"
#include "storage/store.h"
#include "util/error.h"

namespace quorvanel::mcp::handlers {

namespace {

// Dumps with a two-space indent for text a person reads. Bad UTF-8 is replaced, and any other dump
// failure yields an empty string rather than an exception leaving the dispatcher.
std::string pretty(const nlohmann::json& value) {
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

// Renders kSupportedVersions as a bracketed list of quoted strings for the refusal message; for
// two versions a and b it gives ["a", "b"].
std::string supported_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kSupportedVersions.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", kSupportedVersions[i]);
  }
  return out + "]";
}

Outcome initialize(const storage::Store& store, const nlohmann::json& params) {
  // The session starts before the version check, so a refused initialize still has one.
  std::string session;
  // A failure to start a session is swallowed. The session stays empty, and the empty string is
  // still recorded as current.
  try {
    session = store.start_session();
  } catch (const std::exception&) {
  }
  store.set_current_session(session);

  // A missing or non-string protocolVersion becomes "". That matches none of the three versions,
  // so it is refused with -32602 and the message quotes it as ''.
  std::string version = arguments::text(params, "protocolVersion").value_or("");
  if (version == "2025-11-25") return v2025_11::handle_initialize();
  if (version == "2025-06-18") return v2025_06::handle_initialize();
  if (version == "2024-11-05") return v2024::handle_initialize();
  return RpcError{-32602, fmt::format("Unsupported protocol version '{}'. Supported: {}", version, supported_list())};
}

// The task a task method names. A request that carries its own id has that id merged
// over params["id"], so a client names the task in "taskId" there; "id" still works for
// requests without an id of their own.
std::string task_id(const nlohmann::json& params) {
  if (auto id = arguments::text(params, "taskId")) return *id;
  return arguments::text(params, "id").value_or("");
}

// Without a task id, lists every task's status record; the list is an empty array when the store
// has no registry. With an id, answers that task's record or -32000.
Outcome tasks_status(const storage::Store& store, const nlohmann::json& params) {
  std::string id = task_id(params);
  auto tasks = store.tasks();
  if (id.empty()) {
    nlohmann::json list = nlohmann::json::array();
    if (tasks) {
      for (auto& record : tasks->all_statuses()) list.push_back(std::move(record));
    }
    return text_result(pretty(list));
  }
  std::optional<nlohmann::json> record = tasks ? tasks->status(id) : std::nullopt;
  if (!record) return RpcError{-32000, fmt::format("Task {} not found", id)};
  return text_result(pretty(*record));
}

// Cancelling needs an id. Both a missing registry and cancel returning false give the same -32000.
Outcome tasks_cancel(const storage::Store& store, const nlohmann::json& params) {
  std::string id = task_id(params);
  if (id.empty()) return RpcError{-32602, "tasks/cancel requires params.id"};
  auto tasks = store.tasks();
  if (!tasks || !tasks->cancel(id)) return RpcError{-32000, fmt::format("Task {} not found or already completed", id)};
  return text_result(fmt::format("Task {} cancelled", id));
}

// Only params["arguments"] is passed on, as null when it is absent or params is not an object;
// each handler applies its own defaults from there. A missing or unknown name gives -32601.
Outcome tools_call(const storage::Store& store, const nlohmann::json& params) {
  std::string name = arguments::text(params, "name").value_or("");
  nlohmann::json args = nullptr;
  if (params.is_object()) {
    auto it = params.find("arguments");
    if (it != params.end()) args = *it;
  }
  if (name == "memory_search") return memory_tools::memory_search(store, args);
  if (name == "memory_save") return memory_tools::memory_save(store, args);
  if (name == "memory_list") return memory_tools::memory_list(store, args);
  if (name == "memory_forget") return memory_tools::memory_forget(store, args);
  if (name == "memory_stats") return memory_tools::memory_stats(store);
  if (name == "memory_compact") return memory_tools::memory_compact(store, args);
  if (name == "kg_query") return kg_tools::kg_query(store, args);
  if (name == "kg_scan") return kg_tools::kg_scan(store, args);
  if (name == "kg_scan_status") return kg_tools::kg_scan_status(store);
  return RpcError{-32601, "Unknown tool: " + name};
}

// Folds a handler's Outcome into a response. An RpcError becomes the error envelope and a value
// becomes the result envelope, both with the same id.
nlohmann::json answer(const nlohmann::json& id, Outcome outcome) {
  if (auto* error = std::get_if<RpcError>(&outcome)) return jsonrpc_err(id, error->code, error->message);
  return jsonrpc_ok(id, std::move(std::get<nlohmann::json>(outcome)));
}

}  // namespace

// The id is read back out of params, where to_call merged it, so a request with no id is answered
// with id null.
nlohmann::json handle_rpc(const storage::Store& store, const std::string& method, const nlohmann::json& params) {
  nlohmann::json id = nullptr;
  if (params.is_object()) {
    auto it = params.find("id");
    if (it != params.end()) id = *it;
  }

  if (method == "ping") return jsonrpc_ok(id, nlohmann::json::object());
  if (method == "tools/list") return jsonrpc_ok(id, tools_list());
  // Only these two notifications get no response. Any other unknown method, a notification
  // included, is answered with -32601.
  if (method == "notifications/initialized" || method == "notifications/cancelled") return nullptr;
  if (method == "tools/call") return answer(id, tools_call(store, params));
  if (method == "initialize") return answer(id, initialize(store, params));
  if (method == "tasks/status") return answer(id, tasks_status(store, params));
  if (method == "tasks/cancel") return answer(id, tasks_cancel(store, params));
  if (method == "tasks/send") return answer(id, kg_tools::tasks_send(store, params));
  return jsonrpc_err(id, -32601, "Unknown: " + method);
}

// Installs a registry only when none exists, so a second call keeps the existing registry and its
// tasks.
void install_task_registry(const storage::Store& store) {
  if (!store.tasks()) store.set_tasks(std::make_shared<TaskManager>());
}

}  // namespace quorvanel::mcp::handlers
