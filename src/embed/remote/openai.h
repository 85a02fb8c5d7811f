// OpenAI-style endpoints: POST {url}/embeddings, "Authorization: Bearer <key>" when a
// key is configured, vectors in "data"[i]."embedding".
#pragma once

#include <optional>

#include "embed/remote/remote_embedder.h"

namespace quorvanel::embed::remote {

class OpenAIEmbedder final : public RemoteEmbedder {
 public:
  // Trims the URL; cannot fail. Without a key no Authorization header is sent; an
  // empty key still sends "Bearer " alone.
  OpenAIEmbedder(std::string url, std::optional<std::string> api_key, std::string model,
                 std::shared_ptr<const HttpClient> client);

  const char* variant() const override { return "OpenAI"; }

 protected:
  std::string endpoint() const override;
  std::vector<Header> headers() const override;
  std::vector<std::vector<float>> read_vectors(const nlohmann::json& answer) const override;

 private:
  std::optional<std::string> api_key_;
};

}  // namespace quorvanel::embed::remote
