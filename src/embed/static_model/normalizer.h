// Normalizers of a tokenizer.json: rewrite the text of one segment before it is split
// into words. Supported kinds: BertNormalizer, Lowercase, NFC, NFD, NFKC, NFKD,
// StripAccents, Strip, Replace (with a String or a Regex pattern), Prepend and
// Sequence. Immutable once built; safe to use from several threads at once.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvanel::embed::static_model {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites `text` (valid UTF-8) in place; the result is valid UTF-8.
  virtual void normalize(std::string& text) const = 0;
};

// Builds the normalizer that the "normalizer" member of a tokenizer.json describes;
// null gives nullptr (the identity). Throws quorvanel::Error for an unknown type
// ("unsupported normalizer type \"Nmt\"") or a malformed member.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& node);

}  // namespace quorvanel::embed::static_model
