// The one error type that travels through the program. It carries a chain of
// human-readable messages: the top message first, then its causes, outermost first.
// Store, embedder and scanner operations throw it; the MCP and CLI edges catch it and
// turn it into a JSON-RPC error or the "Error: " report.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvanel {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message);
  // `chain` must not be empty; chain[0] is the top message.
  explicit Error(std::vector<std::string> chain);

  // The messages, top first. Never empty.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The top message alone (same as what()).
  const std::string& message() const noexcept { return chain_.front(); }

  // A new error whose top message is `outer` and whose causes are this error's chain.
  Error context(std::string outer) const;

  // The CLI report: the top message; with causes, an empty line, "Caused by:" and one
  // line per cause (indented four blanks for one cause, numbered from 0 for several).
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

// Builds an Error from any caught exception, keeping the chain of an Error and the
// what() text of anything else.
Error to_error(const std::exception& e);

// Wraps the exception currently being handled (call inside a catch block) under `outer`.
[[noreturn]] void rethrow_with_context(std::string outer);

}  // namespace quorvanel
