/*
 * Builds text normalizers from a JSON "normalizer" node and rewrites UTF-8 strings in place.
 * make_normalizer reads the node's type and constructs one concrete class. Each class reads its
 * options from the node when it is constructed and only reads them afterwards. Sequence calls
 * make_normalizer for every child and runs the children in list order, so each step sees the
 * previous step's output. Bad options and regex compilation errors throw during construction,
 * before any text is normalized.
 */
#include "embed/static_model/normalizer.h"

#include <vector>

#include "embed/static_model/json_fields.h"
#include "embed/static_model/regex.h"
#include "embed/static_model/unicode.h"
#include "util/error.h"
#include "util/text.h"

namespace quorvanel::embed::static_model {

namespace {

using namespace json_fields;

// Any byte of 0x80 or above belongs to a multi-byte UTF-8 sequence. An all-ASCII string therefore
// has no accents or combining marks, and callers use this test to skip decomposition. An empty
// string gives true.
bool is_ascii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

class BertNormalizer final : public Normalizer {
 public:
  // Each option defaults to true when absent, except strip_accents, whose default is whatever
  // lowercase resolved to.
  explicit BertNormalizer(const nlohmann::json& node) {
    const std::string what = "BertNormalizer";
    clean_text_ = get_bool(node, "clean_text", true, what);
    handle_chinese_chars_ = get_bool(node, "handle_chinese_chars", true, what);
    lowercase_ = get_bool(node, "lowercase", true, what);
    // A null strip_accents follows lowercase, as in the original BERT vocabularies.
    strip_accents_ = get_bool(node, "strip_accents", lowercase_, what);
  }

  // Works code point by code point into a new buffer: cleaning and CJK spacing happen in one pass,
  // then accent stripping and lowercasing run on the whole result. With the defaults, "Héllo\t中"
  // becomes "Héllo  中 " after the first pass, then "Hello  中 ", then "hello  中 ".
  void normalize(std::string& s) const override {
    std::string out;
    // The extra 8 bytes leave room for a few spaces inserted around CJK characters before the
    // buffer must grow.
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) {
      char32_t c;
      // ASCII fast path: single-byte characters skip the UTF-8 decoder.
      if (static_cast<unsigned char>(s[pos]) < 0x80) {
        c = static_cast<unsigned char>(s[pos++]);
      } else {
        c = text::next_code_point(s, pos);
      }
      if (clean_text_) {
        // Deletion comes before the white-space mapping, so VT, FF and NEL (controls
        // that are also white space) are deleted rather than turned into blanks.
        if (c == 0 || c == 0xFFFD || unicode::is_control(c)) continue;
        if (unicode::is_whitespace(c)) {
          out += ' ';
          continue;
        }
      }
      // Surrounding each ideograph with spaces lets a later white-space split treat it as its own
      // word. Both spaces are added even when a neighbour is already blank.
      if (handle_chinese_chars_ && unicode::is_cjk_ideograph(c)) {
        out += ' ';
        text::append_utf8(out, c);
        out += ' ';
        continue;
      }
      text::append_utf8(out, c);
    }
    // NFD splits precomposed letters into a base letter plus combining marks, so dropping the
    // nonspacing marks removes the accent and keeps the letter: "é" becomes "e".
    if (strip_accents_ && !is_ascii(out)) {
      const std::string decomposed = unicode::normalize(out, unicode::Form::NFD);
      out.clear();
      std::size_t p = 0;
      while (p < decomposed.size()) {
        const char32_t c = text::next_code_point(decomposed, p);
        if (!unicode::is_nonspacing_mark(c)) text::append_utf8(out, c);
      }
    }
    // Lowercasing comes last, so it runs on the accent-stripped text.
    if (lowercase_) out = unicode::lowercase(out);
    s = std::move(out);
  }

 private:
  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(std::string& s) const override { s = unicode::lowercase(s); }
};

// Applies the Unicode normalization form that make_normalizer chose from the type name.
class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(unicode::Form form) : form_(form) {}
  void normalize(std::string& s) const override { s = unicode::normalize(s, form_); }

 private:
  unicode::Form form_;
};

class StripAccents final : public Normalizer {
 public:
  // Unlike BertNormalizer, this does not decompose first, and it drops every mark (is_mark), not
  // only nonspacing ones. A precomposed "é" therefore passes through unchanged unless an NFD step
  // ran earlier in a Sequence.
  void normalize(std::string& s) const override {
    if (is_ascii(s)) return;
    std::string out;
    out.reserve(s.size());
    std::size_t p = 0;
    while (p < s.size()) {
      const char32_t c = text::next_code_point(s, p);
      if (!unicode::is_mark(c)) text::append_utf8(out, c);
    }
    s = std::move(out);
  }
};

class Strip final : public Normalizer {
 public:
  explicit Strip(const nlohmann::json& node)
      : left_(get_bool(node, "strip_left", true, "Strip")), right_(get_bool(node, "strip_right", true, "Strip")) {}

  // The forward scan finds the byte offset of the first non-white-space code point. The backward
  // bound is the end offset of the last non-white-space code point at or after begin. For " a b  "
  // this gives begin 1 and end 4, so the result is "a b". When right_ is false, end stays at
  // s.size().
  void normalize(std::string& s) const override {
    std::size_t begin = 0, end = s.size();
    if (left_) {
      std::size_t p = 0;
      while (p < s.size()) {
        const std::size_t at = p;
        if (!unicode::is_whitespace(text::next_code_point(s, p))) {
          begin = at;
          break;
        }
        // begin moves past each white-space code point, so input that is all white space leaves
        // begin at s.size() and the result is empty.
        begin = p;
      }
    }
    if (right_) {
      // Starting last_end at begin means that when no non-white-space character follows, end
      // equals begin and the substring is empty.
      std::size_t p = begin, last_end = begin;
      while (p < s.size()) {
        if (!unicode::is_whitespace(text::next_code_point(s, p))) last_end = p;
      }
      end = last_end;
    }
    s = s.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class Replace final : public Normalizer {
 public:
  // The pattern object is checked for String first, so a literal wins when both keys are present.
  // content is required, though it may be an empty string.
  explicit Replace(const nlohmann::json& node) {
    const auto* pattern = member(node, "pattern");
    if (!pattern || !pattern->is_object()) throw Error("Replace: member \"pattern\" must be an object");
    if (const auto s = get_string(*pattern, "String", "Replace")) {
      literal_ = *s;
    } else if (const auto r = get_string(*pattern, "Regex", "Replace")) {
      regex_ = std::make_unique<Regex>(*r);
    } else {
      throw Error("Replace: the pattern must be a String or a Regex");
    }
    const auto content = get_string(node, "content", "Replace");
    if (!content) throw Error("Replace: member \"content\" must be a string");
    content_ = *content;
  }

  // Collects all matches first, then rebuilds the string by copying the gaps and inserting
  // content_ for each match. The literal search resumes after each hit, so matches never overlap:
  // replacing "aa" in "aaa" matches only at offset 0 and gives content_ followed by "a". An empty
  // literal matches nothing and leaves s unchanged.
  void normalize(std::string& s) const override {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    if (regex_) {
      matches = regex_->find_all(s);
    } else if (!literal_.empty()) {
      for (std::size_t at = s.find(literal_); at != std::string::npos; at = s.find(literal_, at + literal_.size()))
        matches.emplace_back(at, at + literal_.size());
    }
    if (matches.empty()) return;
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    // Relies on the matches being sorted and non-overlapping, which both the regex search and the
    // literal loop produce.
    for (const auto& [b, e] : matches) {
      out.append(s, last, b - last);
      out += content_;
      last = e;
    }
    out.append(s, last, std::string::npos);
    s = std::move(out);
  }

 private:
  std::string literal_;
  std::unique_ptr<Regex> regex_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(const nlohmann::json& node) {
    const auto p = get_string(node, "prepend", "Prepend");
    if (!p) throw Error("Prepend: member \"prepend\" must be a string");
    prefix_ = *p;
  }
  void normalize(std::string& s) const override {
    // An empty string stays empty, so the prefix never appears on its own.
    if (!s.empty()) s.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class Sequence final : public Normalizer {
 public:
  // Children whose node is null yield nullptr and are skipped, so a list of nulls acts as the
  // identity.
  explicit Sequence(const nlohmann::json& node) {
    const auto* list = member(node, "normalizers");
    if (!list || !list->is_array()) throw Error("Sequence: member \"normalizers\" must be an array");
    for (const auto& item : *list) {
      auto n = make_normalizer(item);
      if (n) parts_.push_back(std::move(n));
    }
  }
  void normalize(std::string& s) const override {
    for (const auto& n : parts_) n->normalize(s);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

// Type names are compared exactly, including case; any name not listed throws.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& node) {
  if (node.is_null()) return nullptr;
  const std::string type = type_of(node, "normalizer");
  if (type == "BertNormalizer") return std::make_unique<BertNormalizer>(node);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "NFC") return std::make_unique<UnicodeForm>(unicode::Form::NFC);
  if (type == "NFD") return std::make_unique<UnicodeForm>(unicode::Form::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(unicode::Form::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(unicode::Form::NFKD);
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") return std::make_unique<Strip>(node);
  if (type == "Replace") return std::make_unique<Replace>(node);
  if (type == "Prepend") return std::make_unique<Prepend>(node);
  if (type == "Sequence") return std::make_unique<Sequence>(node);
  throw Error("unsupported normalizer type \"" + type + "\"");
}

}  // namespace quorvanel::embed::static_model
