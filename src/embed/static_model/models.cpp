#include "embed/static_model/models.h"

#include <limits>

#include "embed/static_model/json_fields.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {

Vocabulary read_vocabulary_object(const nlohmann::json& spec, const std::string& component) {
  const auto* vocab = json_fields::member(spec, "vocab");
  if (!vocab || !vocab->is_object()) throw Error(component + ": member \"vocab\" must be an object");
  Vocabulary out;
  out.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    if (!json_fields::is_count(id) || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      throw Error(component + ": the id of token \"" + token + "\" is not a valid token id");
    out.emplace(token, id.get<std::uint32_t>());
  }
  return out;
}

std::unique_ptr<TokenizerModel> make_model(const nlohmann::json& spec) {
  const std::string type = json_fields::type_of(spec, "model");
  if (type == "WordPiece") return make_wordpiece(spec);
  if (type == "BPE") return make_bpe(spec);
  if (type == "Unigram") return make_unigram(spec);
  throw Error("unsupported model type \"" + type + "\"");
}

}  // namespace quorvanel::embed::static_model
