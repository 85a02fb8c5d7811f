// Texts and files the program carries whole (hook scripts, manifests, instructions,
// service templates), embedded at build time from the resources/ folder.
// Read-only and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvanel::resources {

struct Entry {
  const char* path;  // relative to resources/, with '/' separators
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file, sorted by path.
const std::vector<Entry>& all();

// The bytes of one embedded file, or nullopt when no such file was embedded.
std::optional<std::string_view> find(std::string_view path);

// As find(), but a missing file is a programming error: throws std::logic_error.
std::string_view get(std::string_view path);

}  // namespace quorvanel::resources
