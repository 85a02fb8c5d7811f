// The six memory tools behind "tools/call". Each reads its arguments by the rules of
// mcp/arguments.h (`arguments` is the call's "arguments", null when absent), runs one
// Store operation and answers its text items, or -32000 with the tool's prefix ("Save
// failed: ", ...) and the store error's top message. memory_search and memory_save also
// record an observation in the background. Safe to call from several threads at once.
//
// The texts are read by agents and hook scripts; their layout is fixed.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "mcp/handlers.h"
#include "storage/records.h"

namespace quorvanel::knowledge_graph {
struct Triple;
}

namespace quorvanel::mcp::memory_tools {

handlers::Outcome memory_search(const storage::Store& store, const nlohmann::json& arguments);
handlers::Outcome memory_save(const storage::Store& store, const nlohmann::json& arguments);
handlers::Outcome memory_list(const storage::Store& store, const nlohmann::json& arguments);
handlers::Outcome memory_forget(const storage::Store& store, const nlohmann::json& arguments);
handlers::Outcome memory_stats(const storage::Store& store);
handlers::Outcome memory_compact(const storage::Store& store, const nlohmann::json& arguments);

// "[type] content id=ID  tags:a,b imp:3 at:TIME src:FILE proj:NAME"
std::string memory_line(const storage::Memory& memory);
// "[type] content (score=0.50) id=ID  tags:... proj:NAME", then one
// "\n  └─ kg: s --[p]--> o" line per triple.
std::string search_line(const storage::SearchResult& hit, const std::vector<knowledge_graph::Triple>& triples);
// The memory_stats text.
std::string stats_text(const storage::DbStats& stats);
// "a, b ,c" -> {"a", "b", "c"}; empty pieces stay ("" -> {""}).
std::vector<std::string> split_tags(const std::string& text);

}  // namespace quorvanel::mcp::memory_tools
