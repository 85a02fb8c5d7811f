// The graph tools through the dispatcher: kg_query's answers and errors, and scans
// started by kg_scan and "tasks/send" as background tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "knowledge_graph/ast_grep_fixture.h"
#include "mcp/handlers.h"
#include "mcp/tasks.h"
#include "storage/store.h"
#include "support/test_support.h"
#include "util/runtime.h"

namespace quorvanel::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvanel::testing::TempDir;
using quorvanel::testing::kg::ScopedPath;
using ::testing::HasSubstr;

constexpr const char* kDisabled = "Knowledge graph is disabled. Set [knowledge_graph] enabled = true in config.";

class KgTools : public ::testing::Test {
 protected:
  // Waits for background scans to end so none outlives store_ or the temporary directories.
  void TearDown() override { runtime::wait_idle(std::chrono::seconds(30)); }

  void open(bool enabled) {
    store_.reset();
    config::Config cfg;
    cfg.db_dir = (dir_.path() / "data").string();
    cfg.embedding.backend = config::EmbeddingBackend::None;
    cfg.knowledge_graph.enabled = enabled;
    storage::for_test_set_vec_dir(dir_.path() / "vec");
    store_ = storage::Store::open(cfg);
    handlers::install_task_registry(*store_);
  }

  json rpc(const std::string& method, const json& params) { return handlers::handle_rpc(*store_, method, params); }
  // Id 7 is passed in the params and checked later as the "id" of each response.
  json tool(const std::string& name, const json& arguments) {
    return rpc("tools/call", {{"id", 7}, {"name", name}, {"arguments", arguments}});
  }
  // Returns the text of the first content item. On an error response it records a test failure and
  // returns "".
  static std::string text(const json& response) {
    EXPECT_TRUE(response.contains("result")) << response.dump();
    if (!response.contains("result")) return "";
    return response["result"]["content"][0]["text"];
  }
  static json error(std::int64_t code, const std::string& message) { return {{"code", code}, {"message", message}}; }

  // The status record of a task, as "tasks/status" answers it for a request without an id.
  json status(const std::string& task) { return json::parse(text(rpc("tasks/status", {{"id", task}}))); }
  // Up to 600 polls 50 ms apart, about 30 s. Both the task status and the store's scan flag must
  // show the end, because a cancelled task stops running before its scan finishes.
  json wait_done(const std::string& task) {
    for (int i = 0; i < 600; ++i) {
      json s = status(task);
      if (s["status"] != "running" && !store_->scan_running().load()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task " << task << " did not finish";
    return status(task);
  }

  // The id is built from the three names, so each distinct triple gets its own row. With no
  // project, the column is NULL.
  void add_triple(const char* s, const char* p, const char* o, std::optional<std::string> project = std::nullopt) {
    store_->pool().execute(
        "INSERT INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) "
        "VALUES (?1,?2,?3,?4,1.0,?5,NULL,'2026-01-01T00:00:00+00:00')",
        {std::string("t_") + s + p + o, s, p, o, project});
  }

  // A stand-in ast-grep whose first Rust run takes `seconds`, so a scan stays running long
  // enough to be looked at; every run finds nothing.
  void slow_ast_grep(const fs::path& bin, double seconds) {
    fs::create_directories(bin);
    // The fake answers --version, sleeps only when its third argument is struct_item, and always
    // prints an empty list and exits 1.
    std::ofstream(bin / "ast-grep")
        << "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo 'ast-grep 9.9.9'; exit 0; fi\n"
        << "[ \"$3\" = struct_item ] && sleep " << seconds << "\necho '[]'; exit 1\n";
    // Makes the fake executable, since std::ofstream creates it without execute permission.
    fs::permissions(bin / "ast-grep", fs::perms::owner_all);
  }

  TempDir dir_, tree_;
  std::optional<storage::Store> store_;
};

TEST_F(KgTools, QueryAnswersAndErrors) {
  open(true);
  add_triple("a", "p", "b");
  add_triple("b", "q", "c");
  add_triple("a", "p", "x", "app");
  struct Case {
    const char* id;
    json arguments;
    json expected;  // a text, or an error object
  };
  // "subgraph" answers the same as "neighbors", and direction keeps one side. A non-string
  // predicate, like a non-string entity, is treated as not given. The path mode follows edge
  // direction: a reaches c, but c does not reach a. Mode names are case-sensitive. Bad arguments
  // answer -32002, and a missing path answers -32000.
  const Case cases[] = {
      {"neighbors",
       {{"mode", "neighbors"}, {"entity", "b"}},
       "Relations for 'b':\n  a --[p]--> b (conf=1)\n  b --[q]--> c (conf=1)\n"},
      {"subgraph is neighbors",
       {{"mode", "subgraph"}, {"entity", "b"}, {"direction", "outgoing"}},
       "Relations for 'b':\n  b --[q]--> c (conf=1)\n"},
      {"predicate number ignored",
       {{"mode", "neighbors"}, {"entity", "b"}, {"predicate", 5}, {"direction", "incoming"}},
       "Relations for 'b':\n  a --[p]--> b (conf=1)\n"},
      {"project",
       {{"mode", "neighbors"}, {"entity", "a"}, {"project", "app"}},
       "Relations for 'a':\n  a --[p]--> x (conf=1)\n"},
      {"no relations", {{"mode", "neighbors"}, {"entity", "nobody"}}, "No relations found for 'nobody'"},
      {"path", {{"mode", "path"}, {"entity", "a"}, {"target", "c"}}, "Shortest path: a \u2192 b \u2192 c"},
      {"path to itself", {{"mode", "path"}, {"entity", "c"}, {"target", "c"}}, "Shortest path: c"},
      {"no path",
       {{"mode", "path"}, {"entity", "c"}, {"target", "a"}},
       error(-32000, "No path found between 'c' and 'a'")},
      {"unknown mode",
       {{"mode", "Neighbors"}, {"entity", "a"}},
       error(-32002, "kg_query: unknown mode 'Neighbors' (try 'neighbors' or 'path')")},
      {"no mode", json::object(), error(-32002, "kg_query: unknown mode '' (try 'neighbors' or 'path')")},
      {"neighbors without entity",
       {{"mode", "neighbors"}},
       error(-32002, "kg_query mode='neighbors' requires 'entity'")},
      {"subgraph without entity",
       {{"mode", "subgraph"}, {"entity", 3}},
       error(-32002, "kg_query mode='neighbors' requires 'entity'")},
      {"path without entity",
       {{"mode", "path"}, {"target", "c"}},
       error(-32002, "kg_query mode='path' requires 'entity'")},
      {"path without target",
       {{"mode", "path"}, {"entity", "a"}},
       error(-32002, "kg_query mode='path' requires 'target'")},
  };
  for (const auto& c : cases) {
    const json r = tool("kg_query", c.arguments);
    EXPECT_EQ(r["id"], 7) << c.id;
    if (c.expected.is_string()) {
      // A success is exactly one text content item carrying the expected string.
      EXPECT_EQ(r["result"], (json{{"content", {{{"type", "text"}, {"text", c.expected}}}}})) << c.id << r.dump();
    } else {
      EXPECT_EQ(r["error"], c.expected) << c.id << r.dump();
    }
  }
}

TEST_F(KgTools, DisabledGraphRefusesBeforeLookingAtArguments) {
  open(false);
  // Even null arguments get the disabled error, so the switch is checked before the arguments are.
  for (const json& args : {json{{"mode", "bogus"}}, json{{"mode", "path"}}, json()})
    EXPECT_EQ(tool("kg_query", args)["error"], error(-32000, kDisabled)) << args.dump();
  EXPECT_EQ(tool("kg_scan", json::object())["error"], error(-32000, kDisabled));
  // tasks/send refuses with a shorter message than the tools, one without the configuration hint.
  EXPECT_EQ(rpc("tasks/send", {{"name", "kg_scan"}})["error"], error(-32000, "Knowledge graph is disabled"));
  // Nothing was registered, and the status tool does not care about the switch.
  EXPECT_EQ(text(rpc("tasks/status", json::object())), "[]");
  EXPECT_EQ(text(tool("kg_scan_status", json::object())), "No scan running. Run kg_scan to start one.");
}

// The fake ast-grep takes 1.5 s on its struct_item run, which keeps the first scan running while
// the status and the second start are checked.
TEST_F(KgTools, ScanRunsInTheBackgroundAndRefusesASecondOne) {
  open(true);
  tree_.write("src/cache.rs", "use std::fmt;\npub struct Cache;\n");
  ScopedPath path(dir_.path().string() + "/bin:/usr/bin:/bin");
  slow_ast_grep(dir_.path() / "bin", 1.5);

  const json first = tool("kg_scan", {{"path", tree_.path().string()}, {"watch", true}});
  EXPECT_EQ(text(first), "Task task_0001: scan started. Use tasks/send to query or kg_scan_status to check.");
  EXPECT_EQ(text(tool("kg_scan_status", json::object())), "Scan is running...");
  EXPECT_EQ(tool("kg_scan", {{"path", tree_.path().string()}})["error"],
            error(-32001, "A scan is already in progress. Check kg_scan_status for progress."));
  // A second start is refused with -32001, and tasks/send uses its own shorter wording.
  EXPECT_EQ(rpc("tasks/send", {{"name", "kg_scan"}})["error"], error(-32001, "A scan is already in progress"));

  const json done = wait_done("task_0001");
  EXPECT_EQ(done,
            (json{{"id", "task_0001"},
                  {"status", "completed"},
                  {"result",
                   {{"message", "Scanned 0 symbols, 0 relations"}, {"ok", true}, {"relations", 0}, {"symbols", 0}}}}));
  EXPECT_EQ(text(tool("kg_scan_status", json::object())), "No scan running. Run kg_scan to start one.");

  // The refused starts registered nothing; the next scan gets the next id.
  ScopedPath real(quorvanel::testing::kg::path_with_ast_grep());
  // The file's content changes so the real ast-grep looks at it again instead of trusting the
  // cache row the first scan left.
  tree_.write("src/cache.rs", "use std::fmt;\npub struct Cache2;\n");
  const json sent = rpc("tasks/send", {{"name", "kg_scan"}, {"arguments", {{"path", tree_.path().string()}}}});
  const std::string pretty = text(sent);
  EXPECT_EQ(json::parse(pretty), (json{{"id", "task_0002"}, {"status", "running"}}));
  // tasks/send's text is the task record as JSON indented by 2 spaces, and the id task_0002 shows
  // that the refused starts took no id.
  EXPECT_EQ(pretty, json::parse(pretty).dump(2));
  EXPECT_EQ(wait_done("task_0002")["result"], (json{{"ok", true}, {"relations", 1}, {"symbols", 1}}));
}

TEST_F(KgTools, CancelKeepsTheTaskCancelledWhileTheScanFinishes) {
  open(true);
  tree_.write("a.rs", "struct A;\n");
  ScopedPath path(dir_.path().string() + "/bin:/usr/bin:/bin");
  slow_ast_grep(dir_.path() / "bin", 1.5);

  EXPECT_THAT(text(tool("kg_scan", {{"path", tree_.path().string()}})), HasSubstr("task_0001"));
  // Cancelling marks the task at once. A second cancel finds no running task and answers -32000.
  EXPECT_EQ(text(rpc("tasks/cancel", {{"id", "task_0001"}})), "Task task_0001 cancelled");
  EXPECT_EQ(rpc("tasks/cancel", {{"id", "task_0001"}})["error"],
            error(-32000, "Task task_0001 not found or already completed"));
  // The scan flag stays set: cancelling does not stop the scan itself.
  EXPECT_EQ(text(tool("kg_scan_status", json::object())), "Scan is running...");
  EXPECT_EQ(wait_done("task_0001"), (json{{"id", "task_0001"}, {"status", "cancelled"}}));
  // The scan itself ran to its end: its cache row is there.
  EXPECT_EQ(store_->pool().fetch_one("SELECT COUNT(*) FROM kg_scan_cache", {},
                                     [](const storage::sqlite::Row& r) { return r.get<std::int64_t>(0); }),
            1);
}

TEST_F(KgTools, FailedScanCompletesWithItsErrorAndFreesTheFlag) {
  open(true);
  tree_.write("README.md", "# only markdown: needs the directory scan\n");
  TempDir no_tools;
  // PATH holds only an empty folder, so no ast-grep can be found.
  ScopedPath path(no_tools.path().string());
  const json sent = rpc("tasks/send", {{"name", "kg_scan"}, {"arguments", {{"path", tree_.path().string()}}}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  EXPECT_EQ(wait_done("task_0001")["result"],
            (json{{"error", "ast-grep (sg) not found. Install with: npm install -g @ast-grep/cli"}, {"ok", false}}));
  // A new scan may start at once.
  EXPECT_TRUE(tool("kg_scan", {{"path", tree_.path().string()}}).contains("result"));
  wait_done("task_0002");
}

TEST_F(KgTools, TasksSendNamesOnlyTheScan) {
  open(true);
  EXPECT_EQ(rpc("tasks/send", {{"name", "kg_query"}})["error"], error(-32602, "Unknown task: kg_query"));
  // A missing name and a non-string name are both reported as an empty task name.
  EXPECT_EQ(rpc("tasks/send", json::object())["error"], error(-32602, "Unknown task: "));
  EXPECT_EQ(rpc("tasks/send", {{"name", 1}})["error"], error(-32602, "Unknown task: "));
}

TEST_F(KgTools, ForcedScanStartsFromNothing) {
  open(true);
  tree_.write("a.rs", "struct A;\n");
  ScopedPath path(quorvanel::testing::kg::path_with_ast_grep());
  tool("kg_scan", {{"path", tree_.path().string()}});
  EXPECT_EQ(wait_done("task_0001")["result"]["symbols"], 1);
  tool("kg_scan", {{"path", tree_.path().string()}});
  // The unchanged file is taken from the cache, so the second scan finds no new symbols.
  EXPECT_EQ(wait_done("task_0002")["result"]["symbols"], 0);  // cached
  tool("kg_scan", {{"path", tree_.path().string()}, {"force", true}});
  EXPECT_EQ(wait_done("task_0003")["result"]["symbols"], 1);  // cache and triples cleared first
  // The forced scan found A again, yet only one triple with that subject exists, so the earlier
  // triples were removed, not duplicated.
  EXPECT_EQ(store_->pool().fetch_one("SELECT COUNT(*) FROM kg_triples WHERE subject = 'A'", {},
                                     [](const storage::sqlite::Row& r) { return r.get<std::int64_t>(0); }),
            1);
}

}  // namespace
}  // namespace quorvanel::mcp
