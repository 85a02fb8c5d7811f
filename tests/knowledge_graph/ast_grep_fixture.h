// Test fixtures for the scanner: put the real ast-grep (or a fake one) first on PATH for
// the test process, and collect the scanner's warnings.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.h"

// Own namespace: other test fixtures of the same executable have classes of the same
// names, and two inline definitions of one name would silently clash.
namespace quorvanel::testing::kg {

// Sets PATH for the lifetime of the object and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// The directory holding the pinned ast-grep. The npm package's native binary is used
// when it sits beside the launcher: the launcher goes through node on every run, which
// costs a quarter of a second, and the directory scan runs 62 processes.
inline std::string ast_grep_dir() {
  namespace fs = std::filesystem;
  const fs::path bin = QUORVANEL_DEPS_BIN;
  const fs::path native = bin.parent_path() / "@ast-grep" / "cli-linux-x64-gnu";
  if (fs::exists(native / "ast-grep")) return native.string();
  return bin.string();
}

// PATH with the pinned ast-grep first, git and the system tools after it.
inline std::string path_with_ast_grep() {
  const char* old = std::getenv("PATH");
  return ast_grep_dir() + ":" + (old ? old : "/usr/bin:/bin");
}

// Captures what one logger writes while the object lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target) : logger_(log::get(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    logger_->flush();
    return stream_.str();
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace quorvanel::testing::kg
