// The response envelopes and the tool-result shape shared by every handler.
#include "mcp/handlers.h"

namespace quorvanel::mcp::handlers {

// The id is copied through unchanged, so a request without one gets "id": null. Keys come out
// sorted because the JSON object type orders them, whatever the insertion order.
nlohmann::json jsonrpc_ok(const nlohmann::json& id, nlohmann::json result) {
  nlohmann::json response = nlohmann::json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["result"] = std::move(result);
  return response;
}

// The code is a 64-bit integer, so negative JSON-RPC codes such as -32601 pass through exactly.
nlohmann::json jsonrpc_err(const nlohmann::json& id, std::int64_t code, const std::string& message) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  error["message"] = message;
  nlohmann::json response = nlohmann::json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["error"] = std::move(error);
  return response;
}

nlohmann::json text_content(const std::string& text) {
  nlohmann::json item = nlohmann::json::object();
  item["type"] = "text";
  item["text"] = text;
  return item;
}

// An empty texts vector gives {"content": []}. memory_search and memory_list answer this way when
// nothing matches.
nlohmann::json tool_result(const std::vector<std::string>& texts) {
  nlohmann::json content = nlohmann::json::array();
  for (const auto& t : texts) content.push_back(text_content(t));
  nlohmann::json result = nlohmann::json::object();
  result["content"] = std::move(content);
  return result;
}

nlohmann::json text_result(const std::string& text) { return tool_result({text}); }

}  // namespace quorvanel::mcp::handlers
