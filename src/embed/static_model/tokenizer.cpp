/*
 * Builds a tokenizer from a tokenizer.json document and turns text into token ids. from_json puts
 * together the normalizer, pre-tokenizer and model, sorts added tokens into a raw and a normalized
 * matcher, and records the highest id, the median token length and the truncation settings. encode
 * first splits the raw text on raw added tokens. Each remaining span goes to encode_plain, which
 * normalizes it, splits it on normalized added tokens, pre-tokenizes it and hands the pieces to
 * the model, keeping text order. Truncation is applied last, to the whole id list.
 */
#include "embed/static_model/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "embed/static_model/json_fields.h"
#include "embed/static_model/unicode.h"
#include "util/error.h"
#include "util/text.h"

namespace quorvanel::embed::static_model {

namespace {

using namespace json_fields;

// The code point that ends just before byte `pos`, and where it starts.
char32_t previous_code_point(std::string_view s, std::size_t pos, std::size_t& start) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte; pos must be above 0. For
  // "é" (bytes C3 A9) with pos 2, start becomes 0.
  start = pos;
  do --start;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
  std::size_t p = start;
  return text::next_code_point(s, p);
}

// Takes the vector by value so it can sort its own copy. For an even count it averages the two
// middle values with integer division: 2, 3, 4, 7 gives (3+4)/2 = 3.
std::size_t median_length(std::vector<std::size_t> lengths) {
  if (lengths.empty()) return 0;
  std::sort(lengths.begin(), lengths.end());
  const std::size_t n = lengths.size();
  if (n % 2 == 1) return lengths[n / 2];
  return (lengths[n / 2 - 1] + lengths[n / 2]) / 2;
}

}  // namespace

Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) throw Error("tokenizer.json must hold a JSON object");
  Tokenizer t;
  // A missing key yields this null, so the make_ functions receive null rather than failing on a
  // lookup.
  const nlohmann::json null_value;
  auto part = [&](const char* key) -> const nlohmann::json& {
    const auto it = doc.find(key);
    return it == doc.end() ? null_value : *it;
  };
  t.normalizer_ = make_normalizer(part("normalizer"));
  t.pre_tokenizer_ = make_pre_tokenizer(part("pre_tokenizer"));
  if (part("model").is_null()) throw Error("tokenizer.json has no \"model\"");
  t.model_ = make_model(part("model"));

  // The vocabulary as the model2vec tools see it: the model's token texts and the added
  // tokens that the model does not already hold, each text once.
  std::vector<std::size_t> lengths;
  // max_id_ ends as the highest id from model tokens, the unknown id and added tokens; it stays
  // empty only when there is none of them.
  t.model_->for_each_token([&](std::string_view token, std::uint32_t id) {
    t.max_id_ = std::max(t.max_id_.value_or(0), id);
    lengths.push_back(text::char_count(token));
  });
  if (const auto unk = t.model_->unk_id()) t.max_id_ = std::max(t.max_id_.value_or(0), *unk);
  std::set<std::string> added_texts;

  const auto& added = part("added_tokens");
  if (!added.is_null() && !added.is_array()) throw Error("tokenizer.json: \"added_tokens\" must be an array");
  if (added.is_array()) {
    for (const auto& entry : added) {
      const auto content = get_string(entry, "content", "added token");
      const auto id = get_count(entry, "id", "added token");
      // An id above the uint32 range is rejected before the narrowing cast below.
      if (!content || !id || *id > std::numeric_limits<std::uint32_t>::max())
        throw Error("tokenizer.json: an added token needs a \"content\" text and an \"id\"");
      // Empty content is dropped before it reaches the matchers, whose first_byte entry reads
      // content[0].
      if (content->empty()) continue;
      AddedToken a;
      a.content = *content;
      a.id = static_cast<std::uint32_t>(*id);
      const bool special = get_bool(entry, "special", false, "added token");
      a.single_word = get_bool(entry, "single_word", false, "added token");
      a.lstrip = get_bool(entry, "lstrip", false, "added token");
      a.rstrip = get_bool(entry, "rstrip", false, "added token");
      a.normalized = get_bool(entry, "normalized", !special, "added token");
      // The length is counted once per text that the model lacks, and it uses the text before
      // normalization.
      if (!t.model_->token_to_id(a.content) && added_texts.insert(a.content).second)
        lengths.push_back(text::char_count(a.content));
      t.max_id_ = std::max(t.max_id_.value_or(0), a.id);
      // A normalized token is looked for in normalized text, so it is compared in its
      // normalized form.
      if (a.normalized && t.normalizer_) t.normalizer_->normalize(a.content);
      // Normalization can empty the content, so the check is repeated.
      if (a.content.empty()) continue;
      t.added_.push_back(std::move(a));
    }
  }
  // Each matcher stores indexes into added_; first_byte lets split_added skip positions that no
  // token of that matcher can start at.
  for (std::size_t i = 0; i < t.added_.size(); ++i) {
    Matcher& m = t.added_[i].normalized ? t.normalized_matcher_ : t.raw_matcher_;
    m.tokens.push_back(i);
    m.first_byte[static_cast<unsigned char>(t.added_[i].content[0])] = true;
  }
  t.median_token_length_ = median_length(std::move(lengths));

  const auto& truncation = part("truncation");
  if (!truncation.is_null()) {
    if (!truncation.is_object()) throw Error("tokenizer.json: \"truncation\" must be an object or null");
    // Without max_length, truncate_to_ stays unset and nothing is cut, but the direction is still
    // checked.
    if (const auto max = get_count(truncation, "max_length", "truncation")) t.truncate_to_ = *max;
    const auto direction = get_string(truncation, "direction", "truncation").value_or("Right");
    if (direction != "Right" && direction != "Left") throw Error("truncation: unknown direction \"" + direction + "\"");
    t.truncate_left_ = direction == "Left";
  }
  return t;
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(fmt::format("cannot open the file: {}", std::strerror(errno)));
    std::stringstream buffer;
    buffer << in.rdbuf();
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(buffer.str());
    } catch (const nlohmann::json::exception& e) {
      throw Error(std::string("not valid JSON: ") + e.what());
    }
    return from_json(doc);
  } catch (const Error& e) {
    throw Error(fmt::format("failed to load tokenizer {}: {}", path.string(), e.message()));
  }
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Only non-normalized added tokens are compared by exact text, and they are checked before the
  // model, so an added id wins over a model token with the same text.
  for (const auto& a : added_)
    if (!a.normalized && a.content == token) return a.id;
  return model_->token_to_id(token);
}

std::vector<Tokenizer::Segment> Tokenizer::split_added(std::string_view text, const Matcher& matcher) const {
  struct Match {
    std::size_t begin, end, token;
  };
  std::vector<Match> matches;
  // Greedy scan: at each position the longest matching token wins, and on a tie the one earlier in
  // the matcher wins. Matches never overlap, because scanning resumes after each one. With "<a>"
  // and "<ab>", "<ab>x" matches "<ab>".
  for (std::size_t i = 0; i < text.size();) {
    if (!matcher.first_byte[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    std::size_t best = 0, best_len = 0;
    for (std::size_t k : matcher.tokens) {
      const std::string& c = added_[k].content;
      if (c.size() > best_len && text.compare(i, c.size(), c) == 0) {
        best = k;
        best_len = c.size();
      }
    }
    if (best_len == 0) {
      ++i;
      continue;
    }
    matches.push_back({i, i + best_len, best});
    i += best_len;
  }

  std::vector<Segment> out;
  std::size_t consumed = 0;
  // Matches are then filtered and widened. A rejected single_word match is not rescanned for
  // shorter tokens; its text stays in the surrounding plain segment.
  for (auto [begin, end, k] : matches) {
    const AddedToken& a = added_[k];
    if (a.single_word) {
      std::size_t at = 0;
      const bool word_before = begin > 0 && unicode::is_word_char(previous_code_point(text, begin, at));
      std::size_t p = end;
      const bool word_after = end < text.size() && unicode::is_word_char(text::next_code_point(text, p));
      if (word_before || word_after) continue;
    }
    if (a.lstrip) {
      // lstrip absorbs preceding whitespace but stops at consumed, so it never reaches into an
      // earlier segment.
      while (begin > consumed) {
        std::size_t at = 0;
        if (!unicode::is_whitespace(previous_code_point(text, begin, at))) break;
        begin = at;
      }
    }
    if (a.rstrip) {
      while (end < text.size()) {
        std::size_t p = end;
        if (!unicode::is_whitespace(text::next_code_point(text, p))) break;
        end = p;
      }
    }
    // rstrip on an earlier match can eat into this one; clamping to consumed, then skipping an
    // empty range, keeps segments ordered and disjoint.
    begin = std::max(begin, consumed);
    if (end <= begin) continue;
    // The gap before the match becomes a plain segment with no id.
    if (consumed < begin) out.push_back({consumed, begin, std::nullopt});
    out.push_back({begin, end, a.id});
    consumed = end;
  }
  if (consumed < text.size()) out.push_back({consumed, text.size(), std::nullopt});
  return out;
}

// text is taken by value because the normalizer rewrites it in place.
void Tokenizer::encode_plain(std::string text, bool at_input_start, std::vector<std::uint32_t>& ids) const {
  if (normalizer_) normalizer_->normalize(text);
  if (text.empty()) return;
  std::vector<Piece> pieces;
  if (normalized_matcher_.empty()) {
    pieces.push_back({std::move(text), at_input_start});
  } else {
    for (const auto& seg : split_added(text, normalized_matcher_)) {
      if (seg.id) {
        // Keep the order: tokenize what came before, then the added token.
        if (pre_tokenizer_) pre_tokenizer_->pre_tokenize(pieces);
        for (const auto& p : pieces) model_->tokenize(p.text, ids);
        pieces.clear();
        ids.push_back(*seg.id);
      } else {
        // Only a segment that starts this span, when the span starts the input, keeps
        // at_input_start.
        pieces.push_back({text.substr(seg.begin, seg.end - seg.begin), at_input_start && seg.begin == 0});
      }
    }
  }
  if (pre_tokenizer_) pre_tokenizer_->pre_tokenize(pieces);
  for (const auto& p : pieces)
    if (!p.text.empty()) model_->tokenize(p.text, ids);
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  if (raw_matcher_.empty()) {
    // With no raw added tokens the whole text is one span, marked as the start of the input.
    encode_plain(std::string(text), true, ids);
  } else {
    for (const auto& seg : split_added(text, raw_matcher_)) {
      if (seg.id) {
        ids.push_back(*seg.id);
      } else {
        encode_plain(std::string(text.substr(seg.begin, seg.end - seg.begin)), seg.begin == 0, ids);
      }
    }
  }
  // This limit comes from the tokenizer file and is applied whatever max_tokens StaticModel asks
  // for. Left truncation keeps the last ids: 10 ids with a limit of 8 drop the first 2.
  if (truncate_to_ && ids.size() > *truncate_to_) {
    if (truncate_left_) {
      ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(*truncate_to_));
    } else {
      ids.resize(*truncate_to_);
    }
  }
  return ids;
}

}  // namespace quorvanel::embed::static_model
