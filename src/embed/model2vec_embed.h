// The local variant of the Embedder: a static-embedding model in model2vec format,
// loaded once from a folder or, when no such path exists, fetched from the Hugging
// Face hub by repository id. Read-only after loading; embed_one and embed_batch may
// run on several threads at once and encode on the calling thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "embed/embedder.h"
#include "embed/static_model/static_model.h"

namespace quorvanel::embed {

class Model2VecEmbed final : public Embedder {
 public:
  // Loads the model that `model2vec_path` names (default: the home directory's
  // ".cache/model2vec/bge-small-256d"), logging its size first. Blocks for the whole
  // load, download included. Throws quorvanel::Error
  // "Failed to load model2vec model from {location}: {cause}".
  static std::shared_ptr<const Model2VecEmbed> create(const config::EmbeddingConfig& config);

  // The vector of one text (at most 512 tokens). Never fails.
  std::vector<float> embed_one(const std::string& text) const override;
  // One vector per text, in order. Never fails.
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const override;
  const char* variant() const override { return "Model2Vec"; }

  const static_model::StaticModel& model() const { return model_; }

  explicit Model2VecEmbed(static_model::StaticModel model) : model_(std::move(model)) {}

 private:
  static_model::StaticModel model_;
};

// Where the model is looked for when model2vec_path is not set.
std::string default_model2vec_location();

// The size in bytes of what `location` names: the regular files below a directory
// (links not followed, unreadable entries counted as 0), the length of anything else,
// 0 when it does not exist. Never fails.
std::uintmax_t measure_model_size(const std::string& location);

}  // namespace quorvanel::embed
