// Readers that turn a configuration file's text into the loader's value tree
// (nlohmann::json: tables are objects, and integers, floats, booleans, texts and
// arrays keep their kinds). TOML, YAML and JSON use their libraries; INI, RON and
// JSON5 are small readers of our own. Each throws std::runtime_error on malformed text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvanel::config::formats {

enum class Format { Toml, Json, Yaml, Ini, Ron, Json5 };

nlohmann::json parse(Format format, const std::string& text);

nlohmann::json parse_toml(const std::string& text);
nlohmann::json parse_yaml(const std::string& text);
nlohmann::json parse_json(const std::string& text);
nlohmann::json parse_ini(const std::string& text);
nlohmann::json parse_ron(const std::string& text);
nlohmann::json parse_json5(const std::string& text);

}  // namespace quorvanel::config::formats
