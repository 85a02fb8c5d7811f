// The initialize result of MCP protocol version "2025-11-25" (with the tasks capability).
#pragma once

#include <nlohmann/json.hpp>

namespace quorvanel::mcp::v2025_11 {

// A new result object on each call; cannot fail.
nlohmann::json handle_initialize();

}  // namespace quorvanel::mcp::v2025_11
