// `setup`: finds which of eight AI agent clients are installed for this user, shows which
// of them already know the server, and writes the MCP server entry (HTTP on
// 127.0.0.1:9092) into the configuration of each one that does not, or of all of them
// when forced or when the installed hooks are of another version. For Codex CLI and
// Claude Code it also installs the hook scripts (cli/hooks.h). Records the hook version
// in "~/.quorvanel/.hooks_version". Runs synchronously on the calling thread, without the
// database or the configuration; reports on standard output, warnings on standard error.
#pragma once

#include <filesystem>
#include <string>

namespace quorvanel::cli::setup_wizard {

// Throws quorvanel::Error when writing one client's entry fails (a folder, a read, a
// write); entries written before stay and later clients are not touched. A client file
// whose content the entry cannot be merged into without losing some of it (not JSON,
// not an object, the server key holding something else) is left alone and that client
// is reported as skipped on standard error. Hook failures are warnings.
void run(bool force);

// Whether `relative` below `home` exists, reads as UTF-8 text and mentions "quorvanel"
// anywhere (a text test, not a JSON parse).
bool check_json(const std::filesystem::path& home, const std::string& relative);

// The platform's per-user configuration folder joined with `name` (on Linux
// $XDG_CONFIG_HOME when it is an absolute path, else "~/.config"). Only detection uses
// it: entries are always written below "~/.config".
std::filesystem::path config_dir(const std::filesystem::path& home, const std::string& name);

}  // namespace quorvanel::cli::setup_wizard
