#include "embed/remote/remote_embedder.h"

#include <limits>

#include <fmt/format.h>

#include "util/error.h"

namespace quorvanel::embed::remote {

namespace {

// The midpoint between FLT_MAX and the next power of two: doubles from here on round to
// infinity. Converting them with a plain cast would be undefined behaviour.
constexpr double kFloatOverflow = 0x1.ffffffp127;

float to_float(double d) {
  if (d >= kFloatOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kFloatOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string request_body(const nlohmann::json& input, const std::string& model) {
  nlohmann::json body = nlohmann::json::object();
  body["input"] = input;
  body["model"] = model;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<float> to_vector(const nlohmann::json& array) {
  std::vector<float> out;
  out.reserve(array.size());
  for (const auto& v : array) out.push_back(v.is_number() ? to_float(v.get<double>()) : 0.0f);
  return out;
}

RemoteEmbedder::RemoteEmbedder(std::string url, std::string model, std::shared_ptr<const HttpClient> client)
    : url_(trim_trailing_slashes(std::move(url))), model_(std::move(model)), client_(std::move(client)) {}

std::vector<std::vector<float>> RemoteEmbedder::request(const nlohmann::json& input) const {
  const std::string url = endpoint();
  const HttpResponse response = client_->post_json(url, headers(), request_body(input, model_));
  // The status is not looked at: an error status with a JSON body is read like any
  // answer, and its missing vectors give the style's format error.
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    throw Error(
        fmt::format("error decoding response body from {} (HTTP status {}): {}", url, response.status, e.what()));
  }
  return read_vectors(answer);
}

std::vector<float> RemoteEmbedder::embed_one(const std::string& text) const {
  auto vectors = request(nlohmann::json(text));
  if (vectors.empty()) throw Error(fmt::format("{}: empty response", variant()));
  return std::move(vectors.back());
}

std::vector<std::vector<float>> RemoteEmbedder::embed_batch(const std::vector<std::string>& texts) const {
  if (texts.empty()) return {};
  return request(nlohmann::json(texts));
}

}  // namespace quorvanel::embed::remote
