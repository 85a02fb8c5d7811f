/*
 * Builds the one embedder that the embedding section asks for. from_config switches on the
 * backend: Model2Vec goes to the local loader and Remote goes to remote_from_config.
 * remote_from_config settles the model and the vendor, then gives the chosen vendor embedder an
 * HTTP client created for it alone.
 */
#include "embed/embedder.h"

#include "embed/model2vec_embed.h"
#include "embed/remote/anthropic.h"
#include "embed/remote/http_client.h"
#include "embed/remote/ollama.h"
#include "embed/remote/openai.h"
#include "util/error.h"

namespace quorvanel::embed {

namespace {

constexpr const char* kDefaultRemoteModel = "qwen3-embedding:latest";

EmbedderHandle remote_from_config(const config::RemoteConfig& remote) {
  if (!remote.url) throw Error("remote_url is required for remote embedding");
  // A request must always name a model, so an unset model falls back to the built-in default name.
  const std::string model = remote.model.value_or(kDefaultRemoteModel);
  auto client = std::make_shared<const remote::HttpClient>();
  // A vendor set in the configuration wins; only when it is unset is the vendor inferred from the
  // URL.
  const config::RemoteVendor vendor = remote.vendor.value_or(config::detect_vendor(*remote.url));
  switch (vendor) {
    case config::RemoteVendor::Ollama:
      return std::make_shared<const remote::OllamaEmbedder>(*remote.url, model, std::move(client));
    case config::RemoteVendor::Anthropic:
      // Only this style refuses a missing key; the OpenAI style below takes an optional one, and
      // Ollama takes none.
      if (!remote.api_key) throw Error("Anthropic requires an API key");
      return std::make_shared<const remote::AnthropicEmbedder>(*remote.url, *remote.api_key, model, std::move(client));
    case config::RemoteVendor::OpenAI:
      break;
  }
  return std::make_shared<const remote::OpenAIEmbedder>(*remote.url, remote.api_key, model, std::move(client));
}

}  // namespace

EmbedderHandle Embedder::from_config(const config::EmbeddingConfig& config) {
  switch (config.backend) {
    case config::EmbeddingBackend::None:
      throw Error("EmbeddingBackend::None requested but no embedder available");
    case config::EmbeddingBackend::Model2Vec:
      return Model2VecEmbed::create(config);
    case config::EmbeddingBackend::Remote:
      break;
  }
  // Only Remote reaches here, because the other two cases throw or return inside the switch.
  return remote_from_config(config.remote);
}

}  // namespace quorvanel::embed
