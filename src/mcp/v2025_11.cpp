/*
 * Builds the 2025-11-25 initialize result, advertising an empty tasks capability beside tools
 * (listChanged false).
 */
#include "mcp/v2025_11.h"

#include "mcp/server_info.h"

namespace quorvanel::mcp::v2025_11 {

nlohmann::json handle_initialize() {
  return initialize_result("2025-11-25",
                           nlohmann::json({{"tasks", nlohmann::json::object()}, {"tools", {{"listChanged", false}}}}));
}

}  // namespace quorvanel::mcp::v2025_11
