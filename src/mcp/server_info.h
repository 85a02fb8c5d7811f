// What the server tells a client about itself in "initialize": the protocol versions it
// speaks, its description and the instructions text for the agent. Shared by the three
// protocol-version modules (v2024, v2025_06, v2025_11), which differ only in the version
// they name and the capabilities they announce.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvanel::mcp {

// Supported protocol versions, newest first; the refusal message lists them in this order.
inline constexpr std::array<std::string_view, 3> kSupportedVersions = {"2025-11-25", "2025-06-18", "2024-11-05"};

// {"description", "name", "title", "version"}
nlohmann::json server_info();

// The instructions text for agents, carried whole in the program.
std::string_view instructions();

// The initialize result for `version` with `capabilities`.
nlohmann::json initialize_result(std::string_view version, nlohmann::json capabilities);

}  // namespace quorvanel::mcp
