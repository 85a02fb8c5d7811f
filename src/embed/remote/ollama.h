// Ollama-style endpoints: POST {url}/api/embed without extra headers, vectors in
// "embeddings"[i].
#pragma once

#include "embed/remote/remote_embedder.h"

namespace quorvanel::embed::remote {

class OllamaEmbedder final : public RemoteEmbedder {
 public:
  // Trims the URL; cannot fail.
  OllamaEmbedder(std::string url, std::string model, std::shared_ptr<const HttpClient> client);

  const char* variant() const override { return "Ollama"; }

 protected:
  std::string endpoint() const override;
  std::vector<Header> headers() const override;
  std::vector<std::vector<float>> read_vectors(const nlohmann::json& answer) const override;
};

}  // namespace quorvanel::embed::remote
