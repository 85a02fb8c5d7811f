// A compiled Oniguruma pattern (the regex dialect tokenizer.json files are written
// in), matched on UTF-8 text. A Regex is immutable once built and may be searched from
// several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel::embed::static_model {

class Regex {
 public:
  // Compiles `pattern`. Throws quorvanel::Error naming the pattern and Oniguruma's
  // message when it does not compile.
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;

  // The byte ranges [begin, end) of the leftmost non-overlapping matches in `text`
  // (valid UTF-8), left to right. An empty match right where the previous match ended
  // is skipped, and the search moves on by one character after an empty match.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  void* regex_ = nullptr;  // OnigRegex; kept opaque so users need not see oniguruma.h
};

}  // namespace quorvanel::embed::static_model
