// The texts the background-service installer writes or hands to the service tools, for
// every platform. Pure functions, so each platform's texts can be checked anywhere; only
// the layer that runs them (daemon.cpp) depends on the platform it was built for.
#pragma once

#include <cstdint>
#include <string>

namespace quorvanel::cli::daemon {

// The systemd user unit "quorvanel.service" that runs `{program} mcp --port {port}`.
// A program path that systemd would split or expand (blanks, quotes, '\', '%', '$') is
// quoted and escaped so the unit still names that one file.
std::string systemd_unit(const std::string& installed_program, std::uint16_t port);

// The launchd property list "quorvanel.server.plist" (XML, text escaped).
std::string launchd_plist(const std::string& installed_program, std::uint16_t port);

// The data of the Windows Run value "Quorvanel": "{program} mcp --port {port}".
std::string windows_run_value(const std::string& installed_program, std::uint16_t port);

// PowerShell command texts (each handed to `powershell -Command` as one argument). Paths
// are put in single quotes with their quote characters doubled, so a folder such as
// "O'Brien" cannot end the string early.
std::string windows_register_command(const std::string& installed_program, std::uint16_t port);
std::string windows_start_command(const std::string& program, std::uint16_t port);
std::string windows_unregister_command();
// Both leave the process `own_pid` (the one running the command) alone.
std::string windows_stop_command(unsigned long own_pid);
std::string windows_status_command(unsigned long own_pid);

}  // namespace quorvanel::cli::daemon
