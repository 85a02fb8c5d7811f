// INI, RON and JSON5 readers: the configuration files these formats allow are small, so
// a direct recursive-descent reader each is enough.
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/formats.h"
#include "util/text.h"

namespace quorvanel::config::formats {

using nlohmann::json;

namespace {

// Trims only space, tab, CR and LF; an all-blank line gives the empty text, which parse_ini skips.
std::string trim_ascii(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Shared cursor for the two structured readers.
class Reader {
 public:
  // Only a reference to the text is kept, so the text must outlive the reader; parse_json5 and
  // parse_ron hold it for the whole parse.
  explicit Reader(const std::string& text, const char* format) : s_(text), format_(format) {}

  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw std::runtime_error(std::string(format_) + " parse error at line " + std::to_string(line) + ", column " +
                             std::to_string(col) + ": " + what);
  }

  // Skips white space and // and /* */ comments.
  void skip() {
    // Loops until a byte matches none of the cases, so blanks and comments in any mix are skipped;
    // a // comment stops at its newline, which the next pass eats.
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && peek(1) == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        // An unterminated block comment is an error rather than running to the end of the text.
        const auto end = s_.find("*/", pos_ + 2);
        if (end == std::string::npos) fail("unterminated comment");
        pos_ = end + 2;
      } else if (static_cast<unsigned char>(c) == 0xC2 && peek(1) == '\xA0') {
        // This two-byte sequence is treated as white space, and so is the three-byte one below.
        pos_ += 2;
      } else if (s_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) {
        // The three-byte sequence is skipped wherever it appears between tokens, not only at the
        // start of the text.
        pos_ += 3;
      } else {
        break;
      }
    }
  }

  // Returns '\0' past the end, so callers can look ahead without bounds checks.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }
  // Skips blanks and comments first, so any amount of them may come before the token; on a
  // mismatch the error points at the unexpected byte.
  void expect(char c) {
    skip();
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  // The optional form of expect: the cursor passes the character only on a match, but the blanks
  // before it stay skipped either way.
  bool consume(char c) {
    skip();
    if (peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Every byte at or above 0x80 counts, so non-ASCII UTF-8 names are read whole as identifiers;
  // '$' is allowed as well.
  static bool ident_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
  }
  static bool ident_char(char c) { return ident_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

  // Fails at once when the first byte cannot start a name, for example on a stray ',' or at the
  // end of the text.
  std::string identifier() {
    skip();
    const std::size_t start = pos_;
    if (!ident_start(peek())) fail("expected an identifier");
    while (ident_char(peek())) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Called with pos_ on the opening quote; returns the unescaped content and leaves pos_ just past
  // the closing quote. The other quote character needs no escape inside, and a backslash before
  // any byte not listed below yields that byte, so an escaped quote or backslash gives itself.
  std::string quoted(char quote) {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated string");
      const char c = s_[pos_++];
      if (c == quote) break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case '0':
          out += '\0';
          break;
        case '\n':
          break;  // line continuation
        // A CR LF after the backslash is also a line continuation, and both bytes are dropped.
        case '\r':
          if (peek() == '\n') ++pos_;
          break;
        case 'x': {
          // Exactly two bytes are read as hex, e.g. \x41 appends 'A'.
          const std::string hex = s_.substr(pos_, 2);
          if (hex.size() != 2) fail("bad escape");
          text::append_utf8(out, static_cast<char32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
          pos_ += 2;
          break;
        }
        case 'u': {
          char32_t cp = 0;
          if (peek() == '{') {  // RON: \u{1F600}
            const auto end = s_.find('}', pos_);
            if (end == std::string::npos) fail("bad escape");
            cp = static_cast<char32_t>(std::strtoul(s_.substr(pos_ + 1, end - pos_ - 1).c_str(), nullptr, 16));
            pos_ = end + 1;
          } else {
            const std::string hex = s_.substr(pos_, 4);
            if (hex.size() != 4) fail("bad escape");
            cp = static_cast<char32_t>(std::strtoul(hex.c_str(), nullptr, 16));
            pos_ += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
              const char32_t lo = static_cast<char32_t>(std::strtoul(s_.substr(pos_ + 2, 4).c_str(), nullptr, 16));
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                // Six bytes: the backslash, the 'u' and the four hex digits of the low half.
                pos_ += 6;
              }
            }
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          out += e;
          break;
      }
    }
    return out;
  }

  // Numbers of both formats: sign, hex/octal/binary, underscores (RON), leading or
  // trailing '.', exponents, Infinity and NaN.
  json number() {
    skip();
    // start is taken before the sign, so the decimal text built below begins with it and stoll or
    // strtod reads the sign again.
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    // After the optional sign, only "Infinity" and "inf" are recognized, e.g. "-inf" gives
    // negative infinity.
    if (s_.compare(pos_, 8, "Infinity") == 0 || s_.compare(pos_, 3, "inf") == 0) {
      pos_ += s_[pos_] == 'I' ? 8 : 3;
      return negative ? -INFINITY : INFINITY;
    }
    if (s_.compare(pos_, 3, "NaN") == 0) {
      pos_ += 3;
      return NAN;
    }
    // Prefixed integers use base 16 for 0x or 0X, 8 for 0o and 2 for 0b; underscores are dropped,
    // so 0xFF_FF gives 65535, and the sign is applied after conversion.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'b')) {
      const int base = (peek(1) == 'o') ? 8 : (peek(1) == 'b') ? 2 : 16;
      pos_ += 2;
      std::string digits;
      while (std::isxdigit(static_cast<unsigned char>(peek())) || peek() == '_') {
        if (peek() != '_') digits += peek();
        ++pos_;
      }
      if (digits.empty()) fail("bad number");
      const long long v = std::stoll(digits, nullptr, base);
      return negative ? -v : v;
    }
    std::string digits = s_.substr(start, pos_ - start);
    bool is_float = false;
    // Gathers any mix of digits, '.', 'e' and 'E', and strtod decides below whether the whole is a
    // number. Examples: "1_000" gives 1000, "5." gives 5.0 and ".5e-3" gives 0.0005.
    while (true) {
      const char c = peek();
      if (std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
        if (c != '_') digits += c;
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        is_float = true;
        digits += c;
        ++pos_;
        if ((c == 'e' || c == 'E') && (peek() == '+' || peek() == '-')) digits += s_[pos_++];
      } else {
        break;
      }
    }
    if (digits.empty() || digits == "+" || digits == "-") fail("bad number");
    // An integer too wide for 64 bits falls through to strtod and becomes a double.
    try {
      if (!is_float) return std::stoll(digits);
    } catch (const std::out_of_range&) {
    }
    char* end = nullptr;
    const double d = std::strtod(digits.c_str(), &end);
    // The whole gathered text must be consumed, so "1.2.3" fails as a bad number.
    if (end != digits.c_str() + digits.size()) fail("bad number");
    return d;
  }

  // Byte offset of the next unread character; the subclasses move it directly.
  std::size_t pos_ = 0;
  const std::string& s_;
  const char* format_;
};

// JSON5 grammar on top of Reader's cursor: value dispatches on the first byte to object, array,
// quoted text or number, and reads a bare word as a keyword.
class Json5Reader : public Reader {
 public:
  explicit Json5Reader(const std::string& text) : Reader(text, "JSON5") {}

  json value() {
    skip();
    const char c = peek();
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"' || c == '\'') return quoted(c);
    // A leading '+', '-' or '.' means a number, so -Infinity and +NaN go through number, while
    // bare Infinity and NaN are handled as words below.
    if (c == '+' || c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return number();
    const std::string word = identifier();
    if (word == "true") return true;
    if (word == "false") return false;
    if (word == "null") return nullptr;
    if (word == "Infinity") return INFINITY;
    if (word == "NaN") return NAN;
    // Any other bare word is an error, so unquoted text values are not accepted.
    fail("unexpected '" + word + "'");
  }

  json object() {
    expect('{');
    json out = json::object();
    while (true) {
      skip();
      if (consume('}')) break;
      // Keys may be quoted with either quote character or be bare identifiers; a repeated key
      // keeps its last value.
      std::string key = (peek() == '"' || peek() == '\'') ? quoted(peek()) : identifier();
      expect(':');
      out[key] = value();
      skip();
      // After a comma the loop's consume('}') also accepts the closing brace, so a trailing comma
      // is allowed; array below works the same way.
      if (consume(',')) continue;
      expect('}');
      break;
    }
    return out;
  }

  json array() {
    expect('[');
    json out = json::array();
    while (true) {
      skip();
      if (consume(']')) break;
      out.push_back(value());
      if (consume(',')) continue;
      expect(']');
      break;
    }
    return out;
  }
};

// RON grammar on top of Reader: maps, lists, tuples, structs, Option values, raw strings and enum
// names, each mapped onto a JSON value.
class RonReader : public Reader {
 public:
  explicit RonReader(const std::string& text) : Reader(text, "RON") {}

  // Skips leading #![...] attribute blocks, each ending at its first ']'; parse_ron calls it once
  // before value.
  void attributes() {
    skip();
    while (peek() == '#' && peek(1) == '!') {
      const auto end = s_.find(']', pos_);
      if (end == std::string::npos) fail("unterminated attribute");
      pos_ = end + 1;
      skip();
    }
  }

  json value() {
    skip();
    const char c = peek();
    if (c == '{') return map();
    if (c == '[') return list();
    if (c == '(') return tuple_or_struct();
    if (c == '"') return quoted('"');
    // A char literal becomes text; quoted does not limit it to one character.
    if (c == '\'') {
      std::string ch = quoted('\'');
      return ch;
    }
    if (c == 'r' && (peek(1) == '"' || peek(1) == '#')) return raw_string();
    if (c == '+' || c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return number();
    const std::string word = identifier();
    if (word == "true") return true;
    if (word == "false") return false;
    // Option values: None is null, and Some(v) below is just v, with an optional trailing comma
    // inside.
    if (word == "None") return nullptr;
    if (word == "inf") return INFINITY;
    if (word == "NaN") return NAN;
    if (word == "Some") {
      expect('(');
      json v = value();
      consume(',');
      expect(')');
      return v;
    }
    // The name before '(' is dropped and only the contents are kept, e.g. Point(x: 1) gives
    // {"x":1}.
    skip();
    if (peek() == '(') return tuple_or_struct();  // a named struct or tuple struct
    return word;                                  // a unit enum variant
  }

  // The count of '#' after the r must recur after the closing quote, and no escapes are processed.
  // Example: r#"a"b"# gives a"b.
  json raw_string() {
    ++pos_;  // r
    std::size_t hashes = 0;
    while (peek() == '#') {
      ++hashes;
      ++pos_;
    }
    if (peek() != '"') fail("bad raw string");
    ++pos_;
    const std::string close = "\"" + std::string(hashes, '#');
    const auto end = s_.find(close, pos_);
    if (end == std::string::npos) fail("unterminated raw string");
    std::string out = s_.substr(pos_, end - pos_);
    pos_ = end + close.size();
    return out;
  }

  json map() {
    expect('{');
    json out = json::object();
    while (true) {
      skip();
      if (consume('}')) break;
      json key = value();
      // Keys may be any value; a non-text key such as 1 or true is stored under its JSON text "1"
      // or "true".
      std::string k = key.is_string() ? key.get<std::string>() : key.dump();
      expect(':');
      out[k] = value();
      if (consume(',')) continue;
      expect('}');
      break;
    }
    return out;
  }

  json list() {
    expect('[');
    json out = json::array();
    while (true) {
      skip();
      if (consume(']')) break;
      out.push_back(value());
      if (consume(',')) continue;
      expect(']');
      break;
    }
    return out;
  }

  // "(a: 1, b: 2)" is a struct (a table); "(1, 2)" a tuple (an array); "()" the unit.
  json tuple_or_struct() {
    expect('(');
    skip();
    if (consume(')')) return nullptr;
    // One-item lookahead: an identifier followed by ':' marks a struct, and the cursor is then
    // rewound so the loop reads that item again. A first item such as Some(1) is not followed by
    // ':' and so starts a tuple.
    const std::size_t save = pos_;
    bool is_struct = false;
    if (ident_start(peek())) {
      identifier();
      skip();
      is_struct = peek() == ':';
    }
    pos_ = save;
    json out = is_struct ? json::object() : json::array();
    while (true) {
      skip();
      if (consume(')')) break;
      if (is_struct) {
        // Once the group is taken as a struct, every item must be name: value.
        const std::string key = identifier();
        expect(':');
        out[key] = value();
      } else {
        out.push_back(value());
      }
      if (consume(',')) continue;
      expect(')');
      break;
    }
    return out;
  }
};

}  // namespace

// Exactly one value is read, and only blanks or comments may follow it; the value must be an
// object, so a top-level array is rejected.
json parse_json5(const std::string& text) {
  Json5Reader r(text);
  json v = r.value();
  r.skip();
  if (!r.at_end()) r.fail("trailing characters");
  if (!v.is_object()) throw std::runtime_error("JSON5 document is not an object");
  return v;
}

// Same shape as parse_json5 with leading attributes skipped first; a top-level struct such as
// (port: 9092) passes because tuple_or_struct returns an object for it.
json parse_ron(const std::string& text) {
  RonReader r(text);
  r.attributes();
  json v = r.value();
  r.skip();
  if (!r.at_end()) r.fail("trailing characters");
  if (!v.is_object()) throw std::runtime_error("RON document is not a struct or map");
  return v;
}

// Reads line by line: blank lines and ';' or '#' lines are skipped, [name] switches the section,
// and key=value or key:value sets a member. Every value stays text, e.g. port=9092 gives "9092",
// and sections have one level; keys before any header go to the top level.
json parse_ini(const std::string& text) {
  json out = json::object();
  json* section = &out;
  std::size_t start = 0;
  std::size_t line_no = 0;
  // The <= lets a last line without a newline be read; a trailing newline yields one more empty
  // line, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim_ascii(text.substr(start, end - start));
    start = end + 1;
    ++line_no;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') throw std::runtime_error("INI parse error at line " + std::to_string(line_no));
      const std::string name = trim_ascii(line.substr(1, line.size() - 2));
      // A repeated header reuses its table, so the keys of both add up; a top-level key of the
      // same name that holds text is replaced by a table.
      json& s = out[name];
      if (!s.is_object()) s = json::object();
      section = &s;
      continue;
    }
    const auto sep = line.find_first_of("=:");
    if (sep == std::string::npos) throw std::runtime_error("INI parse error at line " + std::to_string(line_no));
    const std::string key = trim_ascii(line.substr(0, sep));
    std::string value = trim_ascii(line.substr(sep + 1));
    // One pair of matching quotes around the value is removed; no escapes are processed.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    (*section)[key] = value;
  }
  return out;
}

}  // namespace quorvanel::config::formats
