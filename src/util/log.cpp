/*
 * Keeps process-wide logging state behind one mutex: the parsed directives, one shared stderr sink
 * and a map of loggers by target. init and init_with_filter parse the filter text and call
 * install, which re-levels every existing logger. get creates loggers lazily and installs the
 * current directives first if nothing has yet. level_for picks the directive whose target is the
 * longest match for a logger name.
 */
#include "util/log.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quorvanel::log {

namespace {

struct Directive {
  std::string target;  // empty: the default level
  spdlog::level::level_enum level;
};

struct State {
  std::mutex mu;
  bool initialised = false;
  // Index 0 of a directive list is always the default level; targeted directives follow it.
  std::vector<Directive> directives{{"", spdlog::level::info}};
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  // Allocated once and never deleted, so loggers still work during static destruction.
  static State* s = new State();  // never destroyed: loggers may run during exit
  return *s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string text) {
  // Matching ignores case, so "DEBUG" parses.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "trace") return spdlog::level::trace;
  if (text == "debug") return spdlog::level::debug;
  if (text == "info") return spdlog::level::info;
  if (text == "warn" || text == "warning") return spdlog::level::warn;
  if (text == "error") return spdlog::level::err;
  if (text == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  // Only blanks and tabs are trimmed.
  return s.substr(b, e - b + 1);
}

std::optional<std::vector<Directive>> parse_filter(const std::string& text) {
  std::vector<Directive> out{{"", spdlog::level::info}};
  bool any = false;
  std::size_t start = 0;
  // `<=` lets the text after the last comma be parsed too, including the empty text case.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = trim(text.substr(start, comma - start));
    start = comma + 1;
    // Empty segments such as those in "debug,,info" are skipped.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      // A later bare level overrides an earlier one, so "debug,warn" gives a default of warn.
      out[0].level = *level;
    } else {
      const std::string target = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      // One bad directive rejects the whole filter.
      if (target.empty() || !level) return std::nullopt;
      out.push_back({target, *level});
    }
    any = true;
  }
  // Text with no directive at all, such as "" or " , ", is not a filter.
  if (!any) return std::nullopt;
  return out;
}

// A target matches a directive when it equals it or continues it with "::".
spdlog::level::level_enum level_for(const std::vector<Directive>& ds, const std::string& target) {
  spdlog::level::level_enum level = ds.front().level;
  std::size_t best = 0;
  for (const auto& d : ds) {
    // Shorter targets than the best match are skipped, but equal lengths are not, so in
    // "a=debug,a=trace" the later trace wins.
    if (d.target.empty() || d.target.size() < best) continue;
    // "quorvanel::storage" matches the target "quorvanel::storage::db" but not
    // "quorvanel::storagex".
    const bool matches =
        target == d.target || (target.size() > d.target.size() && target.compare(0, d.target.size(), d.target) == 0 &&
                               target.compare(d.target.size(), 2, "::") == 0);
    if (matches) {
      level = d.level;
      best = d.target.size();
    }
  }
  return level;
}

void install(State& s, std::vector<Directive> directives) {
  s.directives = std::move(directives);
  // The sink is created once and shared by every logger; later installs keep it.
  if (!s.sink) {
    s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // Timestamps are in UTC, followed by the level padded to five characters, the logger name and
    // the message.
    s.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v",
                                                                      spdlog::pattern_time_type::utc));
  }
  s.initialised = true;
  // Re-levelling existing loggers makes an init that runs after get take effect.
  for (auto& [target, logger] : s.loggers) logger->set_level(level_for(s.directives, target));
}

}  // namespace

bool is_valid_filter(const std::string& text) { return parse_filter(text).has_value(); }

void init_with_filter(const std::optional<std::string>& filter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::optional<std::vector<Directive>> parsed;
  // A filter that does not parse leaves parsed empty, so the default info is installed.
  if (filter) parsed = parse_filter(*filter);
  install(s, parsed ? *parsed : std::vector<Directive>{{"", spdlog::level::info}});
}

void init() {
  const char* value = std::getenv(kFilterVariable);
  init_with_filter(value ? std::optional<std::string>(value) : std::nullopt);
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // A get before any init installs the current directives, which are the default info, so the sink
  // exists.
  if (!s.initialised) install(s, s.directives);
  auto it = s.loggers.find(target);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(target, s.sink);
  logger->set_level(level_for(s.directives, target));
  // Every record is flushed as it is written.
  logger->flush_on(spdlog::level::trace);
  s.loggers.emplace(target, logger);
  return logger;
}

}  // namespace quorvanel::log
