/*
 * Supplies the Ollama style's hooks for RemoteEmbedder: the /api/embed path, no extra headers, and
 * the vectors from "embeddings".
 */
#include "embed/remote/ollama.h"

#include "embed/remote/answer.h"

namespace quorvanel::embed::remote {

OllamaEmbedder::OllamaEmbedder(std::string url, std::string model, std::shared_ptr<const HttpClient> client)
    : RemoteEmbedder(std::move(url), std::move(model), std::move(client)) {}

std::string OllamaEmbedder::endpoint() const { return url() + "/api/embed"; }

// With no extra headers, the request carries only the client's Content-Type and empty Expect
// headers.
std::vector<Header> OllamaEmbedder::headers() const { return {}; }

std::vector<std::vector<float>> OllamaEmbedder::read_vectors(const nlohmann::json& answer) const {
  return read_embeddings_member(answer, "Ollama: missing embeddings array", "Ollama: invalid embedding format");
}

}  // namespace quorvanel::embed::remote
