/*
 * Tests how Config::load layers its sources. The sources are files in the home directory's
 * .quorvanel folder, files in the working directory, an explicitly given path, QUORVANEL-prefixed
 * environment variables and a port override. It also tests each file-format parser and the
 * vendor-detection and env-value helpers. The ConfigLoad fixture points HOME and the working
 * directory at fresh temporary directories and strips prefixed variables before and after each
 * test, so no outside setting leaks in. Many cases check that bad input, such as an incomplete
 * [search] table, an out-of-range value or malformed text, turns the whole result into a
 * default-constructed Config rather than a partly applied one.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "config/formats.h"
#include "config/loader.h"
#include "support/test_support.h"

namespace quorvanel::config {
namespace {

using nlohmann::json;

// Runs Config::load with a temporary HOME and working directory, and only the given
// QUORVANEL variables in the environment.
class ConfigLoad : public ::testing::Test {
 protected:
  // The previous working directory and HOME are saved before being replaced, so TearDown can
  // restore them. An unset HOME is kept as an empty optional so it gets unset again instead of set
  // to an empty string.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    const char* h = std::getenv("HOME");
    if (h) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::current_path(cwd_.path());
    // Clearing runs only after HOME has moved, so prefixed variables from the outer shell cannot
    // reach Config::load in any test.
    clear_prefixed();
  }
  void TearDown() override {
    // Some tests end with variables still set, such as QUORVANEL__KNOWLEDGE_GRAPH__ENABLED or an
    // empty QUORVANEL__PORT, so they are swept here as well.
    clear_prefixed();
    std::filesystem::current_path(old_cwd_);
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // The prefix match ignores case: each name is lower-cased and compared with "quorvanel__", so
  // both QUORVANEL__PORT and quorvanel__knowledge_graph__enabled are removed. Names are gathered
  // first and unset in a second loop.
  static void clear_prefixed() {
    std::vector<std::string> names;
    for (const auto& e : loader::process_environment()) {
      // The name is the text before the first '='. An entry without '=' keeps its whole text,
      // because find gives npos and substr then runs to the end.
      std::string name = e.substr(0, e.find('='));
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // rfind starting at position 0 can only match at position 0, so this is a prefix test.
      if (lower.rfind("quorvanel__", 0) == 0) names.push_back(name);
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
  // Home files go under HOME/.quorvanel, the same folder data_dir() defaults to.
  void home_file(const std::string& name, const std::string& text) { home_.write(".quorvanel/" + name, text); }
  void cwd_file(const std::string& name, const std::string& text) { cwd_.write(name, text); }

  // TearDown restores the working directory before these members are destroyed, so the process
  // never sits in a removed directory.
  testing::TempDir home_, cwd_;
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_home_;
};

// Sets the four search keys that a [search] table evidently must contain to be accepted, each with
// its default value. rrf_k, half_life_days and default_limit are left out so their per-key
// defaults show.
const char* kFullSearch = R"([search]
list_limit = 20
embed_batch = 500
embed_poll_secs = 5
embed_retry_secs = 10
)";

TEST_F(ConfigLoad, NothingGivesTheDefaults) {
  const Config c = Config::load(std::nullopt, std::nullopt);
  // With no files and no variables, load gives exactly Config{}. The checks below pin what
  // Config{} holds, for example an empty model2vec revision and endpoint.
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.port, 9092);
  EXPECT_EQ(c.embedding.backend, EmbeddingBackend::Model2Vec);
  EXPECT_EQ(c.embedding.model2vec.model, "BAAI/bge-small-zh-v1.5");
  EXPECT_EQ(c.embedding.model2vec.dims, 512);
  EXPECT_EQ(c.embedding.model2vec.revision, "");
  EXPECT_EQ(c.embedding.model2vec.endpoint, "");
  EXPECT_FALSE(c.embedding.model2vec.model2vec_path);
  EXPECT_EQ(c.search.rrf_k, 60.0);
  EXPECT_EQ(c.search.half_life_days, 90.0);
  EXPECT_EQ(c.search.default_limit, 10);
  EXPECT_EQ(c.search.list_limit, 20);
  EXPECT_EQ(c.search.embed_batch, 500u);
  EXPECT_EQ(c.search.embed_poll_secs, 5u);
  EXPECT_EQ(c.search.embed_retry_secs, 10u);
  EXPECT_FALSE(c.knowledge_graph.enabled);
  EXPECT_EQ(c.data_dir(), home_.path() / ".quorvanel");
}

// The valid port 1234 is lost too, because a [search] table without its required keys fails the
// whole load.
TEST_F(ConfigLoad, IncompleteSearchSectionLosesTheWholeFile) {
  home_file("config.toml", "port = 1234\n[search]\nrrf_k = 30\n");
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt), Config{});
}

TEST_F(ConfigLoad, SearchSectionPerKeyDefaults) {
  home_file("config.toml", kFullSearch);
  const Config c = Config::load(std::nullopt, std::nullopt);
  EXPECT_EQ(c.search.rrf_k, 60.0);
  EXPECT_EQ(c.search.half_life_days, 90.0);
  EXPECT_EQ(c.search.default_limit, 10);
}

// Each case overwrites the same home config.toml and reloads it. A case with defaults set must
// produce Config{}; any other case must differ from Config{} and pass its check, which is null
// only for the default cases.
TEST_F(ConfigLoad, MappingTable) {
  const std::string default_endpoint = default_hf_endpoint();
  struct Case {
    const char* id;
    const char* toml;
    bool defaults;  // the whole configuration falls back
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"remote-only section means backend none", "[embedding.remote]\nurl = \"http://x\"\n", false,
       [](const Config& c) {
         // An embedding section without a backend key gives backend None and an empty model2vec
         // record. Config{} instead has backend Model2Vec and a filled model2vec.
         EXPECT_EQ(c.embedding.backend, EmbeddingBackend::None);
         EXPECT_EQ(c.embedding.model2vec, Model2VecConfig{});
         EXPECT_EQ(c.embedding.remote.url, "http://x");
       }},
      {"model2vec backend without table is the empty record", "[embedding]\nbackend = \"model2vec\"\n", false,
       [](const Config& c) {
         // Naming the backend without a model2vec table gives empty strings and zero dims, not the
         // defaults.
         EXPECT_EQ(c.embedding.backend, EmbeddingBackend::Model2Vec);
         EXPECT_EQ(c.embedding.model2vec.model, "");
         EXPECT_EQ(c.embedding.model2vec.dims, 0);
       }},
      {"empty model2vec table has per-key defaults", "[embedding.model2vec]\n", false,
       [&](const Config& c) {
         // An empty table instead fills per-key defaults. These include revision "main" and the
         // default endpoint, which Config{} itself leaves empty.
         EXPECT_EQ(c.embedding.model2vec.model, "BAAI/bge-small-zh-v1.5");
         EXPECT_EQ(c.embedding.model2vec.revision, "main");
         EXPECT_EQ(c.embedding.model2vec.dims, 512);
         EXPECT_FALSE(c.embedding.model2vec.model2vec_path);
         EXPECT_EQ(c.embedding.model2vec.endpoint, default_endpoint);
       }},
      {"variant names are lower case", "[embedding]\nbackend = \"Model2Vec\"\n", true, nullptr},
      {"unknown vendor", "[embedding]\nbackend = \"remote\"\n[embedding.remote]\nvendor = \"cohere\"\n", true, nullptr},
      {"port out of range", "port = 70000\n", true, nullptr},
      {"default_limit out of range",
       "[search]\ndefault_limit = 256\nlist_limit = 1\nembed_batch = 1\n"
       "embed_poll_secs = 1\nembed_retry_secs = 1\n",
       true, nullptr},
      {"negative count", "[search]\nlist_limit = -1\nembed_batch = 1\nembed_poll_secs = 1\nembed_retry_secs = 1\n",
       true, nullptr},
      {"integer rrf_k maps to a float",
       "[search]\nrrf_k = 60\nlist_limit = 1\nembed_batch = 1\n"
       "embed_poll_secs = 1\nembed_retry_secs = 1\n",
       false, [](const Config& c) { EXPECT_EQ(c.search.rrf_k, 60.0); }},
      {"unknown keys and sections are ignored", "extra = 1\n[other]\nx = 1\n[knowledge_graph]\nenabled = true\nz = 2\n",
       false, [](const Config& c) { EXPECT_TRUE(c.knowledge_graph.enabled); }},
      {"accepted keys that change nothing",
       "cache_dir = \"/c\"\n[embedding]\nbackend = \"none\"\n[embedding.model2vec]\nrevision = \"r\"\nendpoint = "
       "\"e\"\n",
       false,
       [](const Config& c) {
         // These keys are stored even though backend none makes no use of them.
         EXPECT_EQ(c.cache_dir, "/c");
         EXPECT_EQ(c.embedding.model2vec.revision, "r");
       }},
      {"section given a scalar", "search = 5\n", true, nullptr},
      {"array form of a section", "search = [30, 45, 7, 8, 9, 10, 11]\n", false,
       [](const Config& c) {
         // Array elements map to search fields by position: 30 lands in rrf_k and the seventh
         // element, 11, lands in embed_retry_secs. The three-element array in the next case leaves
         // required keys unset.
         EXPECT_EQ(c.search.rrf_k, 30.0);
         EXPECT_EQ(c.search.embed_retry_secs, 11u);
       }},
      {"short search array lacks required keys", "search = [30, 45, 7]\n", true, nullptr},
      {"numeric text for a number", "port = \"8081\"\n", false, [](const Config& c) { EXPECT_EQ(c.port, 8081); }},
      {"boolean from text", "[knowledge_graph]\nenabled = \"Yes\"\n", false,
       [](const Config& c) { EXPECT_TRUE(c.knowledge_graph.enabled); }},
      {"bad boolean text", "[knowledge_graph]\nenabled = \"maybe\"\n", true, nullptr},
      {"number as text member", "db_dir = 5\n", false, [](const Config& c) { EXPECT_EQ(c.db_dir, "5"); }},
      {"remote dims and key",
       "[embedding]\nbackend = \"remote\"\n[embedding.remote]\nurl = \"u\"\napi_key = \"k\"\ndims = 768\n", false,
       [](const Config& c) {
         EXPECT_EQ(c.embedding.backend, EmbeddingBackend::Remote);
         EXPECT_EQ(c.embedding.remote.api_key, "k");
         EXPECT_EQ(c.embedding.remote.dims, 768);
         EXPECT_FALSE(c.embedding.remote.vendor);
       }},
      {"malformed toml", "port = = 1\n", true, nullptr},
  };
  for (const Case& tc : cases) {
    // Labels any failing expectation with the case id, since every case runs in this one loop.
    SCOPED_TRACE(tc.id);
    home_file("config.toml", tc.toml);
    const Config c = Config::load(std::nullopt, std::nullopt);
    if (tc.defaults) {
      EXPECT_EQ(c, Config{});
    } else {
      // Without this, a case that silently fell back could still pass its check. For example, the
      // integer rrf_k case expects 60.0, which is also the default.
      EXPECT_NE(c, Config{});
      tc.check(c);
    }
  }
}

TEST_F(ConfigLoad, ConfigPathAndLayers) {
  home_file("config.toml", "port = 1111\n");
  // --config naming a missing file: defaults, even with env and default files present.
  ::setenv("QUORVANEL__PORT", "2222", 1);
  // A missing --config file forces the defaults and ignores both QUORVANEL__PORT (2222) and the
  // home file (1111).
  EXPECT_EQ(Config::load(std::nullopt, std::string("missing.toml")).port, 9092);
  // --config naming a valid file: it applies, the env on top, default files ignored.
  const auto given = cwd_.write("given.json", R"({"port": 3333, "db_dir": "/data"})");
  Config c = Config::load(std::nullopt, given.string());
  // The environment's 2222 beats the given file's 3333, while the file's db_dir still applies.
  EXPECT_EQ(c.port, 2222);
  EXPECT_EQ(c.db_dir, "/data");
  ::unsetenv("QUORVANEL__PORT");
  EXPECT_EQ(Config::load(std::nullopt, given.string()).port, 3333);
  // A path without its extension is found with one appended.
  EXPECT_EQ(Config::load(std::nullopt, (cwd_.path() / "given").string()).port, 3333);
  // The port override wins over everything, also over a fallback.
  EXPECT_EQ(Config::load(9000, given.string()).port, 9000);
  // An override of 0 still applies on fallback, so zero counts as a given port, not as absent.
  EXPECT_EQ(Config::load(0, std::string("missing.toml")).port, 0);
}

TEST_F(ConfigLoad, WorkingDirectoryBeatsHomeAndEnvBeatsBoth) {
  home_file("config.toml", "port = 1111\ndb_dir = \"/home-db\"\n");
  cwd_file("quorvanel.json", R"({"port": 2222})");
  Config c = Config::load(std::nullopt, std::nullopt);
  EXPECT_EQ(c.port, 2222);
  // Only the port comes from the working-directory file; db_dir survives from the home file.
  EXPECT_EQ(c.db_dir, "/home-db");  // merged key by key
  ::setenv("QUORVANEL__PORT", "8080", 1);
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt).port, 8080);
  EXPECT_EQ(Config::load(9000, std::nullopt).port, 9000);
  ::setenv("QUORVANEL__PORT", "", 1);
  // An empty value is parsed as the string "", which is not accepted as a port, so the whole load
  // falls back.
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt), Config{});
}

TEST_F(ConfigLoad, NestedSectionsMergeAcrossFiles) {
  home_file("config.yaml",
            "search:\n  rrf_k: 10\n  list_limit: 1\n  embed_batch: 2\n  embed_poll_secs: 3\n"
            "  embed_retry_secs: 4\n");
  cwd_file("quorvanel.toml", "[search]\nrrf_k = 20\n");
  const Config c = Config::load(std::nullopt, std::nullopt);
  // The working-directory rrf_k wins, while the other keys come from the home YAML. The merged
  // table is therefore complete, although the TOML file alone would be incomplete.
  EXPECT_EQ(c.search.rrf_k, 20.0);
  EXPECT_EQ(c.search.embed_batch, 2u);
}

TEST_F(ConfigLoad, EnvironmentVariables) {
  ::setenv("QUORVANEL__SEARCH__RRF_K", "30", 1);
  // An environment-only search table holding just rrf_k is incomplete, so the load falls back.
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt), Config{});  // search section incomplete
  ::unsetenv("QUORVANEL__SEARCH__RRF_K");

  ::setenv("QUORVANEL__EMBEDDING__REMOTE__URL", "http://h:11434", 1);
  Config c = Config::load(std::nullopt, std::nullopt);
  // A remote URL alone does not select the remote backend; backend must be set as well.
  EXPECT_EQ(c.embedding.backend, EmbeddingBackend::None);
  EXPECT_EQ(c.embedding.model2vec, Model2VecConfig{});
  ::setenv("QUORVANEL__EMBEDDING__BACKEND", "remote", 1);
  c = Config::load(std::nullopt, std::nullopt);
  EXPECT_EQ(c.embedding.backend, EmbeddingBackend::Remote);
  EXPECT_EQ(c.embedding.remote.url, "http://h:11434");
  ::unsetenv("QUORVANEL__EMBEDDING__REMOTE__URL");
  ::unsetenv("QUORVANEL__EMBEDDING__BACKEND");

  ::setenv("quorvanel__knowledge_graph__enabled", "TRUE", 1);
  // The lower-case prefix and key names are accepted, and "TRUE" parses as true.
  EXPECT_TRUE(Config::load(std::nullopt, std::nullopt).knowledge_graph.enabled);
  ::unsetenv("quorvanel__knowledge_graph__enabled");
  ::setenv("QUORVANEL__KNOWLEDGE_GRAPH__ENABLED", "1", 1);
  EXPECT_TRUE(Config::load(std::nullopt, std::nullopt).knowledge_graph.enabled);
  ::setenv("QUORVANEL__KNOWLEDGE_GRAPH__ENABLED", "\xff", 1);
  // A value holding a lone non-UTF-8 byte is not a valid boolean, so the whole load falls back.
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt), Config{});
}

TEST_F(ConfigLoad, MalformedOptionalFileGivesDefaults) {
  home_file("config.toml", "port = 1111\n");
  cwd_file("quorvanel.yaml", "port: [unclosed\n");
  // The malformed working-directory file discards the valid home file as well.
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt), Config{});
}

TEST_F(ConfigLoad, HomeUnsetUsesTmp) {
  ::unsetenv("HOME");
  // HOME is unset only here; TearDown restores it from old_home_.
  EXPECT_EQ(Config{}.data_dir(), std::filesystem::path("/tmp/.quorvanel"));
  EXPECT_EQ(home_dir_or_tmp(), "/tmp");
}

TEST_F(ConfigLoad, DbDirIsVerbatim) {
  cwd_file("quorvanel.toml", "db_dir = \"~/data\"\n");
  // The leading "~" is not expanded.
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt).data_dir(), std::filesystem::path("~/data"));
}

TEST_F(ConfigLoad, InvalidUtf8InAFileIsReplaced) {
  cwd_file("quorvanel.toml",
           "db_dir = \"a\xff"
           "b\"\n");
  // The invalid byte becomes U+FFFD, encoded as its three UTF-8 bytes, and the surrounding text is
  // kept.
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt).db_dir,
            "a\xEF\xBF\xBD"
            "b");
}

// Matching ignores case. A URL containing 11434 or "ollama" maps to Ollama, and one containing
// "anthropic" maps to Anthropic. Anything else, including the empty string, maps to OpenAI.
TEST(RemoteVendorDetect, SubstringRules) {
  const struct {
    const char* url;
    RemoteVendor want;
  } cases[] = {
      {"http://127.0.0.1:11434", RemoteVendor::Ollama},
      {"https://example.com:11434/v1", RemoteVendor::Ollama},
      {"https://My-OLLAMA-box/v1", RemoteVendor::Ollama},
      {"https://api.Anthropic.com", RemoteVendor::Anthropic},
      {"https://proxy.example/anthropic/v1", RemoteVendor::Anthropic},
      {"https://api.openai.com/v1", RemoteVendor::OpenAI},
      {"", RemoteVendor::OpenAI},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_vendor(c.url), c.want) << c.url;
}

TEST(DefaultEndpoint, IsAnHttpsUrlOf21Characters) {
  EXPECT_EQ(default_hf_endpoint().size(), 21u);
  EXPECT_EQ(default_hf_endpoint().rfind("https://", 0), 0u);
}

TEST(EnvValueParsing, Kinds) {
  // Boolean words match without regard to case.
  EXPECT_EQ(loader::parse_env_value("True"), json(true));
  EXPECT_EQ(loader::parse_env_value("false"), json(false));
  EXPECT_EQ(loader::parse_env_value("42"), json(42));
  EXPECT_EQ(loader::parse_env_value("-7"), json(-7));
  EXPECT_EQ(loader::parse_env_value("+7"), json(7));
  EXPECT_EQ(loader::parse_env_value("1.5"), json(1.5));
  // Only plain signed integers and decimals become numbers; "1,2", "yes" and the empty string stay
  // strings.
  EXPECT_EQ(loader::parse_env_value("1,2"), json("1,2"));
  EXPECT_EQ(loader::parse_env_value(""), json(""));
  EXPECT_EQ(loader::parse_env_value("yes"), json("yes"));
  // This value is too large for any 64-bit integer, so it becomes a double.
  EXPECT_EQ(loader::parse_env_value("99999999999999999999"), json(99999999999999999999.0));
}

TEST(Formats, EveryFormatReadsTheSameTree) {
  const json want = {{"port", 8080}, {"search", {{"rrf_k", 1.5}, {"list_limit", 3}}}, {"db_dir", "/d"}};
  EXPECT_EQ(formats::parse_toml("port = 8080\ndb_dir = \"/d\"\n[search]\nrrf_k = 1.5\nlist_limit = 3\n"), want);
  EXPECT_EQ(formats::parse_yaml("port: 8080\ndb_dir: /d\nsearch:\n  rrf_k: 1.5\n  list_limit: 3\n"), want);
  EXPECT_EQ(formats::parse_json(R"({"port":8080,"db_dir":"/d","search":{"rrf_k":1.5,"list_limit":3}})"), want);
  // JSON5 allows comments, unquoted keys, single quotes, hex numbers and trailing commas.
  EXPECT_EQ(formats::parse_json5("// c\n{port: 8080, db_dir: '/d', search: {rrf_k: 1.5, list_limit: 0x3,},}"), want);
  // The RON struct name is dropped, and Some("/d") unwraps to its string under implicit_some.
  EXPECT_EQ(formats::parse_ron("#![enable(implicit_some)]\nConfig(port: 8080, db_dir: Some(\"/d\"), "
                               "search: (rrf_k: 1.5, list_limit: 3))"),
            want);
  const json ini = formats::parse_ini("port = 8080\n; comment\n[search]\nlist_limit = 3\n");
  // INI values always stay strings, unlike the typed formats.
  EXPECT_EQ(ini, json({{"port", "8080"}, {"search", {{"list_limit", "3"}}}}));
  // A quoted YAML scalar stays a string, ~ becomes null, and 0x10 is read as the integer 16.
  EXPECT_EQ(formats::parse_yaml("a: '5'\nb: ~\nc: 0x10\n"), json({{"a", "5"}, {"b", nullptr}, {"c", 16}}));
  EXPECT_THROW(formats::parse_json5("{a: }"), std::runtime_error);
  EXPECT_THROW(formats::parse_ron("(a: 1"), std::runtime_error);
  EXPECT_THROW(formats::parse_ini("[broken\n"), std::runtime_error);
  // parse_json rejects a top-level array, not only malformed text.
  EXPECT_THROW(formats::parse_json("[1]"), std::runtime_error);
}

}  // namespace
}  // namespace quorvanel::config
