// Character classes and normalization forms with the meanings the Hugging Face
// tokenizers give them, so that a tokenizer.json behaves here as it did where the
// model was trained. Tables come from utf8proc. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvanel::embed::static_model::unicode {

// The White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_whitespace(char32_t c);

// ASCII punctuation (symbols such as "$" and "+" included) or a character of one of
// the categories Pc, Pd, Ps, Pe, Pi, Pf, Po.
bool is_punctuation(char32_t c);

// Categories Cc, Cf, Cs, Co and Cn, except tab, line feed and carriage return.
bool is_control(char32_t c);

// The CJK ideograph blocks that BERT pads with blanks.
bool is_cjk_ideograph(char32_t c);

// Categories Nd, Nl and No.
bool is_numeric(char32_t c);

// Categories Mn, Mc and Me.
bool is_mark(char32_t c);

// Category Mn.
bool is_nonspacing_mark(char32_t c);

// A regex word character: letters, marks, numbers of kinds Nd and Nl, connector
// punctuation and the two join controls.
bool is_word_char(char32_t c);

// Per-character full lower-casing without context rules: U+0130 becomes "i" plus
// U+0307, and capital sigma is always U+03C3.
std::string lowercase(std::string_view text);

enum class Form { NFC, NFD, NFKC, NFKD };

// `text` (valid UTF-8) in the given normalization form.
std::string normalize(std::string_view text, Form form);

}  // namespace quorvanel::embed::static_model::unicode
