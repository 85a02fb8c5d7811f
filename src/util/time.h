// UTC clock and RFC 3339 text, the form every time the program writes takes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvanel::timeutil {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now();

// "2026-12-15T07:08:09.123+00:00": UTC, offset written "+00:00", the fraction with the
// fewest of 0, 3, 6 or 9 digits that shows all its non-zero digits.
std::string to_rfc3339(TimePoint t);
std::string now_rfc3339();

// Parses RFC 3339 with any offset ("Z", "+02:00", "-05:30"; 'T' or 't' or ' ' between
// date and time; any number of fraction digits). nullopt when it does not parse.
std::optional<TimePoint> parse_rfc3339(const std::string& text);

// Whole seconds since the Unix epoch.
long long unix_seconds(TimePoint t);

}  // namespace quorvanel::timeutil
