/*
 * Installs, removes or reports the per-user background service. `run_on` maps the action text to
 * one of three steps and dispatches to the Linux, macOS or Windows variant, chosen at compile time
 * or forced by tests. Install copies the program into a per-user folder by an atomic copy, writes
 * the service description built in daemon_texts, and drives the platform's service tool as a child
 * process. Uninstall runs the same tools while ignoring their failures, and status parses what the
 * tool prints. Each tool call has a two-minute deadline, and only a failure to start a tool
 * throws; nonzero exit statuses pass unchecked.
 */
#include "cli/daemon.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "cli/daemon_texts.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/text.h"

namespace quorvanel::cli::daemon {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr Platform kNative = Platform::kWindows;
#elif defined(__APPLE__)
constexpr Platform kNative = Platform::kMacos;
#else
constexpr Platform kNative = Platform::kLinux;
#endif

constexpr const char* kUnitName = "quorvanel.service";
constexpr const char* kUninstalled = "Quorvanel service uninstalled.";

// Used on Windows so the process listing for stop and status leaves out the quorvanel process
// running this very command.
unsigned long own_pid() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// Runs a service tool; a tool that cannot be started is an error, its status is not.
process::Result run_tool(std::vector<std::string> argv) {
  process::Options o;
  o.argv = std::move(argv);
  // Caps each service tool call at two minutes.
  o.deadline = std::chrono::minutes(2);
  return process::run(o);
}

// Runs a service tool whose outcome does not matter.
void run_tool_ignoring_failure(std::vector<std::string> argv) {
  // Swallows only quorvanel::Error; any other exception still propagates.
  try {
    run_tool(std::move(argv));
  } catch (const Error&) {
  }
}

fs::path home_from_env() {
  const char* home = std::getenv("HOME");
  if (!home) throw Error("environment variable not found: HOME");
  return fs::path(home);
}

// An already existing directory is not an error; a failure becomes an Error carrying the path and
// the OS message.
void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw Error(std::vector<std::string>{fmt::format("cannot create {}", dir.string()), fsutil::os_error(ec.value())});
}

// Copies the program into place as an executable. The copy goes through a rename, so
// a service still running the old copy keeps running, and installing from the installed
// copy itself leaves it whole.
void install_program(const std::string& program, const fs::path& destination, bool posix_mode) {
  fsutil::copy_file_atomic(program, destination);
  if (!posix_mode) return;
  std::error_code ec;
  // Replaces the copy's permission bits with rwxr-xr-x so the service manager can execute it;
  // skipped on Windows.
  fs::permissions(destination, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec)
    throw Error(std::vector<std::string>{fmt::format("cannot make {} executable", destination.string()),
                                         fsutil::os_error(ec.value())});
}

void say(std::initializer_list<const char*> lines) {
  for (const char* line : lines) std::cout << line << '\n';
}

// ---- Linux: systemd user unit ----

std::vector<std::string> systemctl(std::initializer_list<const char*> args) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void linux_install(std::uint16_t port, const std::string& program) {
  // A systemctl that cannot start and one that exits unsuccessfully both count as unavailable, and
  // both stop the install before any file is written.
  bool available = false;
  try {
    available = run_tool(systemctl({"--version"})).success();
  } catch (const Error&) {
  }
  if (!available) throw Error("systemd user services not available. Requires systemd (most Linux distros have it).");
  const fs::path home = home_from_env();
  const fs::path unit_dir = home / ".config/systemd/user";
  const fs::path bin_dir = home / ".local/bin";
  create_dirs(unit_dir);
  create_dirs(bin_dir);
  const fs::path installed = bin_dir / "quorvanel";
  install_program(program, installed, true);
  fsutil::write_file_atomic(unit_dir / kUnitName, systemd_unit(installed.string(), port));
  // daemon-reload must come first so systemd knows the newly written unit before enable and start
  // name it; the exit statuses of these calls are not checked.
  run_tool(systemctl({"daemon-reload"}));
  run_tool(systemctl({"enable", kUnitName}));
  run_tool(systemctl({"start", kUnitName}));
  say({"Quorvanel service installed (systemd user).", "  Status: systemctl --user status quorvanel",
       "  Logs:   journalctl --user -u quorvanel -f"});
}

void linux_uninstall() {
  // Stops before disabling and deleting the unit, then reloads so systemd drops the removed file;
  // a missing unit file is ignored through the error_code.
  run_tool_ignoring_failure(systemctl({"stop", kUnitName}));
  run_tool_ignoring_failure(systemctl({"disable", kUnitName}));
  const fs::path home = home_from_env();
  std::error_code ec;
  fs::remove(home / ".config/systemd/user" / kUnitName, ec);
  run_tool_ignoring_failure(systemctl({"daemon-reload"}));
  say({kUninstalled});
}

void linux_status() {
  const auto r = run_tool(systemctl({"is-active", kUnitName}));
  // systemctl prints the state word; only an exact trimmed "active" counts as running.
  say({text::trim(text::utf8_lossy(r.out)) == "active" ? "Status: running (systemd user service)"
                                                       : "Status: not running"});
}

// ---- macOS: launchd user agent ----

fs::path plist_path(const fs::path& home) { return home / "Library/LaunchAgents/quorvanel.server.plist"; }

void macos_install(std::uint16_t port, const std::string& program) {
  const fs::path home = home_from_env();
  const fs::path installed = home / ".local/bin/quorvanel";
  create_dirs(installed.parent_path());
  install_program(program, installed, true);
  create_dirs(plist_path(home).parent_path());
  fsutil::write_file_atomic(plist_path(home), launchd_plist(installed.string(), port));
  // The agent is loaded once the plist has been written.
  run_tool({"launchctl", "load", plist_path(home).string()});
  say({"Quorvanel service installed (launchd user agent).", "  Status: launchctl list | grep quorvanel",
       "  Logs:   tail -f /tmp/quorvanel.log"});
}

void macos_uninstall() {
  const fs::path home = home_from_env();
  run_tool_ignoring_failure({"launchctl", "unload", plist_path(home).string()});
  std::error_code ec;
  fs::remove(plist_path(home), ec);
  // Also deletes the copied program; failures of either removal are ignored.
  fs::remove(home / ".local/bin/quorvanel", ec);
  say({kUninstalled});
}

void macos_status() {
  const auto r = run_tool({"launchctl", "list"});
  // Counts as running when the agent label appears anywhere in launchctl's listing.
  say({text::utf8_lossy(r.out).find("quorvanel.server") != std::string::npos ? "Status: running (launchd user agent)"
                                                                             : "Status: not running"});
}

// ---- Windows: Run key of the current user ----

std::vector<std::string> powershell(std::string command) { return {"powershell", "-Command", std::move(command)}; }

void windows_install(std::uint16_t port, const std::string& program) {
  const char* appdata = std::getenv("APPDATA");
  // Falls back to the current directory when APPDATA is unset or not valid UTF-8.
  const fs::path base = appdata && text::is_valid_utf8(appdata) ? fs::path(appdata) : fs::path(".");
  const fs::path dir = base / "quorvanel";
  create_dirs(dir);
  const fs::path installed = dir / "quorvanel.exe";
  install_program(program, installed, false);
  // The Run key receives the installed copy; the immediate start launches `program` as it was
  // passed.
  run_tool(powershell(windows_register_command(installed.string(), port)));
  run_tool(powershell(windows_start_command(program, port)));
  say({"Quorvanel service installed (Windows registry autostart).", "  Runs on login and started now.",
       "  Uninstall: quorvanel daemon uninstall"});
}

void windows_uninstall() {
  run_tool_ignoring_failure(powershell(windows_unregister_command()));
  // Stops every process named quorvanel except the one running this uninstall.
  run_tool_ignoring_failure(powershell(windows_stop_command(own_pid())));
  say({kUninstalled});
}

void windows_status() {
  const auto r = run_tool(powershell(windows_status_command(own_pid())));
  const std::string ids = text::trim(text::utf8_lossy(r.out));
  // The status command prints the IDs of matching processes other than this one, so empty output
  // means none is running.
  if (ids.empty()) {
    say({"Status: not running"});
  } else {
    std::cout << "Status: running (PID: " << ids << ")\n";
  }
}

void run_on(Platform platform, const std::string& action, std::uint16_t port, const std::string& program) {
  enum class Action { kInstall, kUninstall, kStatus };
  Action what;
  if (action == "install") {
    what = Action::kInstall;
  } else if (action == "uninstall") {
    what = Action::kUninstall;
  } else if (action == "status") {
    what = Action::kStatus;
  } else {
    say({"Usage: quorvanel daemon <install|uninstall|status>"});
    return;
  }
  switch (platform) {
    case Platform::kLinux:
      if (what == Action::kInstall) return linux_install(port, program);
      if (what == Action::kUninstall) return linux_uninstall();
      return linux_status();
    case Platform::kMacos:
      if (what == Action::kInstall) return macos_install(port, program);
      if (what == Action::kUninstall) return macos_uninstall();
      return macos_status();
    case Platform::kWindows:
      if (what == Action::kInstall) return windows_install(port, program);
      if (what == Action::kUninstall) return windows_uninstall();
      return windows_status();
  }
}

}  // namespace

void run(const std::string& action, std::uint16_t port, const std::string& program_path) {
  run_on(kNative, action, port, program_path);
}

void for_test_run_as(Platform platform, const std::string& action, std::uint16_t port,
                     const std::string& program_path) {
  run_on(platform, action, port, program_path);
}

}  // namespace quorvanel::cli::daemon
