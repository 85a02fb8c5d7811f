/*
 * Implements the character-class tests and text transforms declared alongside. ASCII input is
 * answered with direct range checks, and every other code point goes to utf8proc's category
 * tables, case mapping or normalization. No state is kept between calls. normalize hands back
 * pure-ASCII text unchanged without calling utf8proc, and it throws Error when utf8proc_map
 * reports a negative result.
 */
#include "embed/static_model/unicode.h"

#include <cstdlib>

#include <utf8proc.h>

#include "util/error.h"
#include "util/text.h"

namespace quorvanel::embed::static_model::unicode {

namespace {

// The general-category lookup shared by every test below for code points outside the ranges each
// test settles by itself.
utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

}  // namespace

bool is_whitespace(char32_t c) { return text::is_white_space(c); }

bool is_punctuation(char32_t c) {
  // The four ranges cover every printable ASCII character that is not a letter or digit, so ASCII
  // symbols such as '$', '+' and '^' count as punctuation here, although the category switch below
  // accepts only the P categories for non-ASCII code points.
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  }
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_control(char32_t c) {
  // Tab, line feed and carriage return are tested first because they lie in the range that the
  // next line would otherwise report as control.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x20 || c == 0x7F) return true;
  // The rest of ASCII up to 0x7E is printable; from 0x80 on the category decides, so C1 controls,
  // format characters, surrogates, private-use and unassigned code points all count.
  if (c < 0x7F) return false;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return true;
    default:
      return false;
  }
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_numeric(char32_t c) {
  // Below 0x80 only the ten digits pass; above it, categories No and Nl also admit characters such
  // as superscript digits and Roman numerals.
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_mark(char32_t c) {
  // Code points below U+0300 are answered without a category lookup.
  if (c < 0x300) return false;
  const auto k = category(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

bool is_nonspacing_mark(char32_t c) { return c >= 0x300 && category(c) == UTF8PROC_CATEGORY_MN; }

bool is_word_char(char32_t c) {
  // The ASCII branch is the regex class of letters, digits and underscore. Above it, No is not in
  // the list, unlike Nd and Nl, and U+200C and U+200D are accepted before the switch because their
  // category is not among those listed.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// ASCII letters are shifted by 32 ('A', 0x41, becomes 0x61, 'a'). Every other code point goes
// through utf8proc_tolower, which maps one code point to one code point, except for the special
// case below.
std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++pos;
      continue;
    }
    // next_code_point advances pos past the decoded character, so neither branch below moves pos
    // itself.
    const char32_t c = text::next_code_point(text, pos);
    if (c == 0x130) {  // the one unconditional lower-case mapping to two characters
      out += "i\xCC\x87";
      continue;
    }
    text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

std::string normalize(std::string_view text, Form form) {
  // ASCII text is the same in every form; skipping it keeps the common case cheap.
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);
  // UTF8PROC_STABLE is set for every form; COMPAT adds the compatibility mappings that set the K
  // forms apart from NFC and NFD.
  int options = UTF8PROC_STABLE;
  switch (form) {
    case Form::NFC:
      options |= UTF8PROC_COMPOSE;
      break;
    case Form::NFD:
      options |= UTF8PROC_DECOMPOSE;
      break;
    case Form::NFKC:
      options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
      break;
    case Form::NFKD:
      options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT;
      break;
  }
  utf8proc_uint8_t* out = nullptr;
  // An explicit length (no NULLTERM option) keeps embedded U+0000 characters.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(options));
  // utf8proc_map returns the output length on success and a negative error code on failure; the
  // message names that code through utf8proc_errmsg.
  if (n < 0) throw Error(std::string("Unicode normalization failed: ") + utf8proc_errmsg(n));
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // utf8proc allocated the output with malloc, so it is released with free once it has been copied
  // into the string.
  std::free(out);
  return result;
}

}  // namespace quorvanel::embed::static_model::unicode
