// The knowledge-graph tools behind "tools/call" (kg_query, kg_scan, kg_scan_status) and
// the "tasks/send" method that starts a scan as a task. The dispatcher routes to these;
// each reads its arguments by the rules of mcp/arguments.h and answers a tool result or
// a JSON-RPC error. Safe to call from several threads at once.
#pragma once

#include <nlohmann/json.hpp>

#include "mcp/handlers.h"

namespace quorvanel::mcp::kg_tools {

// `arguments` is the tool call's "arguments" (null when absent).
handlers::Outcome kg_query(const storage::Store& store, const nlohmann::json& arguments);
handlers::Outcome kg_scan(const storage::Store& store, const nlohmann::json& arguments);
handlers::Outcome kg_scan_status(const storage::Store& store);

// `params` is the whole params value ("name" and "arguments" are read from it).
handlers::Outcome tasks_send(const storage::Store& store, const nlohmann::json& params);

}  // namespace quorvanel::mcp::kg_tools
