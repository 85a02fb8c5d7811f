// Tokenizer models of a tokenizer.json: turn one pre-tokenized piece into token ids.
// Supported kinds: WordPiece (greedy longest match), BPE (ranked merges) and Unigram
// (best-scoring segmentation). Immutable once built; safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanel::embed::static_model {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Token text to id, searchable with a string_view.
using Vocabulary = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

class TokenizerModel {
 public:
  virtual ~TokenizerModel() = default;

  // Appends the ids of `piece` (valid UTF-8, not empty). Never fails: where the
  // tokenizers library would need an unknown token that the vocabulary lacks, the
  // text is skipped (such a token would be dropped before pooling anyway).
  virtual void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const = 0;

  // The id of a token text, when the vocabulary has it.
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;

  // The id that stands for unknown text, when the model has one.
  virtual std::optional<std::uint32_t> unk_id() const = 0;

  // Calls `fn` once with every token text the model can produce and its id.
  virtual void for_each_token(const std::function<void(std::string_view, std::uint32_t)>& fn) const = 0;
};

// Builds the model that the "model" member of a tokenizer.json describes. Throws
// quorvanel::Error for an unknown type ("unsupported model type \"WordLevel\""), a
// missing vocabulary or a merge that names tokens outside it.
std::unique_ptr<TokenizerModel> make_model(const nlohmann::json& node);

std::unique_ptr<TokenizerModel> make_wordpiece(const nlohmann::json& node);
std::unique_ptr<TokenizerModel> make_bpe(const nlohmann::json& node);
std::unique_ptr<TokenizerModel> make_unigram(const nlohmann::json& node);

// Reads a {"token": id, ...} object.
Vocabulary read_vocabulary_object(const nlohmann::json& node, const std::string& component);

}  // namespace quorvanel::embed::static_model
