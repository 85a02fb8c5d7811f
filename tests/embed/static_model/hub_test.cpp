/*
 * Tests that models are fetched from a fake hub server into an on-disk cache with refs, snapshot
 * symlinks and content-named blobs, and are then loaded from that cache with no network or in
 * offline mode. HubEnvironment points every hub environment variable at the fake server and a
 * temporary cache before any load. The tests also cover the authorization header, redirects to a
 * second host, error messages for missing repositories and files and for network or offline
 * failures, rejection of a commit name that climbs out of the cache, and how Settings reads the
 * environment.
 */
#include "embed/static_model/hub.h"

#include <gtest/gtest.h>

#include "embed/static_model/fixture.h"
#include "embed/static_model/static_model.h"
#include "util/error.h"

namespace quorvanel::embed::static_model {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::static_model::f32;
using testing::static_model::FakeHub;
using testing::static_model::FakeServer;
using testing::static_model::HttpRequest;
using testing::static_model::HttpResponse;
using testing::static_model::safetensors;
using testing::static_model::ScopedEnv;
using testing::static_model::wordpiece_tokenizer;

const char* kToken = "hf_secret_token_value";

// Embedding rows are [UNK]=(9,9), cat=(1,2) and dog=(3,4), with normalisation off, so a pooled
// result stays the plain mean of known rows.
std::map<std::string, std::string> tiny_model_files() {
  return {{"config.json", R"({"normalize": false})"},
          {"tokenizer.json", wordpiece_tokenizer({"[UNK]", "cat", "dog"}).dump()},
          {"model.safetensors", safetensors({{"embeddings", "F32", {3, 2}, f32({9, 9, 1, 2, 3, 4})}})}};
}

// Points every hub setting at the test: the fake hub, a cache below `tmp`, the token.
struct HubEnvironment {
  // The endpoint is given a trailing slash, and the request paths checked later still begin with a
  // single slash. The std::nullopt entries are the other cache, token and offline variables read
  // by Settings, so none of them leaks in from the outer environment.
  HubEnvironment(const TempDir& tmp, const std::string& endpoint)
      : endpoint("HF_ENDPOINT", endpoint + "/"),
        home("HF_HOME", (tmp.path() / "hf").string()),
        cache("HF_HUB_CACHE", std::nullopt),
        old_cache("HUGGINGFACE_HUB_CACHE", std::nullopt),
        token("HF_TOKEN", kToken),
        old_token("HUGGING_FACE_HUB_TOKEN", std::nullopt),
        offline("HF_HUB_OFFLINE", std::nullopt) {}
  ScopedEnv endpoint, home, cache, old_cache, token, old_token, offline;
};

TEST(Hub, DownloadsIntoTheSharedCacheLayoutThenLoadsOffline) {
  TempDir tmp;
  FakeHub hub({{"org/tiny", tiny_model_files()}});
  HubEnvironment env(tmp, hub.url());

  // "dog cat" pools (3,4) and (1,2) into their mean (2,3).
  const StaticModel m = StaticModel::from_pretrained("org/tiny");
  EXPECT_EQ(m.encode("dog cat"), (std::vector<float>{2, 3}));

  // With only HF_HOME set, the cache root is HF_HOME/hub and the repo folder is "models--" plus
  // the id with "/" turned into "--".
  const fs::path repo = tmp.path() / "hf/hub/models--org--tiny";
  // refs/main holds the commit the hub reported, which later loads use to find the snapshot.
  EXPECT_EQ(testing::read_file(repo / "refs/main"), FakeHub::kCommit);
  for (const auto& [name, content] : tiny_model_files()) {
    const fs::path snapshot = repo / "snapshots" / FakeHub::kCommit / name;
    ASSERT_TRUE(fs::is_symlink(snapshot)) << name;
    // Each snapshot entry is a relative symlink two levels up into blobs, and the blob is named by
    // the file's ETag, so equal contents share one blob.
    EXPECT_EQ(fs::read_symlink(snapshot), fs::path("../../blobs/" + FakeHub::etag_of(content))) << name;
    EXPECT_EQ(testing::read_file(snapshot), content) << name;
  }
  const auto requests = hub.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    // Every request uses the resolve/main route and carries the token as a bearer header.
    EXPECT_EQ(r.path.rfind("/org/tiny/resolve/main/", 0), 0u) << r.path;
    EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kToken) << r.path;
  }
  // The blobs folder must not be empty, and no name may still carry the ".incomplete" suffix of an
  // unfinished download.
  EXPECT_EQ(fs::directory_iterator(repo / "blobs") == fs::directory_iterator(), false);
  for (const auto& entry : fs::directory_iterator(repo / "blobs"))
    EXPECT_EQ(entry.path().filename().string().find(".incomplete"), std::string::npos) << entry.path();

  // The cache now answers alone.
  hub.stop();
  // The server is stopped, so this load can succeed only from refs/main and the snapshot.
  EXPECT_EQ(StaticModel::from_pretrained("org/tiny").encode("cat"), (std::vector<float>{1, 2}));
  ScopedEnv offline("HF_HUB_OFFLINE", "1");
  // Offline mode set to "1" also loads from the cache alone.
  EXPECT_EQ(StaticModel::from_pretrained("org/tiny").encode("dog"), (std::vector<float>{3, 4}));
}

TEST(Hub, FollowsStorageRedirectsWithoutSendingTheToken) {
  TempDir tmp;
  const std::string weights = tiny_model_files().at("model.safetensors");
  // A second server that returns the weights to any request. Its request log shows whether the
  // token crossed to another host.
  FakeServer storage([&](const HttpRequest&) { return HttpResponse{200, {}, weights}; });
  FakeHub hub({{"org/tiny", tiny_model_files()}});
  // The hub answers for model.safetensors with a redirect to the storage server.
  hub.redirect("model.safetensors", storage.url());
  HubEnvironment env(tmp, hub.url());

  EXPECT_EQ(StaticModel::from_pretrained("org/tiny").dim(), 2u);
  const auto stored = storage.requests();
  // Exactly one GET reaches storage, and it has no authorization header even though the hub
  // requests carried one.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].method, "GET");
  EXPECT_EQ(stored[0].headers.count("authorization"), 0u) << "the token went to another host";
  // The redirected content still ends up at the usual snapshot path.
  EXPECT_EQ(
      testing::read_file(tmp.path() / "hf/hub/models--org--tiny/snapshots" / FakeHub::kCommit / "model.safetensors"),
      weights);
}

TEST(Hub, FailuresNameTheFileAndStatusButNeverTheToken) {
  TempDir tmp;
  auto files = tiny_model_files();
  // The repository exists but lacks tokenizer.json, so config.json downloads and the next file
  // fails.
  files.erase("tokenizer.json");
  FakeHub hub({{"org/partial", files}});
  HubEnvironment env(tmp, hub.url());
  // Each message names the file, the repository, the HTTP status, the hub's error kind and the
  // full URL. The first file requested is config.json, so an absent repository fails there.
  const struct {
    const char* id;
    std::string repo;
    std::string message;
  } cases[] = {
      {"no such repository", "org/absent",
       "failed to download config.json of org/absent: HTTP status 404 (RepoNotFound) for " + hub.url() +
           "/org/absent/resolve/main/config.json"},
      {"no such file", "org/partial",
       "failed to download tokenizer.json of org/partial: HTTP status 404 (EntryNotFound) for " + hub.url() +
           "/org/partial/resolve/main/tokenizer.json"},
  };
  for (const auto& c : cases) {
    try {
      StaticModel::from_pretrained(c.repo);
      ADD_FAILURE() << c.id << ": loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.id;
      // The token must not appear in any failure message.
      EXPECT_EQ(e.message().find(kToken), std::string::npos) << c.id;
    }
  }

  // With the server gone, the failure reads as a failed request to the URL rather than as an HTTP
  // status.
  hub.stop();
  try {
    StaticModel::from_pretrained("org/absent");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("request to " + hub.url() + "/org/absent/resolve/main/config.json failed"),
              std::string::npos)
        << e.message();
  }
  // Offline mode given as "true" fails for a repository that is not cached, and the message names
  // the variable.
  ScopedEnv offline("HF_HUB_OFFLINE", "true");
  try {
    StaticModel::from_pretrained("org/absent");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("HF_HUB_OFFLINE is set"), std::string::npos) << e.message();
  }
}

TEST(Hub, RefusesCommitNamesThatWouldLeaveTheCache) {
  TempDir tmp;
  FakeServer evil([](const HttpRequest&) {
    // Every response claims a commit name made of parent-directory steps, with an ETag and a tiny
    // body.
    return HttpResponse{200, {{"X-Repo-Commit", "../../../escaped"}, {"ETag", "\"abc\""}}, "{}"};
  });
  HubEnvironment env(tmp, evil.url());
  try {
    StaticModel::from_pretrained("org/tiny");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("names an unusable commit or ETag"), std::string::npos) << e.message();
  }
  // Besides the error, nothing named "escaped" may appear directly under the temporary folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
}

TEST(Hub, SettingsFollowTheHuggingFaceVariables) {
  TempDir tmp;
  // Only XDG_CACHE_HOME points anywhere, so the cache and token fall back under it. Offline is
  // "no", which must read as false.
  ScopedEnv endpoint("HF_ENDPOINT", std::nullopt), home("HF_HOME", std::nullopt),
      xdg("XDG_CACHE_HOME", (tmp.path() / "xdg").string()), cache("HF_HUB_CACHE", std::nullopt),
      old_cache("HUGGINGFACE_HUB_CACHE", std::nullopt), token("HF_TOKEN", std::nullopt),
      old_token("HUGGING_FACE_HUB_TOKEN", std::nullopt), token_path("HF_TOKEN_PATH", std::nullopt),
      offline("HF_HUB_OFFLINE", "no");
  // A token file padded with blanks and a newline, which Settings must trim.
  tmp.write("xdg/huggingface/token", "  from-file\n");
  hub::Settings s = hub::Settings::from_environment();
  // With HF_ENDPOINT unset, the public hub address is the default.
  EXPECT_EQ(s.endpoint, "https://huggingface.co");
  EXPECT_EQ(s.cache_dir, tmp.path() / "xdg/huggingface/hub");
  EXPECT_EQ(s.token, "from-file");
  EXPECT_FALSE(s.offline);

  // An explicit HF_HUB_CACHE replaces the XDG fallback, and HF_TOKEN wins over the token file.
  // Offline "ON" must read as true, so case is ignored.
  ScopedEnv explicit_cache("HF_HUB_CACHE", (tmp.path() / "elsewhere").string()), env_token("HF_TOKEN", " t2 "),
      on("HF_HUB_OFFLINE", "ON");
  s = hub::Settings::from_environment();
  EXPECT_EQ(s.cache_dir, tmp.path() / "elsewhere");
  // The environment token is trimmed like the file token.
  EXPECT_EQ(s.token, "t2");
  EXPECT_TRUE(s.offline);
  // repo_folder builds the folder under the explicit cache using the same "models--" layout.
  EXPECT_EQ(hub::repo_folder(s, "minishlab/potion-base-8M"),
            tmp.path() / "elsewhere/models--minishlab--potion-base-8M");
}

}  // namespace
}  // namespace quorvanel::embed::static_model
