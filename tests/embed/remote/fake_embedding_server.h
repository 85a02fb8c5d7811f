// A fake embedding endpoint on 127.0.0.1 for tests and benchmarks: it records every
// request it receives (method, target, headers, body) and answers through a handler
// the test supplies. Connections are kept alive, so a client that reuses its
// connection shows up as one accepted connection for many requests.
//
// Header-only so that the store's tests and the benchmarks can use it as well.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace quorvanel::testing {

// A copy of one received request, kept by the server for later inspection.
struct RecordedRequest {
  std::string method;
  std::string target;
  // Header names lower-cased; a name sent twice appears twice.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // Names were lower-cased when recorded, so the lookup must be lower-case too. A repeated header
  // yields one of its values, and a missing one yields nullopt.
  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct FakeResponse {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Held back this long before the answer is written (time-limit tests).
  std::chrono::milliseconds delay{0};
};

class FakeEmbeddingServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // Binding to port 0 lets the system choose a free port, which is then read back. accept() queues
  // work before run() starts, because io_context::run returns at once when it has nothing to do.
  explicit FakeEmbeddingServer(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~FakeEmbeddingServer() {
    // Stopping the context ends run() on the server thread, which is then joined before members
    // are destroyed.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  FakeEmbeddingServer(const FakeEmbeddingServer&) = delete;
  FakeEmbeddingServer& operator=(const FakeEmbeddingServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }

  std::vector<RecordedRequest> requests() const {
    // The server thread appends requests concurrently, so a copy is taken under the lock.
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  std::size_t connections() const { return state_->connections.load(); }

  // Sessions copy the handler under the lock for each request, so a replacement applies from the
  // next request; one already running keeps the old handler.
  void set_handler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
  }

  // Handlers for the three answer shapes: one vector per text of "input" (a string
  // counts as one text), built by `make` from the text.
  using VectorOf = std::function<std::vector<float>(const std::string& text)>;
  // Throws if the body is not JSON or has no "input". Inside a handler, Session::handle turns that
  // into a 500 answer.
  static std::vector<std::string> inputs_of(const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.body);
    const auto& input = body.at("input");
    if (input.is_string()) return {input.get<std::string>()};
    return input.get<std::vector<std::string>>();
  }
  static Handler openai_answers(VectorOf make) {
    return [make](const RecordedRequest& r) {
      nlohmann::json data = nlohmann::json::array();
      int index = 0;
      // Indices count from 0 in input order, following the "data" response shape.
      for (const auto& text : inputs_of(r)) data.push_back({{"embedding", make(text)}, {"index", index++}});
      return FakeResponse{200, "application/json", nlohmann::json{{"data", data}}.dump()};
    };
  }
  static Handler embeddings_answers(VectorOf make) {
    return [make](const RecordedRequest& r) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& text : inputs_of(r)) list.push_back(make(text));
      return FakeResponse{200, "application/json", nlohmann::json{{"embeddings", list}}.dump()};
    };
  }

 private:
  // Shared through shared_ptr by the server and every session, so pending session callbacks never
  // outlive it.
  struct State {
    std::mutex mutex;
    Handler handler;
    std::vector<RecordedRequest> requests;
    std::atomic<std::size_t> connections{0};
  };

  // One session per connection. Each pending callback holds shared_from_this, and once a callback
  // stops re-arming, the last reference goes and the session is freed.
  struct Session : std::enable_shared_from_this<Session> {
    Session(boost::asio::ip::tcp::socket s, std::shared_ptr<State> st)
        : socket(std::move(s)), timer(socket.get_executor()), state(std::move(st)) {}

    void read() {
      // A fresh parser is built for each request because a beast parser handles only one message.
      // buffer persists, so bytes already read for the next request are kept.
      parser.emplace();
      // Raises beast's default body limit so that large batch requests are accepted.
      parser->body_limit(256 * 1024 * 1024);
      boost::beast::http::async_read(socket, buffer, *parser,
                                     [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                       if (!ec) self->handle();
                                     });
    }

    void handle() {
      auto& req = parser->get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rec.headers.emplace(std::move(name), std::string(field.value()));
      }
      rec.body = req.body();
      keep_alive = req.keep_alive();
      Handler handler;
      {
        std::lock_guard lock(state->mutex);
        // The request is recorded before the handler runs, so requests() includes it even if the
        // handler throws.
        state->requests.push_back(rec);
        // The handler is copied out and called after the lock is released, so a slow handler does
        // not block requests() or set_handler.
        handler = state->handler;
      }
      FakeResponse answer;
      try {
        answer = handler(rec);
      } catch (const std::exception& e) {
        answer = FakeResponse{500, "text/plain", std::string("fake server handler failed: ") + e.what()};
      }
      response.emplace();
      response->result(answer.status);
      // 11 means HTTP/1.1.
      response->version(11);
      response->set(boost::beast::http::field::content_type, answer.content_type);
      response->keep_alive(keep_alive);
      response->body() = std::move(answer.body);
      // Sets Content-Length from the body, so a keep-alive client knows where the response ends.
      response->prepare_payload();
      if (answer.delay.count() > 0) {
        // An asynchronous timer is used instead of sleeping, so the single I/O thread can keep
        // serving other connections during the delay.
        timer.expires_after(answer.delay);
        timer.async_wait([self = shared_from_this()](boost::beast::error_code ec) {
          if (!ec) self->write();
        });
      } else {
        write();
      }
    }

    void write() {
      boost::beast::http::async_write(socket, *response,
                                      [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                        if (ec) return;
                                        // On keep-alive the same connection reads the next
                                        // request; otherwise only the sending side is shut down.
                                        if (self->keep_alive) {
                                          self->read();
                                        } else {
                                          boost::beast::error_code ignored;
                                          self->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
                                        }
                                      });
    }

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::shared_ptr<State> state;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    std::optional<boost::beast::http::response<boost::beast::http::string_body>> response;
    bool keep_alive = true;
  };

  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
      // An error, such as one caused by stopping the context, ends the accept loop without
      // re-arming it.
      if (ec) return;
      state_->connections.fetch_add(1);
      std::make_shared<Session>(std::move(socket), state_)->read();
      // Re-arms itself after each connection; connections counts these accepts, not requests.
      accept();
    });
  }

  // Declared before io_, so it is destroyed after io_ and its pending handlers.
  std::shared_ptr<State> state_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace quorvanel::testing
