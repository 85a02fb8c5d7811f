// The initialize result of MCP protocol version "2025-06-18".
#pragma once

#include <nlohmann/json.hpp>

namespace quorvanel::mcp::v2025_06 {

// A new result object on each call; cannot fail.
nlohmann::json handle_initialize();

}  // namespace quorvanel::mcp::v2025_06
