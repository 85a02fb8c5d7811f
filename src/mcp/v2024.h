// The initialize result of MCP protocol version "2024-11-05".
#pragma once

#include <nlohmann/json.hpp>

namespace quorvanel::mcp::v2024 {

// A new result object on each call; cannot fail.
nlohmann::json handle_initialize();

}  // namespace quorvanel::mcp::v2024
