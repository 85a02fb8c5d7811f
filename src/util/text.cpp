/*
 * Walks UTF-8 through valid_sequence(), which checks a lead byte and the allowed range of each
 * continuation byte; the other helpers decode with next_code_point() or copy valid runs, so every
 * function here accepts invalid input. utf8_lossy() skips a whole maximal invalid prefix per
 * replacement, while next_code_point() skips one byte, so the two can give different numbers of
 * U+FFFD for the same bytes.
 */
#include "util/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace quorvanel::text {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid;
// `consumed` is set to the number of bytes that form the maximal invalid prefix.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte has narrowed bounds: E0 needs A0..BF and F0 needs 90..BF to
  // reject overlong forms, ED stops at 9F to exclude surrogates, and F4 stops at 8F to stay at or
  // below U+10FFFF. C0, C1 and F5..FF are never lead bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the string is invalid, and consumed keeps the bytes that
    // matched, so a trailing E2 82 counts as one invalid prefix of two bytes.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, consumed = 0;
  while (i < s.size()) {
    const std::size_t n = valid_sequence(s, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, consumed = 0;
  while (i < s.size()) {
    const std::size_t n = valid_sequence(s, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // With the bytes E2 82 41 this emits one U+FFFD for E2 82 and then copies the A.
      i += consumed;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  std::size_t consumed = 0;
  const std::size_t n = valid_sequence(s, pos, consumed);
  if (n == 0) {
    // Skips only one byte, so a trailing E2 82 decodes here as two U+FFFD.
    pos += 1;
    return 0xFFFD;
  }
  const auto b0 = static_cast<unsigned char>(s[pos]);
  char32_t cp;
  if (n == 1) {
    cp = b0;
  } else if (n == 2) {
    cp = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[pos + 1]) & 0x3F);
  } else if (n == 3) {
    cp = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[pos + 1]) & 0x3F) << 6) |
         (static_cast<unsigned char>(s[pos + 2]) & 0x3F);
  } else {
    cp = ((b0 & 0x07) << 18) | ((static_cast<unsigned char>(s[pos + 1]) & 0x3F) << 12) |
         ((static_cast<unsigned char>(s[pos + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[pos + 3]) & 0x3F);
  }
  pos += n;
  return cp;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = next_code_point(s, pos);
    // U+0130 (capital I with dot) lowers to "i" + combining dot above in full mapping.
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    // utf8proc_tolower maps one code point to one, which is why U+0130 is handled above.
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t start = 0, pos = 0;
  while (pos < s.size()) {
    std::size_t before = pos;
    if (!is_white_space(next_code_point(s, pos))) {
      start = before;
      break;
    }
    // For an all-white-space string start ends at s.size(), and the result is empty.
    start = pos;
  }
  std::size_t end = start;
  pos = start;
  while (pos < s.size()) {
    const char32_t cp = next_code_point(s, pos);
    // end moves just past each non-white-space code point, so " a b " gives start 1, end 4 and "a
    // b".
    if (!is_white_space(cp)) end = pos;
  }
  return std::string(s.substr(start, end - start));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, pos = 0;
  while (pos < s.size()) {
    next_code_point(s, pos);
    // Each invalid byte counts as one, since next_code_point() advances a single byte on it.
    ++n;
  }
  return n;
}

std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Stops on a code point boundary; an n beyond the count returns the whole string, and n of 0
  // returns an empty one.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = next_code_point(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

}  // namespace quorvanel::text
