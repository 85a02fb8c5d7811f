/*
 * Implements the BPE tokenizer model described by a tokenizer.json "model" node. The constructor
 * reads the vocabulary and options, then turns each listed merge into an entry keyed by the id
 * pair, with its list position as rank. tokenize splits a piece into per-character symbols,
 * handling prefix, suffix, byte fallback and unknown text. merge then keeps applying the
 * lowest-ranked applicable merge, using a priority queue over a linked list of symbols, and the
 * surviving ids are appended. After construction nothing is modified; tokenize keeps all working
 * state in locals.
 */
#include <queue>

#include <fmt/format.h>

#include "embed/static_model/json_fields.h"
#include "embed/static_model/models.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {

namespace {

// One merge-table entry: rank is the merge's position in the "merges" list (lower applies first),
// and new_id is the vocabulary id of the merged token.
struct Merge {
  std::uint32_t rank;
  std::uint32_t new_id;
};

// Puts a in the high 32 bits and b in the low 32, so (a, b) and (b, a) get different keys; a=1,
// b=2 gives 0x0000000100000002.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

// Vocabulary text for a raw byte under byte fallback, with two upper-case hex digits: byte 10
// gives "<0x0A>".
std::string byte_token(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

class Bpe final : public TokenizerModel {
 public:
  explicit Bpe(const nlohmann::json& node) : vocab_(read_vocabulary_object(node, "BPE")) {
    using namespace json_fields;
    unk_token_ = get_string(node, "unk_token", "BPE");
    prefix_ = get_string(node, "continuing_subword_prefix", "BPE");
    suffix_ = get_string(node, "end_of_word_suffix", "BPE");
    fuse_unk_ = get_bool(node, "fuse_unk", false, "BPE");
    byte_fallback_ = get_bool(node, "byte_fallback", false, "BPE");
    ignore_merges_ = get_bool(node, "ignore_merges", false, "BPE");
    // dropout skips merges at random while training; an embedding must be
    // deterministic, so it is read for validity only.
    if (const auto* d = member(node, "dropout")) {
      if (!d->is_number() || d->get<double>() < 0.0 || d->get<double>() > 1.0)
        throw Error("BPE: \"dropout\" must be a number between 0 and 1");
    }
    // When the unknown token is named but absent from the vocabulary, unk_ stays empty and
    // tokenize drops unknown characters.
    if (unk_token_)
      if (const auto it = vocab_.find(*unk_token_); it != vocab_.end()) unk_ = it->second;

    const auto* merges = member(node, "merges");
    if (merges && !merges->is_array()) throw Error("BPE: member \"merges\" must be an array");
    if (!merges) return;
    merges_.reserve(merges->size());
    // Ranks follow list order from 0. emplace keeps the first entry for a pair, so a later
    // duplicate of the same pair is ignored.
    std::uint32_t rank = 0;
    for (const auto& m : *merges) {
      std::string a, b;
      if (m.is_string()) {
        const std::string s = m.get<std::string>();
        const auto space = s.find(' ');
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
          throw Error("BPE: merge \"" + s + "\" is not two tokens separated by one blank");
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        throw Error("BPE: a merge must be a text \"A B\" or a pair [\"A\", \"B\"]");
      }
      // The merged text is A followed by B, with B's continuing-subword prefix removed when
      // present: with prefix "##", "un" and "##able" give "unable".
      std::string merged = a;
      if (prefix_ && b.compare(0, prefix_->size(), *prefix_) == 0) {
        merged += b.substr(prefix_->size());
      } else {
        merged += b;
      }
      const auto ia = vocab_.find(a), ib = vocab_.find(b), im = vocab_.find(merged);
      if (ia == vocab_.end()) throw Error("BPE: merge token \"" + a + "\" is not in the vocabulary");
      if (ib == vocab_.end()) throw Error("BPE: merge token \"" + b + "\" is not in the vocabulary");
      if (im == vocab_.end()) throw Error("BPE: merge token \"" + merged + "\" is not in the vocabulary");
      merges_.emplace(pair_key(ia->second, ib->second), Merge{rank++, im->second});
    }
  }

  void tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    // With ignore_merges, a piece that is itself a vocabulary token becomes that one id, and
    // splitting and merging are skipped.
    if (ignore_merges_)
      if (const auto it = vocab_.find(piece); it != vocab_.end()) {
        ids.push_back(it->second);
        return;
      }

    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    std::string s;
    bool pending_unk = false;
    // pending_unk marks a run of unknown characters, and flush_unk emits one unknown id for it.
    // With fuse_unk the run stays pending until a known symbol or the end, so two unknown
    // characters give one id. Without fuse_unk each new unknown character first flushes the
    // previous one.
    auto flush_unk = [&] {
      if (pending_unk) add(symbols, *unk_);
      pending_unk = false;
    };
    std::size_t i = 0;
    while (i < piece.size()) {
      const auto lead = static_cast<unsigned char>(piece[i]);
      // The lead byte sets the UTF-8 length: below 0x80 one byte, below 0xE0 two, below 0xF0
      // three, otherwise four. The end is clamped to the piece.
      std::size_t end = i + (lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4);
      if (end > piece.size()) end = piece.size();
      s.clear();
      // Every character but the first gets the prefix, and only the last gets the suffix: "ab"
      // with prefix "##" and suffix "</w>" looks up "a" and "##b</w>".
      if (i > 0 && prefix_) s += *prefix_;
      s.append(piece.substr(i, end - i));
      if (end == piece.size() && suffix_) s += *suffix_;
      i = end;
      if (const auto it = vocab_.find(std::string_view(s)); it != vocab_.end()) {
        flush_unk();
        add(symbols, it->second);
        continue;
      }
      // Fallback is taken only if every byte of s, including any prefix and suffix, has a <0xNN>
      // token. Otherwise the collected ids are dropped and the character goes to the unknown case.
      if (byte_fallback_) {
        std::vector<std::uint32_t> bytes;
        for (char c : s) {
          const auto it = vocab_.find(byte_token(static_cast<unsigned char>(c)));
          if (it == vocab_.end()) break;
          bytes.push_back(it->second);
        }
        if (bytes.size() == s.size()) {
          flush_unk();
          for (auto id : bytes) add(symbols, id);
          continue;
        }
      }
      if (!unk_) continue;  // no unknown token: the character is dropped
      if (!fuse_unk_) flush_unk();
      pending_unk = true;
    }
    flush_unk();
    // Unknown ids take part in merging like any other id. Symbols merged away stay in the vector
    // with alive false and are skipped below.
    merge(symbols);
    for (const auto& sym : symbols)
      if (sym.alive) ids.push_back(sym.id);
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::uint32_t> unk_id() const override { return unk_; }

  void for_each_token(const std::function<void(std::string_view, std::uint32_t)>& fn) const override {
    // Order is the hash map's iteration order, not id order.
    for (const auto& [token, id] : vocab_) fn(token, id);
  }

 private:
  // A node of a doubly linked list laid over the symbols vector. prev and next are vector indices,
  // -1 at either end. alive turns false once the symbol is merged into its left neighbour.
  struct Symbol {
    std::uint32_t id;
    int prev;
    int next;
    bool alive;
  };

  // A queued merge of the symbol at pos with its right neighbour at the time of queuing.
  // priority_queue pops its greatest element, so the comparison below is reversed.
  struct Candidate {
    std::uint32_t rank;
    int pos;
    std::uint32_t new_id;
    // The lowest rank first, and of equal ranks the leftmost.
    bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };

  // Links the new symbol after the current last one. For the first symbol n is 0, so prev becomes
  // -1.
  static void add(std::vector<Symbol>& symbols, std::uint32_t id) {
    const int n = static_cast<int>(symbols.size());
    if (n > 0) symbols.back().next = n;
    symbols.push_back({id, n - 1, -1, true});
  }

  const Merge* find_merge(std::uint32_t a, std::uint32_t b) const {
    const auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Every adjacent pair with a merge is queued first, then candidates pop in rank order. Each is
  // rechecked against the current neighbours, because earlier merges may have changed either side.
  // After a merge, the new symbol's pairs with its left and right neighbours are queued. With
  // merges (a b) rank 0 and (ab c) rank 1, "a b c" becomes "ab c" and then "abc".
  void merge(std::vector<Symbol>& symbols) const {
    std::priority_queue<Candidate> queue;
    for (std::size_t k = 0; k + 1 < symbols.size(); ++k)
      if (const Merge* m = find_merge(symbols[k].id, symbols[k + 1].id))
        queue.push({m->rank, static_cast<int>(k), m->new_id});
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[top.pos];
      // The left symbol was merged away, or it is now the last symbol.
      if (!left.alive || left.next < 0) continue;
      Symbol& right = symbols[left.next];
      const Merge* current = find_merge(left.id, right.id);
      if (!current || current->new_id != top.new_id) continue;  // stale: a neighbour merged meanwhile
      left.id = top.new_id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[right.next].prev = top.pos;
      // Candidates are always stored at the left symbol's index, so the pair with the previous
      // symbol is queued at left.prev.
      if (left.prev >= 0)
        if (const Merge* m = find_merge(symbols[left.prev].id, left.id)) queue.push({m->rank, left.prev, m->new_id});
      if (left.next >= 0)
        if (const Merge* m = find_merge(left.id, symbols[left.next].id)) queue.push({m->rank, top.pos, m->new_id});
    }
  }

  Vocabulary vocab_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::optional<std::string> unk_token_;
  std::optional<std::string> prefix_;
  std::optional<std::string> suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  // Set only when unk_token names a vocabulary entry.
  std::optional<std::uint32_t> unk_;
};

}  // namespace

std::unique_ptr<TokenizerModel> make_bpe(const nlohmann::json& node) { return std::make_unique<Bpe>(node); }

}  // namespace quorvanel::embed::static_model
