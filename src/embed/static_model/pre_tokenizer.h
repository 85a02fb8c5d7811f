// Pre-tokenizers of a tokenizer.json: cut each normalized segment into the pieces that
// the model then tokenizes one by one (a token never spans two pieces). Supported
// kinds: BertPreTokenizer, Whitespace, WhitespaceSplit, Punctuation, Digits,
// Metaspace, ByteLevel, Split (with a String or a Regex pattern) and Sequence.
// Immutable once built; safe to use from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanel::embed::static_model {

struct Piece {
  std::string text;
  // Whether the piece begins at the first character of the encoded text (Metaspace's
  // "first" scheme adds its prefix only there).
  bool at_input_start = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every piece by the pieces it splits into, in order; empty pieces vanish.
  virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

// How the spans that a pattern finds become pieces.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Builds the pre-tokenizer that the "pre_tokenizer" member of a tokenizer.json
// describes; null gives nullptr (each segment stays one piece). Throws
// quorvanel::Error for an unknown type ("unsupported pre-tokenizer type \"...\"") or a
// malformed member.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& node);

// The character that stands for byte `b` in byte-level vocabularies, as UTF-8.
const std::string& byte_level_char(unsigned char b);

}  // namespace quorvanel::embed::static_model
