// The `mcp` command through the built binary: stdio sessions end at the end of input
// with the database checkpointed; the HTTP transport's start and bind failure.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "storage/store.h"
#include "support/test_support.h"

namespace quorvanel::mcp {
namespace {

using nlohmann::json;

// Points HOME and the database directory into the temporary directory and turns the embedding
// backend off. Each run therefore starts from an empty store of its own, and stats report 0
// embeddings.
std::vector<std::string> env_for(const testing::TempDir& dir) {
  return {"HOME=" + dir.path().string(), "QUORVANEL__DB_DIR=" + (dir.path() / "data").string(),
          "QUORVANEL__EMBEDDING__BACKEND=none"};
}

// Parses stdout as one JSON value per line-feed-terminated line. A trailing fragment without a
// line feed is not parsed, and it makes the final check fail.
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> lines;
  std::size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    lines.push_back(json::parse(out.substr(start, nl - start)));
    start = nl + 1;
  }
  // start equals the size only when the output is empty or its last character is a line feed.
  EXPECT_EQ(start, out.size()) << "every output line ends with a line feed";
  return lines;
}

TEST(McpCommand, StdioSessionUntilEndOfInput) {
  testing::TempDir dir;
  // The blank line and the notification get no answer, and the lone "{" line gets a parse error.
  // The CRLF-ended save still parses, and the final request is answered without a closing line
  // feed, which gives exactly four answers.
  std::string input =
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "{\n"
      R"(  {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_save","arguments":{"content":"stdio keeps this","type":"fact","project":"p"}}})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"memory_stats"}})";
  auto r = testing::run_binary({"mcp"}, env_for(dir), std::nullopt, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(lines[1]["id"], nullptr);
  // -32700 is the JSON-RPC parse-error code; the broken line has no usable id, so the answer
  // carries a null id.
  EXPECT_EQ(lines[1]["error"]["code"], -32700);
  EXPECT_EQ(lines[2]["id"], 2);
  std::string saved = lines[2]["result"]["content"][0]["text"];
  // rfind(prefix, 0) == 0 is the check that the text starts with the prefix.
  EXPECT_EQ(saved.rfind("Saved: mem_", 0), 0u) << saved;
  EXPECT_EQ(lines[3]["id"], 3);
  EXPECT_EQ(std::string(lines[3]["result"]["content"][0]["text"]).rfind("Memories: 1 (0 embeddings)\n", 0), 0u);

  EXPECT_NE(r.err.find("quorvanel: stdio mode (embed worker disabled, use HTTP for embeddings)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("quorvanel MCP server (stdio)"), std::string::npos) << r.err;

  // The end of input checkpoints: the write-ahead log is cut to nothing.
  auto wal = dir.path() / "data" / "memory.db-wal";
  // The WAL file being gone or empty both mean the session checkpointed before exiting.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);

  // A second session sees what the first one saved.
  auto again = testing::run_binary(
      {"mcp"}, env_for(dir), std::nullopt,
      R"({"id":1,"method":"tools/call","params":{"name":"memory_search","arguments":{"query":"keeps"}}})"
      "\n");
  // substr(7) drops "Saved: " and keeps the mem_ id, which the second process must find and print.
  EXPECT_NE(again.out.find(saved.substr(7)), std::string::npos) << again.out;
}

TEST(McpCommand, InvalidUtf8OnStdinFailsAfterEarlierAnswers) {
  testing::TempDir dir;
  std::string input = R"({"id":1,"method":"ping"})"
                      "\n"
                      "{\"id\":2,\"method\":\"\xC3\x28\"}\n";
  // The second line holds bytes that are not valid UTF-8, and the process exits with 1. stdout
  // must still hold exactly the answer to the first line, written before the failure.
  auto r = testing::run_binary({"mcp"}, env_for(dir), std::nullopt, input);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                   "\n");
  EXPECT_NE(r.err.find("Error: stream did not contain valid UTF-8"), std::string::npos) << r.err;
}

TEST(McpCommand, HttpPortInUseEndsWithTheBindError) {
  testing::TempDir dir;
  boost::asio::io_context io;
  // Binding port 0 makes the OS pick a free port. The acceptor stays open for the whole test, so
  // the server's bind to the same port must fail.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  std::string port = std::to_string(taken.local_endpoint().port());
  auto r = testing::run_binary({"mcp", "--port", port}, env_for(dir));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quorvanel MCP server on http://127.0.0.1:" + port), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: Address already in use (os error 98)"), std::string::npos) << r.err;
}

TEST(McpCommand, HttpPortZeroServesUntilStopped) {
  testing::TempDir dir;
  process::Options options;
  options.argv = {testing::binary_path(), "mcp", "--port", "0"};
  options.env = env_for(dir);
  options.env.push_back("QUORVANEL_LOG");
  // The server should still be running when the 1.5-second deadline ends it, so timed_out is the
  // pass condition.
  options.deadline = std::chrono::milliseconds(1500);
  auto r = process::run(options);
  EXPECT_TRUE(r.timed_out) << "the server runs until it is stopped: " << r.err;
  EXPECT_NE(r.err.find("quorvanel MCP server on http://127.0.0.1:0"), std::string::npos) << r.err;
  // With the backend set to none, stderr must not mention the embed worker at all.
  EXPECT_EQ(r.err.find("embed-worker"), std::string::npos) << "no embedder, no worker";
}

}  // namespace
}  // namespace quorvanel::mcp
