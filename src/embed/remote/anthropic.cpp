/*
 * Supplies the Anthropic style's three hooks for RemoteEmbedder: the endpoint under the trimmed
 * base URL, the key and version headers, and reading vectors from the "embeddings" member.
 */
#include "embed/remote/anthropic.h"

#include "embed/remote/answer.h"

namespace quorvanel::embed::remote {

AnthropicEmbedder::AnthropicEmbedder(std::string url, std::string api_key, std::string model,
                                     std::shared_ptr<const HttpClient> client)
    : RemoteEmbedder(std::move(url), std::move(model), std::move(client)), api_key_(std::move(api_key)) {}

std::string AnthropicEmbedder::endpoint() const { return url() + "/embeddings"; }

std::vector<Header> AnthropicEmbedder::headers() const {
  // The key goes out unchanged; an empty key is sent as "x-api-key;" with an empty value by the
  // client.
  return {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}};
}

std::vector<std::vector<float>> AnthropicEmbedder::read_vectors(const nlohmann::json& answer) const {
  return read_embeddings_member(answer, "Anthropic: missing embeddings array", "Anthropic: invalid embedding format");
}

}  // namespace quorvanel::embed::remote
