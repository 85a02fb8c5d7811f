/*
 * Checks the hook resources carried inside the program and the installer that writes them into a
 * home directory. Manifest tests parse the carried JSON with member order kept and compare each
 * event to kCodexEvents. Other tests scan every resource under hooks/ for line ends, run
 * shellcheck on the source scripts, and install into temporary homes for both platforms. The
 * kClaudeCode tests show that settings.json is merged only when its shape allows, that otherwise
 * an Error is thrown with the file unchanged, and that the generated commands survive home paths
 * holding blanks, quotes or shell syntax.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/hooks.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"
#include "util/error.h"
#include "util/process.h"
#include "util/resources.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One expected manifest event: a null matcher or status means the key must be absent, not empty.
struct Event {
  const char* name;
  const char* matcher;
  const char* script;
  const char* status;
};

// The order here is the required member order of the manifest's hooks object, since check_manifest
// walks this table by position.
const std::vector<Event> kCodexEvents = {
    {"SessionStart", nullptr, "session-start", "quorvanel: loading context"},
    {"UserPromptSubmit", nullptr, "prompt-submit", "quorvanel: recalling memories"},
    {"PreToolUse", "Edit|Write|Bash|exec_command|apply_patch", "pre-tool-use", nullptr},
    {"PostToolUse", "Edit|Write|Bash|exec_command|apply_patch|mcp__quorvanel__*", "post-tool-use",
     "quorvanel: saving observation"},
    {"PreCompact", nullptr, "pre-compact", "quorvanel: snapshotting context"},
    {"PostCompact", nullptr, "post-compact", "quorvanel: reloading memories"},
    {"SubagentStart", nullptr, "subagent-start", "quorvanel: loading for subagent"},
    {"SubagentStop", nullptr, "subagent-stop", "quorvanel: saving subagent observations"},
    {"Stop", nullptr, "stop", nullptr},
};

// Checks the manifest against the event table, member order included.
void check_manifest(const std::string& text, const std::string& command_prefix, const std::string& command_suffix) {
  // ordered_json keeps members in file order, whereas plain json would sort them, so key order can
  // be checked.
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 1u);
  const auto& hooks = doc.at("hooks");
  ASSERT_EQ(hooks.size(), kCodexEvents.size());
  std::size_t i = 0;
  for (const auto& [event, entries] : hooks.items()) {
    const Event& want = kCodexEvents[i++];
    EXPECT_EQ(event, want.name);
    ASSERT_EQ(entries.size(), 1u) << event;
    const auto& entry = entries[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    const std::vector<std::string> want_keys =
        want.matcher ? std::vector<std::string>{"matcher", "hooks"} : std::vector<std::string>{"hooks"};
    EXPECT_EQ(keys, want_keys) << event;
    if (want.matcher) EXPECT_EQ(entry["matcher"], want.matcher) << event;
    ASSERT_EQ(entry["hooks"].size(), 1u) << event;
    const auto& hook = entry["hooks"][0];
    std::vector<std::string> hook_keys;
    for (const auto& [k, v] : hook.items()) hook_keys.push_back(k);
    const std::vector<std::string> want_hook_keys = want.status
                                                        ? std::vector<std::string>{"type", "command", "statusMessage"}
                                                        : std::vector<std::string>{"type", "command"};
    EXPECT_EQ(hook_keys, want_hook_keys) << event;
    EXPECT_EQ(hook["type"], "command");
    // The command is prefix + script + suffix, e.g. sh
    // ${HOME}/.codex/plugins/quorvanel/hooks/scripts/ + stop + .sh.
    EXPECT_EQ(hook["command"], command_prefix + want.script + command_suffix) << event;
    if (want.status) EXPECT_EQ(hook["statusMessage"], want.status) << event;
  }
}

// Windows resources use CRLF, and dump emits LF only, so CRs are removed before comparing.
std::string without_cr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

TEST(HookTexts, CodexManifestsListTheNineEventsInOrder) {
  const std::string posix(resources::get("hooks/posix/codex/hooks.codex.json"));
  const std::string windows(resources::get("hooks/windows/codex/hooks.codex.json"));
  check_manifest(posix, "sh ${HOME}/.codex/plugins/quorvanel/hooks/scripts/", ".sh");
  check_manifest(windows, "powershell -NoProfile -File ${USERPROFILE}\\.codex\\plugins\\quorvanel\\hooks\\scripts\\",
                 ".ps1");
  // Same layout: two blanks per level, one member per line.
  EXPECT_EQ(posix, nlohmann::ordered_json::parse(posix).dump(2) + "\n");
  // dump(2) reproduces the text exactly only if the file uses two-space indentation and ends with
  // a single newline.
  EXPECT_EQ(without_cr(windows), nlohmann::ordered_json::parse(windows).dump(2) + "\n");
}

TEST(HookTexts, LineEndsMatchThePlatform) {
  std::size_t posix = 0, windows = 0;
  // Counts every carried resource whose path starts with hooks/, split into the windows subtree
  // and the rest.
  for (const resources::Entry& e : resources::all()) {
    const std::string path = e.path;
    if (path.rfind("hooks/", 0) != 0) continue;
    const std::string_view text(reinterpret_cast<const char*>(e.data), e.size);
    ASSERT_FALSE(text.empty()) << path;
    if (path.rfind("hooks/windows/", 0) == 0) {
      ++windows;
      // A Windows file must end in CRLF and have no LF without a CR just before it; i > 0 guards
      // the look-back for a leading LF.
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << path;
      for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << path << " has a bare line feed at " << i;
    } else {
      ++posix;
      // A POSIX file ends in LF and contains no CR anywhere.
      EXPECT_EQ(text.back(), '\n') << path;
      EXPECT_EQ(text.find('\r'), std::string_view::npos) << path;
    }
  }
  EXPECT_EQ(posix, 13u);    // helper, 9 Codex scripts, manifest, 2 Claude Code scripts
  EXPECT_EQ(windows, 13u);  // helper, 9 Codex scripts, manifest, 2 Claude Code scripts
}

TEST(HookTexts, PosixScriptsPassShellcheck) {
  const fs::path root = fs::path(QUORVANEL_SOURCE_DIR) / "resources/hooks/posix";
  // --external-sources with SCRIPTDIR lets shellcheck follow sourced helpers relative to each
  // script.
  std::vector<std::string> argv = {"shellcheck", "--shell=sh", "--external-sources", "--source-path=SCRIPTDIR"};
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".sh") argv.push_back(e.path().string());
  // Four fixed options plus 12 .sh files: of the 13 POSIX resources, the manifest is not a shell
  // script.
  ASSERT_EQ(argv.size(), 4u + 12u);
  auto r = process::run({argv});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(HookInstaller, CodexScriptsAndManifestAreWrittenAsCarried) {
  TempDir home;
  ::testing::internal::CaptureStdout();
  cli::hooks::install(cli::hooks::kCodexCli, home.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  ✓ hooks.codex.json + scripts installed\n");
  const fs::path dir = home.path() / ".codex/plugins/quorvanel/hooks";
  EXPECT_EQ(testing::read_file(dir / "hooks.codex.json"), resources::get("hooks/posix/codex/hooks.codex.json"));
  EXPECT_EQ(testing::read_file(dir / "scripts/_json_extract.sh"), resources::get("hooks/posix/_json_extract.sh"));
  EXPECT_EQ(testing::read_file(dir / "scripts/stop.sh"), resources::get("hooks/posix/codex/stop.sh"));

  // Other kinds have no hooks.
  TempDir other;
  // None of these kind values writes anything under the home, and out-of-range values such as -1
  // and 99 raise no error.
  for (int kind : {2, 3, 4, 5, 6, 7, -1, 99}) cli::hooks::install(kind, other.path());
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(HookInstaller, WindowsLayoutUsesPowerShellScripts) {
  TempDir home;
  ::testing::internal::CaptureStdout();
  // for_test_install_as forces the Windows layout regardless of the host.
  cli::hooks::for_test_install_as(cli::hooks::Platform::kWindows, cli::hooks::kCodexCli, home.path());
  cli::hooks::for_test_install_as(cli::hooks::Platform::kWindows, cli::hooks::kClaudeCode, home.path());
  ::testing::internal::GetCapturedStdout();
  const fs::path scripts = home.path() / ".codex/plugins/quorvanel/hooks/scripts";
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(scripts)) {
    ++n;
    EXPECT_EQ(e.path().extension(), ".ps1") << e.path();
  }
  // 10 = the helper plus nine event scripts, all .ps1; the manifest sits one level up.
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(testing::read_file(scripts / "_json_extract.ps1"), resources::get("hooks/windows/codex/_json_extract.ps1"));
  EXPECT_EQ(testing::read_file(home.path() / ".codex/plugins/quorvanel/hooks/hooks.codex.json"),
            resources::get("hooks/windows/codex/hooks.codex.json"));
  std::vector<std::string> claude;
  for (const auto& e : fs::directory_iterator(home.path() / ".claude/hooks")) claude.push_back(e.path().filename());
  std::sort(claude.begin(), claude.end());
  EXPECT_EQ(claude, (std::vector<std::string>{"quorvanel-post-tool.ps1", "quorvanel-startup.ps1"}));
  const auto settings = nlohmann::json::parse(testing::read_file(home.path() / ".claude/settings.json"));
  EXPECT_EQ(settings["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            "powershell -NoProfile -File " + (home.path() / ".claude/hooks/quorvanel-startup.ps1").string());
  EXPECT_EQ(settings["hooks"]["PostToolUse"][0]["hooks"][0]["command"],
            "powershell -NoProfile -File " + (home.path() / ".claude/hooks/quorvanel-post-tool.ps1").string());
}

TEST(HookInstaller, ClaudeSettingsThatCannotTakeTheEntriesAreLeftAlone) {
  struct Case {
    const char* id;
    const char* settings;
    const char* message_end;
  };
  // Each malformed shape must throw an Error whose message starts with the settings path, and the
  // file must keep its original bytes.
  const std::vector<Case> cases = {
      {"not JSON", "{\"hooks\": ", " is not valid JSON; it was left unchanged"},
      {"a list", "[]", " does not hold a JSON object; it was left unchanged"},
      {"hooks not an object", "{\"hooks\": [1]}", ": \"hooks\" is not an object; the file was left unchanged"},
      {"event not a list", "{\"hooks\": {\"PostToolUse\": {\"a\": 1}}}",
       ": \"hooks\".\"PostToolUse\" is not a list; the file was left unchanged"},
  };
  for (const Case& c : cases) {
    TempDir home;
    const fs::path settings = home.write(".claude/settings.json", c.settings);
    try {
      cli::hooks::install(cli::hooks::kClaudeCode, home.path());
      ADD_FAILURE() << c.id << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), settings.string() + c.message_end) << c.id;
    }
    EXPECT_EQ(testing::read_file(settings), c.settings) << c.id;
  }

  // Empty or blank settings are an empty object.
  TempDir home;
  // Whitespace-only content counts as an empty object, so afterwards the file holds only hooks
  // with two events.
  home.write(".claude/settings.json", "\n  \n");
  ::testing::internal::CaptureStdout();
  cli::hooks::install(cli::hooks::kClaudeCode, home.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  ✓ Claude hooks + settings.json installed\n");
  const auto doc = nlohmann::json::parse(testing::read_file(home.path() / ".claude/settings.json"));
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["hooks"].size(), 2u);
}

TEST(HookInstaller, ClaudeCommandsStillNameTheScriptInAHomeWithBlanksAndQuotes) {
  TempDir base;
  // The home name holds a blank, a single quote and a command substitution, all of which need
  // quoting for sh.
  const fs::path home = base.path() / "Jane O'Doe $(x)";
  fs::create_directories(home);
  ::testing::internal::CaptureStdout();
  cli::hooks::install(cli::hooks::kClaudeCode, home);
  cli::hooks::for_test_install_as(cli::hooks::Platform::kWindows, cli::hooks::kClaudeCode, base.path() / "C D");
  ::testing::internal::GetCapturedStdout();
  const auto settings = nlohmann::json::parse(testing::read_file(home / ".claude/settings.json"));
  const std::string command = settings["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  // The whole path is single-quoted for sh, and the inner quote is written as '\'' to close, add
  // an escaped quote, and reopen.
  EXPECT_EQ(command, "sh '" + base.path().string() + "/Jane O'\\''Doe $(x)/.claude/hooks/quorvanel-startup.sh'");
  // The client runs the command through a shell: it must start that very script.
  const std::string dead = "QUORVANEL_URL=http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  process::Options o{{"sh", "-c", command + " && echo ran"}};
  o.env = {dead, "HOME=" + home.string()};
  o.cwd = base.path();
  const auto r = process::run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_FALSE(fs::exists(base.path() / "x"));

  const auto windows = nlohmann::json::parse(testing::read_file(base.path() / "C D/.claude/settings.json"));
  // On Windows a path containing a blank is wrapped in double quotes after -File.
  EXPECT_EQ(
      windows["hooks"]["PostToolUse"][0]["hooks"][0]["command"],
      "powershell -NoProfile -File \"" + (base.path() / "C D/.claude/hooks/quorvanel-post-tool.ps1").string() + "\"");
}

// set_executable sets mode 0755, and for a missing file it throws an Error naming the path.
TEST(HookInstaller, SetExecutableNeedsAnExistingFile) {
  TempDir dir;
  const fs::path f = dir.write("x.sh", "echo\n");
  cli::hooks::set_executable(f);
  EXPECT_EQ(fs::status(f).permissions(), fs::perms(0755));
  try {
    cli::hooks::set_executable(dir.path() / "missing.sh");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot make " + (dir.path() / "missing.sh").string() + " executable");
  }
}

}  // namespace
}  // namespace quorvanel
