/*
 * Builds the 2024-11-05 initialize result with a tools capability, listChanged false.
 */
#include "mcp/v2024.h"

#include "mcp/server_info.h"

namespace quorvanel::mcp::v2024 {

nlohmann::json handle_initialize() {
  return initialize_result("2024-11-05", nlohmann::json({{"tools", {{"listChanged", false}}}}));
}

}  // namespace quorvanel::mcp::v2024
