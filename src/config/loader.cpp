/*
 * Builds the loader's layers as nlohmann::json trees. read_file_source finds one configuration
 * file by name or by trying each extension, then parses it with the reader its extension picks.
 * environment_source turns prefixed environment variables, taken from process_environment, into a
 * nested table, and gives each value its kind through parse_env_value. merge overlays one layer
 * onto another, so layers merged in order override earlier ones key by key.
 */
#include "config/loader.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/formats.h"
#include "util/text.h"

// The C runtime's environment block, read by process_environment.
extern char** environ;

namespace quorvanel::config::loader {

using nlohmann::json;
namespace fs = std::filesystem;

// Recursion only goes down where both sides are objects; otherwise the overlay replaces base
// whole. Example: base {a:{x:1,y:2}} merged with {a:{y:3},b:true} gives {a:{x:1,y:3},b:true}, and
// an overlay array replaces a base array instead of joining it.
void merge(json& base, const json& overlay) {
  if (base.is_object() && overlay.is_object()) {
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
      auto found = base.find(it.key());
      if (found == base.end()) {
        base[it.key()] = it.value();
      } else {
        merge(*found, it.value());
      }
    }
    return;
  }
  base = overlay;
}

namespace {

std::optional<formats::Format> format_for_extension(const std::string& ext) {
  using formats::Format;
  if (ext == "toml") return Format::Toml;
  if (ext == "json") return Format::Json;
  if (ext == "yaml" || ext == "yml") return Format::Yaml;
  if (ext == "ini") return Format::Ini;
  if (ext == "ron") return Format::Ron;
  if (ext == "json5") return Format::Json5;
  return std::nullopt;
}

// Errors such as a denied permission read as "not a file" instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<json> read_file_source(const fs::path& path, bool required) {
  fs::path found;
  if (is_file(path)) {
    found = path;
  } else {
    // The extensions are tried in this order and the first existing file wins, so when both
    // config.toml and config.yaml exist, config.toml is read.
    for (const char* ext : {"toml", "json", "yaml", "yml", "ini", "ron", "json5"}) {
      fs::path candidate = path;
      candidate += ".";
      candidate += ext;
      if (is_file(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  if (found.empty()) {
    if (required) throw std::runtime_error("configuration file " + path.string() + " not found");
    return std::nullopt;
  }
  std::ifstream in(found, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  // A read failure is handled like a missing file: an error when required, otherwise the source is
  // skipped.
  if (!in || in.bad()) {
    if (required) throw std::runtime_error("configuration file " + found.string() + " cannot be read");
    return std::nullopt;
  }
  // The format comes from the found file's extension, so an existing file with another extension,
  // such as config.txt, throws even when optional.
  std::string ext = found.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  const auto format = format_for_extension(ext);
  if (!format) throw std::runtime_error("configuration file " + found.string() + " has an unsupported extension");
  // The bytes pass through text::utf8_lossy before parsing.
  return formats::parse(*format, text::utf8_lossy(buf.str()));
}

// Tests run in order: "TRUE" is a boolean, "42" and "+42" are integers, "1.5", "1e3", "inf" and
// "nan" are doubles, and anything else is text, e.g. "0x10" stays text.
json parse_env_value(const std::string& value) {
  const std::string lower = text::to_lower(value);
  if (lower == "true") return true;
  if (lower == "false") return false;
  {
    const char* b = value.data();
    const char* e = b + value.size();
    // std::from_chars does not take a leading '+', so one '+' is stepped over before the digits.
    const char* start = (b != e && *b == '+') ? b + 1 : b;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(start, e, n);
    // A sign alone, or "+-5", is not a number.
    if (ec == std::errc() && p == e && start != e && !(start != b && *start == '-')) return n;
  }
  if (!value.empty()) {
    const char* c = value.c_str();
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(c, &end);
    // strtod also reads hex floats; float parsing here means decimal forms, inf and nan.
    const bool hex =
        value.find_first_of("xX") != std::string::npos && text::to_lower(value).find("inf") == std::string::npos;
    // strtod skips leading white space, so the first-byte check keeps " 1.5" as text.
    if (end == c + value.size() && !hex && !std::isspace(static_cast<unsigned char>(value[0]))) return d;
  }
  return value;
}

// Entries without '=' or with names that are not valid UTF-8 are skipped; matching ignores case
// and keys are lower-cased. Example: with prefix QUORVANEL, QUORVANEL__SEARCH__RRF_K=30 gives
// {"search":{"rrf_k":30}}.
json environment_source(const std::vector<std::string>& env, const std::string& prefix) {
  const std::string wanted = text::to_lower(prefix) + "__";
  json out = json::object();
  for (const std::string& entry : env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string raw_name = entry.substr(0, eq);
    if (!text::is_valid_utf8(raw_name)) continue;
    const std::string name = text::to_lower(raw_name);
    if (name.compare(0, wanted.size(), wanted) != 0) continue;
    const std::string value = entry.substr(eq + 1);
    // Only values of matching variables are checked, so an invalid value elsewhere in the
    // environment does not stop the load.
    if (!text::is_valid_utf8(value))
      throw std::runtime_error("environment variable " + raw_name + " is not valid Unicode");
    std::vector<std::string> path;
    std::size_t start = wanted.size();
    // Empty parts are kept, so a name ending in "__" yields an empty last key.
    while (true) {
      const auto sep = name.find("__", start);
      if (sep == std::string::npos) {
        path.push_back(name.substr(start));
        break;
      }
      path.push_back(name.substr(start, sep - start));
      start = sep + 2;
    }
    json* node = &out;
    // A non-table value at an inner key is replaced by a table, and a later leaf replaces a table:
    // QUORVANEL__A=1 and QUORVANEL__A__B=2 give {a:{b:2}} or {a:1}, whichever entry comes later.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      json& child = (*node)[path[i]];
      if (!child.is_object()) child = json::object();
      node = &child;
    }
    (*node)[path.back()] = parse_env_value(value);
  }
  return out;
}

// Copies every entry at call time, walking environ up to its terminating null pointer.
std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace quorvanel::config::loader
