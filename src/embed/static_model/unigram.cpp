/*
 * Loads a Unigram model from its JSON node and splits each piece into the token sequence with the
 * highest total score, using a Viterbi pass over byte positions. The constructor fills parallel
 * piece and score arrays, a name-to-id map and a byte trie. tokenize asks the trie for every
 * vocabulary piece that starts at each character boundary and keeps the best-scoring way to reach
 * each position. It then walks back to recover the tokens. Adjacent unknown characters merge into
 * one token, which byte fallback or the unknown id then resolves. All state is set in the
 * constructor and only read afterwards.
 */
#include <limits>

#include <fmt/format.h>

#include "embed/static_model/json_fields.h"
#include "embed/static_model/models.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {

namespace {

// Sentinel for "no token here", used in trie nodes and as the id of lattice steps without an
// unknown id.
constexpr std::uint32_t kNoToken = std::numeric_limits<std::uint32_t>::max();

// A byte trie over the vocabulary, for finding every token that starts at a position.
class Trie {
 public:
  // Node 0 is the root, created with no token so that insert and prefixes can start from it.
  Trie() : nodes_(1, kNoToken) {}

  void insert(std::string_view key, std::uint32_t id) {
    std::uint32_t node = 0;
    for (char c : key) {
      // Each edge is keyed by its parent node and byte packed into one integer, so the whole trie
      // is a single hash map plus a node array.
      const std::uint64_t edge = edge_key(node, c);
      const auto it = edges_.find(edge);
      if (it == edges_.end()) {
        const auto child = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(kNoToken);
        edges_.emplace(edge, child);
        node = child;
      } else {
        node = it->second;
      }
    }
    // An empty key would mark the root, which prefixes never reports because it calls fn only
    // after consuming a byte.
    nodes_[node] = id;
  }

  // Calls fn(length, id) for every key that is a prefix of `text`, shortest first.
  template <typename Fn>
  void prefixes(std::string_view text, Fn&& fn) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto it = edges_.find(edge_key(node, text[i]));
      if (it == edges_.end()) return;
      node = it->second;
      // Reporting each token node as it is reached gives matches in increasing length; the walk
      // stops at the first byte with no edge.
      if (nodes_[node] != kNoToken) fn(i + 1, nodes_[node]);
    }
  }

 private:
  static std::uint64_t edge_key(std::uint32_t node, char c) {
    // Node index in the upper bits, byte in the low eight: node 3 with byte 'a' (0x61) gives
    // 0x361.
    return (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(c);
  }

  std::vector<std::uint32_t> nodes_;  // token id ending at each node, or kNoToken
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

// The byte length of the UTF-8 character at i, read from its lead byte (lead 0xE3 gives 3). It is
// clipped to the bytes left, so a cut-off sequence at the end never steps past the string.
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

class Unigram final : public TokenizerModel {
 public:
  explicit Unigram(const nlohmann::json& node) {
    using namespace json_fields;
    const auto* vocab = member(node, "vocab");
    if (!vocab || !vocab->is_array()) throw Error("Unigram: member \"vocab\" must be an array");
    double min_score = std::numeric_limits<double>::infinity();
    for (const auto& entry : *vocab) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
        throw Error("Unigram: each vocabulary entry must be a pair [piece, score]");
      const auto id = static_cast<std::uint32_t>(pieces_.size());
      pieces_.push_back(entry[0].get<std::string>());
      scores_.push_back(entry[1].get<double>());
      min_score = std::min(min_score, scores_.back());
      // Only the first of repeated pieces gets a map entry and a trie key; later copies still take
      // an id and a score but are never matched.
      if (ids_.emplace(pieces_.back(), id).second) trie_.insert(pieces_.back(), id);
    }
    // An unknown step scores 10 below the worst piece (scores -2 and -15 give -25), so it loses to
    // any single piece over the same character; an empty vocabulary gives -10.
    unk_score_ = (pieces_.empty() ? 0.0 : min_score) - 10.0;
    if (const auto unk = get_count(node, "unk_id", "Unigram")) {
      // unk_id must index an existing piece; an id at or past the piece count is a load error.
      if (*unk >= pieces_.size()) throw Error("Unigram: \"unk_id\" is outside the vocabulary");
      unk_ = static_cast<std::uint32_t>(*unk);
    }
    byte_fallback_ = get_bool(node, "byte_fallback", false, "Unigram");
  }

  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    struct Node {
      double score = 0.0;
      std::size_t start = 0;
      std::uint32_t id = kNoToken;
      bool reached = false;
    };
    const std::size_t n = piece.size();
    // best[i] holds the best segmentation of the first i bytes: its total score, where its last
    // token starts and that token's id.
    std::vector<Node> best(n + 1);
    best[0].reached = true;
    // Starts advance by whole characters, so a piece that ends inside a character is recorded but
    // never extended.
    for (std::size_t at = 0; at < n;) {
      const std::size_t width = char_length(piece, at);
      // best[at] is always reached here, because every earlier boundary offered either a
      // one-character piece or the unknown step to the next boundary.
      const double base = best[at].score;
      bool single = false;
      auto offer = [&](std::size_t end, std::uint32_t id, double score) {
        Node& target = best[end];
        // Strictly greater: of two paths with equal totals the one found first stays.
        if (!target.reached || base + score > target.score) {
          target.score = base + score;
          target.start = at;
          target.id = id;
          target.reached = true;
        }
      };
      trie_.prefixes(piece.substr(at), [&](std::size_t length, std::uint32_t id) {
        offer(at + length, id, scores_[id]);
        // A piece spanning exactly this character makes the unknown step unnecessary at this
        // position.
        if (length == width) single = true;
      });
      // Without an unknown id the step is recorded with kNoToken, which the walk back also treats
      // as unknown.
      if (!single) offer(at + width, unk_ ? *unk_ : kNoToken, unk_score_);
      at += width;
    }

    // Walk back from the end; runs of unknown characters fuse into one token.
    std::vector<std::pair<std::size_t, std::size_t>> tokens;  // [start, end)
    std::vector<bool> unknown;
    // Following start links from n back to 0: two unmatched 3-byte characters in a row widen the
    // previous span instead of adding one, giving a single 6-byte token.
    for (std::size_t end = n; end > 0;) {
      const Node& node = best[end];
      const bool is_unk = node.id == (unk_ ? *unk_ : kNoToken);
      if (is_unk && !unknown.empty() && unknown.back()) {
        tokens.back().first = node.start;
      } else {
        tokens.emplace_back(node.start, end);
        unknown.push_back(is_unk);
      }
      end = node.start;
    }
    // Spans were collected end-first, so counting k down emits them in text order; a whole span is
    // looked up first, which is where ordinary pieces resolve.
    for (std::size_t k = tokens.size(); k-- > 0;) {
      const std::string_view text = piece.substr(tokens[k].first, tokens[k].second - tokens[k].first);
      if (const auto it = ids_.find(text); it != ids_.end()) {
        ids.push_back(it->second);
        continue;
      }
      if (byte_fallback_) {
        std::vector<std::uint32_t> bytes;
        for (char c : text) {
          // Each byte is looked up as a piece named by its two-digit upper-case hex value, e.g.
          // byte 0xE2 as "<0xE2>"; one missing byte piece abandons fallback for the whole span.
          const auto it = ids_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(c)));
          if (it == ids_.end()) break;
          bytes.push_back(it->second);
        }
        if (bytes.size() == text.size()) {
          ids.insert(ids.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (unk_) ids.push_back(*unk_);  // without an unknown id the text is skipped
    }
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    const auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::uint32_t> unk_id() const override { return unk_; }

  void for_each_token(const std::function<void(std::string_view, std::uint32_t)>& fn) const override {
    // Of repeated pieces only the first is ever produced.
    for (const auto& [piece, id] : ids_) fn(piece, id);
  }

 private:
  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  Vocabulary ids_;
  Trie trie_;
  double unk_score_ = -10.0;
  std::optional<std::uint32_t> unk_;
  bool byte_fallback_ = false;
};

}  // namespace

std::unique_ptr<TokenizerModel> make_unigram(const nlohmann::json& node) { return std::make_unique<Unigram>(node); }

}  // namespace quorvanel::embed::static_model
