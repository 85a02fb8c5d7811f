// `daemon install|uninstall|status`: the per-user background service (systemd user
// unit, launchd agent, Windows Run entry). Runs synchronously, without the database.
// Throws quorvanel::Error.
#pragma once

#include <cstdint>
#include <string>

namespace quorvanel::cli::daemon {

void run(const std::string& action, std::uint16_t port, const std::string& program_path);

}  // namespace quorvanel::cli::daemon
