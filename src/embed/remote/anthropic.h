// Anthropic-style endpoints: POST {url}/embeddings with "x-api-key" and
// "anthropic-version: 2023-06-01", vectors in "embeddings"[i].
#pragma once

#include "embed/remote/remote_embedder.h"

namespace quorvanel::embed::remote {

class AnthropicEmbedder final : public RemoteEmbedder {
 public:
  // Trims the URL; cannot fail. The key is required (from_config refuses a missing one).
  AnthropicEmbedder(std::string url, std::string api_key, std::string model, std::shared_ptr<const HttpClient> client);

  const char* variant() const override { return "Anthropic"; }

 protected:
  std::string endpoint() const override;
  std::vector<Header> headers() const override;
  std::vector<std::vector<float>> read_vectors(const nlohmann::json& answer) const override;

 private:
  std::string api_key_;
};

}  // namespace quorvanel::embed::remote
