#include "mcp/transport_stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mcp/handlers.h"
#include "storage/store.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quorvanel::mcp::transport_stdio {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest
// names the line and column, which is what a client needs.
std::string parser_message(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Writes all of `data`; gives up silently on the first error (a closed peer loses the
// response, nothing more).
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void handle_line(const Dispatch& dispatch, std::string_view line, int out_fd) {
  if (!text::is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
  std::string trimmed = text::trim(line);
  if (trimmed.empty()) return;

  nlohmann::json response;
  try {
    nlohmann::json request = nlohmann::json::parse(trimmed);
    Call call = to_call(request);
    response = dispatch(call.method, call.params);
    if (response.is_null()) return;
  } catch (const nlohmann::json::parse_error& e) {
    response = handlers::jsonrpc_err(nullptr, -32700, "Parse error: " + parser_message(e));
  } catch (const std::exception& e) {
    // The dispatcher answers every failure itself; this is our own bug. That request
    // goes unanswered, the next ones are still served.
    runtime::report_panic(e.what());
    return;
  }
  std::string wire = to_wire(response);
  wire.push_back('\n');
  write_all(out_fd, wire);
}

}  // namespace

void serve(const Dispatch& dispatch, int in_fd, int out_fd) {
  std::string pending;
  std::string chunk(kReadChunk, '\0');
  while (true) {
    ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      throw Error(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    if (n == 0) break;
    std::size_t scanned = pending.size();
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::size_t nl;
    while ((nl = pending.find('\n', std::max(start, scanned))) != std::string::npos) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handle_line(dispatch, line, out_fd);
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  // The last line may end at the end of input without a line feed.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    handle_line(dispatch, line, out_fd);
  }
}

void run_stdio(storage::Store store) {
  log::get("quorvanel::mcp::transport_stdio")->info("quorvanel MCP server (stdio)");
  handlers::install_task_registry(store);
  serve([&store](const std::string& method,
                 const nlohmann::json& params) { return handlers::handle_rpc(store, method, params); },
        STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace quorvanel::mcp::transport_stdio
