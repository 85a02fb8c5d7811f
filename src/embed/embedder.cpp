#include "embed/embedder.h"

#include "util/error.h"

namespace quorvanel::embed {

std::shared_ptr<const Embedder> Embedder::from_config(const config::EmbeddingConfig& /*config*/) {
  throw Error("embedding providers are not available yet");
}

}  // namespace quorvanel::embed
