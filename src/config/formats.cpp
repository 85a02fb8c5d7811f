/*
 * Turns configuration text into the loader's nlohmann::json tree. parse dispatches on the format,
 * and the TOML, YAML and JSON readers here wrap their libraries. from_toml and from_yaml walk the
 * library's node tree recursively: tables and maps become objects, sequences become arrays, and
 * yaml_scalar decides the kind of each plain YAML scalar. Library parse errors are rethrown as
 * std::runtime_error, with the format name put before the library's message.
 */
#include "config/formats.h"

#include <cmath>
#include <regex>
#include <sstream>
#include <stdexcept>

// Makes toml++ report failures by throwing toml::parse_error, which parse_toml catches;
// toml::parse then returns a plain table.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

namespace quorvanel::config::formats {

using nlohmann::json;

// Each case returns, so control reaches the throw only for a value outside the six enumerators,
// such as one cast from an integer.
nlohmann::json parse(Format format, const std::string& text) {
  switch (format) {
    case Format::Toml:
      return parse_toml(text);
    case Format::Json:
      return parse_json(text);
    case Format::Yaml:
      return parse_yaml(text);
    case Format::Ini:
      return parse_ini(text);
    case Format::Ron:
      return parse_ron(text);
    case Format::Json5:
      return parse_json5(text);
  }
  throw std::runtime_error("unknown format");
}

namespace {

// Tables become objects keyed by their TOML keys and arrays keep element order; integers stay
// 64-bit integers, and floats, booleans and texts keep their kinds.
json from_toml(const toml::node& node) {
  if (auto* t = node.as_table()) {
    json out = json::object();
    for (auto&& [k, v] : *t) out[std::string(k.str())] = from_toml(v);
    return out;
  }
  if (auto* a = node.as_array()) {
    json out = json::array();
    for (auto&& v : *a) out.push_back(from_toml(v));
    return out;
  }
  if (auto* s = node.as_string()) return s->get();
  if (auto* i = node.as_integer()) return i->get();
  if (auto* f = node.as_floating_point()) return f->get();
  if (auto* b = node.as_boolean()) return b->get();
  // Dates and times are kept as their TOML text.
  std::ostringstream os;
  if (auto* d = node.as_date())
    os << d->get();
  else if (auto* t = node.as_time())
    os << t->get();
  else if (auto* dt = node.as_date_time())
    os << dt->get();
  // A node of none of the checked kinds leaves the stream empty and yields the empty text.
  return os.str();
}

// YAML 1.2 core schema for plain scalars.
json yaml_scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() == "!") return s;  // quoted: always text
  // The pattern's empty alternative makes an empty plain scalar null.
  static const std::regex null_re("^(~|null|Null|NULL|)$");
  static const std::regex bool_true("^(true|True|TRUE)$");
  static const std::regex bool_false("^(false|False|FALSE)$");
  static const std::regex int_re("^[-+]?[0-9]+$");
  static const std::regex oct_re("^0o[0-7]+$");
  static const std::regex hex_re("^0x[0-9a-fA-F]+$");
  static const std::regex float_re("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
  static const std::regex inf_re("^[-+]?(\\.inf|\\.Inf|\\.INF)$");
  static const std::regex nan_re("^(\\.nan|\\.NaN|\\.NAN)$");
  if (std::regex_match(s, null_re)) return nullptr;
  if (std::regex_match(s, bool_true)) return true;
  if (std::regex_match(s, bool_false)) return false;
  // Order matters: the integer patterns come before the float pattern, which also matches plain
  // digit runs, so "42" stays an integer while "42.0" becomes a float; "0x1F" gives 31.
  try {
    if (std::regex_match(s, int_re)) return std::stoll(s);
    if (std::regex_match(s, oct_re)) return std::stoll(s.substr(2), nullptr, 8);
    if (std::regex_match(s, hex_re)) return std::stoll(s.substr(2), nullptr, 16);
  } catch (const std::out_of_range&) {
    // Too wide for an integer: read it as a float below.
  }
  // Also reached for decimal integers too wide for stoll, so "99999999999999999999" becomes a
  // double near 1e20; a too-wide 0x or 0o literal matches neither pattern and stays text.
  if (std::regex_match(s, float_re) || std::regex_match(s, int_re)) return std::stod(s);
  if (std::regex_match(s, inf_re)) return s[0] == '-' ? -INFINITY : INFINITY;
  if (std::regex_match(s, nan_re)) return NAN;
  // Anything unmatched, such as "yes" or "1.2.3", stays text.
  return s;
}

json from_yaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return yaml_scalar(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& v : node) out.push_back(from_yaml(v));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        // A sequence or map used as a key is stored under its YAML dump; a repeated key overwrites
        // the earlier value.
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        out[key] = from_yaml(kv.second);
      }
      return out;
    }
  }
  // Reached only for a node type outside the five handled above.
  return nullptr;
}

}  // namespace

json parse_toml(const std::string& text) {
  try {
    toml::table t = toml::parse(text);
    return from_toml(t);
  } catch (const toml::parse_error& e) {
    throw std::runtime_error(std::string("TOML parse error: ") + std::string(e.description()));
  }
}

json parse_yaml(const std::string& text) {
  try {
    // Only the first document of a multi-document stream is used; an empty stream or a null first
    // document, as from an empty file, gives an empty table.
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.empty()) return json::object();
    json v = from_yaml(docs.front());
    if (v.is_null()) return json::object();
    if (!v.is_object()) throw std::runtime_error("YAML document is not a mapping");
    return v;
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("YAML parse error: ") + e.what());
  }
}

json parse_json(const std::string& text) {
  try {
    // A top-level array or scalar is valid JSON but is rejected below; that runtime_error is not a
    // json::exception, so it leaves unchanged.
    json v = json::parse(text);
    if (!v.is_object()) throw std::runtime_error("JSON document is not an object");
    return v;
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("JSON parse error: ") + e.what());
  }
}

}  // namespace quorvanel::config::formats
