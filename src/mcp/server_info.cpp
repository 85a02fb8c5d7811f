/*
 * Builds the JSON for the "initialize" answer: the server's identity record, the instructions text
 * kept in the program's resources, and the result object that joins them with the caller's
 * protocol version and capabilities.
 */
#include "mcp/server_info.h"

#include "cli/cli.h"
#include "util/resources.h"

namespace quorvanel::mcp {

nlohmann::json server_info() {
  return {
      {"name", "quorvanel"},
      {"title", "Quorvanel Memory Server"},
      {"description", "Local-first persistent memory engine with BM25 + vector search for AI coding agents"},
      {"version", cli::kPackageVersion},
  };
}

std::string_view instructions() { return resources::get("mcp/instructions.md"); }

nlohmann::json initialize_result(std::string_view version, nlohmann::json capabilities) {
  // The capabilities are moved into the result, and the instructions view is copied into its own
  // string.
  return {
      {"protocolVersion", std::string(version)},
      {"serverInfo", server_info()},
      {"capabilities", std::move(capabilities)},
      {"instructions", std::string(instructions())},
  };
}

}  // namespace quorvanel::mcp
