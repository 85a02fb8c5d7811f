/*
 * Wraps an Oniguruma pattern compiled for UTF-8 and lists all of its matches. The library is
 * initialised once, before the first compile. Each thread reuses its own match region, so one
 * compiled pattern can be searched from several threads. find_all calls onig_search repeatedly
 * from a moving start offset and applies the empty-match rules stated in the header.
 */
#include "embed/static_model/regex.h"

#include <algorithm>
#include <mutex>

#include <oniguruma.h>

#include "util/error.h"

namespace quorvanel::embed::static_model {

namespace {

void initialise_once() {
  static std::once_flag once;
  // call_once makes simultaneous first constructions initialise the library exactly once.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// One match region per thread: searches on a shared regex need their own region.
struct Region {
  // Allocated when the thread first searches. It is freed together with its contents (second
  // argument 1) when the thread exits.
  OnigRegion* region = onig_region_new();
  Region() = default;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() { onig_region_free(region, 1); }
};

// Byte length of the UTF-8 sequence that starts at pos, judged from its lead byte. It is clipped
// to the end of the text, so stepping forward never goes past size().
std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - pos);
}

}  // namespace

Regex::Regex(const std::string& pattern) {
  initialise_once();
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc =
      onig_new(&re, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    throw Error("invalid regex " + pattern + ": " + reinterpret_cast<const char*>(message));
  }
  regex_ = re;
}

Regex::~Regex() {
  if (regex_) onig_free(static_cast<OnigRegex>(regex_));
}

Regex::Regex(Regex&& other) noexcept : regex_(std::exchange(other.regex_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    if (regex_) onig_free(static_cast<OnigRegex>(regex_));
    regex_ = std::exchange(other.regex_, nullptr);
  }
  return *this;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  thread_local Region region;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  std::size_t from = 0;
  bool have_previous = false;
  std::size_t previous_end = 0;
  // Allowing from == size lets an empty match at the end of the text be found. Pattern "x*" on
  // "ab" yields (0,0), (1,1) and (2,2), then stops because e reaches the size.
  while (from <= text.size()) {
    const int at =
        onig_search(static_cast<OnigRegex>(regex_), str, end, str + from, end, region.region, ONIG_OPTION_NONE);
    if (at < 0) break;  // ONIG_MISMATCH, or an error that can only mean "no more matches"
    const auto b = static_cast<std::size_t>(region.region->beg[0]);
    const auto e = static_cast<std::size_t>(region.region->end[0]);
    if (b == e) {
      // Pattern "a*" on "ab" first finds (0,1). The empty match at 1 touches that end and is
      // skipped, the search steps to 2, and (2,2) is kept.
      if (!(have_previous && previous_end == e)) out.emplace_back(b, e);
      if (e >= text.size()) break;
      from = e + utf8_length_at(text, e);
    } else {
      out.emplace_back(b, e);
      from = e;
    }
    have_previous = true;
    previous_end = e;
  }
  return out;
}

}  // namespace quorvanel::embed::static_model
