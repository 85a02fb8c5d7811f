// The POSIX hook scripts, run with sh as the clients run them, against a scripted MCP
// peer on 127.0.0.1 that records every request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hooks/hook_runner.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"
#include "util/process.h"
#include "util/resources.h"
#include "util/text.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TempDir;

// Answers the three tools the scripts use the way the server does.
class FakeMcp {
 public:
  // The handler runs on the server's own thread and reads hits_ and stats_ under mutex_. It
  // answers every parsed body with status 200 and a JSON-RPC result whose content depends only on
  // params.name. A missing or unknown tool name leaves content as an empty array, so the reply
  // still has a result.content.
  FakeMcp()
      : server_([this](const HttpRequest& r) {
          std::lock_guard<std::mutex> lock(mutex_);
          json req = json::parse(r.body, nullptr, false);
          // A body that does not parse still gets status 200, but with a JSON-RPC parse error and
          // a null id. A script that reads result.content then finds nothing.
          if (req.is_discarded()) return HttpResponse{200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700}})"};
          const std::string tool = req["params"].value("name", "");
          json content = json::array();
          // memory_search answers with exactly the items set_hits stored, empty texts included.
          // This lets tests check that the scripts skip empty hits.
          if (tool == "memory_search") content = hits_;
          if (tool == "memory_stats") content.push_back({{"type", "text"}, {"text", stats_}});
          if (tool == "memory_save") content.push_back({{"type", "text"}, {"text", "Saved: mem_1"}});
          // The request's id is echoed back as given, so the reply pairs with the request the
          // script sent.
          return HttpResponse{200,
                              json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"content", content}}}}.dump()};
        }) {}

  // Replaces the whole hit list, with each string becoming one text item. An empty vector makes
  // memory_search answer with content [].
  void set_hits(const std::vector<std::string>& texts) {
    std::lock_guard<std::mutex> lock(mutex_);
    hits_ = json::array();
    for (const auto& t : texts) hits_.push_back({{"type", "text"}, {"text", t}});
  }
  // Sets the single text that memory_stats answers with. It may span several lines, and the
  // scripts print it unchanged.
  void set_stats(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = text;
  }
  std::string url() const { return server_.url(); }
  // The JSON bodies received so far.
  std::vector<json> calls() const {
    std::vector<json> out;
    // Parsing without exceptions turns a body that is not JSON into a discarded value instead of
    // throwing. Such a value compares unequal to any tool_call.
    for (const auto& r : server_.requests()) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  json hits_ = json::array();
  std::string stats_ = "Memories: 0 (0 embeddings)";
  // Declared last so mutex_, hits_ and stats_ are built before the server starts and can call the
  // handler, and are destroyed only after it stops.
  testing::LoopbackHttpServer server_;
};

// Builds the exact body expected from a script, always with id 1 and method tools/call. Comparing
// it with calls() therefore also checks the envelope the scripts send, not just the arguments.
json tool_call(const std::string& name, json arguments) {
  return {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
}

using Tools = testing::JsonTools;
using HookRun = testing::HookRunner::Run;

// home_ is handed to the runner as the scripts' home, so state the scripts keep there, such as the
// stop counter, stays inside a temporary folder. work_ is named my-project, which is the folder
// name the project searches are expected to send.
class HookScripts : public ::testing::Test {
 protected:
  // work_ is the default working directory of every run, and the TempDir does not create this
  // subfolder by itself.
  void SetUp() override { fs::create_directories(work_); }

  // Each run gets empty stdin, no extra environment, every JSON helper tool and work_ as its
  // folder, unless told otherwise. It always points the script at the fake server's URL.
  HookRun run(const std::string& script, const std::string& input = "", std::vector<std::string> env = {},
              Tools tools = Tools::kAll, const std::optional<fs::path>& cwd = std::nullopt) {
    return hooks_.run(script, input, cwd.value_or(work_), mcp_.url(), std::move(env), tools);
  }

  TempDir home_;
  TempDir scratch_;
  fs::path work_ = scratch_.path() / "my-project";
  FakeMcp mcp_;
  // Declared after home_, since its initialiser reads home_.path() and members are built in
  // declaration order.
  testing::HookRunner hooks_{home_.path()};
};

TEST_F(HookScripts, PreToolUseBlocksInPlaceEditsOfSedAndInlinePython) {
  struct Case {
    const char* tool;
    const char* command;
    bool blocked;
  };
  // sed is blocked only with -i, whether it carries a suffix, extra spaces or comes through xargs.
  // python3 -c is blocked when the code writes (open with 'w', stdout.write, write_text) or when
  // it is given a file argument, and allowed when it only reads or prints. Only the tool name
  // "Bash", spelled exactly so, is examined.
  const std::vector<Case> cases = {
      {"Bash", "sed -i 's/a/b/' src/main.rs", true},
      {"Bash", "sed -i.bak -e 's/a/b/' notes.txt", true},
      {"Bash", "find . -name '*.c' | xargs sed  -i 's/x/y/'", true},
      {"Bash", "sed 's/a/b/' in.txt > out.txt", false},
      {"Bash", "sed -n '1,5p' README", false},
      {"Bash", "python3 -c \"open('f.txt','w').write('x')\"", true},
      {"Bash", "python3 -c 'open(\"f.txt\", \"w\").write(\"x\")'", true},
      {"Bash", "python3 -c 'import sys; sys.stdout.write(1)'", true},
      {"Bash", "python3 -c 'import pathlib; pathlib.Path(\"a\").write_text(\"x\")'", true},
      {"Bash", "python3 -c 's = open(\"a\").read().replace(\"x\", \"y\")' src/app.py", true},
      {"Bash", "python3 -c 'print(open(\"notes.txt\").read())'", false},
      {"Bash", "python3 -c 'print(1)' && cat README.md", false},
      {"Bash", "python3 tools/gen.py --write out.json", false},
      {"Bash", "cargo test --workspace", false},
      {"Bash", "echo \"it's $(date)\" \\\n  && sed -i \"s/\\$HOME/x/\" config.toml", true},
      {"Edit", "sed -i 's/a/b/' src/main.rs", false},
      {"bash", "sed -i 's/a/b/' src/main.rs", false},
  };
  // The rows need no server and start several helper processes each: run them side by side.
  std::vector<std::future<HookRun>> runs;
  for (const Case& c : cases) {
    // Building the input with the JSON library escapes the quotes, backslashes and newlines in the
    // commands the way a client would.
    const std::string input = json{{"tool_name", c.tool}, {"tool_input", {{"command", c.command}}}}.dump();
    // The lambda copies input because the loop variable dies before the future runs. The futures
    // are pushed in case order.
    runs.push_back(std::async(std::launch::async, [this, input] { return run("pre-tool-use", input); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Results are taken in the same order the futures were started, so index i pairs each result
    // with its case.
    const HookRun r = runs[i].get();
    const std::string id = std::string(c.tool) + ": " + c.command;
    EXPECT_EQ(r.out, "") << id;
    if (c.blocked) {
      EXPECT_EQ(r.status, 1) << id;
      // rfind with position 0 returns 0 only when stderr begins with the box's top border.
      EXPECT_EQ(r.err.rfind("╔══", 0), 0u) << id;
      EXPECT_NE(r.err.find("║                    BLOCKED BY QUORVANEL                     ║\n"), std::string::npos);
      const std::string tail = "╝\nBLOCKED_COMMAND=" + std::string(c.command) + "\n";
      // std::min keeps substr in range. For example, if err has 10 bytes and the tail has 40,
      // substr(0) yields the whole of err, and the comparison then fails instead of throwing.
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail) << id;
    } else if (std::string(c.tool) == "Bash") {
      EXPECT_EQ(r.status, 0) << id;
      EXPECT_EQ(r.err, "🔧 quorvanel: " + std::string(c.command) + "\n") << id;
    } else {
      EXPECT_EQ(r.status, 0) << id;
      EXPECT_EQ(r.err, "") << id;
    }
  }
  // The pre-tool hook never talks to the server, not even for the commands it lets through.
  EXPECT_TRUE(mcp_.requests().empty());
}

TEST_F(HookScripts, PromptReachesTheSearchAsDataWithEveryHelperTool) {
  // Quotes, backslashes, command substitution, backticks and non-ASCII text must reach the query
  // as plain data, never expanded by the shell.
  const std::string tricky = "Why \"quoted\" \\back\\slash\\ $(rm -rf ~) `id` 'single' ünïcödé 日本語 ";
  struct Case {
    const char* id;
    Tools tools;
    std::string prompt;
    std::function<std::string(const std::string& input)> want_query;
  };
  // tricky plus 250 'x' characters is longer than 200, so the expected query is that first line
  // cut by text::take_chars to 200; the "\nsecond line" part is dropped.
  const std::string long_tail(250, 'x');
  const std::vector<Case> cases = {
      {"python3", Tools::kAll, tricky + long_tail + "\nsecond line",
       [&](const std::string&) { return text::take_chars(tricky + long_tail, 200); }},
      {"jq", Tools::kJqOnly, tricky + long_tail + "\nsecond line",
       [&](const std::string&) { return text::take_chars(tricky + long_tail, 200); }},
      // Without a JSON tool the prompt cannot be taken out, so the raw input is the query.
      {"neither", Tools::kNeither, "plain \"quoted\" \\ $(x) words", [](const std::string& input) { return input; }},
  };
  for (const Case& c : cases) {
    const std::size_t before = mcp_.calls().size();
    // The empty middle hit is expected to vanish from the printed list, while the two others are
    // printed, each indented by two spaces.
    mcp_.set_hits({"[fact] first hit", "", "[bug] second hit"});
    const std::string input = json{{"prompt", c.prompt}, {"session_id", "s1"}}.dump();
    const HookRun r = run("prompt-submit", input, {}, c.tools);
    EXPECT_EQ(r.status, 0) << c.id;
    const auto calls = mcp_.calls();
    // One more request per run. r.err is appended so a failing case shows the script's own
    // messages.
    ASSERT_EQ(calls.size(), before + 1) << c.id << r.err;
    // Prompt searches ask for 3 hits, while the project searches further down ask for 5.
    EXPECT_EQ(calls.back(), tool_call("memory_search", {{"query", c.want_query(input)}, {"limit", 3}})) << c.id;
    EXPECT_EQ(mcp_.requests().back().header("content-type").value_or(""), "application/json");
    if (c.tools == Tools::kNeither) {
      EXPECT_EQ(r.err, "") << c.id;  // nothing can be read out of the answer either
    } else {
      EXPECT_EQ(r.err, "🧠 quorvanel: relevant memories\n  [fact] first hit\n  [bug] second hit\n") << c.id;
    }
  }

  // Input that is not JSON is the query itself, however long it is.
  for (const std::string& raw : {std::string("just words\nmore"), "big " + std::string(300000, 'y')}) {
    run("prompt-submit", raw);
    EXPECT_EQ(
        mcp_.calls().back(),
        tool_call("memory_search", {{"query", text::take_chars(raw.substr(0, raw.find('\n')), 200)}, {"limit", 3}}));
  }
  // A prompt too long to be one program argument still yields its own first line.
  run("prompt-submit", json{{"prompt", "long one " + std::string(300000, 'z')}}.dump());
  EXPECT_EQ(mcp_.calls().back(),
            tool_call("memory_search",
                      {{"query", text::take_chars("long one " + std::string(300000, 'z'), 200)}, {"limit", 3}}));

  // No hit: no header line. An empty prompt: no request at all.
  mcp_.set_hits({});
  // When the search returns no hits, nothing is printed, not even the header line.
  EXPECT_EQ(run("prompt-submit", R"({"prompt": "nothing matches"})").err, "");
  const std::size_t before = mcp_.calls().size();
  EXPECT_EQ(run("prompt-submit", R"({"prompt": ""})").status, 0);
  // A prompt whose first line is empty counts as empty, so no request is sent and the exit status
  // is still 0.
  EXPECT_EQ(run("prompt-submit", R"({"prompt": "\nonly a second line"})").status, 0);
  EXPECT_EQ(mcp_.calls().size(), before);
}

TEST_F(HookScripts, SessionStartSearchesAtMostOnceAnHourPerFolder) {
  // Runs from work_ so $PWD matches what the script sees. The first 8 characters of the md5 of
  // "$PWD\n" name the cache file this test expects the script to use.
  auto digest = process::run({{"sh", "-c", "printf '%s\\n' \"$PWD\" | md5sum | cut -c1-8"}, work_});
  // substr(0, 8) drops the newline that cut leaves at the end of its output.
  const fs::path cache = "/tmp/quorvanel-startup-" + digest.out.substr(0, 8) + ".cache";
  // /tmp is shared between runs, so a cache file left by an earlier run would make the first
  // search below be skipped.
  fs::remove(cache);
  // The destructor removes the cache file on every exit path, including an early return from a
  // failed ASSERT.
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } cleanup{cache};

  mcp_.set_hits({"[decision] use sqlite"});
  HookRun r = run("session-start");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "🧠 quorvanel: project memories for my-project\n  [decision] use sqlite\n");
  ASSERT_EQ(mcp_.calls().size(), 1u);
  EXPECT_EQ(mcp_.calls()[0], tool_call("memory_search", {{"query", "my-project"}, {"limit", 5}}));
  EXPECT_TRUE(fs::exists(cache));

  // A second start within the hour finds a fresh cache, so it neither searches nor prints
  // anything.
  r = run("session-start");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mcp_.calls().size(), 1u);

  // Moving the modification time two hours back makes the cache count as expired.
  fs::last_write_time(cache, fs::file_time_type::clock::now() - std::chrono::hours(2));
  mcp_.set_hits({});
  r = run("session-start");
  EXPECT_EQ(r.err, "");  // searched, found nothing, printed no header
  EXPECT_EQ(mcp_.calls().size(), 2u);
  // The expired run rewrote the cache, so its modification time is now recent again.
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(cache), std::chrono::minutes(5));
}

// Started two levels below the repository root, the hook is expected to search for the work tree's
// folder name ("repo-name"), not for "sub".
TEST_F(HookScripts, StartupUsesTheGitWorkTreeName) {
  const fs::path repo = scratch_.path() / "repo-name";
  fs::create_directories(repo / "deep/sub");
  ASSERT_TRUE(process::run({{"git", "init", "-q", repo.string()}}).success());
  mcp_.set_hits({"[rule] keep it small"});
  const HookRun r = run("claude/quorvanel-startup", "{}", {}, Tools::kAll, repo / "deep/sub");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "🧠 quorvanel: project context for repo-name\n  [rule] keep it small\n");
  EXPECT_EQ(mcp_.calls().at(0), tool_call("memory_search", {{"query", "repo-name"}, {"limit", 5}}));
}

TEST_F(HookScripts, ToolHooksNoteCodeWritingCalls) {
  struct Case {
    const char* script;
    const char* tool;
    bool saves;
  };
  // post-tool-use saves a note for Edit, Write, apply_patch and Bash. The claude hook saves for
  // Edit, Write and Bash but not for apply_patch. Read and exec_command never save.
  const std::vector<Case> cases = {
      {"post-tool-use", "Edit", true},
      {"post-tool-use", "Write", true},
      {"post-tool-use", "apply_patch", true},
      {"post-tool-use", "Bash", true},
      {"post-tool-use", "Read", false},
      {"post-tool-use", "exec_command", false},
      {"claude/quorvanel-post-tool", "Edit", true},
      {"claude/quorvanel-post-tool", "Write", true},
      {"claude/quorvanel-post-tool", "Bash", true},
      {"claude/quorvanel-post-tool", "apply_patch", false},
  };
  for (const Case& c : cases) {
    const std::size_t before = mcp_.calls().size();
    const HookRun r = run(c.script, json{{"tool_name", c.tool}, {"tool_input", {{"command", "ls"}}}}.dump());
    const std::string id = std::string(c.script) + " " + c.tool;
    EXPECT_EQ(r.status, 0) << id;
    // Both hooks stay silent on stdout and stderr even when they save.
    EXPECT_EQ(r.out + r.err, "") << id;
    const auto calls = mcp_.calls();
    if (c.saves) {
      ASSERT_EQ(calls.size(), before + 1) << id;
      EXPECT_EQ(calls.back(), tool_call("memory_save", {{"content", std::string("Used ") + c.tool + " to write code"},
                                                        {"type", "fact"},
                                                        {"tags", "hook-auto"}}))
          << id;
    } else {
      EXPECT_EQ(calls.size(), before) << id;
    }
  }
  // Input that is not JSON has no tool name.
  const std::size_t before = mcp_.calls().size();
  EXPECT_EQ(run("post-tool-use", "tool_name=Edit").status, 0);
  EXPECT_EQ(run("claude/quorvanel-post-tool", "").status, 0);
  EXPECT_EQ(mcp_.calls().size(), before);
}

TEST_F(HookScripts, SubagentHooksRecordTheAgent) {
  // The name holds a quote, a backslash, a command substitution, backticks and a newline. It has
  // to travel as text, and if the touch inside it ever ran as a command, the file checked at the
  // end would exist.
  const std::string agent = "re\"view\\er $(touch pwned) `x`\nline";
  HookRun r = run("subagent-start", json{{"subagent_type", agent}}.dump());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "🧠 quorvanel: recorded subagent " + agent + "\n");
  r = run("subagent-stop", json{{"subagent_type", agent}}.dump());
  EXPECT_EQ(r.out + r.err, "");
  // Input without subagent_type records the name "unknown".
  r = run("subagent-start", "{}");
  EXPECT_EQ(r.err, "🧠 quorvanel: recorded subagent unknown\n");
  const auto calls = mcp_.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Both the start and stop saves carry type fact and tags subagent. Only the content differs:
  // "started" or "completed".
  const json save_args = {{"type", "fact"}, {"tags", "subagent"}};
  auto with_content = [&](const std::string& content) {
    json a = save_args;
    a["content"] = content;
    return tool_call("memory_save", a);
  };
  EXPECT_EQ(calls[0], with_content("Subagent " + agent + " started"));
  EXPECT_EQ(calls[1], with_content("Subagent " + agent + " completed"));
  EXPECT_EQ(calls[2], with_content("Subagent unknown started"));
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
}

TEST_F(HookScripts, CompactionHooks) {
  // pre-compact exits 2 and puts its save instructions on stdout, without contacting the server.
  HookRun r = run("pre-compact");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("Context compression is imminent. Before the window slides, save ALL important\n", 0), 0u);
  EXPECT_NE(r.out.find("\nAfter saving, respond \"saved N memories\" so the user can see what was persisted.\n"),
            std::string::npos);
  EXPECT_TRUE(mcp_.calls().empty());

  mcp_.set_stats("Memories: 3 (1 embeddings)\nSchema: v4");
  mcp_.set_hits({"[fact] a", "[fact] b"});
  r = run("post-compact");
  EXPECT_EQ(r.status, 0);
  // The multi-line stats text is printed as given after the prefix, and then the project search
  // follows with its own header.
  EXPECT_EQ(r.err,
            "🧠 quorvanel: Memories: 3 (1 embeddings)\nSchema: v4\n🧠 project context for my-project\n  [fact] a\n "
            " [fact] b\n");
  const auto calls = mcp_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], tool_call("memory_stats", json::object()));
  EXPECT_EQ(calls[1], tool_call("memory_search", {{"query", "my-project"}, {"limit", 5}}));
}

TEST_F(HookScripts, StopAsksForDecisionsEveryIntervalStops) {
  struct Case {
    const char* interval;  // nullptr: unset
    int runs;
    std::vector<int> asking;  // the stop numbers that exit 2
  };
  // Each case names the stop numbers that must ask. A stop asks when the counter is a multiple of
  // the interval: for "3" over 7 runs, that is stops 3 and 6. "03" counts as 3. An unset, empty,
  // non-numeric, zero, negative or fractional value falls back to 10.
  const std::vector<Case> cases = {
      {nullptr, 20, {10, 20}}, {"1", 3, {1, 2, 3}}, {"3", 7, {3, 6}},  {"03", 3, {3}}, {"abc", 10, {10}},
      {"0", 10, {10}},         {"-3", 10, {10}},    {"2.5", 10, {10}}, {"", 10, {10}},
  };
  const fs::path counter = home_.path() / ".quorvanel/.stop_counter";
  for (const Case& c : cases) {
    const std::string id = c.interval ? c.interval : "(unset)";
    // The counter is cleared so each case starts at zero.
    fs::remove(counter);
    std::vector<std::string> env;
    if (c.interval) env.push_back(std::string("QUORVANEL_SAVE_INTERVAL=") + c.interval);
    std::vector<int> asking;
    for (int i = 1; i <= c.runs; ++i) {
      const HookRun r = run("stop", "{}", env);
      if (r.status == 2) {
        asking.push_back(i);
        EXPECT_EQ(r.out.rfind("Before stopping, save the key decisions from this conversation to memory.\n", 0), 0u);
      } else {
        EXPECT_EQ(r.status, 0) << id << " stop " << i << r.err;
        EXPECT_EQ(r.out, "") << id;
      }
      EXPECT_EQ(r.err, "") << id;
    }
    EXPECT_EQ(asking, c.asking) << id;
    // The counter file ends holding the number of runs followed by a newline.
    EXPECT_EQ(testing::read_file(counter), std::to_string(c.runs) + "\n") << id;
  }

  // A counter file that does not hold a number starts again from 0.
  for (const char* junk : {"seven\n", "", "12abc", "-4\n"}) {
    std::ofstream(counter) << junk;
    EXPECT_EQ(run("stop", "{}").status, 0) << junk;
    EXPECT_EQ(testing::read_file(counter), "1\n") << junk;
  }
  // Leading zeros still read as 9. The next stop makes it 10, a multiple of the default interval,
  // so that stop asks and exits 2.
  std::ofstream(counter) << "0009\n";
  EXPECT_EQ(run("stop", "{}").status, 2);
  EXPECT_EQ(testing::read_file(counter), "10\n");
  EXPECT_TRUE(mcp_.calls().empty());
}

TEST_F(HookScripts, AnUnreachableServerNeverFailsTheClient) {
  // A free loopback port has no listener, so every request is refused.
  const std::string dead = "QUORVANEL_URL=http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  for (const char* script :
       {"prompt-submit", "post-tool-use", "subagent-stop", "claude/quorvanel-startup", "claude/quorvanel-post-tool"}) {
    // The one input carries both a prompt and a tool name, so each script finds something to send.
    const HookRun r = run(script, R"({"prompt": "hello", "tool_name": "Edit"})", {dead});
    EXPECT_EQ(r.status, 0) << script;
    EXPECT_EQ(r.out + r.err, "") << script;
  }
  const HookRun r = run("post-compact", "{}", {dead});
  EXPECT_EQ(r.status, 0);
  // post-compact still prints its prefix, now followed by an empty stats text. It exits 0 and
  // prints no project header.
  EXPECT_EQ(r.err, "🧠 quorvanel: \n");
  // The extra environment entry takes the place of the fake server's address, since no request
  // reaches the fake server.
  EXPECT_TRUE(mcp_.calls().empty());
}

TEST_F(HookScripts, WithoutJsonToolsTheHelpersFallBackToTheirDefaults) {
  mcp_.set_hits({"[fact] hidden"});
  // The project name still reaches the search (escaped by hand); the answer cannot be read.
  HookRun r = run("claude/quorvanel-startup", "", {}, Tools::kNeither);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(mcp_.calls().size(), 1u);
  EXPECT_EQ(mcp_.calls()[0], tool_call("memory_search", {{"query", "my-project"}, {"limit", 5}}));
  // Tool hooks see no tool name.
  r = run("post-tool-use", R"({"tool_name": "Edit"})", {}, Tools::kNeither);
  EXPECT_EQ(r.status, 0);
  // Without a JSON tool the command cannot be read out of the input, so even sed -i passes
  // silently, with no banner and no echo line.
  r = run("pre-tool-use", R"({"tool_name": "Bash", "tool_input": {"command": "sed -i s/a/b/ f"}})", {},
          Tools::kNeither);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = run("subagent-start", R"({"subagent_type": "x"})", {}, Tools::kNeither);
  EXPECT_EQ(r.err, "🧠 quorvanel: recorded subagent unknown\n");
  // Only the startup search and the subagent save were sent. post-tool-use sent nothing.
  EXPECT_EQ(mcp_.calls().size(), 2u);
}

}  // namespace
}  // namespace quorvanel
