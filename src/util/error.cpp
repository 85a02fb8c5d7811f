/*
 * Implements Error's chain of messages. Both constructors keep what() equal to the first message,
 * context prepends an outer message, and report formats the chain. to_error and
 * rethrow_with_context turn any caught std::exception into an Error chain.
 */
#include "util/error.h"

#include <fmt/format.h>

namespace quorvanel {

Error::Error(std::string message) : Error(std::vector<std::string>{std::move(message)}) {}

Error::Error(std::vector<std::string> chain)
    : std::runtime_error(chain.empty() ? std::string() : chain.front()), chain_(std::move(chain)) {
  // An empty chain becomes one empty message, so front() in message() and report() always has an
  // element, and what() is then empty.
  if (chain_.empty()) chain_.emplace_back();
}

Error Error::context(std::string outer) const {
  std::vector<std::string> chain;
  chain.reserve(chain_.size() + 1);
  chain.push_back(std::move(outer));
  // For example, a chain ["open failed"] given context "cannot load" becomes ["cannot load", "open
  // failed"].
  chain.insert(chain.end(), chain_.begin(), chain_.end());
  return Error(std::move(chain));
}

namespace {

// Continuation lines of a multi-line cause line up with the cause's first character.
std::string indent_continuation(const std::string& text, std::size_t column) {
  std::string out;
  const std::string pad(column, ' ');
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

}  // namespace

std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + indent_continuation(chain_[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // The index is right-aligned in five columns, and ": " makes seven, which matches the
    // continuation indent. Cause 0 prints as "    0: ".
    out += fmt::format("\n{:>5}: ", i - 1) + indent_continuation(chain_[i], 7);
  }
  return out;
}

Error to_error(const std::exception& e) {
  // An Error keeps its whole chain; any other exception becomes a single message from what().
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

void rethrow_with_context(std::string outer) {
  try {
    // Only std::exception is caught, so any other thrown type passes through without context.
    throw;
  } catch (const std::exception& e) {
    throw to_error(e).context(std::move(outer));
  }
}

}  // namespace quorvanel
