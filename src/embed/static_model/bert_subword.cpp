/*
 * Implements WordPiece for the static model's tokenizer: each pre-split piece is split greedily
 * into the longest vocabulary matches. The constructor reads the vocabulary and options from the
 * tokenizer's JSON node. It also records the unknown id and the longest entry length in bytes.
 * tokenize appends ids to the caller's vector; if any part cannot be matched, it removes the ids
 * it added for that piece and adds one unknown id instead.
 */
#include <algorithm>

#include "embed/static_model/json_fields.h"
#include "embed/static_model/models.h"
#include "util/error.h"
#include "util/text.h"

namespace quorvanel::embed::static_model {

namespace {

bool is_char_boundary(std::string_view s, std::size_t i) {
  // True at 0, at or past the end, and on any byte that is not a UTF-8 continuation byte
  // (10xxxxxx), so cuts never split a character.
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

class WordPiece final : public TokenizerModel {
 public:
  explicit WordPiece(const nlohmann::json& node) : vocab_(read_vocabulary_object(node, "WordPiece")) {
    using namespace json_fields;
    unk_token_ = get_string(node, "unk_token", "WordPiece").value_or("[UNK]");
    prefix_ = get_string(node, "continuing_subword_prefix", "WordPiece").value_or("##");
    max_chars_ = get_count(node, "max_input_chars_per_word", "WordPiece").value_or(100);
    // When the vocabulary lacks the unknown token, unk_ stays empty and unmatched pieces add no id
    // at all.
    if (const auto it = vocab_.find(unk_token_); it != vocab_.end()) unk_ = it->second;
    for (const auto& [token, id] : vocab_) longest_ = std::max(longest_, token.size());
  }

  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    // The limit counts characters, not bytes: with the default 100, a word of 101 characters
    // becomes one unknown id.
    if (text::char_count(piece) > max_chars_) {
      if (unk_) ids.push_back(*unk_);
      return;
    }
    // The mark lets a failed piece drop only its own ids and keep those appended for earlier
    // pieces.
    const std::size_t mark = ids.size();
    std::string candidate;
    std::size_t start = 0;
    // Example: "unaffable" with the entries "un", "##aff" and "##able" gives their three ids, each
    // match being the longest one found at its start.
    while (start < piece.size()) {
      const std::size_t extra = start > 0 ? prefix_.size() : 0;
      // Nothing longer than the longest vocabulary entry can match, so start there.
      std::size_t end = longest_ > extra ? std::min(piece.size(), start + (longest_ - extra)) : start;
      while (end > start && !is_char_boundary(piece, end)) --end;
      std::optional<std::uint32_t> found;
      while (end > start) {
        if (start > 0) {
          candidate.assign(prefix_);
          candidate.append(piece.substr(start, end - start));
          if (const auto it = vocab_.find(std::string_view(candidate)); it != vocab_.end()) found = it->second;
        } else if (const auto it = vocab_.find(piece.substr(0, end)); it != vocab_.end()) {
          found = it->second;
        }
        if (found) break;
        // Shrinks the candidate by one whole character, stepping back over continuation bytes.
        do --end;
        while (end > start && !is_char_boundary(piece, end));
      }
      if (!found) {
        // One failing part makes the whole piece unknown, as BERT tokenizers do.
        ids.resize(mark);
        if (unk_) ids.push_back(*unk_);
        return;
      }
      ids.push_back(*found);
      start = end;
    }
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }

  // Empty when the vocabulary lacks the unknown token.
  std::optional<std::uint32_t> unk_id() const override { return unk_; }

  void for_each_token(const std::function<void(std::string_view, std::uint32_t)>& fn) const override {
    for (const auto& [token, id] : vocab_) fn(token, id);
  }

 private:
  Vocabulary vocab_;
  std::string unk_token_;
  std::string prefix_;
  std::uint64_t max_chars_ = 100;
  std::optional<std::uint32_t> unk_;
  std::size_t longest_ = 0;
};

}  // namespace

std::unique_ptr<TokenizerModel> make_wordpiece(const nlohmann::json& node) { return std::make_unique<WordPiece>(node); }

}  // namespace quorvanel::embed::static_model
