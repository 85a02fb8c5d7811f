// A tokenizer read from a Hugging Face tokenizer.json: added tokens, normalizer,
// pre-tokenizer and model, run in that library's order on one text, without special
// tokens (nothing is added around the text and nothing is padded). A component of an
// unsupported kind is a load error, never a silently different tokenization.
// Immutable once loaded; encode may run on several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "embed/static_model/models.h"
#include "embed/static_model/normalizer.h"
#include "embed/static_model/pre_tokenizer.h"

namespace quorvanel::embed::static_model {

class Tokenizer {
 public:
  // Throws quorvanel::Error naming the component at fault.
  static Tokenizer from_json(const nlohmann::json& doc);
  // Throws quorvanel::Error naming the file: unreadable, not JSON, or a fault above.
  static Tokenizer from_file(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The token ids of `text` (valid UTF-8), after any truncation the file configures.
  std::vector<std::uint32_t> encode(std::string_view text) const;

  // The id that stands for unknown text, when the model has one.
  std::optional<std::uint32_t> unk_id() const { return model_->unk_id(); }
  // The id of a token text (added tokens first, then the model's vocabulary).
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The largest id that encode can return; nullopt for an empty vocabulary.
  std::optional<std::uint32_t> max_id() const { return max_id_; }
  // The median length in characters of the vocabulary's token texts (added tokens
  // included; of an even count, the mean of the middle two, rounded down).
  std::size_t median_token_length() const { return median_token_length_; }

 private:
  struct AddedToken {
    std::string content;  // as matched: normalized already when `normalized` is set
    std::uint32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
  };

  // Leftmost-longest matching of a set of added tokens.
  struct Matcher {
    std::vector<std::size_t> tokens;  // indices into added_
    bool first_byte[256] = {};
    bool empty() const { return tokens.empty(); }
  };

  struct Segment {
    std::size_t begin;
    std::size_t end;
    std::optional<std::uint32_t> id;  // set for an added token
  };

  Tokenizer() = default;
  std::vector<Segment> split_added(std::string_view text, const Matcher& matcher) const;
  void encode_plain(std::string text, bool at_input_start, std::vector<std::uint32_t>& ids) const;

  std::vector<AddedToken> added_;
  Matcher raw_matcher_;
  Matcher normalized_matcher_;
  std::unique_ptr<Normalizer> normalizer_;
  std::unique_ptr<PreTokenizer> pre_tokenizer_;
  std::unique_ptr<TokenizerModel> model_;
  std::optional<std::size_t> truncate_to_;
  bool truncate_left_ = false;
  std::optional<std::uint32_t> max_id_;
  std::size_t median_token_length_ = 0;
};

}  // namespace quorvanel::embed::static_model
