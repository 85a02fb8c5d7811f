// The whole road of a local model: a model2vec folder named in the configuration, the
// HTTP server with its embed worker giving a saved memory its vector, and search fusing
// full-text and vector hits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "embed/static_model/fixture.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"
#include "util/process.h"

namespace quorvanel {
namespace {

using nlohmann::json;
using testing::TempDir;
namespace sm = testing::static_model;

// curl reads the body from stdin through --data-binary @-. The function returns curl's stdout,
// which is empty when the request fails or times out after 20 s.
std::string post(std::uint16_t port, const json& body) {
  process::Options o{{"curl", "-s", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json",
                      "--data-binary", "@-", "--url", "http://127.0.0.1:" + std::to_string(port) + "/"}};
  o.input = body.dump();
  return process::run(o).out;
}

// Joins each content item's text followed by a newline. An error reply or an empty or unparsable
// answer has no "result", so it is returned dumped whole and shows up in failure messages.
std::string tool_text(std::uint16_t port, const std::string& tool, const json& arguments) {
  const json answer = json::parse(post(port, {{"jsonrpc", "2.0"},
                                              {"id", 1},
                                              {"method", "tools/call"},
                                              {"params", {{"name", tool}, {"arguments", arguments}}}}),
                                  nullptr, false);
  if (!answer.contains("result")) return answer.dump();
  std::string out;
  for (const auto& item : answer["result"]["content"]) out += item.value("text", "") + "\n";
  return out;
}

TEST(LocalModelServer, WorkerEmbedsAndSearchFuses) {
  TempDir tmp;
  // A five-token vocabulary with a 5 by 3 F32 embedding table. Its width matches dims = 3 in the
  // configuration.
  sm::write_model(
      tmp, "model", sm::wordpiece_tokenizer({"[UNK]", "cat", "dog", "sat", "."}),
      sm::safetensors({{"embeddings", "F32", {5, 3}, sm::f32({9, 9, 9, 3, 4, 0, 0, 0, 2, 1, 1, 0, 0, 0, 1})}}));
  // Poll and retry intervals of 1 s let the embed worker pick up the saved memory within the
  // polling loop below.
  const std::string config = tmp.write("quorvanel.toml",
                                       "[embedding]\nbackend = \"model2vec\"\n"
                                       "[embedding.model2vec]\nmodel = \"tiny\"\ndims = 3\nmodel2vec_path = \"" +
                                           (tmp.path() / "model").string() +
                                           "\"\n"
                                           "[search]\nlist_limit = 20\nembed_batch = 10\nembed_poll_secs = 1\n"
                                           "embed_retry_secs = 1\n")
                                 .string();
  const std::uint16_t port = testing::free_loopback_port();
  const pid_t pid = ::fork();
  // In the child, HOME, the data directory and stderr are moved into tmp before exec'ing the
  // server binary. Exit code 127 marks an exec that failed.
  if (pid == 0) {
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("QUORVANEL__DB_DIR", (tmp.path() / "data").c_str(), 1);
    const std::string log = (tmp.path() / "server.log").string();
    if (FILE* f = std::freopen(log.c_str(), "w", stderr)) (void)f;
    const std::string bin = testing::binary_path(), p = std::to_string(port);
    ::execl(bin.c_str(), bin.c_str(), "--config", config.c_str(), "mcp", "--port", p.c_str(), nullptr);
    ::_exit(127);
  }
  // Stops and reaps the server on every way out of the test, failed ASSERTs included.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  bool up = false;
  // At most 200 tries 50 ms apart, plus up to 1 s of curl time each. Any HTTP answer counts as the
  // server being up.
  for (int i = 0; i < 200 && !up; ++i) {
    up = process::run({{"curl", "-s", "-o", "/dev/null", "--max-time", "1", "--url",
                        "http://127.0.0.1:" + std::to_string(port) + "/"}})
             .success();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << testing::read_file(tmp.path() / "server.log");

  ASSERT_EQ(tool_text(port, "memory_save", {{"content", "cat sat"}}).rfind("Saved: ", 0), 0u);
  std::string stats;
  // The embed worker runs in the background, so the count is polled for up to about 10 s until the
  // memory has its vector.
  for (int i = 0; i < 100; ++i) {
    stats = tool_text(port, "memory_stats", json::object());
    if (stats.find("Memories: 1 (1 embeddings)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(stats.find("Memories: 1 (1 embeddings)"), std::string::npos) << stats;
  const std::string log = testing::read_file(tmp.path() / "server.log");
  EXPECT_NE(log.find("Embedding model loaded."), std::string::npos) << log;
  // Found by both halves, the hit carries the fused score 2/(60+1), not the 0.50 of a
  // full-text-only hit.
  const std::string hits = tool_text(port, "memory_search", {{"query", "cat"}});
  // 2/61 is about 0.033, which prints with two decimals as 0.03.
  EXPECT_NE(hits.find("cat sat (score=0.03)"), std::string::npos) << hits << "\n" << stats << "\n" << log;
}

}  // namespace
}  // namespace quorvanel
