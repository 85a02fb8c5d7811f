// The configuration: one tree of plain value records, loaded once per run from layered
// sources (built-in defaults, files, QUORVANEL__* environment variables) by
// Config::load, which never fails: any error anywhere in the chain silently gives the
// complete default configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvanel::config {

enum class EmbeddingBackend { None, Model2Vec, Remote };
enum class RemoteVendor { OpenAI, Anthropic, Ollama };

// The variant names used wherever a backend or vendor is printed ("Model2Vec").
const char* debug_name(EmbeddingBackend b);
const char* debug_name(RemoteVendor v);

// Guesses the request style from an endpoint URL: ":11434" or "ollama" -> Ollama,
// "anthropic" -> Anthropic, anything else -> OpenAI (case-insensitive substring tests).
RemoteVendor detect_vendor(const std::string& url);

// The built-in Hugging Face mirror (an https URL of 21 characters), also the default
// endpoint of the model downloader.
const std::string& default_hf_endpoint();

struct Model2VecConfig {
  // The default value is the empty model record (used when an embedding section is
  // present without a model2vec table); a present table fills missing keys with
  // with_table_defaults().
  std::string model;
  std::string revision;
  std::uint16_t dims = 0;
  std::optional<std::string> model2vec_path;
  std::string endpoint;

  bool operator==(const Model2VecConfig&) const = default;
};

struct RemoteConfig {
  std::optional<std::string> url;
  std::optional<std::string> api_key;  // a secret: never logged or shown
  std::optional<RemoteVendor> vendor;
  std::optional<std::string> model;
  std::optional<std::uint16_t> dims;

  bool operator==(const RemoteConfig&) const = default;
};

struct EmbeddingConfig {
  // The default value is the section default: Model2Vec with the bge-small model.
  EmbeddingBackend backend = EmbeddingBackend::Model2Vec;
  RemoteConfig remote;
  Model2VecConfig model2vec{"BAAI/bge-small-zh-v1.5", "", 512, std::nullopt, ""};

  bool operator==(const EmbeddingConfig&) const = default;
};

struct SearchConfig {
  double rrf_k = 60.0;
  double half_life_days = 90.0;
  std::uint8_t default_limit = 10;
  std::uint8_t list_limit = 20;
  std::uint64_t embed_batch = 500;
  std::uint64_t embed_poll_secs = 5;
  std::uint64_t embed_retry_secs = 10;

  bool operator==(const SearchConfig&) const = default;
};

struct KnowledgeGraphConfig {
  bool enabled = false;

  bool operator==(const KnowledgeGraphConfig&) const = default;
};

struct Config {
  std::uint16_t port = 9092;
  EmbeddingConfig embedding;
  std::optional<std::string> db_dir;
  std::optional<std::string> cache_dir;
  SearchConfig search;
  KnowledgeGraphConfig knowledge_graph;

  bool operator==(const Config&) const = default;

  // Loads the configuration of this run. With `config_path`, only that file (required)
  // and the environment are read; otherwise the eight optional files in the home
  // directory and the working directory, then the environment. `port_override`
  // (mcp --port) replaces the port in any case. Never fails.
  static Config load(std::optional<std::uint16_t> port_override, const std::optional<std::string>& config_path);

  // Maps a merged value tree onto the records. Throws std::runtime_error on a mapping
  // error (callers discard it).
  static Config from_tree(const nlohmann::json& tree);

  // The data directory that holds memory.db: db_dir verbatim when set, else
  // "$HOME/.quorvanel" ("/tmp/.quorvanel" when HOME is unset or not Unicode).
  std::filesystem::path data_dir() const;
};

// The home directory as the loader sees it: $HOME, or "/tmp" when unset or not Unicode.
std::string home_dir_or_tmp();

}  // namespace quorvanel::config
