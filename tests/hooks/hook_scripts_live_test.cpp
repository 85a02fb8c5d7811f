// The POSIX hook scripts against the real server: `quorvanel mcp --port` on a free
// loopback port with its own home and data folder, real curl, git, python3 and jq, and
// once more with python3 and jq out of reach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hooks/hook_runner.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"
#include "util/process.h"

// Declared by hand so the constructor can copy the test process's environment into the server's.
extern char** environ;

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// `quorvanel mcp --port N`, stopped with the object.
class Server {
 public:
  // The port is picked before the fork so the parent already knows the URL it will poll.
  explicit Server(const fs::path& home) : port_(testing::free_loopback_port()) {
    std::vector<std::string> env;
    // Any inherited QUORVANEL* or HOME variable is dropped, so the server sees only the home, data
    // folder and disabled embedding backend set below.
    for (char** e = environ; e && *e; ++e)
      if (std::string(*e).rfind("QUORVANEL", 0) != 0 && std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
    env.push_back("HOME=" + home.string());
    env.push_back("QUORVANEL__DB_DIR=" + (home / "data").string());
    env.push_back("QUORVANEL__EMBEDDING__BACKEND=none");
    // envp points into the strings of `env`, which must stay alive and unchanged until execve.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string bin = testing::binary_path();
    const std::string port = std::to_string(port_);
    const std::string log = (home / "server.log").string();
    std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("mcp"), const_cast<char*>("--port"),
                               const_cast<char*>(port.c_str()), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // In the child, standard output and error go to server.log in the test home. If execve
      // fails, _exit(127) leaves without running the parent's exit handlers.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // The loop polls for up to 300 tries with 50 ms sleeps and stops early if the child has
    // exited. ready_ stays false unless curl reaches the URL.
    for (int i = 0; i < 300 && !exited(); ++i) {
      if (process::run({{"curl", "-s", "-o", "/dev/null", "--max-time", "1", "--url", url()}}).success()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // SIGTERM followed by waitpid reaps the child. This is skipped once exited() has already reaped
  // it, since a pid can be waited on only once.
  ~Server() {
    if (!exited()) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One tools/call; the "result" member, or null.
  json call(const std::string& tool, const json& arguments) const {
    const json body = {{"jsonrpc", "2.0"},
                       {"id", 7},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    // The request body goes to curl through standard input ("@-"), so the JSON needs no shell
    // quoting.
    process::Options o{{"curl", "-s", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json",
                        "--data-binary", "@-", "--url", url()}};
    o.input = body.dump();
    const auto r = process::run(o);
    // Parsing without exceptions turns empty or non-JSON output into a discarded value, which is
    // not an object, so the caller gets null.
    const json answer = json::parse(r.out, nullptr, false);
    return answer.is_object() && answer.contains("result") ? answer["result"] : json();
  }

  // The texts of the content items of a tool's answer.
  std::vector<std::string> texts(const std::string& tool, const json& arguments) const {
    std::vector<std::string> out;
    const json result = call(tool, arguments);
    if (result.is_object() && result.contains("content"))
      for (const auto& item : result["content"]) out.push_back(item.value("text", ""));
    return out;
  }

 private:
  bool exited() {
    if (exited_) return true;
    // WNOHANG makes this a poll. The result is cached because a second waitpid on a reaped pid
    // would not return it again.
    exited_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return exited_;
  }

  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool exited_ = false;
};

bool any_contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

class LiveHooks : public ::testing::Test {
 protected:
  // The server is started and seeded with one decision memory, and a search must find it before
  // the hooks are installed, so the scripts have a memory to show.
  void SetUp() override {
    server_.emplace(home_.path());
    ASSERT_TRUE(server_->ready()) << "`quorvanel mcp --port` does not serve HTTP";
    const auto saved =
        server_->texts("memory_save", {{"content", "liveproj keeps its memories in sqlite"}, {"type", "decision"}});
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(saved[0].rfind("Saved: ", 0), 0u) << saved[0];
    ASSERT_FALSE(server_->texts("memory_search", {{"query", "sqlite"}}).empty());
    hooks_.emplace(home_.path());
    fs::create_directories(work_);
  }

  // Passing false runs the scripts with neither python3 nor jq on PATH.
  testing::HookRunner::Run run(const std::string& script, const std::string& input, bool json_tools = true) {
    return hooks_->run(script, input, work_, server_->url(), {},
                       json_tools ? testing::JsonTools::kAll : testing::JsonTools::kNeither);
  }

  TempDir home_;
  TempDir scratch_;
  // scratch_ is declared before work_, so it exists when this initializer runs. The folder is
  // named liveproj, matching the project name the scripts print.
  fs::path work_ = scratch_.path() / "liveproj";
  // Holding the server in an optional lets SetUp start it and assert on it. Being declared after
  // the TempDirs, it is destroyed first, so the server stops before its home is removed.
  std::optional<Server> server_;
  std::optional<testing::HookRunner> hooks_;
};

TEST_F(LiveHooks, ScriptsShowAndSaveMemoriesWithTheJsonTools) {
  auto r = run("claude/quorvanel-startup", "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(
                "🧠 quorvanel: project context for liveproj\n  [decision] liveproj keeps its memories in sqlite", 0),
            0u)
      << r.err;

  r = run("prompt-submit", json{{"prompt", "memories sqlite\nand a second line"}}.dump());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("🧠 quorvanel: relevant memories\n  [decision] liveproj keeps its memories in sqlite", 0), 0u)
      << r.err;

  // A prompt full of shell and JSON syntax is carried as data and does not upset the server.
  r = run("prompt-submit", json{{"prompt", "\"sqlite\" \\ $(touch pwned) `id` ünïcödé"}}.dump());
  EXPECT_EQ(r.status, 0);
  // The prompt's `$(touch pwned)` must not run: no such file may appear in the scripts' working
  // folder.
  EXPECT_FALSE(fs::exists(work_ / "pwned"));

  r = run("post-compact", "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("🧠 quorvanel: Memories: 1 (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\n🧠 project context for liveproj\n  [decision] liveproj keeps"), std::string::npos) << r.err;

  EXPECT_EQ(run("claude/quorvanel-post-tool", R"({"tool_name": "Edit"})").status, 0);
  EXPECT_EQ(run("post-tool-use", R"({"tool_name": "apply_patch"})").status, 0);
  r = run("subagent-start", json{{"subagent_type", "re\"viewer"}}.dump());
  // The quote in the subagent type reaches the message unescaped.
  EXPECT_EQ(r.err, "🧠 quorvanel: recorded subagent re\"viewer\n");
  const auto listed = server_->texts("memory_list", {{"limit", 50}});
  // Tool uses and subagent starts are saved as fact memories. memory_list shows them with their
  // tags.
  EXPECT_TRUE(any_contains(listed, "[fact] Used Edit to write code id=")) << ::testing::PrintToString(listed);
  EXPECT_TRUE(any_contains(listed, "[fact] Used apply_patch to write code id="));
  EXPECT_TRUE(any_contains(listed, "tags:hook-auto "));
  EXPECT_TRUE(any_contains(listed, "[fact] Subagent re\"viewer started id="));
  EXPECT_TRUE(any_contains(listed, "tags:subagent "));
}

TEST_F(LiveHooks, WithoutPythonAndJqTheScriptsStayQuietAndHarmless) {
  auto r = run("claude/quorvanel-startup", "{}", false);
  EXPECT_EQ(r.status, 0);
  // Without the JSON tools, startup prints nothing and still exits with 0.
  EXPECT_EQ(r.err, "");
  r = run("post-compact", "{}", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "🧠 quorvanel: \n");
  EXPECT_EQ(run("post-tool-use", R"({"tool_name": "Edit"})", false).status, 0);
  r = run("subagent-start", R"({"subagent_type": "reviewer"})", false);
  // The subagent type cannot be read without the tools, so "unknown" is recorded in its place.
  EXPECT_EQ(r.err, "🧠 quorvanel: recorded subagent unknown\n");
  r = run("pre-tool-use", R"({"tool_name": "Bash", "tool_input": {"command": "sed -i s/a/b/ f"}})", false);
  EXPECT_EQ(r.status, 0);

  const auto listed = server_->texts("memory_list", {{"limit", 50}});
  EXPECT_TRUE(any_contains(listed, "[fact] Subagent unknown started id=")) << ::testing::PrintToString(listed);
  // Without the tools, the Edit tool use is not saved as a memory.
  EXPECT_FALSE(any_contains(listed, "Used Edit"));
}

}  // namespace
}  // namespace quorvanel
