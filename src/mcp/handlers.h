// The JSON-RPC dispatcher of the MCP server and the pieces every handler shares: the two
// response envelopes, the outcome of a tool, and the tool-result shape
// {"content": [{"type": "text", "text": ...}, ...]}.
//
// Both transports hand handle_rpc a method name and the params value they built (the
// request's "params" with its non-null "id" merged in, see mcp/call.h). handle_rpc is
// re-entrant: the HTTP transport runs it for several requests at once on the runtime's
// threads. It keeps no state of its own; what requests change lives in the Store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanel::storage {
class Store;
}

namespace quorvanel::mcp::handlers {

// {"id": id, "jsonrpc": "2.0", "result": result}
nlohmann::json jsonrpc_ok(const nlohmann::json& id, nlohmann::json result);

// {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"}
nlohmann::json jsonrpc_err(const nlohmann::json& id, std::int64_t code, const std::string& message);

// A JSON-RPC error a handler answers instead of a result.
struct RpcError {
  std::int64_t code;
  std::string message;
};

// What one tool or task method answers: its result value, or an error.
using Outcome = std::variant<nlohmann::json, RpcError>;

// {"type": "text", "text": text}
nlohmann::json text_content(const std::string& text);
// {"content": [text_content(t) for t in texts]}
nlohmann::json tool_result(const std::vector<std::string>& texts);
// A tool result of one text item.
nlohmann::json text_result(const std::string& text);

// The complete JSON-RPC response for one request, or null when no response is due
// (a notification the server knows). Never throws: every failure becomes an error
// response carrying the request id taken from params["id"].
nlohmann::json handle_rpc(const storage::Store& store, const std::string& method, const nlohmann::json& params);

// Gives the store a task registry when it has none yet. Call once before serving.
void install_task_registry(const storage::Store& store);

// The "tools/list" result: {"tools": [...]} with the nine tools in catalogue order.
nlohmann::json tools_list();

// The name of the git work tree that holds the process's working directory (the last
// component of `git rev-parse --show-toplevel`); nullopt when git cannot be started,
// fails, or prints nothing. Blocks on the child process.
std::optional<std::string> detect_project();

}  // namespace quorvanel::mcp::handlers
