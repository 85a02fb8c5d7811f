/*
 * Tests Embedder::from_config for the remote backend. It covers which configurations are refused
 * and with what message, which vendor, trimmed URL and model a built embedder gets, and what each
 * vendor style actually sends to a FakeEmbeddingServer. The remote() helper sets backend Remote
 * and the given optional fields and leaves everything else at its defaults.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed/embedder.h"
#include "embed/remote/fake_embedding_server.h"
#include "embed/remote/remote_embedder.h"
#include "util/error.h"

namespace quorvanel::embed {
namespace {

using config::EmbeddingBackend;
using config::EmbeddingConfig;
using config::RemoteVendor;
using quorvanel::testing::FakeEmbeddingServer;
using quorvanel::testing::FakeResponse;
using quorvanel::testing::RecordedRequest;

EmbeddingConfig remote(std::optional<std::string> url, std::optional<RemoteVendor> vendor = std::nullopt,
                       std::optional<std::string> key = std::nullopt, std::optional<std::string> model = std::nullopt) {
  EmbeddingConfig c;
  c.backend = EmbeddingBackend::Remote;
  c.remote.url = std::move(url);
  c.remote.vendor = vendor;
  c.remote.api_key = std::move(key);
  c.remote.model = std::move(model);
  return c;
}

TEST(EmbedderFromConfig, ConstructionErrors) {
  struct Case {
    const char* id;
    EmbeddingConfig config;
    const char* error;
  };
  EmbeddingConfig none;
  none.backend = EmbeddingBackend::None;
  const Case cases[] = {
      {"backend none", none, "EmbeddingBackend::None requested but no embedder available"},
      {"remote without url", remote(std::nullopt, RemoteVendor::OpenAI, "k"),
       "remote_url is required for remote embedding"},
      {"anthropic without key", remote("http://127.0.0.1:1", RemoteVendor::Anthropic), "Anthropic requires an API key"},
      {"anthropic detected without key", remote("https://api.anthropic.com/v1"), "Anthropic requires an API key"},
  };
  // Each case must throw Error with exactly the listed message; a normal return is recorded as a
  // failure.
  for (const Case& c : cases) {
    try {
      Embedder::from_config(c.config);
      ADD_FAILURE() << c.id << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.id;
    }
  }
}

TEST(EmbedderFromConfig, VariantUrlAndModel) {
  struct Case {
    const char* id;
    EmbeddingConfig config;
    const char* variant;
    const char* url;
    const char* model;
  };
  // When no model is given, every vendor gets "qwen3-embedding:latest". Only trailing slashes are
  // trimmed, so inner "//" and a trailing space stay.
  const Case cases[] = {
      {"ollama port detected, slashes trimmed", remote("http://127.0.0.1:11434///"), "Ollama", "http://127.0.0.1:11434",
       "qwen3-embedding:latest"},
      {"ollama in host name", remote("http://OLLAMA.lan:80/"), "Ollama", "http://OLLAMA.lan:80",
       "qwen3-embedding:latest"},
      {"anthropic detected", remote("https://api.anthropic.com/v1/", std::nullopt, "k", "voyage-3"), "Anthropic",
       "https://api.anthropic.com/v1", "voyage-3"},
      {"anything else is openai", remote("https://api.example.com/v1", std::nullopt, std::nullopt, "te-3"), "OpenAI",
       "https://api.example.com/v1", "te-3"},
      {"configured vendor wins over the url", remote("http://127.0.0.1:11434", RemoteVendor::OpenAI), "OpenAI",
       "http://127.0.0.1:11434", "qwen3-embedding:latest"},
      {"only trailing slashes go", remote("http://h/a//b/?q=/ /"), "OpenAI", "http://h/a//b/?q=/ ",
       "qwen3-embedding:latest"},
      {"empty url is accepted", remote(""), "OpenAI", "", "qwen3-embedding:latest"},
  };
  for (const Case& c : cases) {
    auto e = Embedder::from_config(c.config);
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_STREQ(e->variant(), c.variant) << c.id;
    // url() and model() exist only on RemoteEmbedder, so the handle is downcast to read them.
    auto r = std::dynamic_pointer_cast<const remote::RemoteEmbedder>(e);
    ASSERT_NE(r, nullptr) << c.id;
    EXPECT_EQ(r->url(), c.url) << c.id;
    EXPECT_EQ(r->model(), c.model) << c.id;
  }
}

TEST(EmbedderFromConfig, BuiltEmbedderSpeaksItsStyle) {
  // /api/embed answers with 7. Every other target answers with one body holding both response
  // shapes, with different numbers in each. The value returned shows which field a style reads: 9
  // from "embeddings" for Anthropic, 8 from "data" for OpenAI.
  FakeEmbeddingServer server([](const RecordedRequest& r) {
    if (r.target == "/api/embed") return FakeResponse{200, "application/json", R"({"embeddings":[[7]]})"};
    return FakeResponse{200, "application/json", R"({"data":[{"embedding":[8]}],"embeddings":[[9]]})"};
  });
  // Anthropic without a model name sends the default one; OpenAI without a key sends
  // no Authorization header at all.
  auto anthropic = Embedder::from_config(remote(server.url() + "/", RemoteVendor::Anthropic, "ak", std::nullopt));
  EXPECT_EQ(anthropic->embed_one("x"), std::vector<float>{9});
  auto openai = Embedder::from_config(remote(server.url(), RemoteVendor::OpenAI));
  EXPECT_EQ(openai->embed_one("x"), std::vector<float>{8});
  auto ollama = Embedder::from_config(remote(server.url(), RemoteVendor::Ollama, "unused", "nomic"));
  EXPECT_EQ(ollama->embed_batch({"x"}), std::vector<std::vector<float>>{{7}});

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Requests are recorded in call order. The Anthropic request sends a single string input with
  // the default model, and its key travels in x-api-key.
  EXPECT_EQ(reqs[0].body, R"({"input":"x","model":"qwen3-embedding:latest"})");
  EXPECT_EQ(reqs[0].header("x-api-key"), "ak");
  EXPECT_FALSE(reqs[1].header("authorization").has_value());
  // Ollama sends its input as an array, and the configured key "unused" appears in neither auth
  // header.
  EXPECT_EQ(reqs[2].body, R"({"input":["x"],"model":"nomic"})");
  EXPECT_FALSE(reqs[2].header("authorization").has_value());
  EXPECT_FALSE(reqs[2].header("x-api-key").has_value());
}

TEST(EmbedderFromConfig, EmptyUrlFailsAtTheFirstRequest) {
  auto e = Embedder::from_config(remote(""));
  try {
    e->embed_one("x");
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    // With an empty base URL, the request target is only the path "/embeddings".
    EXPECT_THAT(err.message(), ::testing::StartsWith("error sending request for url (/embeddings)"));
  }
}

}  // namespace
}  // namespace quorvanel::embed
