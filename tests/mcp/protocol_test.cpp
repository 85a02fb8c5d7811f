// The pieces of the protocol that need no store: envelopes on the wire, the params the
// transports build, the argument rules, the initialize results and the tool catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/arguments.h"
#include "mcp/call.h"
#include "mcp/handlers.h"
#include "mcp/server_info.h"
#include "mcp/v2024.h"
#include "mcp/v2025_06.h"
#include "mcp/v2025_11.h"

namespace quorvanel::mcp {
namespace {

using nlohmann::json;

// to_wire writes object keys sorted at every level, including inside an object id. Each id keeps
// its JSON type: negative, fractional, null, string, object and array ids all come back unchanged.
TEST(Envelope, WireFormHasSortedKeysForEveryIdType) {
  struct Case {
    const char* id_json;
    const char* ok_wire;
  } cases[] = {
      {"7", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"null", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"("abc")", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      {"-3", R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
      {"1.5", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"z":1,"a":[true]})", R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})"},
      {"[1,2]", R"({"id":[1,2],"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) {
    json id = json::parse(c.id_json);
    // jsonrpc_ok with an empty result gives the keys in the order id, jsonrpc, result.
    EXPECT_EQ(to_wire(handlers::jsonrpc_ok(id, json::object())), c.ok_wire) << c.id_json;
  }
  // jsonrpc_err nests code and message under error, and sorting puts error before id and jsonrpc.
  EXPECT_EQ(to_wire(handlers::jsonrpc_err(json("x"), -32601, "Unknown: Ping")),
            R"({"error":{"code":-32601,"message":"Unknown: Ping"},"id":"x","jsonrpc":"2.0"})");
  // text_result wraps the string in one content item of type text. tool_result with no items gives
  // an empty content array.
  EXPECT_EQ(to_wire(handlers::text_result("hi")), R"({"content":[{"text":"hi","type":"text"}]})");
  EXPECT_EQ(to_wire(handlers::tool_result({})), R"({"content":[]})");
}

// A byte that is not valid UTF-8 is replaced in the output instead of making to_wire fail, and the
// valid "a" before it is kept.
TEST(Envelope, WireFormReplacesInvalidUtf8) {
  std::string bad = "a\xff";
  EXPECT_EQ(to_wire(handlers::text_result(bad)), "{\"content\":[{\"text\":\"a\xEF\xBF\xBD\",\"type\":\"text\"}]}");
}

// Object params get a non-null request id written in, replacing any id they carried. Other params,
// absent ones included, are wrapped under a params key next to the id. With a null or missing
// request id, an object params is left exactly as sent.
TEST(Call, MethodAndParamsFromRequest) {
  struct Case {
    const char* id;
    const char* request;
    const char* method;
    const char* params;
  } cases[] = {
      {"object params get the id", R"({"id":5,"method":"tools/call","params":{"name":"memory_stats"}})", "tools/call",
       R"({"id":5,"name":"memory_stats"})"},
      {"array params are wrapped", R"({"id":5,"method":"m","params":[1,2]})", "m", R"({"id":5,"params":[1,2]})"},
      {"no params wrapped as null", R"({"id":5,"method":"m"})", "m", R"({"id":5,"params":null})"},
      {"request id replaces a params id", R"({"id":7,"method":"m","params":{"id":"task_0001"}})", "m", R"({"id":7})"},
      {"null id leaves params alone", R"({"id":null,"method":"m","params":{"id":"x"}})", "m", R"({"id":"x"})"},
      {"no id leaves params alone", R"({"method":"m","params":{"id":"x"}})", "m", R"({"id":"x"})"},
      {"notification without params", R"({"method":"notifications/initialized"})", "notifications/initialized", "null"},
      {"string id", R"({"id":"a","method":"m","params":{}})", "m", R"({"id":"a"})"},
      {"object id", R"({"id":{"k":1},"method":"m","params":3})", "m", R"({"id":{"k":1},"params":3})"},
      {"numeric method", R"({"id":1,"method":5})", "", R"({"id":1,"params":null})"},
      {"missing method", R"({"id":1})", "", R"({"id":1,"params":null})"},
      {"batch", R"([{"id":1,"method":"ping"}])", "", "null"},
      {"not an object", "42", "", "null"},
      {"null request", "null", "", "null"},
  };
  for (const auto& c : cases) {
    // method stays empty when it is missing or not a string. A request that is not an object, such
    // as a batch array, a number or null, gives an empty method and null params.
    Call call = to_call(json::parse(c.request));
    EXPECT_EQ(call.method, c.method) << c.id;
    EXPECT_EQ(call.params, json::parse(c.params)) << c.id;
  }
}

// Each reader is strict about JSON type: text takes only strings, count only non-negative
// integers, flag only a real boolean, and real any number.
TEST(Arguments, ReadByType) {
  json args = json::parse(R"({
    "s": "text", "empty": "", "n": 5, "zero": 0, "neg": -1, "frac": 5.0, "exp": 1e2, "digits": "5",
    "big": 18446744073709551615, "t": true, "f": false, "ts": "true", "one": 1, "null": null,
    "arr": ["a"], "real": 0.25
  })");
  struct TextCase {
    const char* key;
    std::optional<std::string> want;
  } texts[] = {{"s", "text"},          {"empty", ""},         {"n", std::nullopt},
               {"null", std::nullopt}, {"arr", std::nullopt}, {"missing", std::nullopt}};
  // An empty string value reads as "", which is distinct from nullopt for a missing key or a
  // non-string value.
  for (const auto& c : texts) EXPECT_EQ(arguments::text(args, c.key), c.want) << c.key;

  struct CountCase {
    const char* key;
    std::optional<std::uint64_t> want;
  } counts[] = {{"n", 5},
                {"zero", 0},
                {"neg", std::nullopt},
                {"frac", std::nullopt},
                {"exp", std::nullopt},
                {"digits", std::nullopt},
                {"big", 18446744073709551615ULL},
                {"t", std::nullopt},
                {"null", std::nullopt},
                {"missing", std::nullopt}};
  // nlohmann parses 5.0 and 1e2 as floating-point values, so count rejects them even though they
  // are whole. The largest 64-bit unsigned value is accepted.
  for (const auto& c : counts) EXPECT_EQ(arguments::count(args, c.key), c.want) << c.key;

  struct FlagCase {
    const char* key;
    bool want;
  } flags[] = {{"t", true}, {"f", false}, {"ts", false}, {"one", false}, {"null", false}, {"missing", false}};
  // flag never converts: the string "true", the number 1, null and a missing key all read as
  // false.
  for (const auto& c : flags) EXPECT_EQ(arguments::flag(args, c.key), c.want) << c.key;

  // real widens integers, so "n" reads 5.0, while a string gives nullopt.
  EXPECT_EQ(arguments::real(args, "real"), 0.25);
  EXPECT_EQ(arguments::real(args, "n"), 5.0);
  EXPECT_EQ(arguments::real(args, "frac"), 5.0);
  EXPECT_EQ(arguments::real(args, "s"), std::nullopt);

  // Lookups in something that is not an object find nothing.
  for (const char* v : {"null", "[1]", "\"query\"", "3"}) {
    // Arguments that are null, an array, a string or a number yield nothing instead of throwing.
    EXPECT_EQ(arguments::text(json::parse(v), "query"), std::nullopt) << v;
    EXPECT_FALSE(arguments::flag(json::parse(v), "dry_run")) << v;
  }
}

// All three initialize handlers return the same four keys with the same serverInfo and
// instructions. Only protocolVersion differs, and the 2025_11 handler also announces an empty
// tasks capability.
TEST(Initialize, ThreeVersionsDifferOnlyInVersionAndCapabilities) {
  struct Case {
    json result;
    const char* version;
    const char* capabilities;
  } cases[] = {
      {v2024::handle_initialize(), "2024-11-05", R"({"tools":{"listChanged":false}})"},
      {v2025_06::handle_initialize(), "2025-06-18", R"({"tools":{"listChanged":false}})"},
      {v2025_11::handle_initialize(), "2025-11-25", R"({"tasks":{},"tools":{"listChanged":false}})"},
  };
  for (const auto& c : cases) {
    const json& r = c.result;
    EXPECT_EQ(r["protocolVersion"], c.version);
    EXPECT_EQ(to_wire(r["capabilities"]), c.capabilities) << c.version;
    EXPECT_EQ(to_wire(r["serverInfo"]),
              R"({"description":"Local-first persistent memory engine with BM25 + vector search for AI coding agents",)"
              R"("name":"quorvanel","title":"Quorvanel Memory Server","version":"0.1.5"})")
        << c.version;
    EXPECT_EQ(r["instructions"], std::string(instructions())) << c.version;
    // A size of 4 pins the result to protocolVersion, capabilities, serverInfo and instructions,
    // so any extra key fails.
    EXPECT_EQ(r.size(), 4u) << c.version;
  }
}

// The count of 87 line feeds, the final line feed, the first line and two inner lines together
// catch a truncated or edited text.
TEST(Initialize, InstructionsTextIsWhole) {
  std::string text(instructions());
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 87);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.rfind("QUORVANEL MEMORY PROTOCOL (for AI agents)\n", 0), 0u);
  EXPECT_NE(text.find("| `pattern`| Recurring problems and their solutions         | \"DuckDB lock — use WAL mode\""),
            std::string::npos);
  EXPECT_NE(text.find("\nUse `kg_query` to traverse the graph (neighbors, path).\n"), std::string::npos);
}

// tools_list returns an object holding only tools. Each of the nine tools has exactly name,
// description and inputSchema, and each schema has properties, required (empty when nothing is
// required) and type object.
TEST(Catalogue, NineToolsWithTheirSchemas) {
  json list = handlers::tools_list();
  ASSERT_EQ(list.size(), 1u);
  const json& tools = list["tools"];
  ASSERT_EQ(tools.size(), 9u);
  struct Case {
    const char* name;
    const char* description;
    const char* schema;
  } cases[] = {
      {"memory_search", "Semantic search with RRF fusion (vec0 KNN + FTS5 BM25)",
       R"({"properties":{"limit":{"type":"number"},"query":{"type":"string"},"type":{"type":"string"}},"required":["query"],"type":"object"})"},
      {"memory_save", "Save with optional dry_run preview, auto-detects project from git",
       R"({"properties":{"content":{"type":"string"},"dry_run":{"type":"boolean"},"project":{"type":"string"},"source_file":{"type":"string"},"tags":{"type":"string"},"type":{"type":"string"}},"required":["content"],"type":"object"})"},
      {"memory_list", "List memories, optionally filtered by type",
       R"({"properties":{"limit":{"type":"number"},"offset":{"type":"number"},"type":{"type":"string"}},"required":[],"type":"object"})"},
      {"memory_forget", "Delete", R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})"},
      {"memory_stats", "Stats", R"({"properties":{},"required":[],"type":"object"})"},
      {"memory_compact", "Deduplicate memories (exact or semantic) and reclaim disk space",
       R"({"properties":{"mode":{"type":"string"}},"required":[],"type":"object"})"},
      {"kg_query", "Query knowledge graph: neighbors, shortest path, or subgraph",
       R"({"properties":{"direction":{"type":"string"},"entity":{"type":"string"},"mode":{"type":"string"},"predicate":{"type":"string"},"project":{"type":"string"},"target":{"type":"string"}},"required":["mode"],"type":"object"})"},
      {"kg_scan", "Scan codebase with optional file watching. If watch=true, starts file watcher after scan completes.",
       R"({"properties":{"force":{"type":"boolean"},"path":{"type":"string"},"watch":{"type":"boolean"}},"required":["path"],"type":"object"})"},
      {"kg_scan_status", "Check if a background scan is running", R"({"properties":{},"required":[],"type":"object"})"},
  };
  // Matching by index checks the order of the catalogue as well as its contents.
  for (std::size_t i = 0; i < 9; ++i) {
    const json& t = tools[i];
    EXPECT_EQ(t["name"], cases[i].name) << i;
    EXPECT_EQ(t["description"], cases[i].description) << cases[i].name;
    EXPECT_EQ(to_wire(t["inputSchema"]), cases[i].schema) << cases[i].name;
    EXPECT_EQ(t.size(), 3u) << cases[i].name;
  }
  // tools[4] is memory_stats; its full wire form pins the key order description, inputSchema,
  // name.
  EXPECT_EQ(
      to_wire(tools[4]),
      R"({"description":"Stats","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"memory_stats"})");
}

}  // namespace
}  // namespace quorvanel::mcp
