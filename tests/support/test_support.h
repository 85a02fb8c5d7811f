// Shared test fixtures: temporary directories and a driver for the built binary.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace quorvanel::testing {

// A fresh directory below the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` (parents created) and returns the full path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// Runs the built quorvanel binary with `args`. `env` entries ("NAME=value") are added
// to (or replace) the test's own environment; QUORVANEL_* variables of the test's
// environment are removed first so the run sees only what the test sets.
process::Result run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                           const std::optional<std::filesystem::path>& cwd = std::nullopt,
                           const std::optional<std::string>& input = std::nullopt);

// The path of the built binary.
std::string binary_path();

}  // namespace quorvanel::testing
