// Stands in for the local model until its loader is part of the build.
#include "embed/model2vec_embed.h"

#include "util/error.h"

namespace quorvanel::embed {

std::shared_ptr<const Model2VecEmbed> Model2VecEmbed::create(const config::EmbeddingConfig& /*config*/) {
  throw Error("local model support is not available yet");
}

}  // namespace quorvanel::embed
