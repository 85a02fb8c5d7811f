// `daemon install|uninstall|status`: the per-user background service that runs the MCP
// server over HTTP (`mcp --port`): a systemd user unit on Linux, a launchd agent on macOS,
// a value of the current user's Run key on Windows. Runs synchronously on the calling
// thread, without the database; starts the platform's service tool as child processes and
// reports on standard output. The texts it writes come from daemon_texts.h.
#pragma once

#include <cstdint>
#include <string>

namespace quorvanel::cli::daemon {

// `action` is "install", "uninstall" or "status" (exact); anything else prints the usage
// line and succeeds. `program_path` is the file installed as the service's program.
// Throws quorvanel::Error when the service tool cannot be started (install, status), the
// Linux probe fails, HOME is not set, or a folder, copy or file write fails. Uninstall
// ignores the service tool's failures and missing files.
void run(const std::string& action, std::uint16_t port, const std::string& program_path);

enum class Platform { kLinux, kMacos, kWindows };

// As run(), but with the steps of `platform` whatever this program was built for, so the
// macOS and Windows steps can be driven on Linux against fake service tools.
void for_test_run_as(Platform platform, const std::string& action, std::uint16_t port, const std::string& program_path);

}  // namespace quorvanel::cli::daemon
