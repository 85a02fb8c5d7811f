// MCP over standard input and output: newline-delimited JSON-RPC 2.0, one request per
// input line (blank lines skipped, a "\r" before the "\n" dropped, the last line may
// lack its "\n"), at most one compact JSON response per output line, flushed at once.
// Requests are handled strictly one after the other. Standard output carries protocol
// lines only; log records go to standard error.
#pragma once

#include "mcp/call.h"

namespace quorvanel::storage {
class Store;
}

namespace quorvanel::mcp::transport_stdio {

// Serves the process's standard input and output with the store's dispatcher until the
// input ends (returns normally). Throws quorvanel::Error when reading fails or a line is
// not valid UTF-8 (the lines before it have been answered). A failed write loses that
// response only; the loop goes on.
void run_stdio(storage::Store store);

// The same loop over two file descriptors with any dispatcher.
void serve(const Dispatch& dispatch, int in_fd, int out_fd);

}  // namespace quorvanel::mcp::transport_stdio
