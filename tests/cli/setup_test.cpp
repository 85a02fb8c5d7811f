/*
 * Runs the built binary's setup command with a temporary HOME and checks what it writes for each
 * detected AI client. Clients are detected by their folders. Setup merges a quorvanel HTTP server
 * entry into each client's JSON, TOML or YAML file, installs hook scripts and settings for Codex
 * and Claude Code, and records the version in .quorvanel/.hooks_version. Tests cover a first run
 * and an unchanged second run, merging into existing files, and files that cannot be merged.
 * Others check the marker deciding whether clients are redone, user hooks surviving forced runs,
 * fatal versus non-fatal failures, and XDG_CONFIG_HOME.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Detection folders of the eight supported clients, relative to HOME; make_folders creates all of
// them.
constexpr const char* kAllClientFolders[] = {".codex",           ".claude",           ".cursor",       ".config/zed",
                                             ".config/opencode", ".codeium/windsurf", ".config/goose", ".gemini"};

const char* kEntry = "{\n  \"type\": \"http\",\n  \"url\": \"http://127.0.0.1:9092/\"\n}";

// Every setup run's output starts with this banner naming the absolute binary path.
std::string header() { return "Quorvanel Setup Wizard\n  Binary: " + testing::binary_path() + "\n\n"; }

// Prepends the setup subcommand and appends HOME plus a bare XDG_CONFIG_HOME, so the runner's own
// XDG_CONFIG_HOME takes no part in detection.
process::Result setup(const TempDir& home, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
  args.insert(args.begin(), "setup");
  env.push_back("HOME=" + home.path().string());
  env.push_back("XDG_CONFIG_HOME");
  return testing::run_binary(args, env);
}

void make_folders(const TempDir& home) {
  for (const char* f : kAllClientFolders) fs::create_directories(home.path() / f);
}

// Expected file for a client that had none: the given key holds a quorvanel object with type http
// and the 9092 loopback url, indented by two spaces.
std::string server_json(const char* key) {
  return std::string("{\n  \"") + key + "\": {\n    \"quorvanel\": {\n      \"type\": \"http\",\n      \"url\": " +
         "\"http://127.0.0.1:9092/\"\n    }\n  }\n}";
}

// Returns permission bits including setuid, setgid and sticky. The stat result is not checked, so
// a missing path yields 0 and fails any 0755 expectation.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Maps each regular file's path relative to root to its contents, so comparing two calls compares
// whole trees.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = testing::read_file(e.path());
  return files;
}

TEST(Setup, NoClientPrintsTheSupportedListAndWritesNothing) {
  TempDir home;
  auto r = setup(home);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, header() +
                       "No supported AI tools detected.\n"
                       "Supported: Codex, Claude Code, Cursor, Zed, OpenCode, Windsurf, Goose, Gemini CLI\n");
  // With no client folder, not even .quorvanel is created.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Setup, AllEightClientsGetTheirEntriesAndBothHookSets) {
  TempDir home;
  make_folders(home);
  auto r = setup(home);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Detected clients are listed first, each marked ○. Then each configured client gets one line,
  // and Codex and Claude Code get an extra hook line each.
  EXPECT_EQ(r.out, header() +
                       "  ○  Codex CLI\n  ○  Claude Code\n  ○  Cursor\n  ○  Zed\n  ○  OpenCode\n  ○  Windsurf\n"
                       "  ○  Goose\n  ○  Gemini CLI\n\n"
                       "  ✓ Codex CLI configured\n  ✓ hooks.codex.json + scripts installed\n"
                       "  ✓ Claude Code configured\n  ✓ Claude hooks + settings.json installed\n"
                       "  ✓ Cursor configured\n  ✓ Zed configured\n  ✓ OpenCode configured\n"
                       "  ✓ Windsurf configured\n  ✓ Goose configured\n  ✓ Gemini CLI configured\n"
                       "\n8 tool(s) configured. Restart your AI tools to apply.\n");
  const fs::path h = home.path();
  // A new config.toml starts with a blank line before the table.
  EXPECT_EQ(testing::read_file(h / ".codex/config.toml"),
            "\n[mcp_servers.quorvanel]\ntype = \"http\"\nurl = \"http://127.0.0.1:9092/\"\n");
  EXPECT_EQ(testing::read_file(h / ".claude/.mcp.json"), server_json("mcpServers"));
  EXPECT_EQ(testing::read_file(h / ".cursor/mcp.json"), server_json("mcpServers"));
  EXPECT_EQ(testing::read_file(h / ".config/zed/settings.json"), server_json("context_servers"));
  EXPECT_EQ(testing::read_file(h / ".config/opencode/opencode.json"), server_json("mcpServers"));
  EXPECT_EQ(testing::read_file(h / ".codeium/windsurf/mcp_config.json"), server_json("mcpServers"));
  EXPECT_EQ(testing::read_file(h / ".gemini/settings.json"), server_json("mcpServers"));
  EXPECT_EQ(testing::read_file(h / ".config/goose/config.yaml"),
            "extensions:\n  quorvanel:\n    name: quorvanel\n    type: http\n    url: \"http://127.0.0.1:9092/\"\n"
            "    enabled: true\n");
  EXPECT_EQ(testing::read_file(h / ".quorvanel/.hooks_version"), "0.1.5");

  std::vector<std::string> scripts;
  // All ten Codex hook scripts must be installed with mode 0755.
  for (const auto& e : fs::directory_iterator(h / ".codex/plugins/quorvanel/hooks/scripts")) {
    scripts.push_back(e.path().filename().string());
    EXPECT_EQ(mode_of(e.path()), 0755u) << e.path();
  }
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         "_json_extract.sh", "post-compact.sh", "post-tool-use.sh", "pre-compact.sh", "pre-tool-use.sh",
                         "prompt-submit.sh", "session-start.sh", "stop.sh", "subagent-start.sh", "subagent-stop.sh"}));
  EXPECT_TRUE(fs::is_regular_file(h / ".codex/plugins/quorvanel/hooks/hooks.codex.json"));
  for (const char* f : {"_json_extract.sh", "quorvanel-startup.sh", "quorvanel-post-tool.sh"})
    EXPECT_EQ(mode_of(h / ".claude/hooks" / f), 0755u) << f;
  const std::string hooks_dir = (h / ".claude/hooks").string();
  // Keys come out sorted, so PostToolUse precedes SessionStart and command precedes type; each
  // hook runs sh on the absolute script path.
  EXPECT_EQ(testing::read_file(h / ".claude/settings.json"),
            "{\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"command\": \"sh " +
                hooks_dir +
                "/quorvanel-post-tool.sh\",\n"
                "            \"type\": \"command\"\n          }\n        ],\n        \"matcher\": \"Edit|Write|Bash\"\n"
                "      }\n    ],\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
                "            \"command\": \"sh " +
                hooks_dir +
                "/quorvanel-startup.sh\",\n"
                "            \"type\": \"command\"\n          }\n        ]\n      }\n    ]\n  }\n}");

  // A second run with a current marker changes nothing at all.
  const auto before = snapshot(h);
  // The marker is backdated five hours so that any rewrite, even with identical text, would show
  // up as a changed modification time.
  fs::last_write_time(h / ".quorvanel/.hooks_version", fs::file_time_type::clock::now() - std::chrono::hours(5));
  const auto marker_time = fs::last_write_time(h / ".quorvanel/.hooks_version");
  r = setup(home);
  EXPECT_EQ(r.exit_code, 0);
  // With a current marker every client shows as (configured), and no configured lines or summary
  // follow.
  EXPECT_EQ(r.out, header() +
                       "  ✓ (configured)  Codex CLI\n  ✓ (configured)  Claude Code\n  ✓ (configured)  Cursor\n"
                       "  ✓ (configured)  Zed\n  ✓ (configured)  OpenCode\n  ✓ (configured)  Windsurf\n"
                       "  ✓ (configured)  Goose\n  ✓ (configured)  Gemini CLI\n\n");
  EXPECT_EQ(snapshot(h), before);
  EXPECT_EQ(fs::last_write_time(h / ".quorvanel/.hooks_version"), marker_time);
}

TEST(Setup, ExistingFilesKeepTheirOtherContent) {
  TempDir home;
  home.write(".cursor/mcp.json",
             "{\"zeta\": 1, \"mcpServers\": {\"other\": {\"command\": \"x\"}},\n \"alpha\": [1, 2]}\n");
  home.write(".config/zed/settings.json", "{\"theme\": \"One\", \"context_servers\": null}");
  home.write(".gemini/settings.json", " \n\t\n");
  home.write(".codex/config.toml", "model = \"o3\"");
  home.write(".config/goose/config.yaml", "extensions:\n  developer:\n    enabled: true");
  auto r = setup(home);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path h = home.path();
  // Merging rewrites JSON with sorted keys and two-space indent, so zeta moves last and alpha's
  // array spreads over lines. The other server stays beside quorvanel, and a null context_servers
  // becomes an object.
  EXPECT_EQ(
      testing::read_file(h / ".cursor/mcp.json"),
      "{\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n"
      "    },\n    \"quorvanel\": {\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:9092/\"\n    }\n"
      "  },\n  \"zeta\": 1\n}");
  EXPECT_EQ(testing::read_file(h / ".config/zed/settings.json"),
            "{\n  \"context_servers\": {\n    \"quorvanel\": {\n      \"type\": \"http\",\n      \"url\": "
            "\"http://127.0.0.1:9092/\"\n    }\n  },\n  \"theme\": \"One\"\n}");
  // A file holding only whitespace is treated as empty and gets the default content.
  EXPECT_EQ(testing::read_file(h / ".gemini/settings.json"), server_json("mcpServers"));
  // A config.toml without a final newline gets one before the table, with no blank line. The YAML
  // entry is added under the existing extensions map.
  EXPECT_EQ(testing::read_file(h / ".codex/config.toml"),
            "model = \"o3\"\n[mcp_servers.quorvanel]\ntype = \"http\"\nurl = \"http://127.0.0.1:9092/\"\n");
  EXPECT_EQ(testing::read_file(h / ".config/goose/config.yaml"),
            "extensions:\n  developer:\n    enabled: true\n  quorvanel:\n    name: quorvanel\n    type: http\n"
            "    url: \"http://127.0.0.1:9092/\"\n    enabled: true\n");
}

TEST(Setup, FilesThatCannotBeMergedAreLeftAloneAndTheOthersConfigured) {
  TempDir home;
  make_folders(home);
  struct Case {
    const char* file;
    const char* content;
    const char* client;
  };
  // Four JSON files that cannot be merged: a syntax error, a top-level array, mcpServers as a
  // string, and a top-level string.
  const std::vector<Case> cases = {
      {".cursor/mcp.json", "{\"mcpServers\": {\"a\": 1},, }", "Cursor"},
      {".gemini/settings.json", "[1, 2]", "Gemini CLI"},
      {".codeium/windsurf/mcp_config.json", "{\"mcpServers\": \"oops\"}", "Windsurf"},
      {".config/opencode/opencode.json", "\"just text\"", "OpenCode"},
  };
  for (const Case& c : cases) home.write(c.file, c.content);
  home.write(".claude/settings.json", "{\"hooks\": {\"SessionStart\": [}");
  auto r = setup(home);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const Case& c : cases) {
    EXPECT_EQ(testing::read_file(home.path() / c.file), c.content) << c.client;
    EXPECT_NE(r.err.find(std::string("  ⚠ ") + c.client + " skipped: " + (home.path() / c.file).string()),
              std::string::npos)
        << c.client << "\n"
        << r.err;
    EXPECT_EQ(r.out.find(std::string("  ✓ ") + c.client + " configured"), std::string::npos) << c.client;
  }
  EXPECT_EQ(testing::read_file(home.path() / ".claude/settings.json"), "{\"hooks\": {\"SessionStart\": [}");
  // Claude Code's invalid settings.json blocks only its hooks. The file stays as it was and a
  // warning goes to stderr. Its .mcp.json is still written, so Claude Code counts among the four
  // configured clients.
  EXPECT_NE(r.err.find("  ⚠ hook install failed for Claude Code: " + (home.path() / ".claude/settings.json").string() +
                       " is not valid JSON; it was left unchanged: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\n4 tool(s) configured."), std::string::npos) << r.out;  // Codex, Claude, Zed, Goose
  EXPECT_EQ(testing::read_file(home.path() / ".claude/.mcp.json"), server_json("mcpServers"));
}

TEST(Setup, OutdatedMarkerReconfiguresEveryClientWithoutDoublingEntries) {
  struct Case {
    const char* id;
    const char* marker;  // nullptr: no marker file
    bool force;
    bool reconfigure;
  };
  // A missing or older marker, or --force, triggers reconfiguration, and a marker padded with
  // blanks still counts as current. Codex and Goose already hold a quorvanel entry, and Cursor's
  // file contains the word only inside a value, yet all three are marked as present.
  const std::vector<Case> cases = {
      {"no marker", nullptr, false, true},
      {"older version", "0.1.4", false, true},
      {"current with blanks", " 0.1.5\n", false, false},
      {"current but forced", "0.1.5", true, true},
  };
  for (const Case& c : cases) {
    TempDir home;
    fs::create_directories(home.path() / ".claude");
    const std::string toml = "[mcp_servers.quorvanel]\ntype = \"http\"\nurl = \"http://127.0.0.1:9092/\"\n";
    const std::string goose = "extensions:\n  quorvanel:\n    name: mine\n";
    home.write(".codex/config.toml", toml);
    home.write(".config/goose/config.yaml", goose);
    home.write(".cursor/mcp.json", "{\"note\": \"quorvanel was here\"}");
    if (c.marker) home.write(".quorvanel/.hooks_version", c.marker);
    auto r = setup(home, c.force ? std::vector<std::string>{"--force"} : std::vector<std::string>{});
    ASSERT_EQ(r.exit_code, 0) << c.id << r.err;
    const char* mark = c.reconfigure ? "✓ (update available)" : "✓ (configured)";
    const std::string marks =
        std::string("  ") + mark + "  Codex CLI\n  ○  Claude Code\n  " + mark + "  Cursor\n  " + mark + "  Goose\n\n";
    EXPECT_EQ(r.out.substr(0, header().size() + marks.size()), header() + marks) << c.id;
    // Reconfiguring leaves the existing Codex and Goose entries as they were, even the Goose one
    // named mine, rather than adding a second.
    EXPECT_EQ(testing::read_file(home.path() / ".codex/config.toml"), toml) << c.id;
    EXPECT_EQ(testing::read_file(home.path() / ".config/goose/config.yaml"), goose) << c.id;
    EXPECT_EQ(fs::exists(home.path() / ".codex/plugins/quorvanel/hooks/scripts/stop.sh"), c.reconfigure) << c.id;
    // Only reconfiguration installs Codex hooks, and only then does stderr report the Codex entry
    // as skipped.
    EXPECT_EQ(r.err.find("codex: already configured, skipping") != std::string::npos, c.reconfigure) << c.id;
    // Reconfiguration counts Codex, Claude Code, Cursor and Goose; otherwise Claude Code is the
    // one.
    EXPECT_EQ(r.out.find(c.reconfigure ? "4 tool(s) configured." : "1 tool(s) configured.") != std::string::npos, true)
        << c.id << r.out;
    // Claude Code was configured in every run, so the marker is (re)written each time.
    EXPECT_EQ(testing::read_file(home.path() / ".quorvanel/.hooks_version"), "0.1.5") << c.id;
  }
}

TEST(Setup, RepeatedForcedSetupKeepsTheUsersClaudeHooks) {
  TempDir home;
  home.write(".claude/settings.json", R"({"model": "opus", "hooks": {
    "SessionStart": [{"hooks": [{"type": "command", "command": "echo mine"}]}],
    "PostToolUse": [{"matcher": "Read", "hooks": [{"type": "command", "command": "log-read"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]}})");
  // The second forced round must recognise the quorvanel hooks from the first instead of appending
  // them again.
  for (int round = 0; round < 2; ++round) ASSERT_EQ(setup(home, {"--force"}).exit_code, 0);
  const auto doc = nlohmann::json::parse(testing::read_file(home.path() / ".claude/settings.json"));
  EXPECT_EQ(doc["model"], "opus");
  const auto& hooks = doc["hooks"];
  EXPECT_EQ(hooks["Stop"], nlohmann::json::parse(R"([{"hooks": [{"type": "command", "command": "say done"}]}])"));
  const std::string dir = (home.path() / ".claude/hooks").string();
  // The user's own SessionStart and PostToolUse entries stay first and one quorvanel entry follows
  // each; Stop and model are untouched.
  EXPECT_EQ(hooks["SessionStart"], nlohmann::json::parse(R"([{"hooks": [{"type": "command", "command": "echo mine"}]},
      {"hooks": [{"type": "command", "command": "sh )" + dir +
                                                         R"(/quorvanel-startup.sh"}]}])"));
  EXPECT_EQ(hooks["PostToolUse"],
            nlohmann::json::parse(R"([{"matcher": "Read", "hooks": [{"type": "command", "command": "log-read"}]},
      {"matcher": "Edit|Write|Bash", "hooks": [{"type": "command", "command": "sh )" +
                                  dir + R"(/quorvanel-post-tool.sh"}]}])"));
}

TEST(Setup, AFailingEntryEndsTheRunAHookFailureDoesNot) {
  TempDir home;
  make_folders(home);
  fs::create_directories(home.path() / ".cursor/mcp.json");  // a folder where the file belongs
  home.write(".claude/hooks", "a file where the folder belongs");
  auto r = setup(home);
  // A folder in place of Cursor's mcp.json ends the run with status 1, while a file in place of
  // Claude Code's hooks folder only warns. The marker is not written, but Codex hooks installed
  // earlier stay.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  ✓ Claude Code configured\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Cursor configured"), std::string::npos);
  EXPECT_NE(r.err.find("  ⚠ hook install failed for Claude Code: cannot create " +
                       (home.path() / ".claude/hooks").string() + ": "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error: cannot read " + (home.path() / ".cursor/mcp.json").string() +
                       "\n\nCaused by:\n    Is a directory (os error 21)\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(home.path() / ".config/zed/settings.json"));  // later clients untouched
  EXPECT_FALSE(fs::exists(home.path() / ".quorvanel/.hooks_version"));
  EXPECT_TRUE(fs::exists(home.path() / ".codex/plugins/quorvanel/hooks/hooks.codex.json"));
}

TEST(Setup, ConfigFolderOnlyDecidesDetection) {
  TempDir home;
  TempDir xdg;
  fs::create_directories(xdg.path() / "zed");
  // A zed folder under XDG_CONFIG_HOME makes Zed detected, yet the entry is written to
  // HOME/.config/zed and the XDG folder stays empty.
  auto r = testing::run_binary({"setup"}, {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + xdg.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  ○  Zed\n"), std::string::npos) << r.out;
  EXPECT_EQ(testing::read_file(home.path() / ".config/zed/settings.json"), server_json("context_servers"));
  EXPECT_TRUE(fs::is_empty(xdg.path() / "zed"));
}

}  // namespace
}  // namespace quorvanel
