#include "mcp/transport_http.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/cli.h"
#include "mcp/handlers.h"
#include "storage/store.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quorvanel::mcp::transport_http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr int kListenBacklog = 1024;

#if defined(_WIN32)
constexpr const char* kPlatform = "windows-x86_64";
#elif defined(__APPLE__)
constexpr const char* kPlatform = "macos-x86_64";
#else
constexpr const char* kPlatform = "linux-x86_64";
#endif

// Errors from the operating system get their number appended, as in "Address already in use (os
// error N)"; other categories give only the message.
std::string os_message(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

// Lowercases ASCII letters only, whatever the locale; bytes above 127 are left as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host" or "host:port" (port all digits, possibly none) with a loopback host.
bool is_loopback_authority(std::string_view authority) {
  // Lowered first, so "LOCALHOST:80" matches "localhost".
  std::string a = lower(authority);
  std::string_view rest;
  std::string_view host;
  // A bracketed IPv6 host keeps its brackets: "[::1]:8080" gives host "[::1]" and rest ":8080"; an
  // unclosed "[::1" is refused.
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string::npos) return false;
    host = std::string_view(a).substr(0, close + 1);
    rest = std::string_view(a).substr(close + 1);
  } else {
    auto colon = a.find(':');
    host = std::string_view(a).substr(0, colon);
    rest = colon == std::string::npos ? std::string_view() : std::string_view(a).substr(colon);
  }
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  if (rest.empty()) return true;
  // Text after "]" must be a port, so "[::1]x" is refused.
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  // An empty port ("localhost:") passes because the loop sees no character.
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

using Request = http::request<http::string_body>;

// Wraps the same characters without copying them.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
using Response = http::response<http::string_body>;

Response plain(unsigned status, unsigned version, std::string text) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::server, "quorvanel");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  // prepare_payload sets Content-Length from the body.
  res.prepare_payload();
  return res;
}

Response json_response(unsigned status, unsigned version, std::string body) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::server, "quorvanel");
  // The empty 202 body gets no Content-Type.
  if (!body.empty()) res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  std::string o = lower(strip_blanks(origin));
  std::string_view rest(o);
  if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
  } else if (rest.substr(0, 8) == "https://") {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  return is_loopback_authority(rest);
}

bool is_loopback_host(std::string_view host) { return is_loopback_authority(strip_blanks(host)); }

bool wants_event_stream_only(std::string_view accept) {
  bool stream = false;
  bool json = false;
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    auto semi = item.find(';');
    std::string type = lower(strip_blanks(item.substr(0, semi)));
    if (type == "text/event-stream") stream = true;
    if (type == "application/json") json = true;
  }
  return stream && !json;
}

Answer http_mcp_handler(const Dispatch& dispatch, const std::string& body) {
  // Parsing does not throw; a body that is not JSON becomes null and goes through to_call and
  // dispatch like any other request.
  nlohmann::json request = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) request = nullptr;
  Call call = to_call(request);
  nlohmann::json response = dispatch(call.method, call.params);
  // A null response from dispatch means nothing is due, which gives 202 with an empty body.
  if (response.is_null()) return {202, ""};
  return {200, to_wire(response)};
}

nlohmann::json http_health() {
  // Set by the first health request, so uptime counts from there.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // duration_cast truncates, so 1.9 s of uptime reports 1.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  return {
      {"pid", static_cast<std::int64_t>(::getpid())},
      {"platform", kPlatform},
      {"service", "quorvanel"},
      {"status", "ok"},
      {"transport", "http"},
      {"uptime_secs", static_cast<std::uint64_t>(elapsed.count())},
      {"version", cli::kPackageVersion},
  };
}

struct Server::State {
  // The acceptor runs on its own strand, so the close posted by stop() and the accept handlers
  // never run at the same time.
  explicit State(Dispatch d) : dispatch(std::move(d)), acceptor(net::make_strand(runtime::pool())) {}

  Dispatch dispatch;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> failure;

  // Only the first call counts; later ones return without touching `failure`. The notify wakes
  // wait().
  void finish(std::optional<Error> error) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    failure = std::move(error);
    cv.notify_all();
  }
};

namespace {

// Requests are handled on threads of their own, not on the runtime's pool: a handler
// blocks while the store works (SQLite, the embedder, git). On the runtime's pool, enough
// concurrent requests would occupy every worker, and the sockets of every other
// connection and the background tasks would wait behind them. Leaked on purpose, like
// the runtime's pool.
net::thread_pool& request_pool() {
  // For example, 4 hardware threads give max(16, 8) = 16 workers, and 12 give 24; if
  // hardware_concurrency reports 0, the pool still gets 16.
  static net::thread_pool* pool =
      new net::thread_pool(std::max<std::size_t>(16, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

// One connection: read a request, answer it, repeat while the client keeps it alive.
// Socket operations run on the connection's strand on the runtime's pool; the handler on
// the request pool.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void start() { read_next(); }

 private:
  void read_next() {
    if (state_->stopped.load()) return close();
    // Each request gets a fresh parser because the last one handed its message to release();
    // buffer_ persists, so bytes already read past one request are kept for the next.
    parser_.emplace();
    // When the body goes past the limit, the read ends with http::error::body_limit, which on_read
    // answers with 413.
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    // When the peer has gone or the read was aborted, the connection closes without a response.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return close();
    }
    if (ec == http::error::body_limit) {
      // The header has already been parsed at this point, so its version is used. The connection
      // is then drained and closed rather than reused.
      return send(plain(413, parser_->get().version(), "Payload Too Large"), /*keep_alive=*/false,
                  /*drain=*/true);
    }
    if (ec) {
      // A request the HTTP layer cannot read: answer 400 when it was malformed, drop the
      // connection when the socket itself failed (a client gone mid-request).
      if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        return send(plain(400, 11, "Bad Request"), false);
      }
      return close();
    }
    // The message is moved out of the parser and shared, so both the pool task and the strand task
    // can reach it.
    auto req = std::make_shared<Request>(parser_->release());
    net::post(request_pool(), [self = shared_from_this(), req] {
      std::optional<Response> res;
      try {
        res = self->route(*req);
      } catch (const std::exception& e) {
        // The dispatcher answers every failure itself; this is our own bug. Only this
        // connection is dropped.
        runtime::report_panic(e.what());
      }
      // The answer goes back to the connection's strand, so every socket operation stays on it. An
      // empty `res` means route threw, and the connection is closed.
      net::post(self->stream_.get_executor(), [self, req, res = std::move(res)]() mutable {
        if (!res) return self->close();
        self->send(std::move(*res), req->keep_alive());
      });
    });
  }

  Response route(const Request& req) {
    unsigned v = req.version();
    auto origin = req.find(http::field::origin);
    // An absent Origin or Host is allowed; only a present, non-loopback value is refused.
    if (origin != req.end() && !is_loopback_origin(sv(origin->value()))) return plain(403, v, "Forbidden");
    auto host = req.find(http::field::host);
    if (host != req.end() && !is_loopback_host(sv(host->value()))) return plain(403, v, "Forbidden");

    std::string_view target = sv(req.target());
    auto query = target.find('?');
    // The query string is ignored, so "/?x=1" routes as "/".
    if (query != std::string_view::npos) target = target.substr(0, query);
    if (target != "/") return plain(404, v, "Not Found");

    switch (req.method()) {
      case http::verb::post: {
        // The UTF-8 check runs before JSON parsing; an invalid body never reaches the dispatcher.
        if (!text::is_valid_utf8(req.body())) return plain(400, v, "Bad Request");
        Answer answer = http_mcp_handler(state_->dispatch, req.body());
        return json_response(answer.status, v, std::move(answer.body));
      }
      case http::verb::get: {
        auto accept = req.find(http::field::accept);
        // Without an Accept header, a GET gets the health record.
        if (accept != req.end() && wants_event_stream_only(sv(accept->value()))) {
          Response res = plain(405, v, "Method Not Allowed");
          res.set(http::field::allow, "GET, HEAD, POST");
          return res;
        }
        return json_response(200, v, to_wire(http_health()));
      }
      case http::verb::head: {
        // HEAD builds the same body as GET, then clears it but keeps Content-Length at the GET
        // size.
        Response res = json_response(200, v, to_wire(http_health()));
        std::size_t length = res.body().size();
        res.body().clear();
        res.content_length(length);
        return res;
      }
      default: {
        Response res = plain(405, v, "Method Not Allowed");
        res.set(http::field::allow, "GET, HEAD, POST");
        return res;
      }
    }
  }

  void send(Response res, bool keep_alive, bool drain = false) {
    res.keep_alive(keep_alive);
    // The shared pointer is captured by the completion handler, so the response stays alive until
    // async_write finishes.
    auto owned = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *owned,
                      [self = shared_from_this(), owned, keep_alive, drain](beast::error_code ec, std::size_t) {
                        // Draining happens only after a successful write; a write error closes at
                        // once.
                        if (!ec && drain) return self->drain_then_close();
                        if (ec || !keep_alive) return self->close();
                        self->read_next();
                      });
  }

  // After refusing a body we did not read, closing at once would reset the connection
  // while the client is still sending, and it might never see the answer. So stop
  // sending, swallow what still arrives for a short while, then close.
  void drain_then_close() {
    beast::error_code ignored;
    // Shutting down the sending side first lets the client read the whole answer and then an end
    // of stream.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The two-second deadline makes the pending read fail, which ends the loop in close().
    stream_.expires_after(std::chrono::seconds(2));
    drain_buffer_.resize(64 * 1024);
    read_and_discard();
  }

  void read_and_discard() {
    // Each read throws away up to 64 KiB and loops until any error: the timeout, end of stream or
    // a reset.
    stream_.async_read_some(net::buffer(drain_buffer_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->read_and_discard();
    });
  }

  void close() {
    beast::error_code ignored;
    // Errors are ignored because the peer may already have closed the socket.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Server::State> state_;
  std::vector<char> drain_buffer_;
};

// Each accepted socket gets a new strand; the loop re-arms after every result except an abort or a
// stop.
void accept_next(const std::shared_ptr<Server::State>& state) {
  state->acceptor.async_accept(net::make_strand(runtime::pool()), [state](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor in stop() makes the pending accept fail with operation_aborted, and
    // finish(nullopt) lets wait() return without an error. A socket accepted after stopping is
    // dropped.
    if (ec == net::error::operation_aborted || state->stopped.load()) {
      state->finish(std::nullopt);
      return;
    }
    if (ec) {
      // Out of descriptors and the like: the listener itself is still good.
      log::get("quorvanel::mcp::transport_http")->warn("accept failed: {}", os_message(ec));
    } else {
      // The Session stays alive only through the shared_from_this copies held by its pending
      // handlers.
      std::make_shared<Session>(std::move(socket), state)->start();
    }
    accept_next(state);
  });
}

}  // namespace

Server::Server(Dispatch dispatch, std::uint16_t port) : state_(std::make_shared<State>(std::move(dispatch))) {
  beast::error_code ec;
  // Listening is bound to IPv4 loopback only.
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  tcp::acceptor& acceptor = state_->acceptor;
  // Each step runs only if the steps before it succeeded; the first error is thrown with the
  // operating system's message.
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address lets a restart bind the port while earlier connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  // With port 0 this reads back the port the system chose.
  if (!ec) state_->port = acceptor.local_endpoint(ec).port();
  if (ec) throw Error(os_message(ec));
  // Accepting starts only after the bind succeeded, so a throwing constructor leaves no loop
  // running.
  accept_next(state_);
}

// State outlives the Server through the shared_ptr copies held by the accept loop and the
// sessions.
Server::~Server() { stop(); }

std::uint16_t Server::port() const { return state_->port; }

void Server::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
  // The stored error is copied out and thrown.
  if (state_->failure) throw *state_->failure;
}

void Server::stop() {
  // exchange makes stop idempotent: a second call, including the one from the destructor, returns
  // at once.
  if (state_->stopped.exchange(true)) return;
  // The close is posted to the acceptor's strand, so it cannot run while an accept handler is
  // running.
  net::post(state_->acceptor.get_executor(), [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
}

void run_http(storage::Store store, std::uint16_t port) {
  log::get("quorvanel::mcp::transport_http")->info("quorvanel MCP server on http://127.0.0.1:{}", port);
  // The task registry is installed before the listener opens, so no request is served before it
  // exists.
  handlers::install_task_registry(store);
  // The Store is copied into the dispatch lambda, so each request calls handle_rpc on that copy.
  Server server([store](const std::string& method,
                        const nlohmann::json& params) { return handlers::handle_rpc(store, method, params); },
                port);
  // Blocks this thread; when it returns, the Server's destructor stops the listener.
  server.wait();
}

}  // namespace quorvanel::mcp::transport_http
