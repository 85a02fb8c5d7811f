// MCP over HTTP on 127.0.0.1: POST / carries one JSON-RPC request and gets its response
// (200, or 202 with an empty body when none is due); GET / and HEAD / answer a health
// record. Connections are served concurrently on the runtime's pool, each by its own
// asynchronous task; requests on one connection are handled in order.
//
// Beside the routes: bodies above 2 MiB get 413, bodies that are not UTF-8 400, other
// methods on / 405, other paths 404. A request whose Origin is present and not a
// loopback origin, or whose Host is not a loopback name, gets 403 so a web page cannot
// reach the server through DNS rebinding. A GET whose Accept asks for an event stream and
// not for JSON gets 405: MCP clients read that as "no server stream", while a health
// answer there makes them reopen the stream over and over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/call.h"

namespace quorvanel::storage {
class Store;
}

namespace quorvanel::mcp::transport_http {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Serves the store on 127.0.0.1:port until the process ends. Throws quorvanel::Error
// when the listener cannot be bound (the operating system's message).
void run_http(storage::Store store, std::uint16_t port);

struct Answer {
  unsigned status;
  std::string body;  // compact JSON, or empty for 202
};

// POST /: parses the body (a body that is not JSON is the request null), dispatches it
// and answers 200 with the response, or 202 when there is none.
Answer http_mcp_handler(const Dispatch& dispatch, const std::string& body);

// GET /: the health record. The first call of the process fixes the instant from which
// "uptime_secs" counts.
nlohmann::json http_health();

// Whether an Origin header value is http(s) on localhost, 127.0.0.1 or [::1] (any port).
bool is_loopback_origin(std::string_view origin);
// Whether a Host header value names localhost, 127.0.0.1 or [::1] (any port).
bool is_loopback_host(std::string_view host);
// Whether an Accept header value lists text/event-stream but not application/json.
bool wants_event_stream_only(std::string_view accept);

// The listener and its connections. Bound in the constructor; serving runs on the
// runtime's pool until stop() or the destructor.
class Server {
 public:
  // Throws quorvanel::Error when 127.0.0.1:port cannot be bound. Port 0 picks a free one.
  Server(Dispatch dispatch, std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  std::uint16_t port() const;

  // Blocks until the server stops; throws the error that ended it, if any.
  void wait();

  // Closes the listener; open connections end after their current request.
  void stop();

  struct State;  // shared with the connections; defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvanel::mcp::transport_http
