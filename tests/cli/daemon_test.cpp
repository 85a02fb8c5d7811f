/*
 * Drives the daemon subcommand against a temporary home and a PATH whose only service tool is a
 * shell script that appends each call's arguments to a log, so tests can compare the exact
 * sequence of systemctl, launchctl or powershell calls. Linux cases run the built binary as a
 * child process with a controlled environment. The macOS and Windows cases call for_test_run_as
 * inside this process, so ScopedEnv must set PATH, HOME or APPDATA and the log variable first. The
 * text builders for unit files, property lists and PowerShell commands are checked directly,
 * including how they quote paths holding blanks, quotes and special characters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/daemon.h"
#include "cli/daemon_texts.h"
#include "support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A stand-in for systemctl, launchctl or powershell: records each call's arguments as
// one line and answers the version probe and the status queries.
constexpr const char* kFakeTool = R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_TOOL_LOG"
case "$*" in
  *--version*) exit "${FAKE_VERSION_STATUS:-0}" ;;
  *is-active*|list|*Select-Object*) printf '%s' "$FAKE_OUTPUT"; exit 3 ;;
esac
exit 0
)";

// Owns one temporary tree: home is the HOME given to the program, bin holds the scripted tool, log
// collects its calls, and program is a small script to install. Members initialise in declaration
// order, so dir must stay first because every path below is built from it.
struct ServiceSandbox {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path bin = dir.path() / "bin";
  fs::path log = dir.path() / "calls.log";
  // Written under build/, so it is a different file from the copy under home/.local/bin, and its
  // fixed text lets tests tell the copies apart by content.
  fs::path program = dir.write("build/quorvanel", "#!/bin/sh\necho program v1\n");

  // Passing a name other than the tool the platform looks for leaves that tool absent while bin
  // still exists on PATH.
  explicit ServiceSandbox(const char* tool = "systemctl") {
    fs::create_directories(home);
    add_tool(tool);
  }
  void add_tool(const char* name) const {
    // Mode 0755 is needed because the program reaches the script through a PATH lookup; without
    // the execute bit the lookup behaves like a missing tool.
    const fs::path p = dir.write("bin/" + std::string(name), kFakeTool);
    fs::permissions(p, fs::perms(0755));
  }
  // bin comes first on PATH so the script shadows any real tool, and extra entries go after the
  // three fixed ones, so index 0 is always PATH and tests may overwrite it. The no-HOME cases pass
  // a bare "HOME" entry with no '=' and expect the missing-variable error.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + home.string(),
                                  "FAKE_TOOL_LOG=" + log.string()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // An absent log means no tool call happened and yields an empty string rather than a read error;
  // forget_calls deletes the log so the next comparison covers only later calls.
  std::string calls() const { return fs::exists(log) ? testing::read_file(log) : ""; }
  void forget_calls() const { fs::remove(log); }
};

// Expected unit text for one ExecStart program and port. The program string goes in verbatim, so a
// caller passes it already quoted and escaped when the path needs that.
std::string unit_for(const std::string& program, const char* port) {
  return std::string(
             "[Unit]\nDescription=Quorvanel Memory Server (MCP)\nAfter=network.target\n\n[Service]\nExecStart=") +
         program + " mcp --port " + port +
         "\nRestart=on-failure\nRestartSec=2\nEnvironment=QUORVANEL_LOG=info\n\n[Install]\nWantedBy=default.target\n";
}

// Keeps only permission and special bits: a regular executable with st_mode 0100755 gives 0755.
// The stat result is not checked, so a missing file gives 0 from the zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DaemonLinux, InstallCopiesTheProgramWritesTheUnitAndStartsIt) {
  ServiceSandbox box;
  auto r = testing::run_binary({"daemon", "install", "--binary", box.program.string()}, box.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Quorvanel service installed (systemd user).\n"
            "  Status: systemctl --user status quorvanel\n"
            "  Logs:   journalctl --user -u quorvanel -f\n");
  // The version probe comes first, and daemon-reload, enable and start follow only after it
  // succeeds, each with --user so the per-user manager is addressed.
  EXPECT_EQ(
      box.calls(),
      "--user --version\n--user daemon-reload\n--user enable quorvanel.service\n--user start quorvanel.service\n");
  // Both targets are fixed relative to HOME: the program copy under .local/bin and the unit under
  // .config/systemd/user.
  const fs::path installed = box.home / ".local/bin/quorvanel";
  const fs::path unit = box.home / ".config/systemd/user/quorvanel.service";
  EXPECT_EQ(testing::read_file(installed), "#!/bin/sh\necho program v1\n");
  EXPECT_EQ(mode_of(installed), 0755u);
  // 9092 is the port used when --port is not given.
  EXPECT_EQ(testing::read_file(unit), unit_for(installed.string(), "9092"));

  // Again, with another port and a newer program: everything is replaced, once.
  testing::TempDir other;
  const fs::path v2 = other.write("quorvanel", "#!/bin/sh\necho program v2\n");
  r = testing::run_binary({"daemon", "install", "--port", "9100", "--binary", v2.string()}, box.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::read_file(unit), unit_for(installed.string(), "9100"));
  EXPECT_EQ(testing::read_file(installed), "#!/bin/sh\necho program v2\n");
  // Counting directory entries shows the reinstall overwrote the one unit file instead of adding a
  // second one.
  std::size_t units = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(unit.parent_path())) ++units;
  EXPECT_EQ(units, 1u);

  // Installing from the installed copy itself must not truncate it.
  r = testing::run_binary({"daemon", "install", "--binary", installed.string()}, box.env());
  // Matching content and mode after copying a file onto itself show that the copy step tolerates
  // identical source and destination paths.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::read_file(installed), "#!/bin/sh\necho program v2\n");
  EXPECT_EQ(mode_of(installed), 0755u);
}

TEST(DaemonLinux, InstallWithoutTheRunningProgramPathUsesItself) {
  ServiceSandbox box;
  auto r = testing::run_binary({"daemon", "install"}, box.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without --binary the program installs its own executable, so the installed size equals that of
  // the test binary.
  EXPECT_EQ(fs::file_size(box.home / ".local/bin/quorvanel"), fs::file_size(testing::binary_path()));
}

// Every failure must exit 1 with a single error line and an empty stdout, and it must leave home
// empty, so no program copy or unit may be written before the checks pass.
TEST(DaemonLinux, InstallFailuresWriteNothing) {
  struct Case {
    const char* id;
    bool with_tool;
    std::vector<std::string> extra_env;
    const char* want_err;
  };
  // FAKE_VERSION_STATUS sets the script's exit status for the --version probe, so a failing probe
  // and a missing tool must give the same message.
  const std::vector<Case> cases = {
      {"probe fails",
       true,
       {"FAKE_VERSION_STATUS=1"},
       "Error: systemd user services not available. Requires systemd (most Linux distros have it).\n"},
      {"no systemctl",
       false,
       {},
       "Error: systemd user services not available. Requires systemd (most Linux distros have it).\n"},
      {"no HOME", true, {"HOME"}, "Error: environment variable not found: HOME\n"},
  };
  for (const Case& c : cases) {
    // With with_tool false the script is installed under another name, so bin exists but holds no
    // systemctl.
    ServiceSandbox box(c.with_tool ? "systemctl" : "not-systemctl");
    std::vector<std::string> env = box.env(c.extra_env);
    if (!c.with_tool) env[0] = "PATH=" + box.bin.string();  // nothing else on the search path either
    auto r = testing::run_binary({"daemon", "install", "--binary", box.program.string()}, env);
    EXPECT_EQ(r.exit_code, 1) << c.id;
    EXPECT_EQ(r.err, c.want_err) << c.id;
    EXPECT_EQ(r.out, "") << c.id;
    EXPECT_TRUE(fs::is_empty(box.home)) << c.id;
  }
}

TEST(DaemonLinux, UninstallRemovesTheUnitButKeepsTheProgram) {
  ServiceSandbox box;
  ASSERT_EQ(testing::run_binary({"daemon", "install", "--binary", box.program.string()}, box.env()).exit_code, 0);
  box.forget_calls();
  for (int round = 0; round < 2; ++round) {  // the second time nothing is left to remove
    auto r = testing::run_binary({"daemon", "uninstall"}, box.env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Quorvanel service uninstalled.\n");
    // The order is stop, disable, then daemon-reload once the unit file is gone; the second round
    // shows uninstall is repeatable and still issues all three calls when nothing is installed.
    EXPECT_EQ(box.calls(), "--user stop quorvanel.service\n--user disable quorvanel.service\n--user daemon-reload\n");
    box.forget_calls();
  }
  EXPECT_FALSE(fs::exists(box.home / ".config/systemd/user/quorvanel.service"));
  // On Linux the program copy under .local/bin survives an uninstall, unlike on macOS below.
  EXPECT_TRUE(fs::exists(box.home / ".local/bin/quorvanel"));

  // Without HOME the service is still stopped and disabled before the error.
  auto r = testing::run_binary({"daemon", "uninstall"}, box.env({"HOME"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: environment variable not found: HOME\n");
  // Only the reload is absent, so HOME is resolved after stop and disable but before the reload.
  EXPECT_EQ(box.calls(), "--user stop quorvanel.service\n--user disable quorvanel.service\n");

  // A missing systemctl does not stop an uninstall either.
  std::vector<std::string> env = box.env();
  // With PATH pointing nowhere no tool can be started, yet uninstall still exits 0 and prints its
  // message.
  env[0] = "PATH=/nonexistent";
  r = testing::run_binary({"daemon", "uninstall"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Quorvanel service uninstalled.\n");
}

// The script exits 3 for every is-active query, so the verdict comes from the output alone. Output
// counts as running only if, after trimming surrounding whitespace, it is exactly "active": "
// active\n" passes, while "active\nactive\n" keeps an inner line break and fails.
TEST(DaemonLinux, StatusIsRunningOnlyForTheWordActive) {
  struct Case {
    const char* is_active_output;
    bool running;
  };
  ServiceSandbox box;
  for (const Case& c : std::vector<Case>{{"active", true},
                                         {"  active\n", true},
                                         {"inactive\n", false},
                                         {"activating\n", false},
                                         {"", false},
                                         {"active\nactive\n", false}}) {
    auto r = testing::run_binary({"daemon", "status"}, box.env({std::string("FAKE_OUTPUT=") + c.is_active_output}));
    EXPECT_EQ(r.exit_code, 0) << c.is_active_output;
    EXPECT_EQ(r.out, c.running ? "Status: running (systemd user service)\n" : "Status: not running\n")
        << c.is_active_output;
  }
  // rfind from position 0 checks that the log starts with the is-active query.
  EXPECT_EQ(box.calls().rfind("--user is-active quorvanel.service\n", 0), 0u);

  std::vector<std::string> env = box.env();
  // When systemctl cannot be started at all, status exits 1 with an Error: line, unlike uninstall.
  env[0] = "PATH=/nonexistent";
  auto r = testing::run_binary({"daemon", "status"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

// Action matching is exact and case-sensitive. Anything else, even with a trailing blank or empty,
// prints the usage line with exit 0 and touches neither the tool nor home.
TEST(Daemon, AnyOtherActionPrintsTheUsageLine) {
  ServiceSandbox box;
  for (const char* action : {"start", "Install", "STATUS", "uninstal", "status ", ""}) {
    auto r = testing::run_binary({"daemon", action}, box.env());
    EXPECT_EQ(r.exit_code, 0) << action;
    EXPECT_EQ(r.out, "Usage: quorvanel daemon <install|uninstall|status>\n") << action;
  }
  EXPECT_EQ(box.calls(), "");
  EXPECT_TRUE(fs::is_empty(box.home));
}

// A plain path is left bare. A path with a blank or special characters is wrapped in double
// quotes, with % and $ doubled, while {port} stays as written.
TEST(DaemonTexts, SystemdUnitNamesExactlyOneProgram) {
  EXPECT_EQ(cli::daemon::systemd_unit("/home/a/.local/bin/quorvanel", 9092),
            unit_for("/home/a/.local/bin/quorvanel", "9092"));
  // The largest port value is printed in full.
  EXPECT_EQ(cli::daemon::systemd_unit("/home/a/.local/bin/quorvanel", 65535),
            unit_for("/home/a/.local/bin/quorvanel", "65535"));
  // systemd would split at the blank and expand the specifier and the variable.
  EXPECT_EQ(cli::daemon::systemd_unit("/home/J Doe/100%/$X/{port}/quorvanel", 9092),
            unit_for("\"/home/J Doe/100%%/$$X/{port}/quorvanel\"", "9092"));
  // Inside the surrounding double quotes a backslash becomes two backslashes and a double quote
  // becomes backslash plus quote.
  EXPECT_EQ(cli::daemon::systemd_unit("/home/a\\b/q\"t", 1), unit_for("\"/home/a\\\\b/q\\\"t\"", "1"));
}

// The expected plist is a fixed head and tail around the program path, the only part that depends
// on the input.
TEST(DaemonTexts, LaunchdPropertyList) {
  const std::string want_head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>quorvanel.server</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n";
  const std::string want_tail =
      "        <string>mcp</string>\n"
      "        <string>--port</string>\n"
      "        <string>9100</string>\n"
      "    </array>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>/tmp/quorvanel.log</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>/tmp/quorvanel.log</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(cli::daemon::launchd_plist("/Users/a/.local/bin/quorvanel", 9100),
            want_head + "        <string>/Users/a/.local/bin/quorvanel</string>\n" + want_tail);
  // &, < and > in the path become &amp;, &lt; and &gt; so the XML stays well formed.
  EXPECT_EQ(cli::daemon::launchd_plist("/Users/R&D <x>/.local/bin/quorvanel", 9100),
            want_head + "        <string>/Users/R&amp;D &lt;x&gt;/.local/bin/quorvanel</string>\n" + want_tail);
}

TEST(DaemonTexts, WindowsCommands) {
  using namespace cli::daemon;
  const std::string exe = "C:\\Users\\ann\\AppData\\Roaming\\quorvanel\\quorvanel.exe";
  // The Run value is the bare path followed by the arguments, with no quoting.
  EXPECT_EQ(windows_run_value(exe, 9092), exe + " mcp --port 9092");
  EXPECT_EQ(windows_register_command(exe, 9092),
            "powershell -Command \"New-ItemProperty -Path HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run "
            "-Name Quorvanel -Value '" +
                exe + " mcp --port 9092' -PropertyType String -Force\"");
  // Start-Process gets the path in single quotes and the arguments as a list of quoted strings.
  EXPECT_EQ(windows_start_command("C:\\tools\\quorvanel.exe", 9100),
            "Start-Process -WindowStyle Hidden 'C:\\tools\\quorvanel.exe' -ArgumentList 'mcp','--port','9100'");
  EXPECT_EQ(windows_unregister_command(),
            "Remove-ItemProperty -Path HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run -Name Quorvanel "
            "-ErrorAction SilentlyContinue");
  // Both the stop and status commands drop the given process ID, so the caller is never matched by
  // the name filter.
  EXPECT_EQ(
      windows_stop_command(4242),
      "Get-Process quorvanel -ErrorAction SilentlyContinue | Where-Object { $_.Id -ne 4242 } | Stop-Process -Force");
  EXPECT_EQ(windows_status_command(4242),
            "Get-Process quorvanel -ErrorAction SilentlyContinue | Where-Object { $_.Id -ne 4242 } | "
            "Select-Object -ExpandProperty Id");

  // Quote characters in a folder name stay inside the strings.
  EXPECT_EQ(windows_start_command("C:\\Users\\O'Brien\\q.exe", 1),
            "Start-Process -WindowStyle Hidden 'C:\\Users\\O''Brien\\q.exe' -ArgumentList 'mcp','--port','1'");
  // The typographic right single quote is doubled like an ASCII one, and $ gains a backtick,
  // because the value sits in single quotes inside the double-quoted -Command string.
  EXPECT_EQ(
      windows_register_command("C:\\Users\\O\u2019Brien$x\\q.exe", 1),
      "powershell -Command \"New-ItemProperty -Path HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run "
      "-Name Quorvanel -Value 'C:\\Users\\O\u2019\u2019Brien`$x\\q.exe mcp --port 1' -PropertyType String -Force\"");
}

// Sets environment variables of this process for one test and puts them back.
class ScopedEnv {
 public:
  // Records the prior value, or its absence, before overwriting. Each call adds an entry, so
  // setting a name twice keeps two records.
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value.c_str(), 1);
  }
  // Restores in reverse order, so for a name set twice the value saved by the first set is applied
  // last and wins, giving back the state before the test.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs one daemon action in this process for the given platform with port 9092 and returns only
// what it wrote to stdout. gtest's capture handles one capture at a time, so calls must not nest.
std::string run_in_process(cli::daemon::Platform platform, const char* action, const std::string& program) {
  ::testing::internal::CaptureStdout();
  cli::daemon::for_test_run_as(platform, action, 9092, program);
  return ::testing::internal::GetCapturedStdout();
}

TEST(DaemonMacos, LaunchAgentIsLoadedAndUninstallRemovesTheProgramToo) {
  ServiceSandbox box("launchctl");
  ScopedEnv env;
  env.set("PATH", box.bin.string() + ":/usr/bin:/bin");
  env.set("HOME", box.home.string());
  env.set("FAKE_TOOL_LOG", box.log.string());
  const fs::path plist = box.home / "Library/LaunchAgents/quorvanel.server.plist";
  const fs::path installed = box.home / ".local/bin/quorvanel";

  EXPECT_EQ(run_in_process(cli::daemon::Platform::kMacos, "install", box.program.string()),
            "Quorvanel service installed (launchd user agent).\n"
            "  Status: launchctl list | grep quorvanel\n"
            "  Logs:   tail -f /tmp/quorvanel.log\n");
  EXPECT_EQ(testing::read_file(plist), cli::daemon::launchd_plist(installed.string(), 9092));
  EXPECT_EQ(mode_of(installed), 0755u);
  // The launchd install issues a single load of the plist and no version probe.
  EXPECT_EQ(box.calls(), "load " + plist.string() + "\n");

  // status reports running only when a listing line carries the quorvanel.server label; a listing
  // with only other labels reports not running.
  env.set("FAKE_OUTPUT", "PID\tStatus\tLabel\n-\t0\tcom.apple.x\n123\t0\tquorvanel.server\n");
  EXPECT_EQ(run_in_process(cli::daemon::Platform::kMacos, "status", ""), "Status: running (launchd user agent)\n");
  env.set("FAKE_OUTPUT", "PID\tStatus\tLabel\n-\t0\tcom.apple.x\n");
  EXPECT_EQ(run_in_process(cli::daemon::Platform::kMacos, "status", ""), "Status: not running\n");

  box.forget_calls();
  EXPECT_EQ(run_in_process(cli::daemon::Platform::kMacos, "uninstall", ""), "Quorvanel service uninstalled.\n");
  // Uninstall unloads the agent and then deletes both the plist and the installed program.
  EXPECT_EQ(box.calls(), "unload " + plist.string() + "\n");
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(installed));
}

TEST(DaemonWindows, RunValueCommandsAndTheOwnProcessIsLeftAlone) {
  ServiceSandbox box("powershell");
  ScopedEnv env;
  env.set("PATH", box.bin.string() + ":/usr/bin:/bin");
  // The install location comes from APPDATA, as Roaming/quorvanel/quorvanel.exe under it.
  env.set("APPDATA", (box.dir.path() / "Roaming").string());
  env.set("FAKE_TOOL_LOG", box.log.string());
  const fs::path installed = box.dir.path() / "Roaming/quorvanel/quorvanel.exe";
  // This test process's own ID; the stop and status commands must exclude it.
  const unsigned long pid = static_cast<unsigned long>(::getpid());

  EXPECT_EQ(run_in_process(cli::daemon::Platform::kWindows, "install", box.program.string()),
            "Quorvanel service installed (Windows registry autostart).\n"
            "  Runs on login and started now.\n"
            "  Uninstall: quorvanel daemon uninstall\n");
  EXPECT_EQ(testing::read_file(installed), testing::read_file(box.program));
  // Registration names the installed copy, while the start command names the source program passed
  // in.
  EXPECT_EQ(box.calls(), "-Command " + cli::daemon::windows_register_command(installed.string(), 9092) + "\n-Command " +
                             cli::daemon::windows_start_command(box.program.string(), 9092) + "\n");

  box.forget_calls();
  EXPECT_EQ(run_in_process(cli::daemon::Platform::kWindows, "uninstall", ""), "Quorvanel service uninstalled.\n");
  EXPECT_EQ(box.calls(), "-Command " + cli::daemon::windows_unregister_command() + "\n-Command " +
                             cli::daemon::windows_stop_command(pid) + "\n");
  // On Windows an uninstall leaves the installed copy in place.
  EXPECT_TRUE(fs::exists(installed));

  box.forget_calls();
  // Surrounding blank lines and padding are trimmed, so "\r\n 4321\r\n" reports PID 4321, and
  // empty output reports not running.
  env.set("FAKE_OUTPUT", "\r\n 4321\r\n");
  EXPECT_EQ(run_in_process(cli::daemon::Platform::kWindows, "status", ""), "Status: running (PID: 4321)\n");
  EXPECT_EQ(box.calls(), "-Command " + cli::daemon::windows_status_command(pid) + "\n");
  env.set("FAKE_OUTPUT", "");
  EXPECT_EQ(run_in_process(cli::daemon::Platform::kWindows, "status", ""), "Status: not running\n");
}

}  // namespace
}  // namespace quorvanel
