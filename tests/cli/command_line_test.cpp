// Drives the built binary: exit statuses, which stream carries what, and the texts of
// the command-line definition.
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "support/test_support.h"

namespace quorvanel {
namespace {

using testing::run_binary;

TEST(CommandLine, StatusesAndStreams) {
  testing::TempDir home;
  // HOME points at a fresh temporary directory, so the binary's data lands there.
  const std::vector<std::string> env = {"HOME=" + home.path().string()};
  // Each case gives the expected exit status and whether stdout and stderr are non-empty; usage
  // errors exit 2 with text only on stderr, while help and version exit 0 with text only on
  // stdout.
  const struct {
    std::vector<std::string> args;
    int status;
    bool stdout_has_text;
    bool stderr_has_text;
  } cases[] = {
      {{}, 2, false, true},  // empty command line: help on stderr
      {{"--version"}, 0, true, false},
      {{"-V"}, 0, true, false},
      {{"--help"}, 0, true, false},
      {{"help"}, 0, true, false},
      {{"help", "save"}, 0, true, false},
      {{"save", "--help"}, 0, true, false},
      {{"bogus"}, 2, false, true},
      {{"search", "q", "-l", "256"}, 2, false, true},
      {{"search", "q", "-l", "-1"}, 2, false, true},
      {{"search", "q", "-l", "x"}, 2, false, true},
      {{"search"}, 2, false, true},
      {{"daemon"}, 2, false, true},
      {{"setup", "-f"}, 2, false, true},
      {{"mcp", "-p", "65536"}, 2, false, true},
      {{"list", "--limit"}, 2, false, true},
  };
  for (const auto& c : cases) {
    std::string id;
    // The joined arguments label each failure through SCOPED_TRACE; an empty command line gives an
    // empty label.
    for (const auto& a : c.args) id += a + " ";
    SCOPED_TRACE(id);
    const auto r = run_binary(c.args, env);
    EXPECT_EQ(r.exit_code, c.status);
    // Only whether each stream is empty is checked, and the stream's text is printed when that
    // differs.
    EXPECT_EQ(!r.out.empty(), c.stdout_has_text) << r.out;
    EXPECT_EQ(!r.err.empty(), c.stderr_has_text) << r.err;
  }
}

TEST(CommandLine, VersionText) {
  const auto r = run_binary({"--version"});
  // Compared whole, the trailing newline included.
  EXPECT_EQ(r.out, "quorvanel 0.1.5 (be63292)\n");
}

TEST(CommandLine, HelpListsEverySubcommandInOrder) {
  const auto r = run_binary({"--help"});
  const char* order[] = {"save", "search", "list",  "stats",  "forget", "wipe", "seed",
                         "init", "doctor", "setup", "daemon", "mcp",    "scan", "install-model"};
  // Each search starts where the previous name was found, so the names must appear in this order.
  std::size_t pos = 0;
  for (const char* name : order) {
    // The leading newline and two spaces, plus the trailing space, match a name only as a whole
    // entry of the command list, so "init" cannot match inside "install-model".
    const auto found = r.out.find(std::string("\n  ") + name + " ", pos);
    ASSERT_NE(found, std::string::npos) << name;
    pos = found;
  }
  EXPECT_NE(r.out.find("Local-first persistent memory for AI coding agents"), std::string::npos);
  EXPECT_NE(r.out.find("Path to config file (TOML format)"), std::string::npos);
}

TEST(CommandLine, SubcommandHelpTexts) {
  const struct {
    const char* command;
    std::vector<const char*> texts;
  } cases[] = {
      {"save",
       {"Save a memory", "Memory content", "Memory type: decision|pattern|bug|architecture|workflow|fact",
        "Tags (comma-separated)", "Related files (comma-separated)", "Project name", "<CONTENT>", "<TYPE>"}},
      {"search", {"Search memories", "Search query", "Maximum results (default: 5)", "Memory type filter"}},
      {"list", {"List recent memories", "Maximum results (default: 10)"}},
      {"stats", {"Show memory statistics"}},
      {"forget", {"Delete a memory by ID", "Memory ID to delete"}},
      {"wipe", {"Delete all memories (with confirmation)", "Skip confirmation prompt", "-f,--force"}},
      {"seed", {"Seed community rules (idempotent, skips existing)"}},
      {"init", {"Initialize project: create data directory and test connection"}},
      {"doctor", {"Run diagnostics and health checks"}},
      {"setup",
       {"Interactive setup: auto-detect AI tools and configure MCP + hooks",
        "Force re-install hooks even if already configured"}},
      {"daemon",
       {"Install/Uninstall/Status as OS-native background service (systemd/launchd/autostart)",
        "Action: install, uninstall, or status", "Port for the HTTP server (default: 9092)",
        "Path to the quorvanel binary (auto-detected if omitted)"}},
      {"mcp",
       {"Start MCP server (stdio transport for Codex CLI)", "Optional: run as Streamable HTTP server on this port"}},
      {"scan", {"Scan a codebase and build knowledge graph", "Path to scan (default: current directory)"}},
      {"install-model",
       {"Download an embedding model from HuggingFace mirror", "Model ID (e.g. moka-ai/m3e-base)",
        "HuggingFace endpoint (default: https://", "Model revision (default: main)"}},
  };
  for (const auto& c : cases) {
    const auto r = run_binary({c.command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << c.command;
    // Substring checks, so an entry may be a fragment such as the opening text of the endpoint
    // default.
    for (const char* t : c.texts) EXPECT_NE(r.out.find(t), std::string::npos) << c.command << ": " << t;
  }
}

// The parsed record, for the defaults and the shapes the dispatcher relies on.
TEST(CommandLine, ParsedValues) {
  // cli::parse takes the whole argument vector with the program name first, so the lambda prepends
  // it.
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "quorvanel");
    return cli::parse(args);
  };
  {
    auto p = parse({"search", "q", "-l", "0"});
    ASSERT_TRUE(p.cli);
    // std::get throws if another command was parsed, which fails the test; a limit of 0 parses,
    // though 256 and -1 are rejected in the first test.
    EXPECT_EQ(std::get<cli::Search>(p.cli->command).limit, 0);
  }
  {
    auto p = parse({"daemon", "install"});
    ASSERT_TRUE(p.cli);
    const auto& d = std::get<cli::Daemon>(p.cli->command);
    EXPECT_EQ(d.port, 9092);
    EXPECT_FALSE(d.binary);
  }
  {
    auto p = parse({"mcp"});
    // port is optional, so leaving out -p stays distinct from --port 0.
    EXPECT_FALSE(std::get<cli::Mcp>(p.cli->command).port);
    p = parse({"mcp", "-p", "9092"});
    EXPECT_EQ(std::get<cli::Mcp>(p.cli->command).port, 9092);
    p = parse({"mcp", "--port", "0"});
    EXPECT_EQ(std::get<cli::Mcp>(p.cli->command).port, 0);
  }
  {
    auto p = parse({"install-model"});
    const auto& m = std::get<cli::InstallModel>(p.cli->command);
    EXPECT_EQ(m.model, "moka-ai/m3e-base");
    EXPECT_EQ(m.revision, "main");
    // The endpoint is checked only by its length.
    EXPECT_EQ(m.endpoint.size(), 21u);
  }
  {
    auto p = parse({"list", "--config", "c.toml"});
    // --config is global and may come before or after the subcommand.
    EXPECT_EQ(p.cli->config, "c.toml");
    EXPECT_EQ(std::get<cli::List>(p.cli->command).limit, 10);
    p = parse({"-c", "d.toml", "stats"});
    EXPECT_EQ(p.cli->config, "d.toml");
  }
  {
    auto p = parse({"save", "content", "-t", "", "-g", "a,,b "});
    const auto& s = std::get<cli::Save>(p.cli->command);
    // Parsing keeps the values as given: an empty type stays empty and the tags string is neither
    // split nor trimmed.
    EXPECT_EQ(s.type, "");
    EXPECT_EQ(s.tags, "a,,b ");
    // files stays empty when its option is not given.
    EXPECT_FALSE(s.files);
  }
  {
    auto p = parse({"wipe", "-f"});
    EXPECT_TRUE(std::get<cli::Wipe>(p.cli->command).force);
    p = parse({"setup", "--force"});
    EXPECT_TRUE(std::get<cli::Setup>(p.cli->command).force);
    p = parse({"scan"});
    EXPECT_FALSE(std::get<cli::Scan>(p.cli->command).path);
  }
}

TEST(CommandLine, InstallationCommandsDoNotCreateTheDataDirectory) {
  testing::TempDir home;
  const std::vector<std::string> env = {"HOME=" + home.path().string()};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"daemon", "bogus-action"}, {"install-model", "--endpoint", "http://127.0.0.1:1"}}) {
    // The exit status is not checked; only that no memory.db appears under the temporary home
    // afterwards.
    run_binary(args, env);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".quorvanel" / "memory.db")) << args[0];
  }
}

}  // namespace
}  // namespace quorvanel
