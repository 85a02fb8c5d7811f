/*
 * Supplies the OpenAI style's hooks for RemoteEmbedder: the /embeddings path, a Bearer header only
 * when a key is set, and vectors taken from each "data" item's "embedding".
 */
#include "embed/remote/openai.h"

#include "embed/remote/answer.h"
#include "util/error.h"

namespace quorvanel::embed::remote {

OpenAIEmbedder::OpenAIEmbedder(std::string url, std::optional<std::string> api_key, std::string model,
                               std::shared_ptr<const HttpClient> client)
    : RemoteEmbedder(std::move(url), std::move(model), std::move(client)), api_key_(std::move(api_key)) {}

std::string OpenAIEmbedder::endpoint() const { return url() + "/embeddings"; }

std::vector<Header> OpenAIEmbedder::headers() const {
  if (!api_key_) return {};
  return {{"Authorization", "Bearer " + *api_key_}};
}

std::vector<std::vector<float>> OpenAIEmbedder::read_vectors(const nlohmann::json& answer) const {
  const nlohmann::json* data = find_member(answer, "data");
  // An error object such as {"error": {...}}, or any non-object answer, lands here, because
  // find_member returns nullptr for both.
  if (data == nullptr || !data->is_array()) throw Error("OpenAI: missing data array");
  std::vector<std::vector<float>> out;
  out.reserve(data->size());
  // Array order is the answer's order; "index" members are not consulted.
  for (const auto& item : *data) {
    const nlohmann::json* embedding = find_member(item, "embedding");
    // A "data" item that is not an object also fails here, since find_member gives nullptr for it.
    if (embedding == nullptr || !embedding->is_array()) throw Error("OpenAI: invalid embedding format");
    out.push_back(to_vector(*embedding));
  }
  return out;
}

}  // namespace quorvanel::embed::remote
