/*
 * Builds a Config from configuration files and the environment. load collects the home-folder
 * files, then the working-directory files, each in toml, yaml, yml and json order, then
 * environment entries with the QUORVANEL prefix, merging each into one tree. from_tree maps that
 * tree onto the typed structs through lenient converters that accept numbers, strings or booleans
 * where they can and throw runtime_error otherwise. load catches any error and falls back to a
 * default Config, then applies the port override last. The file also holds the enum name helpers
 * and URL-based vendor detection.
 */
#include "config/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "config/loader.h"
#include "util/text.h"

namespace quorvanel::config {

using nlohmann::json;

const char* debug_name(EmbeddingBackend b) {
  switch (b) {
    case EmbeddingBackend::None:
      return "None";
    case EmbeddingBackend::Model2Vec:
      return "Model2Vec";
    case EmbeddingBackend::Remote:
      return "Remote";
  }
  return "None";
}

const char* debug_name(RemoteVendor v) {
  switch (v) {
    case RemoteVendor::OpenAI:
      return "OpenAI";
    case RemoteVendor::Anthropic:
      return "Anthropic";
    case RemoteVendor::Ollama:
      return "Ollama";
  }
  return "OpenAI";
}

// Runs substring tests on the lowercased URL, in order. ":11434" or "ollama" picks Ollama before
// "anthropic" is tried. Anything else, the empty string included, gives OpenAI.
RemoteVendor detect_vendor(const std::string& url) {
  const std::string lower = text::to_lower(url);
  if (lower.find(":11434") != std::string::npos) return RemoteVendor::Ollama;
  if (lower.find("ollama") != std::string::npos) return RemoteVendor::Ollama;
  if (lower.find("anthropic") != std::string::npos) return RemoteVendor::Anthropic;
  return RemoteVendor::OpenAI;
}

// A function-local static, built once on the first call and shared by every caller.
const std::string& default_hf_endpoint() {
  static const std::string endpoint = "https://hf-mirror.com";
  return endpoint;
}

namespace {

// Every conversion failure is a std::runtime_error, which load's catch turns into the defaults.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The members of a table (by exact key) or of an array (by position), in declaration
// order; absent members, and members given null, are nullptr.
std::vector<const json*> members(const json& v, const std::vector<const char*>& names, const char* record) {
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(names[i]);
      if (it != v.end() && !it->is_null()) out[i] = &*it;
    }
  } else if (v.is_array()) {
    // Array elements beyond the known names are ignored, and a shorter array leaves the remaining
    // members absent.
    for (std::size_t i = 0; i < names.size() && i < v.size(); ++i) {
      if (!v[i].is_null()) out[i] = &v[i];
    }
  } else {
    fail(fmt::format("invalid type: expected a table for {}", record));
  }
  return out;
}

// Tries a signed parse first, then an unsigned one for values above the signed range. A single
// leading '+' is skipped, and the whole text must be consumed. For example, "+42" gives 42, the
// maximum 64-bit unsigned text succeeds only on the unsigned try, and "", "+" or "4 2" fail.
bool parse_integer_text(const std::string& s, long double& out) {
  long long v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc() && p == e && b != e) {
    out = static_cast<long double>(v);
    return true;
  }
  unsigned long long u = 0;
  auto [p2, ec2] = std::from_chars(b, e, u);
  if (ec2 == std::errc() && p2 == e && b != e) {
    out = static_cast<long double>(u);
    return true;
  }
  return false;
}

// Floats must be finite and whole: 3.0 passes and 3.5 fails. Strings go through
// parse_integer_text. The value is checked against max as a long double, so 70000 with a 65535
// limit fails "value out of range", and any negative value fails too.
std::uint64_t to_unsigned(const json& v, std::uint64_t max, const char* key) {
  long double n = 0;
  if (v.is_number_unsigned()) {
    n = static_cast<long double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    n = static_cast<long double>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::floor(d) != d) fail(fmt::format("invalid value for {}", key));
    n = d;
  } else if (v.is_string()) {
    if (!parse_integer_text(v.get<std::string>(), n)) fail(fmt::format("invalid value for {}", key));
  } else {
    fail(fmt::format("invalid type for {}", key));
  }
  if (n < 0 || n > static_cast<long double>(max)) fail(fmt::format("value out of range for {}", key));
  return static_cast<std::uint64_t>(n);
}

// Any JSON number is accepted. Strings must be consumed completely by strtod, so "1.5" passes
// while "1.5x" and "" fail.
double to_float(const json& v, const char* key) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  fail(fmt::format("invalid value for {}", key));
}

// Non-string scalars are rendered as text, so a numeric value loads as its digits. Arrays and
// objects fail.
std::string to_text(const json& v, const char* key) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  fail(fmt::format("invalid type for {}", key));
}

// Numbers are true when nonzero. Strings are lowercased first, so "ON" is true and "maybe" fails.
bool to_bool(const json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    const std::string s = text::to_lower(v.get<std::string>());
    if (s == "true" || s == "yes" || s == "on" || s == "1") return true;
    if (s == "false" || s == "no" || s == "off" || s == "0") return false;
  }
  fail(fmt::format("invalid value for {}", key));
}

// Unlike to_bool, this accepts only the exact lowercase spellings.
EmbeddingBackend to_backend(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "none") return EmbeddingBackend::None;
    if (s == "model2vec") return EmbeddingBackend::Model2Vec;
    if (s == "remote") return EmbeddingBackend::Remote;
  }
  fail("unknown variant for backend");
}

RemoteVendor to_vendor(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "openai") return RemoteVendor::OpenAI;
    if (s == "anthropic") return RemoteVendor::Anthropic;
    if (s == "ollama") return RemoteVendor::Ollama;
  }
  fail("unknown variant for vendor");
}

Model2VecConfig map_model2vec(const json& v) {
  auto m = members(v, {"model", "revision", "dims", "model2vec_path", "endpoint"}, "model2vec");
  Model2VecConfig out;
  out.model = m[0] ? to_text(*m[0], "model") : "BAAI/bge-small-zh-v1.5";
  out.revision = m[1] ? to_text(*m[1], "revision") : "main";
  // The value is range-checked to 65535 before the narrowing cast, so the cast cannot wrap.
  out.dims = static_cast<std::uint16_t>(m[2] ? to_unsigned(*m[2], 65535, "dims") : 512);
  if (m[3]) out.model2vec_path = to_text(*m[3], "model2vec_path");
  out.endpoint = m[4] ? to_text(*m[4], "endpoint") : default_hf_endpoint();
  return out;
}

RemoteConfig map_remote(const json& v) {
  auto m = members(v, {"url", "api_key", "vendor", "model", "dims"}, "remote");
  RemoteConfig out;
  if (m[0]) out.url = to_text(*m[0], "url");
  if (m[1]) out.api_key = to_text(*m[1], "api_key");
  if (m[2]) out.vendor = to_vendor(*m[2]);
  if (m[3]) out.model = to_text(*m[3], "model");
  if (m[4]) out.dims = static_cast<std::uint16_t>(to_unsigned(*m[4], 65535, "dims"));
  return out;
}

// An absent backend is None, and absent sub-tables get default-constructed structs.
EmbeddingConfig map_embedding(const json& v) {
  auto m = members(v, {"backend", "remote", "model2vec"}, "embedding");
  EmbeddingConfig out;
  out.backend = m[0] ? to_backend(*m[0]) : EmbeddingBackend::None;
  out.remote = m[1] ? map_remote(*m[1]) : RemoteConfig{};
  out.model2vec = m[2] ? map_model2vec(*m[2]) : Model2VecConfig{};
  return out;
}

// rrf_k, half_life_days and default_limit have fallbacks, but the four other fields are required.
// A search table missing any of them throws, and load then discards the whole configuration for
// the defaults.
SearchConfig map_search(const json& v) {
  auto m = members(
      v,
      {"rrf_k", "half_life_days", "default_limit", "list_limit", "embed_batch", "embed_poll_secs", "embed_retry_secs"},
      "search");
  auto required = [&](std::size_t i, const char* key) -> const json& {
    if (!m[i]) fail(fmt::format("missing field `{}`", key));
    return *m[i];
  };
  SearchConfig out;
  out.rrf_k = m[0] ? to_float(*m[0], "rrf_k") : 60.0;
  out.half_life_days = m[1] ? to_float(*m[1], "half_life_days") : 90.0;
  // Range-checked to 255 before the narrowing cast.
  out.default_limit = static_cast<std::uint8_t>(m[2] ? to_unsigned(*m[2], 255, "default_limit") : 10);
  out.list_limit = static_cast<std::uint8_t>(to_unsigned(required(3, "list_limit"), 255, "list_limit"));
  const auto u64max = std::numeric_limits<std::uint64_t>::max();
  out.embed_batch = to_unsigned(required(4, "embed_batch"), u64max, "embed_batch");
  out.embed_poll_secs = to_unsigned(required(5, "embed_poll_secs"), u64max, "embed_poll_secs");
  out.embed_retry_secs = to_unsigned(required(6, "embed_retry_secs"), u64max, "embed_retry_secs");
  return out;
}

KnowledgeGraphConfig map_knowledge_graph(const json& v) {
  auto m = members(v, {"enabled"}, "knowledge_graph");
  return KnowledgeGraphConfig{m[0] ? to_bool(*m[0], "enabled") : false};
}

// This is a plain concatenation, so rest must begin with a separator.
std::string join_home(const char* rest) { return home_dir_or_tmp() + rest; }

}  // namespace

// Keys that are absent keep Config's default members, except port, which falls back to 9092 here.
Config Config::from_tree(const json& tree) {
  auto m = members(tree, {"port", "embedding", "db_dir", "cache_dir", "search", "knowledge_graph"}, "config");
  Config out;
  out.port = static_cast<std::uint16_t>(m[0] ? to_unsigned(*m[0], 65535, "port") : 9092);
  if (m[1]) out.embedding = map_embedding(*m[1]);
  if (m[2]) out.db_dir = to_text(*m[2], "db_dir");
  if (m[3]) out.cache_dir = to_text(*m[3], "cache_dir");
  if (m[4]) out.search = map_search(*m[4]);
  if (m[5]) out.knowledge_graph = map_knowledge_graph(*m[5]);
  return out;
}

std::string home_dir_or_tmp() {
  const char* home = std::getenv("HOME");
  // An unset HOME, or one that is not valid UTF-8, gives "/tmp".
  if (!home || !text::is_valid_utf8(home)) return "/tmp";
  return home;
}

Config Config::load(std::optional<std::uint16_t> port_override, const std::optional<std::string>& config_path) {
  Config cfg;
  try {
    json tree = json::object();
    // The explicit file is read with required set, so the search paths below are skipped entirely.
    // Any exception thrown while reading it lands in the catch below and yields the defaults.
    if (config_path) {
      if (auto v = loader::read_file_source(*config_path, /*required=*/true)) loader::merge(tree, *v);
    } else {
      const std::string home = home_dir_or_tmp();
      for (const char* ext : {"toml", "yaml", "yml", "json"}) {
        if (auto v = loader::read_file_source(fmt::format("{}/.{}/config.{}", home, "quorvanel", ext), false))
          loader::merge(tree, *v);
      }
      for (const char* ext : {"toml", "yaml", "yml", "json"}) {
        if (auto v = loader::read_file_source(fmt::format("quorvanel.{}", ext), false)) loader::merge(tree, *v);
      }
    }
    // Environment entries are merged after every file has been merged.
    loader::merge(tree, loader::environment_source(loader::process_environment(), "QUORVANEL"));
    cfg = from_tree(tree);
  } catch (const std::exception&) {
    // Any error in the chain means the defaults, silently.
    cfg = Config{};
  }
  // Applied after the catch, so --port holds even when the configuration fell back to the
  // defaults.
  if (port_override) cfg.port = *port_override;
  return cfg;
}

// An explicit db_dir is used as given, relative or not. Otherwise the result is "/.quorvanel"
// under home, which is "/tmp/.quorvanel" when HOME is unusable.
std::filesystem::path Config::data_dir() const {
  if (db_dir) return std::filesystem::path(*db_dir);
  return std::filesystem::path(join_home("/.quorvanel"));
}

}  // namespace quorvanel::config
