// Placeholder graph tools: they answer as a switched-off graph does, and say that the
// rest is not available yet when the graph is on. The scan tools replace this file.
#include "mcp/kg_tools.h"

#include "mcp/arguments.h"
#include "storage/store.h"

namespace quorvanel::mcp::kg_tools {

namespace {

constexpr const char* kDisabled = "Knowledge graph is disabled. Set [knowledge_graph] enabled = true in config.";

handlers::Outcome not_available(const char* what) {
  return handlers::RpcError{-32000, std::string(what) + " is not available yet"};
}

}  // namespace

handlers::Outcome kg_query(const storage::Store& store, const nlohmann::json&) {
  if (!store.kg().enabled()) return handlers::RpcError{-32000, kDisabled};
  return not_available("kg_query");
}

handlers::Outcome kg_scan(const storage::Store& store, const nlohmann::json&) {
  if (!store.kg().enabled()) return handlers::RpcError{-32000, kDisabled};
  return not_available("kg_scan");
}

handlers::Outcome kg_scan_status(const storage::Store& store) {
  return handlers::text_result(store.scan_running().load() ? "Scan is running..."
                                                           : "No scan running. Run kg_scan to start one.");
}

handlers::Outcome tasks_send(const storage::Store& store, const nlohmann::json& params) {
  std::string name = arguments::text(params, "name").value_or("");
  if (name != "kg_scan") return handlers::RpcError{-32602, "Unknown task: " + name};
  if (!store.kg().enabled()) return handlers::RpcError{-32000, "Knowledge graph is disabled"};
  return not_available("tasks/send");
}

}  // namespace quorvanel::mcp::kg_tools
