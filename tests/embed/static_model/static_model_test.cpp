/*
 * Tests StaticModel end to end over model folders written by the fixture helpers. Loading checks
 * each supported layout and validates the embedding matrix and the optional mapping and weights
 * tensors against the tokenizer's ids. encode mean-pools the rows of known tokens and normalises
 * to unit length unless the config says otherwise. Other tests cover the token cap and the cut on
 * long text, batch order, and concurrent use of one model.
 */
#include "embed/static_model/static_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "embed/static_model/fixture.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::static_model::f16;
using testing::static_model::f32;
using testing::static_model::le_bytes;
using testing::static_model::safetensors;
using testing::static_model::Tensor;
using testing::static_model::wordpiece_tokenizer;
using testing::static_model::write_model;
using Vec = std::vector<float>;

const std::vector<std::string> kVocab = {"[PAD]", "[UNK]", "hello", "world", "##s", "cat", "!"};
// One row per token; the [UNK] row would show if unknown tokens were pooled.
const Vec kRows = {0, 0, 9, 9, 1, 0, 0, 1, 2, 2, 3, 4, -1, 1};

// Builds the 7x2 matrix under a chosen tensor name, because each layout looks for a different
// name.
std::string matrix(const std::string& name = "embeddings") { return safetensors({{name, "F32", {7, 2}, f32(kRows)}}); }

void expect_near(const Vec& actual, const Vec& expected, const std::string& id) {
  ASSERT_EQ(actual.size(), expected.size()) << id;
  // Sizes are asserted first so the element loop never reads past the shorter vector.
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << id << " [" << i << "]";
}

TEST(StaticModel, LoadsEachFolderLayout) {
  const json tok = wordpiece_tokenizer(kVocab);
  const json no_flag = json::object();
  // Each case writes one folder layout and names the path to load. The matrix name changes with
  // the layout: "embeddings", "embedding.weight" or "0".
  const struct {
    const char* id;
    std::function<void(const TempDir&)> build;
    std::string load_from;
  } cases[] = {
      {"model2vec", [&](const TempDir& t) { write_model(t, "m", tok, matrix()); }, "m"},
      {"sentence-transformers",
       [&](const TempDir& t) {
         // The sentence-transformers layout has no normalize flag, and it must still normalise.
         write_model(t, "m", tok, matrix("embedding.weight"), no_flag, "config_sentence_transformers.json");
       },
       "m"},
      {"sentence-transformers with subfolder",
       [&](const TempDir& t) {
         t.write("m/config_sentence_transformers.json", "{}");
         t.write("m/0_StaticEmbedding/tokenizer.json", tok.dump());
         t.write("m/0_StaticEmbedding/model.safetensors", matrix("embedding.weight"));
       },
       "m"},
      {"the subfolder itself",
       [&](const TempDir& t) {
         t.write("m/config_sentence_transformers.json", "{}");
         t.write("m/0_StaticEmbedding/tokenizer.json", tok.dump());
         t.write("m/0_StaticEmbedding/model.safetensors", matrix("0"));
       },
       "m/0_StaticEmbedding/"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.build(tmp);
    const StaticModel m = StaticModel::from_pretrained((tmp.path() / c.load_from).string());
    EXPECT_EQ(m.dim(), 2u) << c.id;
    EXPECT_TRUE(m.normalize()) << c.id;
    // "cat" is row (3,4), whose length is 5, so normalising gives (0.6,0.8).
    expect_near(m.encode("cat"), {0.6f, 0.8f}, c.id);
  }
}

TEST(StaticModel, LayoutOrderAndTheNoLayoutMessage) {
  TempDir tmp;
  write_model(tmp, "m", wordpiece_tokenizer(kVocab), matrix(), {{"normalize", false}});
  // Both config files exist with opposite flags. The unnormalised (3,4) result shows that
  // config.json is read first.
  tmp.write("m/config_sentence_transformers.json", R"({"normalize": true})");
  expect_near(StaticModel::from_folder(tmp.path() / "m").encode("cat"), {3, 4}, "config.json comes first");

  // A folder with model files but neither config file and no subfolder matches no layout.
  tmp.write("bare/tokenizer.json", "{}");
  tmp.write("bare/model.safetensors", "");
  const std::string folder = (tmp.path() / "bare").string();
  try {
    StaticModel::from_pretrained(folder);
    FAIL();
  } catch (const Error& e) {
    // The message quotes the folder and lists the three layouts in the order they are tried.
    EXPECT_EQ(e.message(), "no valid model layout found in \"" + folder +
                               "\". Tried: model2vec (config.json), sentence-transformers "
                               "(config_sentence_transformers.json), and 0_StaticEmbedding subfolder.");
  }
}

TEST(StaticModel, MeanPoolsKnownTokensAndNormalisesWhenAsked) {
  const struct {
    const char* id;
    std::string text;
    Vec raw;  // config normalize false
  } cases[] = {
      {"two words", "Hello world", {0.5f, 0.5f}},
      {"subword", "cats", {2.5f, 3.0f}},
      {"unknown tokens are dropped", "hello xyz", {1, 0}},
      {"only unknown tokens", "xyz", {0, 0}},
      {"empty", "", {0, 0}},
      {"invalid UTF-8 reads as a replacement character", "hello \xff\xfe", {1, 0}},
  };
  // The configs cover false, true, a missing flag and a non-boolean string. Only a literal false
  // turns normalisation off.
  for (const json& config :
       {json{{"normalize", false}}, json{{"normalize", true}}, json::object(), json{{"normalize", "yes"}}}) {
    TempDir tmp;
    write_model(tmp, "", wordpiece_tokenizer(kVocab), matrix(), config);
    const StaticModel m = StaticModel::from_folder(tmp.path());
    const bool normalise = !(config.contains("normalize") && config["normalize"] == false);
    EXPECT_EQ(m.normalize(), normalise) << config.dump();
    for (const auto& c : cases) {
      Vec expected = c.raw;
      const float n = std::hypot(expected[0], expected[1]);
      // Zero vectors from empty or all-unknown text are left as they are rather than divided by a
      // zero length.
      if (normalise && n > 0)
        for (float& x : expected) x /= n;
      expect_near(m.encode(c.text), expected, std::string(c.id) + " " + config.dump());
    }
  }
}

TEST(StaticModel, WeightsAndMappingScaleAndRedirectRows) {
  // Tokens a, b, c share two rows: mapping [0, 0, 1], weights [1, 2, 0.5].
  const json tok = {{"model", {{"type", "WordPiece"}, {"vocab", {{"a", 0}, {"b", 1}, {"c", 2}}}}},
                    {"pre_tokenizer", {{"type", "WhitespaceSplit"}}}};
  const struct {
    const char* id;
    std::vector<Tensor> tensors;
  } cases[] = {
      {"F32, I64 mapping",
       {{"embeddings", "F32", {2, 2}, f32({2, 0, 0, 4})},
        {"mapping", "I64", {3}, le_bytes(std::vector<std::int64_t>{0, 0, 1})},
        {"weights", "F32", {3}, f32({1, 2, 0.5f})}}},
      {"F16, I32 mapping, F16 weights",
       {{"embeddings", "F16", {2, 2}, f16({2, 0, 0, 4})},
        {"mapping", "I32", {3}, le_bytes(std::vector<std::int32_t>{0, 0, 1})},
        {"weights", "F16", {3}, f16({1, 2, 0.5f})}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_model(tmp, "", tok, safetensors(c.tensors), {{"normalize", false}});
    const StaticModel m = StaticModel::from_folder(tmp.path());
    expect_near(m.encode("a c"), {1, 1}, c.id);  // (E0 * 1 + E1 * 0.5) / 2
    expect_near(m.encode("b"), {4, 0}, c.id);
    // With E0=(2,0) and E1=(0,4), "c c b" sums (0,2), (0,2) and (4,0) to (4,4), then divides by 3
    // tokens.
    expect_near(m.encode("c c b"), {4.0f / 3, 4.0f / 3}, c.id);
  }

  TempDir tmp;
  write_model(
      tmp, "", tok,
      safetensors({{"embeddings", "F32", {3, 2}, f32({1, 0, 0, 1, 1, 1})}, {"weights", "F32", {3}, f32({3, 1, 1})}}),
      {{"normalize", false}});
  // Without a mapping, token i uses row i with its own weight: (1,0)*3 plus (0,1)*1, over 2
  // tokens, gives (1.5,0.5).
  expect_near(StaticModel::from_folder(tmp.path()).encode("a b"), {1.5f, 0.5f}, "weights without mapping");
}

TEST(StaticModel, KeepsAtMost512TokensAndCutsHugeTextsFirst) {
  TempDir tmp;
  write_model(tmp, "", wordpiece_tokenizer(kVocab), matrix(), {{"normalize", false}});
  const StaticModel m = StaticModel::from_folder(tmp.path());

  const std::string bangs = std::string(512, '!') + " cat";
  // 512 "!" tokens and "cat" make 513, and the default cap keeps the first 512.
  EXPECT_EQ(m.token_ids(bangs).size(), 512u);
  // Only "!" rows, (-1,1), are pooled, so the cut dropped "cat".
  expect_near(m.encode(bangs), {-1, 1}, "the 513th token is not pooled");
  // A cap of 0 keeps every token.
  EXPECT_EQ(m.token_ids(bangs, 0).size(), 513u);

  // The median token is 5 characters long, so only the first 2560 characters are
  // tokenized: 426 whole "hello " and a cut "hell", which is unknown.
  std::string hellos;
  for (int i = 0; i < 600; ++i) hellos += "hello ";
  EXPECT_EQ(m.token_ids(hellos).size(), 426u);
}

TEST(StaticModel, BatchesMatchSingleEncodingsInOrder) {
  TempDir tmp;
  write_model(tmp, "", wordpiece_tokenizer(kVocab), matrix());
  const StaticModel m = StaticModel::from_folder(tmp.path());
  const std::vector<std::string> texts = {"cat", "", "hello world", "cats!", "xyz"};
  // Batch sizes of 1 and 2 split the five texts into several batches, and the default size fits
  // them in one. Each result must equal the single encoding at the same index.
  for (std::size_t batch : {std::size_t{1}, std::size_t{2}, kDefaultBatchSize}) {
    const auto vectors = m.encode_batch(texts, kDefaultMaxTokens, batch);
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], m.encode(texts[i])) << batch << " " << i;
  }
  // An empty batch returns an empty list.
  EXPECT_TRUE(m.encode_batch({}).empty());
}

TEST(StaticModel, EncodesConcurrentlyWithSharedRegexes) {
  // A regex pre-tokenizer, so the threads share compiled Oniguruma patterns.
  json tok = wordpiece_tokenizer(kVocab);
  tok["pre_tokenizer"] = {
      {"type", "Split"}, {"pattern", {{"Regex", R"(\w+|[^\w\s]+)"}}}, {"behavior", "Removed"}, {"invert", true}};
  TempDir tmp;
  write_model(tmp, "", tok, matrix());
  const StaticModel m = StaticModel::from_folder(tmp.path());
  const std::vector<std::string> texts = {"hello world!", "cats cat", "world hello world", "!!"};
  std::vector<Vec> expected;
  for (const auto& t : texts) expected.push_back(m.encode(t));
  // Eight threads each encode 500 times on one shared model and count any result that differs from
  // the single-thread answer.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (m.encode(texts[i % texts.size()]) != expected[i % texts.size()]) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(StaticModel, RefusesTensorsThatDoNotFitTheTokenizer) {
  // Each case breaks one rule of fitting the tokenizer: too few rows for the ids, a mapping or
  // weights tensor shorter than the vocabulary, mapping values outside the rows, a float mapping,
  // no matrix under any accepted name, a matrix that is not 2-D, an integer matrix, or a config
  // that is not JSON.
  const json tok = wordpiece_tokenizer(kVocab);  // ids 0..6
  const auto i64 = [](std::vector<std::int64_t> v) { return le_bytes(v); };
  const struct {
    const char* id;
    std::vector<Tensor> tensors;
    std::string config;
    const char* message;
  } cases[] = {
      {"too few rows",
       {{"embeddings", "F32", {3, 2}, f32({1, 2, 3, 4, 5, 6})}},
       "{}",
       "has 3 rows but the tokenizer has token ids up to 6"},
      {"mapping too short",
       {{"embeddings", "F32", {1, 1}, f32({1})}, {"mapping", "I64", {3}, i64({0, 0, 0})}},
       "{}",
       "tensor mapping in"},
      {"mapping past the rows",
       {{"embeddings", "F32", {1, 1}, f32({1})}, {"mapping", "I64", {7}, i64({0, 0, 0, 0, 0, 0, 1})}},
       "{}",
       "names row 1, but the embedding matrix has 1 rows"},
      {"negative mapping",
       {{"embeddings", "F32", {1, 1}, f32({1})}, {"mapping", "I64", {7}, i64({0, 0, 0, -1, 0, 0, 0})}},
       "{}",
       "names row -1"},
      {"float mapping",
       {{"embeddings", "F32", {1, 1}, f32({1})}, {"mapping", "F32", {7}, f32({0, 0, 0, 0, 0, 0, 0})}},
       "{}",
       "expected an integer type"},
      {"weights too short",
       {{"embeddings", "F32", {7, 2}, f32(kRows)}, {"weights", "F32", {2}, f32({1, 1})}},
       "{}",
       "tensor weights in"},
      {"no matrix",
       {{"weights", "F32", {7}, f32({1, 1, 1, 1, 1, 1, 1})}},
       "{}",
       "has no embedding tensor (\"embeddings\", \"0\" or \"embedding.weight\")"},
      {"matrix of rank 1", {{"embeddings", "F32", {14}, f32(kRows)}}, "{}", "has 1 dimensions, expected 2"},
      {"integer matrix",
       {{"embeddings", "I8", {7, 2}, std::string(14, '\1')}},
       "{}",
       "tensor embeddings has dtype I8, expected F32, F16, BF16 or F64"},
      {"config not JSON", {{"embeddings", "F32", {7, 2}, f32(kRows)}}, "{normalize", "failed to parse"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_model(tmp, "", tok, safetensors(c.tensors));
    // config.json is overwritten after write_model, so each case controls the exact config text.
    tmp.write("config.json", c.config);
    try {
      StaticModel::from_folder(tmp.path());
      ADD_FAILURE() << c.id << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.id << ": " << e.message();
    }
  }
}

}  // namespace
}  // namespace quorvanel::embed::static_model
