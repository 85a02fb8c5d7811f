// The stdio loop with a recording dispatcher: framing, parse errors, notifications and
// the end of input. The real dispatcher behind it is tested through the binary.
#include "mcp/transport_stdio.h"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mcp/handlers.h"
#include "support/test_support.h"
#include "util/error.h"

namespace quorvanel::mcp {
namespace {

using nlohmann::json;

// Stands in for the real dispatcher: it records every (method, params) pair in call order and
// answers with a success that echoes the method. For methods starting with "notifications/" it
// returns nullptr, which the transport turns into no output at all.
struct Recorder {
  std::vector<std::pair<std::string, json>> calls;
  Dispatch dispatch() {
    // The lambda captures this, so the Recorder must outlive every serve call that uses its
    // dispatch; each test keeps it on the stack around run.
    return [this](const std::string& method, const json& params) -> json {
      calls.emplace_back(method, params);
      if (method.rfind("notifications/", 0) == 0) return nullptr;
      // The transport puts the request id into params (see DispatcherSeesMergedParams), so the
      // answer's id is read from there; non-object params, such as the null given for a batch
      // array, yield a null id.
      json id = params.is_object() && params.contains("id") ? params["id"] : json();
      return handlers::jsonrpc_ok(id, json{{"method", method}});
    };
  }
};

struct RunResult {
  std::string out;
  std::optional<std::string> error;
};

// Feeds `input` through a temporary file as the serve loop's input and collects everything written
// to a second, truncated file. An Error thrown by serve is kept as its message instead of failing
// the test, so callers can assert on it.
RunResult run(Recorder& recorder, const std::string& input) {
  testing::TempDir dir;
  auto in_path = dir.write("in", input);
  int in_fd = ::open(in_path.c_str(), O_RDONLY);
  auto out_path = dir.path() / "out";
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  RunResult r;
  try {
    transport_stdio::serve(recorder.dispatch(), in_fd, out_fd);
  } catch (const Error& e) {
    r.error = e.message();
  }
  ::close(in_fd);
  ::close(out_fd);
  // Read only after serve has returned and both descriptors are closed, so the file holds every
  // answer the loop wrote.
  r.out = testing::read_file(out_path);
  return r;
}

// Each case gives an input, the exact expected output and the number of dispatcher calls. The
// expected answers list "id" before "jsonrpc" because nlohmann::json objects keep their keys
// sorted, and each answer ends in a newline.
TEST(StdioTransport, Framing) {
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string ok1 = R"({"id":1,"jsonrpc":"2.0","result":{"method":"ping"}})"
                          "\n";
  const std::string ok2 = R"({"id":2,"jsonrpc":"2.0","result":{"method":"ping"}})"
                          "\n";
  struct Case {
    const char* id;
    std::string input;
    std::string out;
    std::size_t calls;
  } cases[] = {
      {"plain lines", ping1 + "\n" + ping2 + "\n", ok1 + ok2, 2},
      {"blank and white lines", "\n   \n\t\n" + ping1 + "\n\r\n \t \n", ok1, 1},
      {"leading blanks and CRLF", "   " + ping1 + "\r\n", ok1, 1},
      {"last line without newline", ping1 + "\n" + ping2, ok1 + ok2, 2},
      {"last line CR only", ping1 + "\r", ok1, 1},
      {"unicode space trimmed", "\xE2\x80\x83" + ping1 + "\xC2\xA0\n", ok1, 1},
      {"notification writes nothing",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n" +
           ping2,
       ok2, 2},
      {"empty input", "", "", 0},
  };
  // Lines that are blank or hold only whitespace, including a bare CR, reach no dispatcher, so
  // those cases make one call. A notification is dispatched but writes nothing, giving two calls
  // and only ok2 as output.
  for (const auto& c : cases) {
    Recorder rec;
    RunResult r = run(rec, c.input);
    EXPECT_FALSE(r.error) << c.id << ": " << r.error.value_or("");
    EXPECT_EQ(r.out, c.out) << c.id;
    EXPECT_EQ(rec.calls.size(), c.calls) << c.id;
  }
}

TEST(StdioTransport, ParseErrorsAnswerAndGoOn) {
  const char* bad_lines[] = {"{", "hello", R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})", "[1,"};
  for (const char* bad : bad_lines) {
    Recorder rec;
    RunResult r = run(rec, std::string(bad) + "\n" + R"({"id":3,"method":"ping"})" + "\n");
    EXPECT_FALSE(r.error) << bad;
    // Answers come in input order, so the first line out belongs to the malformed input line.
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << bad;
    json first = json::parse(r.out.substr(0, nl));
    EXPECT_EQ(first["id"], nullptr) << bad;
    EXPECT_EQ(first["error"]["code"], -32700) << bad;
    std::string message = first["error"]["message"];
    EXPECT_EQ(message.rfind("Parse error: ", 0), 0u) << message;
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
    EXPECT_EQ(json::parse(r.out.substr(nl + 1))["id"], 3) << bad;
    EXPECT_EQ(rec.calls.size(), 1u) << "a parse error reaches no dispatcher: " << bad;
  }
}

// The request's id is merged into the params object handed to the dispatcher: {"id":2} plus
// {"name":...} becomes one object. A batch array reaches it with an empty method and null params.
// A non-string method gives an empty method, with params holding the id and a null "params" key.
TEST(StdioTransport, DispatcherSeesMergedParams) {
  Recorder rec;
  run(rec, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_stats"}})"
           "\n"
           R"([{"id":1,"method":"ping"}])"
           "\n"
           R"({"id":4,"method":7})"
           "\n");
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0].first, "tools/call");
  EXPECT_EQ(rec.calls[0].second, json::parse(R"({"id":2,"name":"memory_stats"})"));
  EXPECT_EQ(rec.calls[1].first, "");
  EXPECT_EQ(rec.calls[1].second, nullptr);
  EXPECT_EQ(rec.calls[2].first, "");
  EXPECT_EQ(rec.calls[2].second, json::parse(R"({"id":4,"params":null})"));
}

// The second line holds a byte that is not valid UTF-8. serve throws with the message below after
// the first answer was written, and the third line is never dispatched, so the recorder saw one
// call.
TEST(StdioTransport, InvalidUtf8EndsTheLoopAfterEarlierAnswers) {
  Recorder rec;
  RunResult r = run(rec, R"({"id":1,"method":"ping"})"
                         "\n"
                         "{\"id\":2,\"method\":\"p\xff\"}\n"
                         R"({"id":3,"method":"ping"})"
                         "\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "stream did not contain valid UTF-8");
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{"method":"ping"}})"
                   "\n");
  EXPECT_EQ(rec.calls.size(), 1u);
}

// A 300000-byte pad makes the first line long enough to span several reads; its value must arrive
// whole, and the unterminated second line must still be dispatched.
TEST(StdioTransport, LongLinesAcrossReadChunks) {
  Recorder rec;
  std::string big(300000, 'x');
  RunResult r = run(rec, R"({"id":1,"method":"ping","params":{"pad":")" + big +
                             "\"}}\n"
                             R"({"id":2,"method":"ping"})");
  EXPECT_FALSE(r.error);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].second["pad"].get<std::string>().size(), big.size());
}

TEST(StdioTransport, ClosedOutputDoesNotStopTheLoop) {
  Recorder rec;
  testing::TempDir dir;
  auto in_path = dir.write("in", R"({"id":1,"method":"ping"})"
                                 "\n"
                                 R"({"id":2,"method":"ping"})"
                                 "\n");
  int in_fd = ::open(in_path.c_str(), O_RDONLY);
  // With the read end of the pipe closed, each answer write fails; the loop must absorb that and
  // keep dispatching both requests.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: every write fails with EPIPE
  // Ignoring SIGPIPE makes the failed write return EPIPE instead of the signal's default action
  // ending the test process; the previous handler is restored right after serve.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_NO_THROW(transport_stdio::serve(rec.dispatch(), in_fd, fds[1]));
  std::signal(SIGPIPE, old);
  ::close(fds[1]);
  ::close(in_fd);
  EXPECT_EQ(rec.calls.size(), 2u);
}

}  // namespace
}  // namespace quorvanel::mcp
