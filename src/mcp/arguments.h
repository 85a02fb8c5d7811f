// How every MCP handler reads its arguments. A value of the wrong JSON type never fails
// a call: it counts as absent, and the handler's default applies.
//   text  - only a JSON string;
//   count - only a JSON integer from 0 up (5.0, "5" and -1 are absent);
//   flag  - true only for the JSON literal true;
//   real  - any JSON number.
// Looking a member up in a value that is absent, null or not an object gives absent.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvanel::mcp::arguments {

// The member `key` of `value`, or nullptr when `value` is not an object, has no such
// member, or the member is null.
const nlohmann::json* member(const nlohmann::json& value, const char* key);

std::optional<std::string> text(const nlohmann::json& value, const char* key);
std::optional<std::uint64_t> count(const nlohmann::json& value, const char* key);
bool flag(const nlohmann::json& value, const char* key);
std::optional<double> real(const nlohmann::json& value, const char* key);

}  // namespace quorvanel::mcp::arguments
