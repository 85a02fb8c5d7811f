// `setup`: detects the agent clients installed for this user, writes the MCP server
// entry into each one's configuration and installs hook scripts for Claude Code and
// Codex CLI. Runs synchronously, without the database. Throws quorvanel::Error.
#pragma once

namespace quorvanel::cli::setup_wizard {

void run(bool force);

}  // namespace quorvanel::cli::setup_wizard
