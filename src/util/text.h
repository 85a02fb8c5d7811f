// UTF-8 text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace quorvanel::text {

bool is_valid_utf8(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD the way lossy decoders do
// (one replacement per maximal invalid prefix).
std::string utf8_lossy(std::string_view s);

// Full Unicode lower-casing (multi-character mappings included).
std::string to_lower(std::string_view s);

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string trim(std::string_view s);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);

// The first `n` scalar values of valid UTF-8 text.
std::string take_chars(std::string_view s, std::size_t n);

// The text in double quotes with quotes, backslashes and control characters escaped
// (\", \\, \n, \r, \t, \0, \u{1b}), the way log lines and messages quote a name or path.
std::string debug_quoted(std::string_view s);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`; invalid bytes
// decode as U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& pos);

}  // namespace quorvanel::text
