// Load figures of the MCP server, run by hand:
//   build/bench/mcp_load [clients=16] [per_client=2000] [prefill=10000]
// Starts the built quorvanel (`mcp --port`, embeddings off, a fresh data directory),
// fills the store, then lets each client send `per_client` memory_save and then
// `per_client` memory_search calls over one keep-alive connection. Prints requests per
// second and p50/p99 latency of each phase, checks that every saved id is listed
// afterwards and that no request failed. Then the same binary over stdio: 10,000
// sequential ping and memory_search round trips, p50.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

// The spawned servers get an environment built from this process's own.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 22 words. words() picks from them by index, so changing the list changes every generated text
// and query.
const std::vector<std::string> kWords = {
    "cache", "redis",   "auth",   "jwt",       "sqlite", "wal",  "vector", "index",  "tokio",   "beast",  "http",
    "retry", "backoff", "schema", "migration", "lock",   "pool", "thread", "socket", "timeout", "search", "rank"};

// Word i of the text is kWords[(seed × 7919 + i × 104729) mod 22], so the same seed always gives
// the same text. For seed 1 the first two words are index 21 "rank" and index 8 "tokio".
std::string words(std::size_t seed, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[(seed * 7919 + static_cast<std::size_t>(i) * 104729) % kWords.size()];
  }
  return out;
}

// pid -1 means not started. in and out stay -1 unless start() was asked for pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout
};

// Starts args[0] by its path, with no PATH search. Inherited variables whose names begin with
// "QUORVANEL" are dropped, so only extra_env configures the child. With pipes the child's stdin
// and stdout are connected back to this process; without them its stdin is /dev/null and its
// stdout is shared with this process.
Child start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, bool pipes) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("QUORVANEL", 0) != 0) env_store.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = args;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  Child c;
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (pipes) {
    // No pipe means the stdio phase cannot run, so the process stops at once.
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    // In the child, the read end of the first pipe becomes stdin and the write end of the second
    // becomes stdout. The ends kept by this process are closed in the child.
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  // Closing the child's ends here lets the stdout pipe report end of file once the child exits,
  // and lets the child see end of file on stdin when stop() closes c.in.
  if (pipes) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    c.in = to_child[1];
    c.out = from_child[0];
  }
  return c;
}

// For the piped child, closing its stdin is the only stop request. The HTTP child gets SIGTERM.
// Either way waitpid blocks until the child exits, and its stdout pipe is closed only after that.
void stop(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.pid > 0) {
    if (c.out < 0) ::kill(c.pid, SIGTERM);
    int status;
    ::waitpid(c.pid, &status, 0);
  }
  if (c.out >= 0) ::close(c.out);
}

// Binds port 0 so the system picks a free port, reads it back, and closes the acceptor on return
// so the server can bind it.
std::uint16_t free_port() {
  net::io_context io;
  net::ip::tcp::acceptor a(io, {net::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One keep-alive HTTP/1.1 connection to the server on loopback. Each instance has its own
// io_context, so each client thread uses its own without sharing.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(io_) {
    socket_.connect({net::ip::make_address_v4("127.0.0.1"), port});
    // Turning off Nagle's algorithm keeps the small request and response writes from being held
    // back, which would inflate the latencies.
    socket_.set_option(net::ip::tcp::no_delay(true));
  }

  // One JSON-RPC call; the parsed response, or null on any transport failure.
  json call(const json& request, unsigned* status = nullptr) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = request.dump();
    req.prepare_payload();
    boost::beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return nullptr;
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res, ec);
    if (ec) return nullptr;
    // The status is stored before the 200 check, so callers also see it for error responses, which
    // still return null.
    if (status) *status = res.result_int();
    if (res.result_int() != 200) return nullptr;
    // With exceptions off, a body that is not JSON yields a discarded value. It is not an object,
    // so callers count it as failed.
    return json::parse(res.body(), nullptr, false);
  }

  // Sends a plain GET to "/". The startup loop treats a 200 answer as the server being ready.
  bool get_health() {
    http::request<http::string_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    boost::beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return false;
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res, ec);
    return !ec && res.result_int() == 200;
  }

 private:
  net::io_context io_;
  net::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A JSON-RPC 2.0 "tools/call" request; the caller's id lets the answer be matched to it.
json tool_call(std::uint64_t id, const std::string& name, json arguments) {
  return {
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
}

// The text of the first content item of a successful tool call, or "" on error.
std::string first_text(const json& response) {
  if (!response.is_object() || !response.contains("result")) return "";
  const json& content = response["result"]["content"];
  if (!content.is_array() || content.empty()) return "";
  return content[0]["text"].get<std::string>();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Phase {
  std::vector<double> latencies;  // ms
  double seconds = 0;
  std::size_t failed = 0;
};

void report(const char* name, const Phase& p) {
  // The request rate counts failed calls too, since their latencies are recorded as well.
  std::printf("%-22s %8zu requests  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  failed %zu\n", name, p.latencies.size(),
              static_cast<double>(p.latencies.size()) / p.seconds, percentile(p.latencies, 0.50),
              percentile(p.latencies, 0.99), p.failed);
}

// Reads one line from the child's stdout.
bool read_line(int fd, std::string& buffer, std::string& line) {
  // Bytes read past the first newline stay in buffer for the next call, so buffer must be the same
  // string across calls on one fd. Returns false on end of file or a read error.
  while (true) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 16;
  int per_client = argc > 2 ? std::atoi(argv[2]) : 2000;
  int prefill = argc > 3 ? std::atoi(argv[3]) : 10000;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("clients %d, saves and searches per client %d, prefilled memories %d\n", clients, per_client, prefill);

  auto data = std::filesystem::temp_directory_path() / ("quorvanel-mcp-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  // HOME and the data directory both point at a fresh directory named after this process's pid, so
  // each run starts with an empty store.
  std::vector<std::string> env = {"HOME=" + data.string(), "QUORVANEL__DB_DIR=" + data.string(),
                                  "QUORVANEL__EMBEDDING__BACKEND=none", "QUORVANEL_LOG=warn"};
  std::uint16_t port = free_port();
  Child server = start({QUORVANEL_BINARY, "mcp", "--port", std::to_string(port)}, env, false);

  // Retries every 50 ms for up to 20 s. A refused connection throws from the Connection
  // constructor and is simply retried.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (true) {
    try {
      Connection c(port);
      if (c.get_health()) break;
    } catch (const std::exception&) {
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "server did not start\n");
      stop(server);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Prefill with the same number of connections, untimed.
  {
    // A shared counter hands out indices 0 to prefill − 1 across the threads, so each prefill
    // memory is saved once. These answers are not checked.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        Connection conn(port);
        for (int i; (i = next.fetch_add(1)) < prefill;) {
          conn.call(
              tool_call(static_cast<std::uint64_t>(i), "memory_save",
                        {{"content", "prefill " + std::to_string(i) + " " + words(static_cast<std::size_t>(i), 8)},
                         {"type", "fact"},
                         {"project", "bench"}}));
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  std::mutex mu;
  std::vector<std::string> saved_ids;
  Phase saves, searches;
  for (int phase = 0; phase < 2; ++phase) {
    Phase& p = phase == 0 ? saves : searches;
    std::vector<std::thread> threads;
    auto start_time = Clock::now();
    for (int c = 0; c < clients; ++c) {
      // phase is captured by reference, which holds because every thread is joined before phase
      // changes.
      threads.emplace_back([&, c] {
        Connection conn(port);
        std::vector<double> lat;
        std::vector<std::string> ids;
        std::size_t failed = 0;
        for (int i = 0; i < per_client; ++i) {
          // client × 1,000,000 + call index keeps ids unique across clients while per_client stays
          // below one million. Client 3, call 5 gives 3000005, which the answer must echo.
          std::uint64_t id = static_cast<std::uint64_t>(c) * 1000000 + static_cast<std::uint64_t>(i);
          json request = phase == 0 ? tool_call(id, "memory_save",
                                                {{"content", "client " + std::to_string(c) + " note " +
                                                                 std::to_string(i) + " " + words(id, 10)},
                                                 {"type", "fact"},
                                                 {"project", "bench"}})
                                    : tool_call(id, "memory_search", {{"query", words(id, 2)}, {"limit", 10}});
          auto t = Clock::now();
          json response = conn.call(request);
          // The latency is recorded before the answer is checked, so failed calls appear in the
          // percentiles.
          lat.push_back(ms_since(t));
          bool ok = response.is_object() && response.value("id", json()) == id && response.contains("result");
          if (!ok) {
            ++failed;
            continue;
          }
          if (phase == 0) {
            std::string text = first_text(response);
            // A save counts only if its text starts with "Saved: ". The rest of the text is kept
            // as the saved id.
            if (text.rfind("Saved: ", 0) == 0) {
              ids.push_back(text.substr(7));
            } else {
              ++failed;
            }
          }
        }
        // Each thread merges its results under the lock once, after its loop, so the lock stays
        // out of the timed calls.
        std::lock_guard lock(mu);
        p.latencies.insert(p.latencies.end(), lat.begin(), lat.end());
        p.failed += failed;
        saved_ids.insert(saved_ids.end(), ids.begin(), ids.end());
      });
    }
    for (auto& t : threads) t.join();
    // The phase time runs from before the threads are created until all have joined, so it
    // includes opening the connections.
    p.seconds = std::chrono::duration<double>(Clock::now() - start_time).count();
  }
  report("http memory_save", saves);
  report("http memory_search", searches);

  // Every saved id must be listed afterwards.
  std::set<std::string> listed;
  {
    Connection conn(port);
    // Pages through the store 100 at a time until a page comes back with no content items.
    for (std::uint32_t offset = 0;; offset += 100) {
      json response = conn.call(tool_call(1, "memory_list", {{"limit", 100}, {"offset", offset}}));
      // A failed call returns null. The non-const operator[] turns it into an object with null
      // entries, so content is not an array and the loop ends.
      const json& content = response["result"]["content"];
      if (!content.is_array() || content.empty()) break;
      for (const auto& item : content) {
        std::string text = item["text"];
        auto at = text.find(" id=mem_");
        // The id starts 4 characters into " id=mem_" and is taken as "mem_" plus the 36 characters
        // after it, 40 in all, matching the ids kept from "Saved: ".
        if (at != std::string::npos) listed.insert(text.substr(at + 4, 4 + 36));
      }
    }
  }
  std::size_t missing = 0;
  for (const auto& id : saved_ids) missing += listed.count(id) == 0;
  std::printf("saved ids %zu (expected %d), listed memories %zu, saved ids missing %zu\n", saved_ids.size(),
              clients * per_client, listed.size(), missing);
  stop(server);

  // stdio: sequential round trips over the pipes.
  Child stdio = start({QUORVANEL_BINARY, "mcp"}, env, true);
  // buffer is shared by both methods' loops, so any bytes left over from one read carry into the
  // next.
  std::string buffer, line;
  for (const char* method : {"ping", "memory_search"}) {
    Phase p;
    auto start_time = Clock::now();
    for (int i = 0; i < 10000; ++i) {
      json request = std::string(method) == "ping"
                         ? json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}}
                         : tool_call(static_cast<std::uint64_t>(i), "memory_search",
                                     {{"query", words(static_cast<std::size_t>(i), 2)}, {"limit", 10}});
      // Over stdio each request is one line of JSON, and read_line expects each answer as one
      // line.
      std::string wire = request.dump() + "\n";
      auto t = Clock::now();
      if (::write(stdio.in, wire.data(), wire.size()) != static_cast<ssize_t>(wire.size()) ||
          !read_line(stdio.out, buffer, line)) {
        ++p.failed;
        // A broken pipe ends the loop, since every later round trip on it would fail the same way.
        break;
      }
      p.latencies.push_back(ms_since(t));
      json response = json::parse(line, nullptr, false);
      if (!response.is_object() || response.value("id", json()) != i || !response.contains("result")) ++p.failed;
    }
    p.seconds = std::chrono::duration<double>(Clock::now() - start_time).count();
    report(std::string("stdio ").append(method).c_str(), p);
  }
  stop(stdio);
  std::filesystem::remove_all(data);
  // The verdict covers the two HTTP phases, the listing check and the saved count. Stdio failures
  // are shown only in their report rows.
  bool ok = saves.failed == 0 && searches.failed == 0 && missing == 0 &&
            saved_ids.size() == static_cast<std::size_t>(clients * per_client);
  std::printf("%s\n", ok ? "no failed or lost requests" : "FAILED OR LOST REQUESTS");
  return ok ? 0 : 1;
}
