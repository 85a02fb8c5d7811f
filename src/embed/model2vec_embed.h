// The local static-embedding model (model2vec format) as an Embedder.
#pragma once

#include <memory>

#include "config/config.h"
#include "embed/embedder.h"

namespace quorvanel::embed {

class Model2VecEmbed : public Embedder {
 public:
  // Loads the model the section names. Throws quorvanel::Error when it cannot be loaded.
  static std::shared_ptr<const Model2VecEmbed> create(const config::EmbeddingConfig& config);
};

}  // namespace quorvanel::embed
