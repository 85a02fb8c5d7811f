// The layered loader: sources added in order, each read into a value tree and merged
// key by key into the one before (tables merge member by member at every depth;
// anything else replaces). Used by Config::load.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanel::config::loader {

// Merges `overlay` into `base` in place.
void merge(nlohmann::json& base, const nlohmann::json& overlay);

// Reads one file source. The extension picks the format ("toml", "json", "yaml",
// "yml", "ini", "ron", "json5"); a path naming no file is tried again with each of
// those extensions appended. Returns nullopt when no file was found (or it could not be
// read) and the source is optional; throws std::runtime_error when a required file is
// missing or unreadable, or when any file found does not parse.
std::optional<nlohmann::json> read_file_source(const std::filesystem::path& path, bool required);

// Collects the environment source: variables whose lower-cased name starts with
// "<prefix>__" (lower-cased), nested at every "__", with their values parsed into
// booleans, integers, floats or texts. Throws std::runtime_error when a taken value
// is not valid UTF-8. `environ` entries are "NAME=value".
nlohmann::json environment_source(const std::vector<std::string>& environ, const std::string& prefix);

// Value parsing for environment variables: "true"/"false" in any case, then a signed
// 64-bit integer, then a float, else the text.
nlohmann::json parse_env_value(const std::string& value);

// The process environment as "NAME=value" entries.
std::vector<std::string> process_environment();

}  // namespace quorvanel::config::loader
