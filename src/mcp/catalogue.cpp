// The "tools/list" answer. It only describes the tools: the handlers read and default
// their arguments by the rules of mcp/arguments.h, not by these schemas.
#include <initializer_list>
#include <utility>

#include "mcp/handlers.h"

namespace quorvanel::mcp::handlers {

namespace {

using Property = std::pair<const char*, const char*>;  // name, JSON Schema type

// Builds one catalogue entry. Each property carries only its JSON type, so defaults, ranges and
// enums are never advertised to clients.
nlohmann::json tool(const char* name, const char* description, std::initializer_list<Property> properties,
                    std::initializer_list<const char*> required) {
  // Starts as an explicit empty object, so a tool with no properties, such as memory_stats, still
  // emits "properties": {} rather than null.
  nlohmann::json props = nlohmann::json::object();
  for (const auto& [prop, type] : properties) props[prop] = {{"type", type}};
  // Also an explicit array, so an empty required list comes out as [] rather than null.
  nlohmann::json req = nlohmann::json::array();
  for (const char* r : required) req.push_back(r);
  return {
      {"name", name},
      {"description", description},
      {"inputSchema", {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}}},
  };
}

}  // namespace

// Clients see the tools in this order. These are the same nine names that tools_call routes, so a
// tool added here also needs a branch there.
nlohmann::json tools_list() {
  nlohmann::json tools = nlohmann::json::array({
      tool("memory_search", "Semantic search with RRF fusion (vec0 KNN + FTS5 BM25)",
           {{"query", "string"}, {"limit", "number"}, {"type", "string"}}, {"query"}),
      tool("memory_save", "Save with optional dry_run preview, auto-detects project from git",
           {{"content", "string"},
            {"type", "string"},
            {"tags", "string"},
            {"source_file", "string"},
            {"project", "string"},
            {"dry_run", "boolean"}},
           {"content"}),
      tool("memory_list", "List memories, optionally filtered by type",
           {{"limit", "number"}, {"type", "string"}, {"offset", "number"}}, {}),
      tool("memory_forget", "Delete", {{"id", "string"}}, {"id"}),
      tool("memory_stats", "Stats", {}, {}),
      tool("memory_compact", "Deduplicate memories (exact or semantic) and reclaim disk space", {{"mode", "string"}},
           {}),
      tool("kg_query", "Query knowledge graph: neighbors, shortest path, or subgraph",
           {{"mode", "string"},
            {"entity", "string"},
            {"target", "string"},
            {"predicate", "string"},
            {"direction", "string"},
            {"project", "string"}},
           {"mode"}),
      tool("kg_scan",
           "Scan codebase with optional file watching. If watch=true, starts file watcher after scan completes.",
           {{"path", "string"}, {"watch", "boolean"}, {"force", "boolean"}}, {"path"}),
      tool("kg_scan_status", "Check if a background scan is running", {}, {}),
  });
  // The list is wrapped under "tools" because the tools/list result must be an object; handle_rpc
  // places it unchanged under "result".
  return {{"tools", std::move(tools)}};
}

}  // namespace quorvanel::mcp::handlers
