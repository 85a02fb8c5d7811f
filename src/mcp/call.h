// What the transports hand the dispatcher: the method name and the params value built
// from one parsed request, in the same way for stdio and HTTP.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvanel::mcp {

struct Call {
  std::string method;     // "" when the request's "method" is missing or not a string
  nlohmann::json params;  // see to_call
};

// method := request["method"] when it is a string, else "".
// params := request["params"] (null when absent); when the request has an "id" that is
// not null, it is merged in: set as params["id"] when params is an object (replacing
// one that was there), else params becomes {"id": id, "params": old params}.
// Any request value works, also one that is not an object (a batch, a number, null).
Call to_call(const nlohmann::json& request);

// The dispatcher as the transports see it: the response, or null for none. Must not
// throw; may be called from several threads at once (HTTP).
using Dispatch = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)>;

// The compact wire form of a response (sorted keys; invalid UTF-8 replaced).
std::string to_wire(const nlohmann::json& response);

}  // namespace quorvanel::mcp
