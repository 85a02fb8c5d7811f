// A static-embedding model in model2vec format: a tokenizer and an embedding matrix
// with one row per token, optionally a per-token weight and a token-to-row mapping.
// A text's vector is the mean of the (weighted) rows of its tokens, L2-normalised when
// the model's configuration asks for it. Loaded once, then read-only: encode may run
// on any number of threads at once, on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "embed/static_model/safetensors.h"
#include "embed/static_model/tokenizer.h"

namespace quorvanel::embed::static_model {

inline constexpr std::size_t kDefaultMaxTokens = 512;
inline constexpr std::size_t kDefaultBatchSize = 1024;

// The files of one model, found in one of the accepted folder layouts.
struct ModelFiles {
  std::filesystem::path config;
  std::filesystem::path tokenizer;
  std::filesystem::path weights;
};

// Finds the model files in `folder`, trying in order: model2vec (config.json beside
// tokenizer.json and model.safetensors), sentence-transformers (the same with
// config_sentence_transformers.json), sentence-transformers with the subfolder
// 0_StaticEmbedding, and that subfolder itself (its config in the parent folder).
// Throws quorvanel::Error "no valid model layout found in ..." when none matches.
ModelFiles resolve_layout(const std::filesystem::path& folder);

class StaticModel {
 public:
  // Loads the model whose folder or hub repository `location` names: a path that
  // exists on disk is a folder (resolve_layout); anything else is a repository id
  // whose config.json, tokenizer.json and model.safetensors are fetched into the hub
  // cache first. Throws quorvanel::Error with the cause.
  static StaticModel from_pretrained(const std::string& location);

  // Loads the model in `folder`. Throws quorvanel::Error: no layout, unreadable or
  // malformed files, no embedding tensor, an unsupported dtype, or tensors that do not
  // cover every token id the tokenizer can produce.
  static StaticModel from_folder(const std::filesystem::path& folder);

  // The vector of one text: at most `max_tokens` tokens (0: no limit), unknown tokens
  // dropped; the zero vector when no token remains. Invalid UTF-8 is read with
  // replacement characters. Never fails.
  std::vector<float> encode(std::string_view text, std::size_t max_tokens = kDefaultMaxTokens) const;

  // One vector per text, in order, worked through `batch_size` texts at a time.
  std::vector<std::vector<float>> encode_batch(const std::vector<std::string>& texts,
                                               std::size_t max_tokens = kDefaultMaxTokens,
                                               std::size_t batch_size = kDefaultBatchSize) const;

  // The token ids encode pools for `text` (after the limit and unknown-token removal).
  std::vector<std::uint32_t> token_ids(std::string_view text, std::size_t max_tokens = kDefaultMaxTokens) const;

  std::size_t dim() const { return dim_; }
  std::size_t rows() const { return rows_; }
  bool normalize() const { return normalize_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  StaticModel(Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  Tokenizer tokenizer_;
  FloatBuffer matrix_;  // rows_ x dim_, row-major
  std::size_t rows_ = 0;
  std::size_t dim_ = 0;
  std::vector<float> weights_;          // empty: every weight is 1
  std::vector<std::uint32_t> mapping_;  // empty: token id = row
  bool normalize_ = true;
};

}  // namespace quorvanel::embed::static_model
