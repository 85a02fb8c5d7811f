/*
 * Builds the 2025-06-18 initialize result with a tools capability, listChanged false.
 */
#include "mcp/v2025_06.h"

#include "mcp/server_info.h"

namespace quorvanel::mcp::v2025_06 {

nlohmann::json handle_initialize() {
  return initialize_result("2025-06-18", nlohmann::json({{"tools", {{"listChanged", false}}}}));
}

}  // namespace quorvanel::mcp::v2025_06
