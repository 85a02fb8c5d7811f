/*
 * Cuts normalized text into pieces using pre-tokenizer classes that make_pre_tokenizer builds from
 * JSON. Each class rewrites the whole piece vector through for_each_piece, which runs a per-piece
 * splitter and then replaces the vector with what was emitted. The pattern-based classes describe
 * a piece as Spans, let apply_behavior decide which spans merge or are dropped, and hand the
 * result to emit, which cuts the substrings. A new piece has at_input_start set only when its
 * parent had it and the new piece begins at byte 0 of the parent. Sequence runs its children one
 * after another on the same vector.
 */
#include "embed/static_model/pre_tokenizer.h"

#include <array>
#include <functional>

#include "embed/static_model/json_fields.h"
#include "embed/static_model/regex.h"
#include "embed/static_model/unicode.h"
#include "util/error.h"
#include "util/text.h"

namespace quorvanel::embed::static_model {

namespace {

using namespace json_fields;

// Byte range [begin, end) within one piece's text. Before apply_behavior, is_match marks a pattern
// hit; after it, is_match means "drop".
struct Span {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};

// Matching characters are one-character match spans; runs of other characters are
// non-match spans.
template <typename Predicate>
std::vector<Span> spans_by_char(std::string_view s, Predicate&& pred) {
  // With is_punctuation as the predicate, "a,b" gives {0,1,no}, {1,2,match}, {2,3,no}. Empty input
  // gives no spans.
  std::vector<Span> spans;
  std::size_t pos = 0, last = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(s, pos);
    if (pred(c)) {
      if (last < at) spans.push_back({last, at, false});
      spans.push_back({at, pos, true});
      last = pos;
    }
  }
  if (last < s.size()) spans.push_back({last, s.size(), false});
  return spans;
}

// Turns sorted, non-overlapping match ranges into spans that cover the whole string with no gaps.
// For "a-b" with the match (1,2), the spans are [0,1) no, [1,2) match, [2,3) no. An empty match
// becomes a zero-length match span, which emit later skips.
std::vector<Span> spans_from_matches(std::string_view s, const std::vector<std::pair<std::size_t, std::size_t>>& m) {
  std::vector<Span> spans;
  std::size_t last = 0;
  for (const auto& [b, e] : m) {
    if (last != b) spans.push_back({last, b, false});
    spans.push_back({b, e, true});
    last = e;
  }
  if (last != s.size()) spans.push_back({last, s.size(), false});
  return spans;
}

// Searches left to right without overlaps. An empty literal finds nothing, so the whole string
// becomes one non-match span.
std::vector<Span> spans_by_literal(std::string_view s, const std::string& literal) {
  std::vector<std::pair<std::size_t, std::size_t>> m;
  if (!literal.empty())
    for (std::size_t at = s.find(literal); at != std::string_view::npos; at = s.find(literal, at + literal.size()))
      m.emplace_back(at, at + literal.size());
  return spans_from_matches(s, m);
}

// Applies `behavior` to the spans; the result holds the pieces to keep (is_match is
// reused as "drop this one").
std::vector<Span> apply_behavior(std::vector<Span> spans, SplitBehavior behavior) {
  std::vector<Span> out;
  out.reserve(spans.size());
  switch (behavior) {
    // Removed returns the spans untouched, so hits still carry is_match = true and emit drops
    // them.
    case SplitBehavior::Removed:
      return spans;
    case SplitBehavior::Isolated:
      for (auto& s : spans) s.is_match = false;
      return spans;
    // Joins neighbouring spans that have the same is_match value. For digits in "a12b", the spans
    // a, 1, 2, b become a, 12, b. The first span is always pushed because out starts empty.
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const auto& s : spans) {
        if (s.is_match == previous && !out.empty()) {
          out.back().end = s.end;
        } else {
          out.push_back({s.begin, s.end, false});
        }
        previous = s.is_match;
      }
      return out;
    }
    // Appends a match to the piece before it, unless that piece already ended in a match. With
    // punctuation, "a,,b" gives "a,", ",", "b": the second comma starts a new piece because the
    // span before it was a match.
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const auto& s : spans) {
        if (s.is_match && !previous && !out.empty()) {
          out.back().end = s.end;
        } else {
          out.push_back({s.begin, s.end, false});
        }
        previous = s.is_match;
      }
      return out;
    }
    // Mirror image of the previous case. The loop walks backwards so that a match is prepended to
    // the piece after it, then the output is reversed back into text order. For spans ▁ a ▁ b the
    // result is "▁a", "▁b". A trailing match with nothing after it stays alone.
    case SplitBehavior::MergedWithNext: {
      bool next = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !next && !out.empty()) {
          out.back().begin = it->begin;
        } else {
          out.push_back({it->begin, it->end, false});
        }
        next = it->is_match;
      }
      return {out.rbegin(), out.rend()};
    }
  }
  return spans;
}

// Skips dropped and zero-length spans. Substrings come from the parent piece's text, so the span
// offsets must be relative to that piece.
void emit(const Piece& piece, const std::vector<Span>& kept, std::vector<Piece>& out) {
  for (const auto& s : kept) {
    if (s.is_match || s.begin == s.end) continue;
    out.push_back({piece.text.substr(s.begin, s.end - s.begin), piece.at_input_start && s.begin == 0});
  }
}

// Runs `split` on every piece, collecting what it emits.
template <typename Fn>
void for_each_piece(std::vector<Piece>& pieces, Fn&& split) {
  std::vector<Piece> out;
  // Reserves room for two outputs per input piece; more output only means reallocation.
  out.reserve(pieces.size() * 2);
  for (const auto& p : pieces) split(p, out);
  pieces = std::move(out);
}

// An absent behavior gives the fallback; a present but unknown string throws, naming the
// component.
SplitBehavior parse_behavior(const nlohmann::json& node, const std::string& component, SplitBehavior fallback) {
  const auto text = get_string(node, "behavior", component);
  if (!text) return fallback;
  if (*text == "Removed") return SplitBehavior::Removed;
  if (*text == "Isolated") return SplitBehavior::Isolated;
  if (*text == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (*text == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (*text == "Contiguous") return SplitBehavior::Contiguous;
  throw Error(component + ": unknown behavior \"" + *text + "\"");
}

class BertPreTokenizer final : public PreTokenizer {
 public:
  // White space separates words and is dropped; each punctuation character stands alone.
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    // word marks the start of the current word. "Hi, you" becomes "Hi", ",", "you". Consecutive
    // blanks flush nothing because word < end fails.
    for_each_piece(pieces, [](const Piece& p, std::vector<Piece>& out) {
      const std::string& s = p.text;
      std::size_t pos = 0, word = 0;
      auto flush = [&](std::size_t end) {
        if (word < end) out.push_back({s.substr(word, end - word), p.at_input_start && word == 0});
      };
      while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (unicode::is_whitespace(c)) {
          flush(at);
          word = pos;
        } else if (unicode::is_punctuation(c)) {
          flush(at);
          out.push_back({s.substr(at, pos - at), p.at_input_start && at == 0});
          word = pos;
        }
      }
      flush(s.size());
    });
  }
};

class Whitespace final : public PreTokenizer {
 public:
  // The maximal runs of word characters, and of characters that are neither word
  // characters nor white space (the pattern \w+|[^\w\s]+); white space is dropped.
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    // kind starts at 0, so leading white space never produces a piece. "ab+= c" becomes "ab",
    // "+=", "c".
    for_each_piece(pieces, [](const Piece& p, std::vector<Piece>& out) {
      const std::string& s = p.text;
      std::size_t pos = 0;
      int kind = 0;  // 0: white space, 1: word run, 2: other run
      std::size_t start = 0;
      auto flush = [&](std::size_t end) {
        if (kind != 0 && start < end) out.push_back({s.substr(start, end - start), p.at_input_start && start == 0});
      };
      while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(s, pos);
        const int k = unicode::is_word_char(c) ? 1 : unicode::is_whitespace(c) ? 0 : 2;
        // A change of class ends the previous run. White-space runs are never emitted because
        // flush ignores kind 0.
        if (k != kind) {
          flush(at);
          kind = k;
          start = at;
        }
      }
      flush(s.size());
    });
  }
};

class CharSplit final : public PreTokenizer {
 public:
  // The predicate is tested on one code point at a time. make_pre_tokenizer uses this class for
  // WhitespaceSplit, Punctuation and Digits.
  CharSplit(std::function<bool(char32_t)> predicate, SplitBehavior behavior)
      : predicate_(std::move(predicate)), behavior_(behavior) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, std::vector<Piece>& out) {
      emit(p, apply_behavior(spans_by_char(p.text, predicate_), behavior_), out);
    });
  }

 private:
  std::function<bool(char32_t)> predicate_;
  SplitBehavior behavior_;
};

class Split final : public PreTokenizer {
 public:
  // The pattern is read as in Replace. behavior must be present even though parse_behavior has a
  // fallback. invert defaults to false.
  explicit Split(const nlohmann::json& node) {
    const auto* pattern = member(node, "pattern");
    if (!pattern || !pattern->is_object()) throw Error("Split: member \"pattern\" must be an object");
    if (const auto s = get_string(*pattern, "String", "Split")) {
      literal_ = *s;
    } else if (const auto r = get_string(*pattern, "Regex", "Split")) {
      regex_ = std::make_unique<Regex>(*r);
    } else {
      throw Error("Split: the pattern must be a String or a Regex");
    }
    if (!member(node, "behavior")) throw Error("Split: member \"behavior\" must be a string");
    behavior_ = parse_behavior(node, "Split", SplitBehavior::Removed);
    invert_ = get_bool(node, "invert", false, "Split");
  }

  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, std::vector<Piece>& out) {
      std::vector<Span> spans =
          regex_ ? spans_from_matches(p.text, regex_->find_all(p.text)) : spans_by_literal(p.text, literal_);
      // Inverting makes the text between matches the part that the behavior treats as hits.
      if (invert_)
        for (auto& s : spans) s.is_match = !s.is_match;
      emit(p, apply_behavior(std::move(spans), behavior_), out);
    });
  }

 private:
  std::string literal_;
  std::unique_ptr<Regex> regex_;
  SplitBehavior behavior_ = SplitBehavior::Removed;
  bool invert_ = false;
};

class Metaspace final : public PreTokenizer {
 public:
  enum class Scheme { Always, First, Never };

  // A missing replacement defaults to U+2581. The replacement must be exactly one character, so an
  // empty string throws. A missing prepend_scheme means Always.
  explicit Metaspace(const nlohmann::json& node) {
    const auto replacement = get_string(node, "replacement", "Metaspace");
    replacement_ = replacement ? *replacement : "\xE2\x96\x81";  // U+2581
    if (text::char_count(replacement_) != 1) throw Error("Metaspace: \"replacement\" must be one character");
    const auto scheme = get_string(node, "prepend_scheme", "Metaspace");
    if (!scheme || *scheme == "always") {
      scheme_ = Scheme::Always;
    } else if (*scheme == "first") {
      scheme_ = Scheme::First;
    } else if (*scheme == "never") {
      scheme_ = Scheme::Never;
    } else {
      throw Error("Metaspace: unknown prepend_scheme \"" + *scheme + "\"");
    }
    // Files written before prepend_scheme existed say add_prefix_space instead.
    if (!get_bool(node, "add_prefix_space", true, "Metaspace")) {
      if (scheme && scheme_ != Scheme::Never) throw Error("add_prefix_space does not match declared prepend_scheme");
      scheme_ = Scheme::Never;
    }
    split_ = get_bool(node, "split", true, "Metaspace");
  }

  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, std::vector<Piece>& out) {
      Piece q{std::string(), p.at_input_start};
      q.text.reserve(p.text.size() + 8);
      // Only the ASCII space byte is replaced. Other white space stays as it is. Byte-wise
      // scanning is sound because 0x20 never occurs inside a multi-byte UTF-8 sequence.
      for (char c : p.text) {
        if (c == ' ') {
          q.text += replacement_;
        } else {
          q.text += c;
        }
      }
      // A piece that already starts with the replacement gets no second copy. First adds the
      // prefix only to pieces flagged at_input_start. Under Always, an empty piece becomes a lone
      // replacement piece.
      const bool starts = q.text.compare(0, replacement_.size(), replacement_) == 0;
      if (!starts && (scheme_ == Scheme::Always || (scheme_ == Scheme::First && p.at_input_start)))
        q.text.insert(0, replacement_);
      if (!split_) {
        if (!q.text.empty()) out.push_back(std::move(q));
        return;
      }
      // Splitting in front of each replacement keeps the marker attached to the start of the word
      // that follows it.
      emit(q, apply_behavior(spans_by_literal(q.text, replacement_), SplitBehavior::MergedWithNext), out);
    });
  }

 private:
  std::string replacement_;
  Scheme scheme_ = Scheme::Always;
  bool split_ = true;
};

// Pattern that ByteLevel uses when use_regex is set; each ByteLevel instance compiles its own
// copy.
const char* const kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
 public:
  // Both options default to true.
  explicit ByteLevel(const nlohmann::json& node)
      : add_prefix_space_(get_bool(node, "add_prefix_space", true, "ByteLevel")),
        use_regex_(get_bool(node, "use_regex", true, "ByteLevel")) {
    if (use_regex_) regex_ = std::make_unique<Regex>(kGpt2Pattern);
  }

  // With add_prefix_space, "hi there" becomes " hi there", which the pattern cuts into " hi" and "
  // there" before each byte is mapped.
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, std::vector<Piece>& out) {
      std::string s = p.text;
      // The prefix space is added to an empty piece too, which then yields a single mapped-space
      // piece.
      if (add_prefix_space_ && (s.empty() || s[0] != ' ')) s.insert(0, " ");
      if (!use_regex_) {
        push_mapped(s, p.at_input_start, out);
        return;
      }
      // The gaps between matches are emitted as well, so no byte is lost even where the pattern
      // skips text.
      std::size_t last = 0;
      for (const auto& [b, e] : regex_->find_all(s)) {
        if (last < b) push_mapped(std::string_view(s).substr(last, b - last), p.at_input_start && last == 0, out);
        push_mapped(std::string_view(s).substr(b, e - b), p.at_input_start && b == 0, out);
        last = e;
      }
      if (last < s.size()) push_mapped(std::string_view(s).substr(last), p.at_input_start && last == 0, out);
    });
  }

 private:
  // Each input byte is replaced by its byte_level_char, so a multi-byte UTF-8 character becomes
  // several mapped characters. Every mapped code point is below 0x800 and takes at most two UTF-8
  // bytes, hence the reserve of twice the size.
  static void push_mapped(std::string_view s, bool at_start, std::vector<Piece>& out) {
    if (s.empty()) return;
    Piece q{std::string(), at_start};
    q.text.reserve(s.size() * 2);
    for (char c : s) q.text += byte_level_char(static_cast<unsigned char>(c));
    out.push_back(std::move(q));
  }

  bool add_prefix_space_;
  bool use_regex_;
  std::unique_ptr<Regex> regex_;
};

class Sequence final : public PreTokenizer {
 public:
  // Null children are skipped, as in the normalizer Sequence.
  explicit Sequence(const nlohmann::json& node) {
    const auto* list = member(node, "pretokenizers");
    if (!list || !list->is_array()) throw Error("Sequence: member \"pretokenizers\" must be an array");
    for (const auto& item : *list) {
      auto p = make_pre_tokenizer(item);
      if (p) parts_.push_back(std::move(p));
    }
  }
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& p : parts_) p->pre_tokenize(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

const std::string& byte_level_char(unsigned char b) {
  // The table is built once, on first use. Bytes in the three listed ranges map to the code point
  // of the same value. Every other byte takes the next code point from 0x100 upward, in byte
  // order: byte 0x00 maps to U+0100, and byte 0x20, the 33rd unlisted byte, maps to U+0120.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    char32_t next = 0x100;
    for (int i = 0; i < 256; ++i) {
      const bool printable = (i >= 0x21 && i <= 0x7E) || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE && i <= 0xFF);
      text::append_utf8(t[i], printable ? static_cast<char32_t>(i) : next++);
    }
    return t;
  }();
  return table[b];
}

// WhitespaceSplit drops white space. Punctuation defaults to Isolated. Digits keeps runs of digits
// together unless individual_digits is set.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& node) {
  if (node.is_null()) return nullptr;
  const std::string type = type_of(node, "pre_tokenizer");
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<CharSplit>(unicode::is_whitespace, SplitBehavior::Removed);
  if (type == "Punctuation")
    return std::make_unique<CharSplit>(unicode::is_punctuation,
                                       parse_behavior(node, "Punctuation", SplitBehavior::Isolated));
  if (type == "Digits") {
    const bool individual = get_bool(node, "individual_digits", false, "Digits");
    return std::make_unique<CharSplit>(unicode::is_numeric,
                                       individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
  if (type == "Metaspace") return std::make_unique<Metaspace>(node);
  if (type == "ByteLevel") return std::make_unique<ByteLevel>(node);
  if (type == "Split") return std::make_unique<Split>(node);
  if (type == "Sequence") return std::make_unique<Sequence>(node);
  throw Error("unsupported pre-tokenizer type \"" + type + "\"");
}

}  // namespace quorvanel::embed::static_model
