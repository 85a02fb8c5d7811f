/*
 * Reads a {"token": id} vocabulary object for the model builders and dispatches a model node to
 * the builder its "type" names.
 */
#include "embed/static_model/models.h"

#include <limits>

#include "embed/static_model/json_fields.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {

Vocabulary read_vocabulary_object(const nlohmann::json& node, const std::string& component) {
  const auto* vocab = json_fields::member(node, "vocab");
  if (!vocab || !vocab->is_object()) throw Error(component + ": member \"vocab\" must be an object");
  Vocabulary out;
  out.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    // Each id must be a non-negative integer that fits in 32 bits: -1 or 4294967296 is a load
    // error.
    if (!json_fields::is_count(id) || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      throw Error(component + ": the id of token \"" + token + "\" is not a valid token id");
    out.emplace(token, id.get<std::uint32_t>());
  }
  return out;
}

std::unique_ptr<TokenizerModel> make_model(const nlohmann::json& node) {
  // Types are matched exactly and case-sensitively, so "bpe" is unsupported.
  const std::string type = json_fields::type_of(node, "model");
  if (type == "WordPiece") return make_wordpiece(node);
  if (type == "BPE") return make_bpe(node);
  if (type == "Unigram") return make_unigram(node);
  throw Error("unsupported model type \"" + type + "\"");
}

}  // namespace quorvanel::embed::static_model
