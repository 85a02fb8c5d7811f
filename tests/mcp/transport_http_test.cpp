// The HTTP transport with a recording dispatcher: routes, statuses, the params it builds,
// keep-alive, limits and the DNS-rebinding and event-stream answers.
#include "mcp/transport_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/handlers.h"
#include "mcp/http_client.h"
#include "util/error.h"

namespace quorvanel::mcp {
namespace {

using nlohmann::json;
using testing::HttpConnection;
using transport_http::Server;

// Runs a Server on port 0 with a dispatcher that records every (method, params) pair under mu_. It
// answers ping, returns null for the initialized notification and method-not-found for everything
// else; tests read the record through calls().
class HttpTransport : public ::testing::Test {
 protected:
  HttpTransport()
      : server_(
            [this](const std::string& method, const json& params) -> json {
              {
                std::lock_guard lock(mu_);
                calls_.emplace_back(method, params);
              }
              // The transport turns this null into 202 with an empty body, as
              // PostAnswersTheDispatcherResponse checks.
              if (method == "notifications/initialized") return nullptr;
              // The id is taken from params because the transport merges the request id into them
              // before dispatching.
              json id = params.is_object() && params.contains("id") ? params["id"] : json();
              if (method == "ping") return handlers::jsonrpc_ok(id, json::object());
              return handlers::jsonrpc_err(id, -32601, "Unknown: " + method);
            },
            0) {}

  // Opens a new connection to the port the server actually bound.
  HttpConnection connect() { return HttpConnection(server_.port()); }

  std::vector<std::pair<std::string, json>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // mu_ and calls_ are declared before server_, so they are built before the server can call the
  // dispatcher and destroyed only after the server is gone.
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> calls_;
  Server server_;
};

// A body that is not JSON, or is empty, still reaches the dispatcher with an empty method and gets
// its error with a null id. A text/plain Content-Type is accepted.
TEST_F(HttpTransport, PostAnswersTheDispatcherResponse) {
  struct Case {
    const char* id;
    std::string body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"not json", "hello", 200, R"({"error":{"code":-32601,"message":"Unknown: "},"id":null,"jsonrpc":"2.0"})"},
      {"empty body", "", 200, R"({"error":{"code":-32601,"message":"Unknown: "},"id":null,"jsonrpc":"2.0"})"},
      {"id from params", R"({"jsonrpc":"2.0","method":"ping","params":{"id":"x"}})", 200,
       R"({"id":"x","jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) {
    auto conn = connect();
    auto reply = conn.request("POST", "/", c.body, {{"Host", "127.0.0.1:9092"}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(reply.body, c.reply) << c.id;
    // Only 200 replies are checked for a JSON content type; the 202 has an empty body.
    if (c.status == 200) EXPECT_EQ(reply.headers["content-type"], "application/json") << c.id;
  }
}

// All four requests go over one connection, in order, so the recorded calls line up with the cases
// by index.
TEST_F(HttpTransport, ParamsAreBuiltFromTheRequest) {
  struct Case {
    const char* body;
    const char* method;
    const char* params;
  } cases[] = {
      {R"({"id":5,"method":"tools/call","params":{"name":"memory_stats"}})", "tools/call",
       R"({"id":5,"name":"memory_stats"})"},
      {R"({"id":5,"method":"m","params":[1,2]})", "m", R"({"id":5,"params":[1,2]})"},
      {R"({"id":5,"method":"m"})", "m", R"({"id":5,"params":null})"},
      {R"({"id":7,"method":"tasks/status","params":{"id":"task_0001"}})", "tasks/status", R"({"id":7})"},
  };
  auto conn = connect();
  for (const auto& c : cases) conn.request("POST", "/", c.body);
  auto seen = calls();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, cases[i].method) << cases[i].body;
    EXPECT_EQ(seen[i].second, json::parse(cases[i].params)) << cases[i].body;
  }
}

// A non-loopback Host or Origin gives 403 even where the path would give 404, and a missing Host
// header is allowed. GET / serves health unless Accept offers only an event stream, which gives
// 405.
TEST_F(HttpTransport, RoutesAndStatuses) {
  struct Case {
    const char* id;
    const char* method;
    const char* target;
    std::map<std::string, std::string> headers;
    unsigned status;
  } cases[] = {
      {"put", "PUT", "/", {{"Host", "localhost"}}, 405},
      {"delete", "DELETE", "/", {{"Host", "localhost"}}, 405},
      {"other path", "GET", "/health", {{"Host", "localhost"}}, 404},
      {"post elsewhere", "POST", "/mcp", {{"Host", "localhost"}}, 404},
      {"health with query", "GET", "/?x=1", {{"Host", "localhost"}}, 200},
      {"no host header", "GET", "/", {}, 200},
      {"event stream only", "GET", "/", {{"Host", "127.0.0.1"}, {"Accept", "text/event-stream"}}, 405},
      {"event stream or json",
       "GET",
       "/",
       {{"Host", "127.0.0.1"}, {"Accept", "application/json, text/event-stream"}},
       200},
      {"loopback origin", "POST", "/", {{"Host", "127.0.0.1:9092"}, {"Origin", "http://localhost:5173"}}, 200},
      {"ipv6 origin", "POST", "/", {{"Host", "[::1]:9092"}, {"Origin", "https://[::1]"}}, 200},
      {"foreign origin", "POST", "/", {{"Host", "127.0.0.1:9092"}, {"Origin", "http://evil.example"}}, 403},
      {"foreign origin on health",
       "GET",
       "/",
       {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1.evil.example"}},
       403},
      {"null origin", "POST", "/", {{"Host", "127.0.0.1"}, {"Origin", "null"}}, 403},
      {"rebinding host", "POST", "/", {{"Host", "evil.example:9092"}}, 403},
      {"rebinding host on 404", "GET", "/x", {{"Host", "attacker.test"}}, 403},
  };
  for (const auto& c : cases) {
    auto conn = connect();
    // Only POST cases carry a ping body, so the dispatcher count below counts the POSTs that
    // passed every check.
    auto reply = conn.request(c.method, c.target, std::string(c.method) == "POST" ? R"({"id":1,"method":"ping"})" : "",
                              c.headers);
    EXPECT_EQ(reply.status, c.status) << c.id;
  }
  // Refused requests never reach the dispatcher: only the two loopback-origin posts did.
  EXPECT_EQ(calls().size(), 2u);
}

// Health is a seven-key record, and its pid equals the test's own because the server runs in the
// test process.
TEST_F(HttpTransport, HealthRecordAndHead) {
  auto conn = connect();
  auto get = conn.request("GET", "/");
  ASSERT_EQ(get.status, 200u);
  EXPECT_EQ(get.headers["content-type"], "application/json");
  json health = json::parse(get.body);
  EXPECT_EQ(health["service"], "quorvanel");
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["transport"], "http");
  EXPECT_EQ(health["version"], "0.1.5");
  EXPECT_EQ(health["platform"], "linux-x86_64");
  EXPECT_EQ(health["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_TRUE(health["uptime_secs"].is_number_unsigned());
  EXPECT_EQ(health.size(), 7u);

  // HEAD gets the GET headers, including a nonzero Content-Length, but no body. request passes
  // head=true so the parser does not wait for the body.
  auto head = conn.request("HEAD", "/");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers["content-type"], "application/json");
  EXPECT_GT(std::stoul(head.headers["content-length"]), 0u);
  // The connection is still usable after HEAD.
  EXPECT_EQ(conn.request("GET", "/").status, 200u);
}

// uptime_secs counts whole seconds, so sleeping 1.1 s guarantees the second reading is at least
// one higher.
TEST(HttpHealth, UptimeCountsFromTheFirstHealthAnswer) {
  auto first = transport_http::http_health()["uptime_secs"].get<std::uint64_t>();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto second = transport_http::http_health()["uptime_secs"].get<std::uint64_t>();
  EXPECT_GE(second, first + 1);
}

// Fifty pings share one socket; each reply must echo its own id and keep the connection alive.
TEST_F(HttpTransport, KeepAliveServesManyRequestsOnOneConnection) {
  auto conn = connect();
  for (int i = 0; i < 50; ++i) {
    auto reply = conn.request("POST", "/", R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(json::parse(reply.body)["id"], i);
    EXPECT_TRUE(reply.keep_alive);
  }
}

// kBodyLimit is the largest body in bytes that is served. A larger one gets 413, one exactly at
// the limit gets 200, and a body with a byte that is not valid UTF-8 gets 400.
TEST_F(HttpTransport, BodyLimitAndEncoding) {
  {
    auto conn = connect();
    std::string body =
        R"({"id":1,"method":"ping","params":{"pad":")" + std::string(transport_http::kBodyLimit, 'x') + "\"}}";
    auto reply = conn.request("POST", "/", body);
    EXPECT_EQ(reply.status, 413u);
  }
  {
    // Exactly at the limit is still served.
    auto conn = connect();
    std::string head = R"({"id":1,"method":"ping","params":{"pad":")";
    std::string tail = "\"}}";
    // The padding is sized so head, padding and tail add up to exactly kBodyLimit.
    std::string body = head + std::string(transport_http::kBodyLimit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), transport_http::kBodyLimit);
    EXPECT_EQ(conn.request("POST", "/", body).status, 200u);
  }
  {
    auto conn = connect();
    auto reply = conn.request("POST", "/", "{\"id\":1,\"method\":\"ping\xff\"}");
    EXPECT_EQ(reply.status, 400u);
  }
  // The server keeps serving after each refusal.
  EXPECT_EQ(connect().request("POST", "/", R"({"id":1,"method":"ping"})").status, 200u);
}

// A client that drops the connection partway through its declared 100-byte body must not stop the
// server. Neither must one that sends a malformed request line, which gets 400 while a later ping
// is still served.
TEST_F(HttpTransport, ClientGoneMidRequestLeavesOthersServed) {
  {
    auto conn = connect();
    conn.send_raw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"id\":");
  }  // closed with the body half sent
  {
    auto conn = connect();
    conn.send_raw("GARBAGE\r\n\r\n");
    // Calls read() alone because send_raw already wrote the bytes and request would send another
    // request.
    auto reply = conn.read();
    EXPECT_EQ(reply.status, 400u);
  }
  EXPECT_EQ(connect().request("POST", "/", R"({"id":1,"method":"ping"})").status, 200u);
}

// Each of 16 threads sends 50 pings over its own connection. The id c*1000+i is unique per request
// while i stays below 1000, so a reply routed to the wrong request is not counted.
TEST_F(HttpTransport, ConcurrentConnections) {
  constexpr int kClients = 16;
  constexpr int kRequests = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto conn = connect();
      for (int i = 0; i < kRequests; ++i) {
        int id = c * 1000 + i;
        auto reply = conn.request("POST", "/", R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})");
        if (reply.status == 200 && json::parse(reply.body)["id"] == id) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

// Constructing a Server on a port that is already bound throws Error, with the OS message and code
// in its text.
TEST(HttpServer, SecondBindOnTheSamePortFails) {
  // Port 0 binds a free port, and port() reports the one chosen.
  Server first([](const std::string&, const json&) { return json(); }, 0);
  try {
    Server second([](const std::string&, const json&) { return json(); }, first.port());
    FAIL() << "bound twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Address already in use (os error 98)");
  }
}

TEST(HttpHeaders, OriginHostAndAccept) {
  struct OriginCase {
    const char* value;
    bool loopback;
  } origins[] = {
      {"http://localhost", true},      {"http://localhost:3000", true}, {"https://127.0.0.1:8443", true},
      {"http://[::1]:9092", true},     {"HTTP://LOCALHOST", true},      {"http://localhost.evil.test", false},
      {"http://127.0.0.2", false},     {"ftp://localhost", false},      {"null", false},
      {"http://localhost:abc", false}, {"http://[::1", false},          {"localhost", false},
  };
  for (const auto& c : origins) EXPECT_EQ(transport_http::is_loopback_origin(c.value), c.loopback) << c.value;

  struct HostCase {
    const char* value;
    bool loopback;
  } hosts[] = {{"127.0.0.1:9092", true}, {"localhost", true},    {"[::1]:1", true},
               {"LocalHost:80", true},   {"example.com", false}, {"127.0.0.1.nip.io", false}};
  for (const auto& c : hosts) EXPECT_EQ(transport_http::is_loopback_host(c.value), c.loopback) << c.value;

  struct AcceptCase {
    const char* value;
    bool stream_only;
  } accepts[] = {{"text/event-stream", true},
                 {"Text/Event-Stream; q=1", true},
                 {"application/json, text/event-stream", false},
                 {"text/event-stream,application/json;q=0.5", false},
                 {"*/*", false},
                 {"", false}};
  for (const auto& c : accepts) EXPECT_EQ(transport_http::wants_event_stream_only(c.value), c.stream_only) << c.value;
}

}  // namespace
}  // namespace quorvanel::mcp
