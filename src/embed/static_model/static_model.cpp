/*
 * Loads a static-embedding model from disk or the hub and turns texts into vectors. resolve_layout
 * picks the first candidate set of files that all exist. from_folder then builds the tokenizer,
 * reads the normalize flag and pulls the embedding matrix, plus the optional mapping and weights
 * tensors, out of the safetensors file. It checks that every token id the tokenizer can emit
 * reaches a valid row and weight, and those checks are what let encode index the matrix, mapping
 * and weights with no bounds checks. token_ids cuts, tokenizes and filters a text; encode pools
 * its rows; encode_batch calls encode per text.
 */
#include "embed/static_model/static_model.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "embed/static_model/hub.h"
#include "embed/static_model/safetensors.h"
#include "util/error.h"
#include "util/text.h"

namespace quorvanel::embed::static_model {

namespace fs = std::filesystem;

namespace {

// An error from fs::exists, such as a denied permission, counts as missing, so that candidate is
// skipped rather than reported.
bool all_exist(std::initializer_list<fs::path> paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return false;
  }
  return true;
}

// The "normalize" member of the config file: true when missing or not a boolean.
bool read_normalize_flag(const fs::path& config) {
  std::ifstream in(config, std::ios::binary);
  if (!in) throw Error(fmt::format("failed to open {}: {}", config.string(), std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception& e) {
    throw Error(fmt::format("failed to parse {}: {}", config.string(), e.what()));
  }
  if (doc.is_object()) {
    const auto it = doc.find("normalize");
    if (it != doc.end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

}  // namespace

ModelFiles resolve_layout(const fs::path& folder) {
  const fs::path sub = folder / "0_StaticEmbedding";
  // Order is priority: a folder holding both config.json and config_sentence_transformers.json
  // resolves as model2vec.
  const ModelFiles candidates[] = {
      {folder / "config.json", folder / "tokenizer.json", folder / "model.safetensors"},
      {folder / "config_sentence_transformers.json", folder / "tokenizer.json", folder / "model.safetensors"},
      {folder / "config_sentence_transformers.json", sub / "tokenizer.json", sub / "model.safetensors"},
      {folder / ".." / "config_sentence_transformers.json", folder / "tokenizer.json", folder / "model.safetensors"},
  };
  for (const auto& c : candidates)
    if (all_exist({c.config, c.tokenizer, c.weights})) return c;
  throw Error(
      fmt::format("no valid model layout found in {}. Tried: model2vec (config.json), sentence-transformers "
                  "(config_sentence_transformers.json), and 0_StaticEmbedding subfolder.",
                  text::debug_quoted(folder.string())));
}

StaticModel StaticModel::from_pretrained(const std::string& location) {
  std::error_code ec;
  // Any existing path, even a plain file, goes to from_folder; an error while checking counts as
  // not existing, so the hub fetch is tried instead.
  if (fs::exists(location, ec)) return from_folder(location);
  const fs::path folder =
      hub::fetch(location, {"config.json", "tokenizer.json", "model.safetensors"}, hub::Settings::from_environment());
  return from_folder(folder);
}

StaticModel StaticModel::from_folder(const fs::path& folder) {
  const ModelFiles files = resolve_layout(folder);
  StaticModel model(Tokenizer::from_file(files.tokenizer));
  model.normalize_ = read_normalize_flag(files.config);

  const SafeTensors st = SafeTensors::open(files.weights);
  const TensorInfo* matrix = nullptr;
  // The first name present wins; the assignment inside the condition leaves matrix null only when
  // none of the three is found.
  for (const char* name : {"embeddings", "0", "embedding.weight"})
    if ((matrix = st.find(name))) break;
  if (!matrix)
    throw Error(fmt::format("{} has no embedding tensor (\"embeddings\", \"0\" or \"embedding.weight\")",
                            files.weights.string()));
  if (matrix->shape.size() != 2)
    throw Error(fmt::format("embedding tensor {} in {} has {} dimensions, expected 2", matrix->name,
                            files.weights.string(), matrix->shape.size()));
  model.rows_ = static_cast<std::size_t>(matrix->shape[0]);
  model.dim_ = static_cast<std::size_t>(matrix->shape[1]);
  model.matrix_ = st.read_float_buffer(*matrix);

  // Every id the tokenizer can produce must reach a row, or encoding would read
  // outside the matrix.
  const std::optional<std::uint32_t> max_id = model.tokenizer_.max_id();
  // A count of ids, not the highest one: max_id 9 gives 10. With no ids at all it is 0, and every
  // coverage check below passes.
  const std::size_t ids = max_id ? static_cast<std::size_t>(*max_id) + 1 : 0;

  if (const TensorInfo* mapping = st.find("mapping")) {
    if (mapping->shape.size() != 1)
      throw Error(fmt::format("tensor mapping in {} must have one dimension", files.weights.string()));
    const std::vector<std::int64_t> rows = st.read_integers(*mapping);
    // Only the first ids entries are needed, so a longer mapping is accepted, but each of its
    // entries is still range-checked below.
    if (rows.size() < ids)
      throw Error(fmt::format("tensor mapping in {} has {} entries but the tokenizer has token ids up to {}",
                              files.weights.string(), rows.size(), ids - 1));
    model.mapping_.reserve(rows.size());
    for (const std::int64_t r : rows) {
      // Checking every entry, reachable or not, guarantees mapping_[id] in encode always names a
      // row below rows_.
      if (r < 0 || static_cast<std::uint64_t>(r) >= model.rows_)
        throw Error(fmt::format("tensor mapping in {} names row {}, but the embedding matrix has {} rows",
                                files.weights.string(), r, model.rows_));
      model.mapping_.push_back(static_cast<std::uint32_t>(r));
    }
  } else if (model.rows_ < ids) {
    throw Error(fmt::format("the embedding matrix in {} has {} rows but the tokenizer has token ids up to {}",
                            files.weights.string(), model.rows_, ids - 1));
  }

  if (const TensorInfo* weights = st.find("weights")) {
    if (weights->shape.size() != 1)
      throw Error(fmt::format("tensor weights in {} must have one dimension", files.weights.string()));
    model.weights_ = st.read_floats(*weights);
    // Weights are indexed by token id, not by row, so they must cover ids just as the mapping
    // does.
    if (model.weights_.size() < ids)
      throw Error(fmt::format("tensor weights in {} has {} entries but the tokenizer has token ids up to {}",
                              files.weights.string(), model.weights_.size(), ids - 1));
  }
  return model;
}

std::vector<std::uint32_t> StaticModel::token_ids(std::string_view text, std::size_t max_tokens) const {
  std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::utf8_lossy(text);
  if (max_tokens > 0) {
    // Tokenizing a huge text only to keep its first tokens is wasted work: cut it first
    // to as many characters as that many tokens of median length take.
    const std::size_t chars = max_tokens * std::max<std::size_t>(tokenizer_.median_token_length(), 1);
    if (valid.size() > chars) valid = text::take_chars(valid, chars);
  }
  std::vector<std::uint32_t> ids = tokenizer_.encode(valid);
  // Unknown ids are removed before the resize, so the limit counts only tokens that contribute a
  // row.
  if (const auto unk = tokenizer_.unk_id()) std::erase(ids, *unk);
  if (max_tokens > 0 && ids.size() > max_tokens) ids.resize(max_tokens);
  return ids;
}

std::vector<float> StaticModel::encode(std::string_view text, std::size_t max_tokens) const {
  std::vector<float> v(dim_, 0.0f);
  const std::vector<std::uint32_t> ids = token_ids(text, max_tokens);
  // Returning early keeps the zero vector and avoids dividing by zero below.
  if (ids.empty()) return v;
  for (const std::uint32_t id : ids) {
    const std::size_t row = mapping_.empty() ? id : mapping_[id];
    const float w = weights_.empty() ? 1.0f : weights_[id];
    const float* r = matrix_.data() + row * dim_;
    for (std::size_t k = 0; k < dim_; ++k) v[k] += r[k] * w;
  }
  // The divisor is the token count, not the sum of weights: weights 0.5 and 1.5 on two tokens give
  // (0.5·r1 + 1.5·r2) / 2.
  const float n = static_cast<float>(ids.size());
  for (float& x : v) x /= n;
  if (normalize_) {
    // The squares are summed in double to limit rounding over many dimensions; an all-zero vector
    // has norm 0 and is left as it is.
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    const float norm = static_cast<float>(std::sqrt(sum));
    if (norm > 0.0f)
      for (float& x : v) x /= norm;
  }
  return v;
}

std::vector<std::vector<float>> StaticModel::encode_batch(const std::vector<std::string>& texts, std::size_t max_tokens,
                                                          std::size_t batch_size) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // A batch size of 0 means the default. Batches only group the loop, since each text is encoded
  // on its own; 2500 texts at 1024 run as 0–1023, 1024–2047 and 2048–2499.
  if (batch_size == 0) batch_size = kDefaultBatchSize;
  for (std::size_t start = 0; start < texts.size(); start += batch_size) {
    const std::size_t end = std::min(texts.size(), start + batch_size);
    for (std::size_t i = start; i < end; ++i) out.push_back(encode(texts[i], max_tokens));
  }
  return out;
}

}  // namespace quorvanel::embed::static_model
