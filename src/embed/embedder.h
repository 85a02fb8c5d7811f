// The embedding provider: turns texts into vectors of 32-bit floats, with a local
// static-embedding model (Model2VecEmbed) or a remote endpoint (OpenAI, Anthropic or
// Ollama style). Built once per process by from_config and shared, read-only, by
// search, the back-fill and the embed worker, which may call it at the same time from
// several threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"

namespace quorvanel::embed {

class Embedder {
 public:
  virtual ~Embedder() = default;

  // One vector for one text. Throws quorvanel::Error (remote request failures); the
  // local model never fails.
  virtual std::vector<float> embed_one(const std::string& text) const = 0;

  // One vector per text, in the order the model or endpoint returns them (the caller
  // compares the counts). Throws quorvanel::Error.
  virtual std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const = 0;

  // The variant name: "Model2Vec", "OpenAI", "Anthropic" or "Ollama".
  virtual const char* variant() const = 0;

  // Builds the embedder the embedding section names. Throws quorvanel::Error with the
  // construction messages ("EmbeddingBackend::None requested but no embedder
  // available", "remote_url is required for remote embedding", ...).
  static std::shared_ptr<const Embedder> from_config(const config::EmbeddingConfig& config);
};

using EmbedderHandle = std::shared_ptr<const Embedder>;

}  // namespace quorvanel::embed
