/*
 * Looks up embedded files by exact path with a linear scan of all(), returning a view of the
 * stored bytes, and turns a missing file into an exception for get().
 */
#include "util/resources.h"

#include <stdexcept>
#include <string>

namespace quorvanel::resources {

std::optional<std::string_view> find(std::string_view path) {
  for (const Entry& e : all()) {
    if (path == e.path) return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
  }
  return std::nullopt;
}

std::string_view get(std::string_view path) {
  auto found = find(path);
  if (!found) throw std::logic_error("embedded resource missing: " + std::string(path));
  return *found;
}

}  // namespace quorvanel::resources
