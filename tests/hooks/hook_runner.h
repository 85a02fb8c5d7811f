// Runs the installed POSIX hook scripts with sh the way Codex CLI and Claude Code do:
// hook input on standard input, the server address in QUORVANEL_URL.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/hooks.h"
#include "support/test_support.h"
#include "util/process.h"

namespace quorvanel::testing {

// Which helper tools the scripts find on PATH.
enum class JsonTools { kAll, kJqOnly, kNeither };

class HookRunner {
 public:
  // Installs both hook sets below `home`.
  explicit HookRunner(std::filesystem::path home) : home_(std::move(home)) {
    ::testing::internal::CaptureStdout();
    cli::hooks::install(cli::hooks::kCodexCli, home_);
    cli::hooks::install(cli::hooks::kClaudeCode, home_);
    ::testing::internal::GetCapturedStdout();
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };

  // Runs a Codex CLI script ("session-start") or a Claude Code one ("claude/quorvanel-startup").
  Run run(const std::string& script, const std::string& input, const std::filesystem::path& cwd, const std::string& url,
          std::vector<std::string> env = {}, JsonTools tools = JsonTools::kAll) {
    const std::filesystem::path path = script.rfind("claude/", 0) == 0
                                           ? home_ / ".claude/hooks" / (script.substr(7) + ".sh")
                                           : home_ / ".codex/plugins/quorvanel/hooks/scripts" / (script + ".sh");
    process::Options o;
    o.argv = {"/bin/sh", path.string()};
    o.cwd = cwd;
    o.input = input;
    o.deadline = std::chrono::seconds(60);
    o.env = {"QUORVANEL_URL=" + url, "HOME=" + home_.string(), "QUORVANEL_SAVE_INTERVAL"};
    if (tools != JsonTools::kAll) o.env.push_back("PATH=" + limited_path(tools == JsonTools::kJqOnly).string());
    o.env.insert(o.env.end(), env.begin(), env.end());
    const auto r = process::run(o);
    return {r.exit_code, r.out, r.err};
  }

 private:
  // A folder with the programs the scripts use, without python3 (and without jq).
  std::filesystem::path limited_path(bool with_jq) {
    const std::filesystem::path dir = tools_.path() / (with_jq ? "jq-only" : "neither");
    if (std::filesystem::exists(dir)) return dir;
    std::filesystem::create_directories(dir);
    std::vector<std::string> names = {"sh",   "cat",  "head",  "cut",   "tr",      "sed",      "awk", "grep", "md5sum",
                                      "stat", "date", "touch", "mkdir", "dirname", "basename", "git", "curl"};
    if (with_jq) names.push_back("jq");
    for (const auto& n : names)
      if (auto p = process::find_on_path(n)) std::filesystem::create_symlink(*p, dir / n);
    return dir;
  }

  std::filesystem::path home_;
  TempDir tools_;
};

}  // namespace quorvanel::testing
