#include "mcp/arguments.h"

namespace quorvanel::mcp::arguments {

const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> text(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::uint64_t> count(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr) return std::nullopt;
  // The parser keeps integers it reads from the text apart from numbers written with a
  // fraction or an exponent, so 5.0 is a float here and does not count.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer()) {
    std::int64_t v = m->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

bool flag(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::optional<double> real(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

}  // namespace quorvanel::mcp::arguments
