/*
 * Tests Model2VecEmbed::create against tiny local models built by the fixture helpers. It checks
 * the vectors produced, the info and warning lines logged under kTarget, the size walk done by
 * measure_model_size, the error wrapping on load failure, and the fallback from the default
 * location to a hub download. ScopedEnv pins the hub-related variables so that any download goes
 * to a local fake or fails at once, and its cache lands inside the temporary directory.
 */
#include "embed/model2vec_embed.h"

#include <gtest/gtest.h>

#include <regex>

#include "embed/static_model/fixture.h"
#include "util/error.h"

namespace quorvanel::embed {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::static_model::f32;
using testing::static_model::FakeHub;
using testing::static_model::LogCapture;
using testing::static_model::safetensors;
using testing::static_model::ScopedEnv;
using testing::static_model::wordpiece_tokenizer;
using testing::static_model::write_model;

// The logger name whose records LogCapture collects.
constexpr const char* kTarget = "quorvanel::embed::model2vec_embed";
// 1024 × 1024 bytes.
constexpr std::uintmax_t kMiB = 1'048'576;

config::EmbeddingConfig local(const std::string& path) {
  config::EmbeddingConfig c;
  c.backend = config::EmbeddingBackend::Model2Vec;
  c.model2vec.model2vec_path = path;
  return c;
}

// Row order follows the vocabulary. "cat" maps to (3,4,0), which normalises to (0.6,0.8,0) because
// its length is 5. "dog" maps to (0,0,2), which becomes (0,0,1).
void write_tiny_model(const TempDir& tmp, const std::string& dir) {
  write_model(tmp, dir, wordpiece_tokenizer({"[UNK]", "cat", "dog", "."}),
              safetensors({{"embeddings", "F32", {4, 3}, f32({9, 9, 9, 3, 4, 0, 0, 0, 2, 1, 0, 0})}}));
}

TEST(Model2VecEmbed, ModelPathGivesAWorkingEmbedderAndLogsTheLoad) {
  TempDir tmp;
  write_tiny_model(tmp, "m");
  const std::string path = (tmp.path() / "m").string();
  LogCapture logs(kTarget);

  const EmbedderHandle e = Model2VecEmbed::create(local(path));
  EXPECT_STREQ(e->variant(), "Model2Vec");
  EXPECT_EQ(e->embed_one("cat"), (std::vector<float>{0.6f, 0.8f, 0.0f}));
  const auto batch = e->embed_batch({"dog", "", "cat"});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], (std::vector<float>{0, 0, 1}));
  // Empty text gives an all-zero vector instead of normalising a zero-length one.
  EXPECT_EQ(batch[1], (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(batch[2], e->embed_one("cat"));
  EXPECT_TRUE(e->embed_batch({}).empty());

  const auto info = logs.texts(spdlog::level::info);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "model2vec: model size ~0MB");
  EXPECT_EQ(info[1], "model2vec: loading " + path + " (~0MB) ...");
  // The load time is logged with one decimal place, so the check matches it by pattern.
  EXPECT_TRUE(std::regex_match(info[2], std::regex("Model2Vec loaded: " + path + R"( \(3d\) in \d+\.\ds)"))) << info[2];
  EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());
}

TEST(Model2VecEmbed, WithInfoOffNothingIsLoggedBelowWarn) {
  TempDir tmp;
  write_tiny_model(tmp, "m");
  LogCapture logs(kTarget);
  logs.set_level(spdlog::level::warn);
  EXPECT_EQ(Model2VecEmbed::create(local((tmp.path() / "m").string()))->embed_one("dog").size(), 3u);
  EXPECT_TRUE(logs.records().empty());
}

// 2048 MB is the limit: exactly 2048 logs no warning, 2049 logs one, and the model loads in both
// cases.
TEST(Model2VecEmbed, WarnsOnlyAbove2048MegabytesAndLoadsAnyway) {
  for (const std::uintmax_t mb : {std::uintmax_t{2048}, std::uintmax_t{2049}}) {
    TempDir tmp;
    write_tiny_model(tmp, "m");
    const std::string path = (tmp.path() / "m").string();
    // Sparse files: the length counts, not the blocks on disk. The model's own few
    // hundred bytes stay below one more megabyte.
    fs::resize_file(tmp.write("m/big.bin", ""), (mb - 1) * kMiB);
    // This file sits in a subdirectory, so the total only reaches mb megabytes if nested folders
    // are walked.
    fs::resize_file(tmp.write("m/sub/more.bin", ""), kMiB);
    LogCapture logs(kTarget);
    EXPECT_EQ(Model2VecEmbed::create(local(path))->embed_one("cat").size(), 3u) << mb;
    const auto warn = logs.texts(spdlog::level::warn);
    if (mb == 2048) {
      EXPECT_TRUE(warn.empty()) << warn.front();
    } else {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0], "model2vec: model at " + path +
                             " is 2049MB \xE2\x80\x94 may cause OOM. Consider using a smaller model.");
    }
    // The size is logged in whole megabytes, so the model's extra few hundred bytes do not move it
    // past mb.
    EXPECT_EQ(logs.texts(spdlog::level::info).at(0), "model2vec: model size ~" + std::to_string(mb) + "MB");
  }
}

TEST(Model2VecEmbed, SizeWalksRegularFilesWithoutFollowingLinks) {
  TempDir tmp;
  tmp.write("d/a.bin", std::string(1000, 'a'));
  tmp.write("d/nested/b.bin", std::string(24, 'b'));
  tmp.write("outside.bin", std::string(5000, 'o'));
  fs::create_symlink(tmp.path() / "outside.bin", tmp.path() / "d/link.bin");
  fs::create_directory_symlink(tmp.path(), tmp.path() / "d/loop");
  // Only a.bin (1000) and b.bin (24) count, giving 1024. The file link and the directory link back
  // to tmp are not followed.
  EXPECT_EQ(measure_model_size((tmp.path() / "d").string()), 1024u);
  EXPECT_EQ(measure_model_size((tmp.path() / "outside.bin").string()), 5000u);
  // A path naming a single file gives that file's size; a missing path gives 0 instead of an
  // error.
  EXPECT_EQ(measure_model_size((tmp.path() / "absent").string()), 0u);
}

TEST(Model2VecEmbed, LoadFailuresAreWrappedWithTheLocation) {
  TempDir tmp;
  tmp.write("bare/tokenizer.json", "{}");
  tmp.write("bare/model.safetensors", "");
  const std::string bare = (tmp.path() / "bare").string();
  try {
    // A tokenizer and an empty safetensors file without any config file match none of the three
    // layouts, so the inner error comes back prefixed with the model path.
    Model2VecEmbed::create(local(bare));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to load model2vec model from " + bare + ": no valid model layout found in \"" +
                               bare +
                               "\". Tried: model2vec (config.json), sentence-transformers "
                               "(config_sentence_transformers.json), and 0_StaticEmbedding subfolder.");
  }
}

TEST(Model2VecEmbed, DefaultLocationThatDoesNotExistIsTriedOnTheHub) {
  TempDir tmp;
  // A port nothing listens on: the hub request fails at once, without network.
  ScopedEnv home("HOME", tmp.path().string()), endpoint("HF_ENDPOINT", "http://127.0.0.1:9"),
      hf_home("HF_HOME", (tmp.path() / "hf").string()), cache("HF_HUB_CACHE", std::nullopt),
      offline("HF_HUB_OFFLINE", std::nullopt);
  const std::string location = (tmp.path() / ".cache/model2vec/bge-small-256d").string();
  // With no model2vec_path set, the location is derived from HOME.
  EXPECT_EQ(default_model2vec_location(), location);
  LogCapture logs(kTarget);
  config::EmbeddingConfig c;
  ASSERT_FALSE(c.model2vec.model2vec_path);
  try {
    Model2VecEmbed::create(c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("Failed to load model2vec model from " + location + ": failed to download ", 0), 0u)
        << e.message();
  }
  // The size line is logged before the download is tried; the location does not exist, so it reads
  // 0MB.
  EXPECT_EQ(logs.texts(spdlog::level::info).at(0), "model2vec: model size ~0MB");
}

TEST(Model2VecEmbed, RepositoryIdIsDownloadedAndLoaded) {
  TempDir tmp;
  write_tiny_model(tmp, "src");
  std::map<std::string, std::string> files;
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
    files[f] = testing::read_file(tmp.path() / "src" / f);
  FakeHub hub({{"someone/tiny-static", files}});
  ScopedEnv endpoint("HF_ENDPOINT", hub.url()), hf_home("HF_HOME", (tmp.path() / "hf").string()),
      cache("HF_HUB_CACHE", std::nullopt), token("HF_TOKEN", std::nullopt), offline("HF_HUB_OFFLINE", std::nullopt);
  const EmbedderHandle e = Model2VecEmbed::create(local("someone/tiny-static"));
  EXPECT_EQ(e->embed_one("dog"), (std::vector<float>{0, 0, 1}));
  // The download fills the hub cache layout under HF_HOME/hub, including the ref for main.
  EXPECT_TRUE(fs::exists(tmp.path() / "hf/hub/models--someone--tiny-static/refs/main"));
}

}  // namespace
}  // namespace quorvanel::embed
