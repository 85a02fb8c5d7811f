// Typed reads of the members of a tokenizer.json component, shared by the readers of
// normalizers, pre-tokenizers and models. A member that is absent or null takes the
// default; one of the wrong type is a load error naming the component and the member.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvanel::embed::static_model::json_fields {

inline const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] inline void wrong_type(const std::string& component, const char* key, const char* expected) {
  throw Error(component + ": member \"" + key + "\" must be " + expected);
}

inline bool get_bool(const nlohmann::json& obj, const char* key, bool fallback, const std::string& component) {
  const auto* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) wrong_type(component, key, "a boolean");
  return v->get<bool>();
}

inline std::optional<std::string> get_string(const nlohmann::json& obj, const char* key, const std::string& component) {
  const auto* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(component, key, "a string");
  return v->get<std::string>();
}

// Whether `v` is an integer from 0 up (parsed JSON gives unsigned numbers; values built
// in code may be signed).
inline bool is_count(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

inline std::optional<std::uint64_t> get_count(const nlohmann::json& obj, const char* key,
                                              const std::string& component) {
  const auto* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!is_count(*v)) wrong_type(component, key, "a non-negative integer");
  return v->get<std::uint64_t>();
}

// The "type" member that names a component's kind.
inline std::string type_of(const nlohmann::json& obj, const std::string& what) {
  if (!obj.is_object()) throw Error(what + " must be an object");
  const auto* v = member(obj, "type");
  if (!v || !v->is_string()) throw Error(what + " has no \"type\"");
  return v->get<std::string>();
}

}  // namespace quorvanel::embed::static_model::json_fields
