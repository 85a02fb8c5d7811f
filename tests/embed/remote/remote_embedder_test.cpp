/*
 * Exercises the remote embedders of three wire styles (OpenAI, Anthropic, Ollama) against a local
 * fake server. It checks the request each style sends, how each answer body is read into float
 * vectors, and how transport failures are reported. The helpers at the top build an embedder of a
 * chosen style over an HttpClient, canned answer handlers, style-shaped answer bodies, and a
 * catcher that turns an Error into its message. Most tests loop over kStyles so every style meets
 * the same case, tagging failures with name(style). Each case makes its own server, so recorded
 * requests never mix between cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "embed/remote/anthropic.h"
#include "embed/remote/ollama.h"
#include "embed/remote/openai.h"
#include "fake_embedding_server.h"
#include "util/error.h"

namespace quorvanel::embed::remote {
namespace {

using quorvanel::testing::FakeEmbeddingServer;
using quorvanel::testing::FakeResponse;
using quorvanel::testing::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

enum class Style { OpenAI, Anthropic, Ollama };

// Label used in failure output and in expected error prefixes such as "OpenAI: empty response";
// the trailing "?" only covers a value outside the enum.
const char* name(Style s) {
  switch (s) {
    case Style::OpenAI:
      return "OpenAI";
    case Style::Anthropic:
      return "Anthropic";
    case Style::Ollama:
      return "Ollama";
  }
  return "?";
}

// Each call builds a fresh client, so embedders made without an explicit client never share
// connections; tests pass one only to choose a shorter timeout.
std::shared_ptr<const HttpClient> client(std::chrono::milliseconds timeout = HttpClient::kDefaultTimeout) {
  return std::make_shared<const HttpClient>(timeout);
}

// Anthropic takes a plain string, so a nullopt key reaches it as an empty key. Ollama takes no key
// at all, so `key` is ignored for that style.
std::shared_ptr<const RemoteEmbedder> make(Style style, const std::string& url,
                                           std::optional<std::string> key = "sk-test", const std::string& model = "m",
                                           std::shared_ptr<const HttpClient> c = client()) {
  switch (style) {
    case Style::OpenAI:
      return std::make_shared<OpenAIEmbedder>(url, key, model, c);
    case Style::Anthropic:
      return std::make_shared<AnthropicEmbedder>(url, key.value_or(""), model, c);
    case Style::Ollama:
      return std::make_shared<OllamaEmbedder>(url, model, c);
  }
  return nullptr;
}

// The lambda captures by value, so the handler keeps its own copy of the body, status and content
// type after this call returns.
FakeEmbeddingServer::Handler answer(std::string body, unsigned status = 200,
                                    std::string content_type = "application/json") {
  return [=](const RecordedRequest&) { return FakeResponse{status, content_type, body}; };
}

// The answer shape of each style holding `vectors` (a JSON array of arrays).
std::string shaped(Style style, const std::string& vectors) {
  // Anthropic and Ollama share the {"embeddings": [...]} shape. Only OpenAI wraps each vector as
  // {"embedding": v} inside a "data" array, e.g. "[[1],[2]]" becomes
  // {"data":[{"embedding":[1]},{"embedding":[2]}]}.
  if (style != Style::OpenAI) return R"({"embeddings":)" + vectors + "}";
  nlohmann::json data = nlohmann::json::array();
  for (const auto& v : nlohmann::json::parse(vectors)) data.push_back({{"embedding", v}});
  return nlohmann::json{{"data", data}}.dump();
}

// Only Error is caught; any other exception propagates and fails the test. A call that returns
// normally yields the "<no error>" marker the tables compare against.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

const Style kStyles[] = {Style::OpenAI, Style::Anthropic, Style::Ollama};

// The body is compared byte for byte: no whitespace, "input" before "model", and a plain string
// rather than an array for one text, which with braces and quotes adds up to 29 bytes. The "/v1"
// base gets "/embeddings" appended.
TEST(RemoteRequest, OpenAISingleBodyIsTheCompact29Bytes) {
  FakeEmbeddingServer server(answer(R"({"data":[{"embedding":[1]}]})"));
  make(Style::OpenAI, server.url() + "/v1", "k", "m")->embed_one("hello");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/embeddings");
  EXPECT_EQ(reqs[0].body, R"({"input":"hello","model":"m"})");
  EXPECT_EQ(reqs[0].body.size(), 29u);
}

TEST(RemoteRequest, PathsAndHeadersPerStyle) {
  struct Case {
    const char* id;
    Style style;
    std::optional<std::string> key;
    const char* target;
    std::map<std::string, std::optional<std::string>> headers;  // nullopt: must be absent
  };
  const Case cases[] = {
      {"openai with key",
       Style::OpenAI,
       "sk-1",
       "/embeddings",
       {{"authorization", "Bearer sk-1"}, {"x-api-key", std::nullopt}, {"anthropic-version", std::nullopt}}},
      {"openai without key", Style::OpenAI, std::nullopt, "/embeddings", {{"authorization", std::nullopt}}},
      // The server trims the trailing blank of "Bearer " as HTTP allows.
      {"openai with empty key", Style::OpenAI, "", "/embeddings", {{"authorization", "Bearer"}}},
      {"anthropic",
       Style::Anthropic,
       "ak-2",
       "/embeddings",
       {{"x-api-key", "ak-2"}, {"anthropic-version", "2023-06-01"}, {"authorization", std::nullopt}}},
      {"anthropic with empty key", Style::Anthropic, "", "/embeddings", {{"x-api-key", ""}}},
      {"ollama",
       Style::Ollama,
       std::nullopt,
       "/api/embed",
       {{"authorization", std::nullopt}, {"x-api-key", std::nullopt}, {"anthropic-version", std::nullopt}}},
  };
  // A base url ending in "//" must still give a single-slash target such as "/embeddings" or
  // "/api/embed", so extra slashes are dropped rather than doubled.
  for (const Case& c : cases) {
    FakeEmbeddingServer server(answer(shaped(c.style, "[[0.5]]")));
    make(c.style, server.url() + "//", c.key)->embed_batch({"a"});
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.id;
    EXPECT_EQ(reqs[0].target, c.target) << c.id;
    EXPECT_EQ(reqs[0].header("content-type"), "application/json") << c.id;
    for (const auto& [header, want] : c.headers) {
      EXPECT_EQ(reqs[0].header(header), want) << c.id << ": header " << header;
      // At most one copy of each checked header may be sent, so a header added twice fails here
      // even when its value matches.
      EXPECT_LE(reqs[0].headers.count(header), 1u) << c.id << ": header " << header;
    }
  }
}

// Every style sends the same body shape, a JSON array under "input" plus "model", and the vectors
// come back in the order of the answer.
TEST(RemoteRequest, BatchSendsTheTextsInOrderAndAnswersInResponseOrder) {
  for (Style style : kStyles) {
    FakeEmbeddingServer server(answer(shaped(style, "[[1,2],[3]]")));
    auto vectors = make(style, server.url())->embed_batch({"first", "second"});
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << name(style);
    EXPECT_EQ(reqs[0].body, R"({"input":["first","second"],"model":"m"})") << name(style);
    EXPECT_EQ(vectors, (std::vector<std::vector<float>>{{1, 2}, {3}})) << name(style);
  }
}

// An empty batch returns at once with an empty result and must not reach the network.
TEST(RemoteRequest, EmptyBatchMakesNoRequest) {
  for (Style style : kStyles) {
    FakeEmbeddingServer server(answer(shaped(style, "[[1]]")));
    EXPECT_TRUE(make(style, server.url())->embed_batch({}).empty()) << name(style);
    EXPECT_TRUE(server.requests().empty()) << name(style);
  }
}

// The 900 ms bound would be missed if the client sent "Expect: 100-continue" and paused for the
// server's interim reply; the header check confirms none was sent.
TEST(RemoteRequest, LargeBatchIsSentWithoutWaitingForContinue) {
  FakeEmbeddingServer server(
      FakeEmbeddingServer::embeddings_answers([](const std::string&) { return std::vector<float>{1}; }));
  std::vector<std::string> texts(600, std::string(4000, 'x'));  // a body of about 2.4 MB
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(make(Style::Ollama, server.url())->embed_batch(texts).size(), 600u);
  EXPECT_FALSE(server.requests().at(0).header("expect").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// The HTTP status is not checked before reading. A 401 with an error object fails only because the
// expected array is missing, and a 503 that carries vectors succeeds. Each case runs through both
// embed_batch and embed_one, which must report the same message.
TEST(RemoteAnswer, ShapesAndFormatErrors) {
  struct Case {
    const char* id;
    Style style;
    std::string body;
    unsigned status;
    std::string error;  // empty: success
  };
  const std::string unauthorized = R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})";
  const Case cases[] = {
      {"openai 401 error object", Style::OpenAI, unauthorized, 401, "OpenAI: missing data array"},
      {"anthropic 401 error object", Style::Anthropic, unauthorized, 401, "Anthropic: missing embeddings array"},
      {"ollama 401 error object", Style::Ollama, unauthorized, 401, "Ollama: missing embeddings array"},
      {"openai data not an array", Style::OpenAI, R"({"data":{"embedding":[1]}})", 200, "OpenAI: missing data array"},
      {"ollama embeddings not an array", Style::Ollama, R"({"embeddings":"x"})", 200,
       "Ollama: missing embeddings array"},
      {"answer is an array", Style::Anthropic, "[[1,2]]", 200, "Anthropic: missing embeddings array"},
      {"answer is null", Style::OpenAI, "null", 200, "OpenAI: missing data array"},
      {"openai item without embedding", Style::OpenAI, R"({"data":[{"embedding":[1]},{"index":1}]})", 200,
       "OpenAI: invalid embedding format"},
      {"openai item not an object", Style::OpenAI, R"({"data":[[1,2]]})", 200, "OpenAI: invalid embedding format"},
      {"openai embedding is text", Style::OpenAI, R"({"data":[{"embedding":"AACAPw=="}]})", 200,
       "OpenAI: invalid embedding format"},
      {"anthropic element not an array", Style::Anthropic, R"({"embeddings":[[1],2]})", 200,
       "Anthropic: invalid embedding format"},
      {"ollama element null", Style::Ollama, R"({"embeddings":[null]})", 200, "Ollama: invalid embedding format"},
      {"error status with vectors is read", Style::Ollama, R"({"embeddings":[[1]]})", 503, ""},
      {"extra members ignored", Style::OpenAI, R"({"object":"list","data":[{"embedding":[1],"x":2}],"usage":{}})", 200,
       ""},
  };
  for (const Case& c : cases) {
    FakeEmbeddingServer server(answer(c.body, c.status));
    auto embedder = make(c.style, server.url());
    std::string got = error_of([&] { embedder->embed_batch({"a"}); });
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << c.id << " (batch)";
    got = error_of([&] { embedder->embed_one("a"); });
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << c.id << " (single)";
  }
}

// HTML, an empty body and truncated JSON all fail to parse. The message must name the server url
// and the status code, whatever the content type.
TEST(RemoteAnswer, BodyThatIsNotJsonGivesTheDecodingError) {
  for (Style style : kStyles) {
    for (const std::string& body : {std::string("<html><body>500 Internal Server Error</body></html>"), std::string(""),
                                    std::string(R"({"embeddings":[[1,)")}) {
      FakeEmbeddingServer server(answer(body, 500, "text/html"));
      std::string got = error_of([&] { make(style, server.url())->embed_one("a"); });
      EXPECT_THAT(got, StartsWith("error decoding response body from " + server.url())) << name(style) << ": " << body;
      EXPECT_THAT(got, HasSubstr("HTTP status 500")) << name(style);
    }
  }
}

// Only JSON numbers are converted; a numeric string, null, a boolean, an array and an object each
// become 0. Doubles are narrowed to float, so 1e39 and -1e39 go to infinity, 3.4028235e38 rounds
// to the largest float and 1e-50 underflows to 0, while large integers become their nearest float.
TEST(RemoteAnswer, ElementConversion) {
  FakeEmbeddingServer server(answer(
      R"({"embeddings":[["0.5", 1, -2, 0.25, null, true, [1], {"v":1}, 18446744073709551615, -9223372036854775808,
          0.1, 1e39, -1e39, 3.4028235e38, 1e-50]]})"));
  auto v = make(Style::Ollama, server.url())->embed_one("a");
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> want = {0.0f,
                                   1.0f,
                                   -2.0f,
                                   0.25f,
                                   0.0f,
                                   0.0f,
                                   0.0f,
                                   0.0f,
                                   18446744073709551615.0f,
                                   -9223372036854775808.0f,
                                   0.1f,
                                   inf,
                                   -inf,
                                   std::numeric_limits<float>::max(),
                                   0.0f};
  ASSERT_EQ(v.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(v[i], want[i]) << "element " << i;
}

// With two vectors in the answer, embed_one returns the second, [2,3]. With none, it throws
// "<style>: empty response", while embed_batch returns the empty list even for two texts.
TEST(RemoteAnswer, SingleRequestTakesTheLastVectorAndFailsOnAnEmptyList) {
  for (Style style : kStyles) {
    FakeEmbeddingServer server(answer(shaped(style, "[[1],[2,3]]")));
    auto embedder = make(style, server.url());
    EXPECT_EQ(embedder->embed_one("a"), (std::vector<float>{2, 3})) << name(style);

    // The handler is swapped on the same server, so the same embedder and its client meet the
    // empty answer.
    server.set_handler(answer(shaped(style, "[]")));
    EXPECT_EQ(error_of([&] { embedder->embed_one("a"); }), std::string(name(style)) + ": empty response");
    EXPECT_TRUE(embedder->embed_batch({"a", "b"}).empty()) << name(style);
  }
}

TEST(RemoteAnswer, VectorsAreTakenAsTheyAre) {
  // Lengths are not compared and "index" is not consulted.
  FakeEmbeddingServer server(
      answer(R"({"data":[{"index":2,"embedding":[3]},{"index":1,"embedding":[]},{"index":0,"embedding":[1,1,1]}]})"));
  auto vectors = make(Style::OpenAI, server.url())->embed_batch({"a", "b", "c"});
  // The three texts get the vectors in the order listed, [3], [] and [1,1,1], even though the
  // index fields run 2, 1, 0.
  EXPECT_EQ(vectors, (std::vector<std::vector<float>>{{3}, {}, {1, 1, 1}}));
}

// Binds port 0 on loopback so the system picks a free port; once the acceptor is destroyed nothing
// listens there, which the refused-connection case relies on.
unsigned short unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

// Every failure message must carry the case's marker text and must not contain the API key, in
// every style. The 4 s bound is below the slow server's 5 s delay, so the time-limit case proves
// the 300 ms client timeout fired before the answer could arrive.
TEST(RemoteTransport, FailuresNameTheRequestAndNeverTheKey) {
  const std::string key = "sk-very-secret-4711";
  FakeEmbeddingServer slow([](const RecordedRequest&) {
    return FakeResponse{200, "application/json", R"({"embeddings":[[1]]})", std::chrono::seconds(5)};
  });
  struct Case {
    const char* id;
    std::string url;
    std::chrono::milliseconds timeout;
    std::string want;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(unused_port());
  // The empty url and the file: url fail before any exchange, and their messages show the url as
  // the client resolved it, ending in "/".
  const Case cases[] = {
      {"refused connection", refused, HttpClient::kDefaultTimeout, "error sending request for url (" + refused},
      {"time limit", slow.url(), std::chrono::milliseconds(300), "timed out"},
      {"empty url", "", HttpClient::kDefaultTimeout, "error sending request for url (/"},
      {"not http", "file:///etc", HttpClient::kDefaultTimeout, "error sending request for url (file:///etc/"},
  };
  for (const Case& c : cases) {
    for (Style style : kStyles) {
      auto embedder = make(style, c.url, key, "m", client(c.timeout));
      auto start = std::chrono::steady_clock::now();
      std::string got = error_of([&] { embedder->embed_batch({"a"}); });
      EXPECT_THAT(got, HasSubstr(c.want)) << c.id << " " << name(style);
      EXPECT_THAT(got, Not(HasSubstr(key))) << c.id << " " << name(style);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.id << " " << name(style);
    }
  }
}

// Keys holding CR LF, an embedded NUL (the four-byte string built with an explicit length) or a
// DEL byte are rejected while the header is built. The message names the header but not the value,
// so no "sk" appears, and the server sees no request at all.
TEST(RemoteTransport, KeyThatWouldSplitTheHeaderIsRefusedBeforeSending) {
  FakeEmbeddingServer server(answer(R"({"embeddings":[[1]]})"));
  for (Style style : {Style::OpenAI, Style::Anthropic}) {
    for (const std::string key :
         {std::string("sk-1\r\nX-Injected: yes"), std::string("sk-\0x", 4), std::string("sk\x7f")}) {
      std::string got = error_of([&] { make(style, server.url(), key)->embed_one("a"); });
      EXPECT_THAT(got, HasSubstr(style == Style::OpenAI ? "invalid value for header Authorization"
                                                        : "invalid value for header x-api-key"))
          << name(style);
      EXPECT_THAT(got, Not(HasSubstr("sk"))) << name(style);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

// Five sequential calls through one embedder must arrive on a single connection, so the client
// keeps that connection open between requests.
TEST(RemoteTransport, OneClientReusesItsConnection) {
  FakeEmbeddingServer server(answer(R"({"embeddings":[[1]]})"));
  auto embedder = make(Style::Ollama, server.url());
  for (int i = 0; i < 5; ++i) embedder->embed_one("a");
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(RemoteTransport, ConcurrentCallersEachGetTheirOwnAnswer) {
  // Each vector encodes its text, so an answer handed to the wrong caller shows.
  FakeEmbeddingServer server(FakeEmbeddingServer::openai_answers([](const std::string& text) {
    return std::vector<float>{static_cast<float>(std::stoi(text)), static_cast<float>(text.size())};
  }));
  auto embedder = make(Style::OpenAI, server.url());
  // Eight threads each send 25 batches of two texts through one shared embedder. The numbers
  // t*1000+i keep every text distinct, e.g. thread 3, call 4 sends "3004" and "3005" and must get
  // 3004 and 3005 back as first elements.
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int n = t * 1000 + i;
        try {
          auto batch = embedder->embed_batch({std::to_string(n), std::to_string(n + 1)});
          // A short batch or a mismatched value counts as wrong, while exceptions are counted
          // apart, so failures and answers crossing between callers are told apart.
          if (batch.size() != 2 || batch[0][0] != static_cast<float>(n) || batch[1][0] != static_cast<float>(n + 1)) {
            ++wrong;
          }
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
  // The connection count may not exceed the thread count, so the client reuses pooled connections
  // instead of opening one per request.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace quorvanel::embed::remote
