// Child processes of outside programs (git, ast-grep, systemctl, ...): started with an
// empty standard input, their standard output and error captured, and killed together
// with their process group when a deadline passes, so a hung tool cannot hang us.
// Blocking; safe to call from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel::process {

struct Options {
  // argv[0] is looked up on PATH when it holds no '/'.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Killed (process group, SIGKILL) when it runs longer.
  std::chrono::milliseconds deadline{std::chrono::minutes(10)};
  // Bytes fed to standard input; nullopt gives an empty (closed) standard input.
  std::optional<std::string> input;
  // Extra or replaced environment entries ("NAME=value"); a bare "NAME" removes it.
  std::vector<std::string> env;
  // Whether to capture standard error (otherwise it is discarded).
  bool capture_stderr = true;
};

struct Result {
  int exit_code = -1;  // -1 when ended by a signal or killed
  int signal = 0;      // the terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;

  bool success() const { return exit_code == 0 && !timed_out; }
};

// Runs the program to its end. Throws quorvanel::Error when it cannot be started at all
// (not found, not executable): the message is the operating system's, such as
// "No such file or directory (os error 2)".
Result run(const Options& options);

// Whether `program` can be started (found on PATH and executable).
bool can_start(const std::string& program);

// The full path `program` resolves to on PATH, when it does.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

}  // namespace quorvanel::process
