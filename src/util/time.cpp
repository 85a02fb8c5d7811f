/*
 * Formats time points as UTC RFC 3339 text by splitting them into days and time of day. Parses RFC
 * 3339 by fixed positions: date and time fields at set offsets, then an optional fraction of any
 * length, then a required zone. Field ranges are checked only after the whole layout has matched,
 * and the result is converted to UTC by subtracting the offset.
 */
#include "util/time.h"

#include <cctype>

#include <date/date.h>
#include <fmt/format.h>

namespace quorvanel::timeutil {

TimePoint now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

std::string to_rfc3339(TimePoint t) {
  using namespace std::chrono;
  // floor, not truncation, keeps times before the epoch on the right day with a non-negative time
  // of day.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const auto since_midnight = t - day;
  const auto secs = duration_cast<seconds>(since_midnight);
  const long long nanos = duration_cast<nanoseconds>(since_midnight - secs).count();
  const date::hh_mm_ss<seconds> hms{secs};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 123000000 ns gives ".123" and
    // 123456000 ns gives ".123456".
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return to_rfc3339(now()); }

namespace {

bool digits(const std::string& s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<TimePoint> parse_rfc3339(const std::string& s) {
  int y, mo, d, h, mi, sec;
  // The first digits() call fails on strings shorter than four characters, and the size check runs
  // before s[4] or any other fixed index is read.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      nanos += (s[pos] - '0') * scale;
      // After nine digits scale reaches 0, so further digits are accepted but add nothing.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // A time of 02:30 with offset +02:00 gives offset_minutes 120 and so 00:30 UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // Seconds up to 60 are accepted; a 60 simply carries into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  using namespace std::chrono;
  TimePoint t = time_point_cast<nanoseconds>(date::sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) +
                nanoseconds(nanos) - minutes(offset_minutes);
  return t;
}

long long unix_seconds(TimePoint t) {
  // duration_cast truncates toward zero, so a time half a second before the epoch gives 0.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace quorvanel::timeutil
