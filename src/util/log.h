// Logging: one spdlog logger per target (a module path such as "quorvanel::storage"),
// all writing one line per record to standard error. The level filter comes from the
// environment variable QUORVANEL_LOG; unset or unparsable means "info".
//
// Filter syntax: a comma-separated list of directives, each either a level
// ("debug") or "target=level" ("quorvanel::storage=trace"). The longest target
// prefix wins; a bare level sets the default. Levels: trace, debug, info, warn,
// error, off.
//
// Safe to call from any thread once init() has run; get() before init() uses "info".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace quorvanel::log {

inline constexpr const char* kFilterVariable = "QUORVANEL_LOG";

// Installs the stderr sink and the filter read from QUORVANEL_LOG. Idempotent.
void init();

// Same, with an explicit filter text (tests); nullopt means the default "info".
void init_with_filter(const std::optional<std::string>& filter);

// Whether `text` parses as a filter.
bool is_valid_filter(const std::string& text);

// The logger for `target`, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace quorvanel::log
