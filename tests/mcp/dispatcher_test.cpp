// The dispatcher on a real store in a temporary directory: routing, initialize, the task
// methods and the memory tools with their exact texts and argument rules.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "mcp/call.h"
#include "mcp/handlers.h"
#include "mcp/tasks.h"
#include "storage/store.h"
#include "support/test_support.h"
#include "util/runtime.h"

namespace quorvanel::mcp {
namespace {

using nlohmann::json;

// Runs the RPC dispatcher on a real store kept in a temporary directory. open() may be called
// again within a test to reopen that directory with different settings.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }
  // Background work of the tools (observations, triples) must not outlive the test.
  void TearDown() override { settle(); }

  void open(bool knowledge_graph) {
    store_.reset();
    config::Config cfg;
    cfg.db_dir = dir_.path().string();
    cfg.embedding.backend = config::EmbeddingBackend::None;
    cfg.knowledge_graph.enabled = knowledge_graph;
    storage::for_test_set_vec_dir(dir_.path() / "vec");
    store_ = storage::Store::open(cfg);
    handlers::install_task_registry(*store_);
  }

  const storage::Store& store() { return *store_; }

  json rpc(const std::string& method, const json& params) { return handlers::handle_rpc(*store_, method, params); }
  // A request as a client sends it, through the params rule of the transports.
  json request(const json& req) {
    Call call = to_call(req);
    return rpc(call.method, call.params);
  }
  // Passing a discarded json leaves out the "arguments" key entirely, which tests the case where a
  // client sends no arguments at all.
  json tool(const std::string& name, const json& arguments, json id = 1) {
    json params = {{"id", id}, {"name", name}};
    if (!arguments.is_discarded()) params["arguments"] = arguments;
    return rpc("tools/call", params);
  }
  // Expects the result to hold exactly one member, its content array, whose items are all of type
  // text. It returns an empty list when there is no result, so a failure does not crash later
  // indexing.
  std::vector<std::string> texts(const json& response) {
    std::vector<std::string> out;
    EXPECT_TRUE(response.contains("result")) << response.dump();
    if (!response.contains("result")) return out;
    EXPECT_EQ(response["result"].size(), 1u) << response.dump();
    for (const auto& item : response["result"]["content"]) {
      EXPECT_EQ(item["type"], "text");
      out.push_back(item["text"]);
    }
    return out;
  }
  std::string text(const json& response) {
    auto all = texts(response);
    EXPECT_EQ(all.size(), 1u) << response.dump();
    return all.empty() ? "" : all[0];
  }
  // Strips the 7-character "Saved: " prefix and returns the memory id, starting at "mem_".
  std::string save(const json& arguments) {
    std::string t = text(tool("memory_save", arguments));
    EXPECT_EQ(t.rfind("Saved: mem_", 0), 0u) << t;
    return t.substr(7);
  }
  std::int64_t count(const std::string& sql) {
    // Reads the first column of the first row as an integer; only meant for COUNT(*) queries.
    return store().pool().fetch_one(sql, {}, [](const storage::sqlite::Row& r) { return r.get<std::int64_t>(0); });
  }
  // Tools record observations and extract triples in the background. Waiting for that work, for up
  // to five seconds, before counting rows keeps the counts stable.
  static void settle() { runtime::wait_idle(std::chrono::seconds(5)); }

  testing::TempDir dir_;
  std::optional<storage::Store> store_;
};

// Builds the exact error response the handlers produce, so whole responses can be compared.
json error_of(std::int64_t code, const std::string& message, json id) {
  return handlers::jsonrpc_err(id, code, message);
}

// Method names match exactly, including case and trailing blanks. The notifications listed here
// produce a null response, even when an id or params are present. A batch array or a non-string
// method is treated as the method "", and the batch also loses its id.
TEST_F(Dispatcher, Routing) {
  struct Case {
    const char* id;
    const char* request;
    const char* response;  // "" for no response
  } cases[] = {
      {"ping", R"({"id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"ping without id", R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"string id", R"({"id":"a-1","method":"ping"})", R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
      {"object id", R"({"id":{"n":[1]},"method":"ping"})", R"({"id":{"n":[1]},"jsonrpc":"2.0","result":{}})"},
      {"case differs", R"({"id":3,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Unknown: Ping"},"id":3,"jsonrpc":"2.0"})"},
      {"trailing blank", R"({"id":3,"method":"ping "})",
       R"({"error":{"code":-32601,"message":"Unknown: ping "},"id":3,"jsonrpc":"2.0"})"},
      {"initialized", R"({"method":"notifications/initialized"})", ""},
      {"initialized with id", R"({"id":9,"method":"notifications/initialized","params":[1]})", ""},
      {"cancelled", R"({"method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {"unknown notification", R"({"method":"notifications/progress"})",
       R"({"error":{"code":-32601,"message":"Unknown: notifications/progress"},"id":null,"jsonrpc":"2.0"})"},
      {"batch", R"([{"id":1,"method":"ping"}])",
       R"({"error":{"code":-32601,"message":"Unknown: "},"id":null,"jsonrpc":"2.0"})"},
      {"numeric method", R"({"id":2,"method":5})",
       R"({"error":{"code":-32601,"message":"Unknown: "},"id":2,"jsonrpc":"2.0"})"},
      {"call without name", R"({"id":4,"method":"tools/call","params":{}})",
       R"({"error":{"code":-32601,"message":"Unknown tool: "},"id":4,"jsonrpc":"2.0"})"},
      {"call of unknown tool", R"({"id":4,"method":"tools/call","params":{"name":"memory_Search"}})",
       R"({"error":{"code":-32601,"message":"Unknown tool: memory_Search"},"id":4,"jsonrpc":"2.0"})"},
      {"kg_scan disabled", R"({"id":5,"method":"tools/call","params":{"name":"kg_scan","arguments":{"path":"."}}})",
       R"({"error":{"code":-32000,"message":"Knowledge graph is disabled. Set [knowledge_graph] enabled = true in config."},"id":5,"jsonrpc":"2.0"})"},
      {"kg_query disabled",
       R"({"id":5,"method":"tools/call","params":{"name":"kg_query","arguments":{"mode":"bogus"}}})",
       R"({"error":{"code":-32000,"message":"Knowledge graph is disabled. Set [knowledge_graph] enabled = true in config."},"id":5,"jsonrpc":"2.0"})"},
      {"kg_scan_status", R"({"id":6,"method":"tools/call","params":{"name":"kg_scan_status"}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"No scan running. Run kg_scan to start one.","type":"text"}]}})"},
      {"tasks/send other name", R"({"id":8,"method":"tasks/send","params":{"name":"kg_query"}})",
       R"({"error":{"code":-32602,"message":"Unknown task: kg_query"},"id":8,"jsonrpc":"2.0"})"},
      {"tasks/send without name", R"({"id":8,"method":"tasks/send"})",
       R"({"error":{"code":-32602,"message":"Unknown task: "},"id":8,"jsonrpc":"2.0"})"},
      {"tasks/send disabled", R"({"id":8,"method":"tasks/send","params":{"name":"kg_scan"}})",
       R"({"error":{"code":-32000,"message":"Knowledge graph is disabled"},"id":8,"jsonrpc":"2.0"})"},
  };
  // An empty expected text means the handler must return JSON null; any other response is compared
  // in its exact wire form.
  for (const auto& c : cases) {
    json response = request(json::parse(c.request));
    if (std::string(c.response).empty()) {
      EXPECT_TRUE(response.is_null()) << c.id << ": " << response.dump();
    } else {
      EXPECT_EQ(to_wire(response), c.response) << c.id;
    }
  }
  // The cursor is ignored: tools/list always returns the full list.
  json list = request(json::parse(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"));
  EXPECT_EQ(list["result"], handlers::tools_list());
}

// Accepted versions are echoed back. Any other value, including a missing one or a number (both
// shown as ''), gets -32602 with the supported list. Every call, accepted or refused, adds one
// session row.
TEST_F(Dispatcher, InitializeStartsASessionEvenWhenRefused) {
  const std::string supported = R"(Supported: ["2025-11-25", "2025-06-18", "2024-11-05"])";
  struct Case {
    const char* params;
    const char* version;  // nullptr: refused
    const char* refused_text;
  } cases[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25", nullptr},
      {R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x"}})", "2025-06-18", nullptr},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05", nullptr},
      {R"({"protocolVersion":"2025-03-26"})", nullptr, "2025-03-26"},
      {R"({})", nullptr, ""},
      {R"({"protocolVersion":20250618})", nullptr, ""},
      {R"({"protocolVersion":"2025-06-18 "})", nullptr, "2025-06-18 "},
      {R"({"protocolVersion":"2025-6-18"})", nullptr, "2025-6-18"},
  };
  std::int64_t sessions = 0;
  for (const auto& c : cases) {
    json params = json::parse(c.params);
    params["id"] = 1;
    json response = rpc("initialize", params);
    if (c.version) {
      EXPECT_EQ(response["result"]["protocolVersion"], c.version) << c.params;
    } else {
      EXPECT_EQ(response,
                error_of(-32602, std::string("Unsupported protocol version '") + c.refused_text + "'. " + supported, 1))
          << c.params;
    }
    // sessions counts the calls so far, so after the n-th initialize the table must hold n rows,
    // and the current session must be one of them.
    ++sessions;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), sessions) << c.params;
    auto current = store().current_session();
    ASSERT_TRUE(current) << c.params;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = '" + *current + "'"), 1) << "the newest is current";
  }
}

TEST_F(Dispatcher, TaskStatusAndCancel) {
  // rpc() passes the request's numeric id as params.id. A non-string id names no task, so this
  // lists all tasks, and none exist yet.
  EXPECT_EQ(text(rpc("tasks/status", {{"id", 1}})), "[]") << "a numeric request id names no task";
  EXPECT_EQ(rpc("tasks/status", {{"id", "task_0042"}}), error_of(-32000, "Task task_0042 not found", "task_0042"));

  // Task ids are numbered in registration order as task_0001, task_0002 and so on.
  auto running = store().tasks()->register_task();
  auto done = store().tasks()->register_task();
  store().tasks()->complete(done.id, {{"ok", true}, {"symbols", 3}, {"relations", 1}});

  // The texts are pretty-printed JSON with two-space indents. Keys come out in alphabetical order,
  // as nlohmann::json's default object type sorts them.
  EXPECT_EQ(text(rpc("tasks/status", json::object())),
            "[\n  {\n    \"id\": \"task_0001\",\n    \"status\": \"running\"\n  },\n"
            "  {\n    \"id\": \"task_0002\",\n    \"status\": \"completed\"\n  }\n]");
  EXPECT_EQ(text(rpc("tasks/status", {{"id", "task_0002"}})),
            "{\n  \"id\": \"task_0002\",\n  \"result\": {\n    \"ok\": true,\n    \"relations\": 1,\n"
            "    \"symbols\": 3\n  },\n  \"status\": \"completed\"\n}");

  // A request with an id of its own names the task in "taskId".
  json by_task_id =
      request({{"jsonrpc", "2.0"}, {"id", 11}, {"method", "tasks/status"}, {"params", {{"taskId", "task_0001"}}}});
  EXPECT_EQ(by_task_id["id"], 11);
  EXPECT_EQ(text(by_task_id), "{\n  \"id\": \"task_0001\",\n  \"status\": \"running\"\n}");

  EXPECT_EQ(rpc("tasks/cancel", json::object()), error_of(-32602, "tasks/cancel requires params.id", nullptr));
  // The transports' params rule put the request id 12 into params.id, replacing the task id, so
  // the string id is lost and the call is refused.
  EXPECT_EQ(request({{"id", 12}, {"method", "tasks/cancel"}, {"params", {{"id", "task_0001"}}}}),
            error_of(-32602, "tasks/cancel requires params.id", 12))
      << "the numeric request id replaced the task id";
  // Sending the task id as "taskId" avoids that clash.
  json cancelled = request({{"id", 13}, {"method", "tasks/cancel"}, {"params", {{"taskId", running.id}}}});
  EXPECT_EQ(text(cancelled), "Task task_0001 cancelled");
  // Once cancelled, a task can't be cancelled again, and a completed task can't be cancelled
  // either; both get the same message.
  EXPECT_EQ(rpc("tasks/cancel", {{"id", running.id}}),
            error_of(-32000, "Task task_0001 not found or already completed", "task_0001"));
  EXPECT_EQ(rpc("tasks/cancel", {{"id", done.id}}),
            error_of(-32000, "Task task_0002 not found or already completed", "task_0002"));
  EXPECT_EQ(text(rpc("tasks/status", {{"id", running.id}})),
            "{\n  \"id\": \"task_0001\",\n  \"status\": \"cancelled\"\n}");
}

// The id after "mem_" is a lowercase version 4 UUID. Saving the same content with the same type
// returns the first id, even when the project is omitted. Saving without a type never
// de-duplicates.
TEST_F(Dispatcher, SaveTexts) {
  std::string first = save({{"content", "auth uses JWT"}, {"type", "decision"}, {"project", "p"}});
  EXPECT_TRUE(
      std::regex_match(first, std::regex("mem_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(save({{"content", "auth uses JWT"}, {"type", "decision"}}), first) << "same content and type";
  EXPECT_NE(save({{"content", "untyped"}}), save({{"content", "untyped"}})) << "no type, no de-duplication";

  // Tags: a text is split and trimmed; any other JSON type means no tags.
  save({{"content", "tagged"}, {"type", "t1"}, {"tags", " alpha , beta "}, {"project", "p"}});
  save({{"content", "array tags"}, {"type", "t2"}, {"tags", json::array({"x"})}, {"project", "p"}});
  auto listed = [&](const char* type) { return text(tool("memory_list", {{"type", type}})); };
  EXPECT_NE(listed("t1").find("  tags:alpha,beta imp:3 at:"), std::string::npos) << listed("t1");
  EXPECT_NE(listed("t2").find("  tags: imp:3 at:"), std::string::npos) << listed("t2");

  // Dry runs write nothing but are observed; only the literal true is a dry run.
  settle();
  std::int64_t memories = count("SELECT COUNT(*) FROM memories");
  std::int64_t observations = count("SELECT COUNT(*) FROM observations");
  // Each preview invents a new id and writes no memory, but each one still records an observation
  // with the saved content.
  std::string a = text(tool("memory_save", {{"content", "preview me"}, {"dry_run", true}}));
  std::string b = text(tool("memory_save", {{"content", "preview me"}, {"dry_run", true}}));
  EXPECT_TRUE(std::regex_match(a, std::regex("Preview: mem_[0-9a-f-]{36} \\(not saved\\)"))) << a;
  EXPECT_NE(a, b);
  settle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), memories);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), observations + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE tool_name = 'memory_save' AND content = 'preview me'"), 2);
  // The string "true" is not the literal true, so this is a real save and adds one memory.
  save({{"content", "not a preview"}, {"dry_run", "true"}, {"project", "p"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), memories + 1);
}

// detect_project() reads git at the current directory. The first save's project is checked against
// it, so the test passes whether or not the build tree lies in a repository.
TEST_F(Dispatcher, SaveWithoutProjectOutsideGitSavesNone) {
  // The test runs from the build tree, inside the repository; the project comes from git.
  std::string inside = save({{"content", "project from git"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE id = '" + inside + "' AND project IS NOT NULL"),
            handlers::detect_project() ? 1 : 0);

  auto old = std::filesystem::current_path();
  // The temporary directory is not inside a repository, so no project is detected and the memory
  // is stored with a NULL project. The old directory is restored before the count so later tests
  // run from where they started.
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(handlers::detect_project(), std::nullopt);
  std::string outside = save({{"content", "no project here"}});
  std::filesystem::current_path(old);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE id = '" + outside + "' AND project IS NULL"), 1);
}

TEST_F(Dispatcher, SearchAndListLimits) {
  // 105 memories, one more than the list page and the search cap can show at once.
  for (int i = 0; i < 105; ++i) save({{"content", "shared word entry " + std::to_string(i)}, {"project", "p"}});
  struct Case {
    const char* tool;
    json arguments;
    std::size_t items;
  } cases[] = {
      {"memory_search", {{"query", "shared"}, {"limit", 0}}, 0},
      {"memory_search", {{"query", "shared"}, {"limit", 300}}, 100},
      {"memory_search", {{"query", "shared"}, {"limit", 100000}}, 100},
      {"memory_search", {{"query", "shared"}}, 10},
      {"memory_search", {{"query", "shared"}, {"limit", "3"}}, 10},
      {"memory_search", {{"query", "nothing-matches-this"}}, 0},
      {"memory_list", {{"limit", 0}}, 0},
      {"memory_list", {{"limit", 300}}, 100},
      {"memory_list", json::object(), 20},
      {"memory_list", {{"limit", 5.0}}, 20},
      {"memory_list", {{"limit", -1}}, 20},
      {"memory_list", {{"limit", 3}, {"offset", 104}}, 1},
      {"memory_list", {{"type", "none-of-these"}}, 0},
  };
  for (const auto& c : cases) {
    json response = tool(c.tool, c.arguments);
    EXPECT_EQ(response["result"]["content"].size(), c.items) << c.tool << " " << c.arguments.dump();
  }
  // Newest first.
  auto page = texts(tool("memory_list", {{"limit", 2}}));
  ASSERT_EQ(page.size(), 2u);
  // The last saved entry comes first. These memories have no type, which shows as "[-]".
  EXPECT_EQ(page[0].rfind("[-] shared word entry 104 id=mem_", 0), 0u) << page[0];
}

TEST_F(Dispatcher, SearchLineAndObservation) {
  std::string id =
      save({{"content", "zebra crossing rules"}, {"type", "fact"}, {"project", "p"}, {"source_file", "a.md"}});
  auto hits = texts(tool("memory_search", {{"query", "zebra"}}));
  ASSERT_EQ(hits.size(), 1u);
  // Format of a search line: type in brackets, content, a two-decimal score, the id, then tags,
  // importance (3 by default), time, source file and project.
  EXPECT_TRUE(std::regex_match(hits[0], std::regex("\\[fact\\] zebra crossing rules \\(score=\\d\\.\\d\\d\\) id=" + id +
                                                   "  tags: imp:3 at:\\S+ src:a\\.md proj:p")))
      << hits[0];

  settle();
  std::int64_t before = count("SELECT COUNT(*) FROM observations WHERE tool_name = 'memory_search' AND content = ''");
  // With no arguments the search still answers with a content array and logs an observation whose
  // content is the empty query.
  json response = tool("memory_search", json(json::value_t::discarded));
  EXPECT_TRUE(response["result"]["content"].is_array()) << response.dump();
  settle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE tool_name = 'memory_search' AND content = ''"), before + 1);

  // Observations carry the current session once initialize has run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE session_id IS NOT NULL"), 0);
  rpc("initialize", {{"id", 1}, {"protocolVersion", "2025-06-18"}});
  tool("memory_search", {{"query", "zebra"}});
  settle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE session_id = '" + *store().current_session() + "'"), 1);
}

TEST_F(Dispatcher, TripleLinesOnlyWithTheGraphEnabled) {
  std::string id = save({{"content", "auth service uses JWT tokens"}, {"type", "decision"}, {"project", "p"}});
  settle();
  // Triples are extracted from saved memories in the background even while the graph is disabled.
  ASSERT_EQ(count("SELECT COUNT(*) FROM kg_triples WHERE source_memory_id = '" + id + "'"), 1);
  EXPECT_EQ(text(tool("memory_search", {{"query", "JWT"}})).find("kg:"), std::string::npos);

  // Reopening the same directory with the graph enabled keeps the memory and its triple; only now
  // do search lines include the kg relation under the hit.
  open(true);
  std::string hit = text(tool("memory_search", {{"query", "JWT"}}));
  EXPECT_NE(hit.find("proj:p\n  \xE2\x94\x94\xE2\x94\x80 kg: auth service --[uses]--> JWT tokens"), std::string::npos)
      << hit;
}

TEST_F(Dispatcher, ForgetStatsCompact) {
  // On an empty store the stats have no Model or By type section. They report Tools: 6 and the
  // database file in the store directory, and the text ends without a newline.
  std::string stats = text(tool("memory_stats", json(json::value_t::discarded)));
  EXPECT_EQ(stats.rfind("Memories: 0 (0 embeddings)\nSchema: v", 0), 0u) << stats;
  EXPECT_EQ(stats.find("Model:"), std::string::npos);
  EXPECT_EQ(stats.find("By type:"), std::string::npos);
  EXPECT_NE(stats.find("\nVec0: disabled\nTools: 6\nSessions: 0\nObservations: 0\nDB size: "), std::string::npos)
      << stats;
  EXPECT_NE(stats.find(" MB\nDB path: " + (dir_.path() / "memory.db").string()), std::string::npos) << stats;
  EXPECT_NE(stats.back(), '\n');

  // memory_forget reports deletion even for an unknown id, and an empty one for a missing id.
  EXPECT_EQ(text(tool("memory_forget", {{"id", "mem_missing"}})), "Deleted: mem_missing");
  EXPECT_EQ(text(tool("memory_forget", json::object())), "Deleted: ");
  std::string id = save({{"content", "to be forgotten"}, {"type", "bug"}, {"project", "p"}});
  save({{"content", "kept"}, {"type", "bug"}, {"project", "p"}});
  EXPECT_EQ(text(tool("memory_forget", {{"id", id}})), "Deleted: " + id);
  EXPECT_TRUE(texts(tool("memory_search", {{"query", "forgotten"}})).empty());
  EXPECT_NE(text(tool("memory_stats", json::object())).find("Memories: 1 (0 embeddings)\n"), std::string::npos);
  EXPECT_NE(text(tool("memory_stats", json::object())).find("By type:\n  bug: 1\n"), std::string::npos);

  struct Case {
    json arguments;
    const char* text;
  } cases[] = {
      {json::object(), "Compacted (exact): 0 duplicates removed, 1 memories remain."},
      {{{"mode", "fuzzy"}}, "Compacted (fuzzy): 0 duplicates removed, 1 memories remain."},
      {{{"mode", 3}, {"threshold", "high"}}, "Compacted (exact): 0 duplicates removed, 1 memories remain."},
      {{{"mode", "semantic"}, {"threshold", 0.9}}, "Compacted (semantic): 0 duplicates removed, 1 memories remain."},
  };
  for (const auto& c : cases) EXPECT_EQ(text(tool("memory_compact", c.arguments)), c.text) << c.arguments.dump();
}

TEST_F(Dispatcher, StoreFailuresCarryTheToolPrefix) {
  // With the pool closed, every tool's store access fails.
  store().pool().close();
  struct Case {
    const char* tool;
    json arguments;
    const char* prefix;
  } cases[] = {
      {"memory_save", {{"content", "x"}, {"project", "p"}}, "Save failed: "},
      {"memory_search", {{"query", "x"}}, "Search failed: "},
      {"memory_list", json::object(), "List failed: "},
      {"memory_forget", {{"id", "x"}}, "Forget failed: "},
      {"memory_stats", json::object(), "Stats failed: "},
      {"memory_compact", json::object(), "Compact failed: "},
  };
  // Each failure comes back as error -32000 with the caller's string id. Its message is the tool's
  // prefix plus a non-empty first line of the underlying error.
  for (const auto& c : cases) {
    json response = tool(c.tool, c.arguments, "req");
    EXPECT_EQ(response["id"], "req") << c.tool;
    EXPECT_EQ(response["error"]["code"], -32000) << c.tool;
    std::string message = response["error"].value("message", "");
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), std::string(c.prefix).size()) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "top message only: " << message;
  }
  // initialize goes on without a session: the slot holds the empty text.
  json init = rpc("initialize", {{"id", 1}, {"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(store().current_session(), std::optional<std::string>(""));
}

}  // namespace
}  // namespace quorvanel::mcp
