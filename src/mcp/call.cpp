/*
 * Turns one parsed JSON-RPC request into a Call, folding any request id into params so the
 * dispatcher can read it back from params["id"], and turns a finished response into the text sent
 * on the wire.
 */
#include "mcp/call.h"

namespace quorvanel::mcp {

Call to_call(const nlohmann::json& request) {
  Call call;
  if (request.is_object()) {
    auto method = request.find("method");
    if (method != request.end() && method->is_string()) call.method = method->get<std::string>();
    auto params = request.find("params");
    if (params != request.end()) call.params = *params;
    auto id = request.find("id");
    if (id != request.end() && !id->is_null()) {
      if (call.params.is_object()) {
        call.params["id"] = *id;
      } else {
        call.params = nlohmann::json{{"id", *id}, {"params", std::move(call.params)}};
      }
    }
  }
  return call;
}

std::string to_wire(const nlohmann::json& response) {
  // The replace handler swaps bad UTF-8 bytes for U+FFFD instead of throwing, so writing out a
  // response whose strings came from outside cannot fail.
  return response.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvanel::mcp
