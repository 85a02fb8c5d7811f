/*
 * Runs the built binary's install-model command against a loopback HTTP server that answers the
 * hub's routes, with HOME pointing at a temporary folder. The first test drives one listing
 * through every per-file outcome: skip, download, redirect, short body, HTTP error and failed
 * redirect. It then checks the printed report, the snapshot folder's contents and the request
 * headers. The second test feeds broken listings, cut-off bodies and unwritable paths, and expects
 * status 1 with an Error line. The last two check the working-directory fallback without HOME and
 * the path built by cli::model_snapshot_folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/install_model.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;
using testing::TempDir;

// Siblings mix valid entries with ones the command passes over: an object without rfilename, a
// numeric rfilename and a bare string. modules.json appears only as that bare string, so it is
// reported as not in the repo. README.md is listed but never requested, because it is not a wanted
// file.
const char* kListing = R"({"id": "org/model", "siblings": [
  {"rfilename": "config.json"}, {"rfilename": "tokenizer.json"}, {"rfilename": "model.safetensors"},
  {"rfilename": "tokenizer_config.json"}, {"rfilename": "special_tokens_map.json"}, {"rfilename": "vocab.txt"},
  {"rfilename": "config_sentence_transformers.json"}, {"rfilename": "README.md"},
  {"size": 3}, {"rfilename": 7}, "modules.json"]})";

fs::path snapshot_in(const fs::path& home) { return home / ".cache/huggingface/hub/models--org--model/snapshots/main"; }

TEST(InstallModel, DownloadsSkipsAndReportsEachWantedFile) {
  // Nothing in the test listens on this port, so following the redirect to it fails and the
  // config_sentence_transformers.json line ends in FAILED with the error text in parentheses.
  const std::uint16_t dead_port = testing::free_loopback_port();
  LoopbackHttpServer mirror([&](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/api/models/org/model") return {200, kListing};
    // This body is the same 50-byte size as the local tokenizer.json written below, yet it
    // replaces that file. With config.json (51 bytes, skipped) and tokenizer_config.json (49-byte
    // body, FAILED (empty)), this pins the boundaries: a local file of 51 bytes is kept, one of 50
    // is fetched again, and a 50-byte body is accepted while 49 is not.
    if (r.target == "/org/model/resolve/main/tokenizer.json") return {200, std::string(50, 't')};
    // The hub answers file requests with a redirect to its storage.
    if (r.target == "/org/model/resolve/main/model.safetensors") return {302, "", {{"Location", "/storage/blob-1"}}};
    // 300000 bytes print as 293.0KB, since 300000 / 1024 = 292.97 rounded to one decimal;
    // vocab.txt's 1024 bytes print as 1.0KB, while 50 bytes print as 50B.
    if (r.target == "/storage/blob-1") return {200, std::string(300000, 'm')};
    if (r.target == "/org/model/resolve/main/tokenizer_config.json") return {200, std::string(49, 'c')};
    // The 404 body is over 200 bytes, so the failure comes from the status rather than the
    // short-body rule, and no file is written.
    if (r.target == "/org/model/resolve/main/special_tokens_map.json")
      return {404, "<html>" + std::string(200, ' ') + "Entry not found</html>"};
    if (r.target == "/org/model/resolve/main/vocab.txt") return {200, std::string(1024, 'v')};
    if (r.target == "/org/model/resolve/main/config_sentence_transformers.json")
      return {302, "", {{"Location", "http://127.0.0.1:" + std::to_string(dead_port) + "/gone"}}};
    return {500, "unexpected request"};
  });
  TempDir home;
  const fs::path snap = snapshot_in(home.path());
  home.write(".cache/huggingface/hub/models--org--model/snapshots/main/config.json", std::string(51, 'k'));
  home.write(".cache/huggingface/hub/models--org--model/snapshots/main/tokenizer.json", std::string(50, 'o'));
  home.write(".cache/huggingface/hub/models--org--model/snapshots/main/tokenizer_config.json", "{}");

  // The endpoint ends in //, yet the first request must still target /api/models/org/model, so
  // trailing slashes are dropped before paths are joined.
  auto r = testing::run_binary({"install-model", "org/model", "--endpoint", mirror.url() + "//"},
                               {"HOME=" + home.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  std::vector<std::string> lines;
  // When the output ends in a newline, pos reaches size and no empty trailing entry is added,
  // while the blank line before Done stays as an empty string.
  for (std::size_t pos = 0; pos < r.out.size();) {
    std::size_t end = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, end - pos));
    pos = end == std::string::npos ? r.out.size() : end + 1;
  }
  // Done counts 3 downloads (tokenizer.json, model.safetensors, vocab.txt) and 3 skips
  // (config.json plus the two names absent from the listing); the three FAILED lines count in
  // neither, and the exit status stays 0.
  const std::vector<std::string> want = {
      "  [SKIP] config.json (51B)",
      "  [DOWNLOAD] tokenizer.json ... 50B",
      "  [DOWNLOAD] model.safetensors ... 293.0KB",
      "  [DOWNLOAD] tokenizer_config.json ... FAILED (empty)",
      "  [DOWNLOAD] special_tokens_map.json ... FAILED (HTTP 404)",
      "  [DOWNLOAD] vocab.txt ... 1.0KB",
      "  [SKIP] modules.json (not in repo)",
      "  [DOWNLOAD] config_sentence_transformers.json ... FAILED (",
      "  [SKIP] sentence_bert_config.json (not in repo)",
      "",
      "Done: 3 downloaded, 3 skipped",
      "Cache: " + snap.string(),
  };
  ASSERT_EQ(lines.size(), want.size()) << r.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // An entry ending in ( carries error text that is not fixed, so only its prefix and the
    // closing parenthesis are compared.
    if (want[i].back() == '(') {
      EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << "line " << i << ": " << lines[i];
      EXPECT_EQ(lines[i].back(), ')') << lines[i];
    } else {
      EXPECT_EQ(lines[i], want[i]) << "line " << i;
    }
  }

  EXPECT_EQ(testing::read_file(snap / "config.json"), std::string(51, 'k'));
  EXPECT_EQ(testing::read_file(snap / "tokenizer.json"), std::string(50, 't'));
  EXPECT_EQ(fs::file_size(snap / "model.safetensors"), 300000u);
  EXPECT_EQ(testing::read_file(snap / "tokenizer_config.json"), "{}");  // the short body was not written
  EXPECT_FALSE(fs::exists(snap / "special_tokens_map.json"));
  EXPECT_FALSE(fs::exists(snap / "config_sentence_transformers.json"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(snap)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 5u) << "no temporary file may stay behind";
  EXPECT_FALSE(fs::exists(home.path() / ".cache/huggingface/hub/models--org--model/refs"));

  const auto requests = mirror.requests();
  ASSERT_FALSE(requests.empty());
  // Only the listing call carries the quorvanel/0.1.5 user-agent; every later request, including
  // the one following the redirect to /storage/blob-1, must send none.
  EXPECT_EQ(requests[0].target, "/api/models/org/model");
  EXPECT_EQ(requests[0].header("user-agent").value_or(""), "quorvanel/0.1.5");
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_FALSE(requests[i].header("user-agent")) << requests[i].target;
}

TEST(InstallModel, FailuresEndTheCommandWithTheirMessage) {
  struct Case {
    const char* id;
    std::function<HttpResponse(const HttpRequest&)> mirror;
    std::function<void(const TempDir&)> prepare;
    const char* stderr_start;
    const char* stdout_end;  // what the output stops with
  };
  auto listing_then = [](HttpResponse file) {
    return [file](const HttpRequest& r) -> HttpResponse {
      if (r.target.rfind("/api/models/", 0) == 0) return {200, R"({"siblings": [{"rfilename": "config.json"}]})"};
      return file;
    };
  };
  auto nothing = [](const TempDir&) {};
  // The listing cases fail before any file line, so stdout stays empty. A 404 body holding
  // siblings as an object still yields Invalid HF API response, not an HTTP error. The two
  // file-stage cases end stdout right after "... " with no newline.
  const std::vector<Case> cases = {
      {"html listing",
       [](const HttpRequest&) {
         return HttpResponse{200, "<html>mirror down</html>"};
       },
       nothing, "Error: the answer of http://127.0.0.1:", ""},
      {"no siblings",
       [](const HttpRequest&) {
         return HttpResponse{200, R"({"id": "org/model"})"};
       },
       nothing, "Error: Invalid HF API response\n", ""},
      {"siblings not an array",
       [](const HttpRequest&) {
         return HttpResponse{404, R"({"error": "x", "siblings": {}})"};
       },
       nothing, "Error: Invalid HF API response\n", ""},
      {"listing is an array",
       [](const HttpRequest&) {
         return HttpResponse{200, "[]"};
       },
       nothing, "Error: Invalid HF API response\n", ""},
      {"body cut off", listing_then(HttpResponse{200, std::string(1000, 'x'), {}, 10}), nothing,
       "Error: cannot read the body of http://127.0.0.1:", "  [DOWNLOAD] config.json ... "},
      {"target is a directory", listing_then(HttpResponse{200, std::string(100, 'x')}),
       [](const TempDir& h) { fs::create_directories(snapshot_in(h.path()) / "config.json"); }, "Error: cannot write ",
       "  [DOWNLOAD] config.json ... "},
      {"home is a file", listing_then(HttpResponse{200, std::string(100, 'x')}),
       [](const TempDir& h) { h.write(".cache", "not a folder"); }, "Error: cannot create ", ""},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer mirror(c.mirror);
    TempDir home;
    c.prepare(home);
    auto r = testing::run_binary({"install-model", "org/model", "--endpoint", mirror.url()},
                                 {"HOME=" + home.path().string()});
    EXPECT_EQ(r.exit_code, 1) << c.id;
    EXPECT_EQ(r.err.rfind(c.stderr_start, 0), 0u) << c.id << ": " << r.err;
    EXPECT_EQ(r.out, c.stdout_end) << c.id;
    // Unless .cache is a file, the snapshot folder exists even when the listing fails, and
    // config.json never ends up as a regular file.
    if (std::string(c.id) != "home is a file") {
      EXPECT_TRUE(fs::is_directory(snapshot_in(home.path()))) << c.id;
      EXPECT_FALSE(fs::is_regular_file(snapshot_in(home.path()) / "config.json")) << c.id;
    }
  }
}

TEST(InstallModel, UnreachableMirrorAndMissingHome) {
  TempDir cwd;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  // The bare HOME entry runs the binary without HOME, with cwd as working directory; nothing
  // serves the port, so fetching the listing fails.
  auto r = testing::run_binary({"install-model", "org/model", "--endpoint", dead}, {"HOME"}, cwd.path());
  EXPECT_EQ(r.exit_code, 1);
  // The message names the full listing URL, then a blank line and an indented Caused by chain.
  EXPECT_EQ(r.err.rfind("Error: cannot fetch " + dead + "/api/models/org/model\n\nCaused by:\n    ", 0), 0u) << r.err;
  // Without HOME the cache lies below the working directory.
  EXPECT_TRUE(fs::is_directory(cwd.path() / ".cache/huggingface/hub/models--org--model/snapshots/main"));
}

TEST(InstallModel, SnapshotFolderFollowsTheHubLayout) {
  struct Case {
    const char* model;
    const char* revision;
    const char* want;
  };
  // Each slash in the id becomes --, so a/b/c gives models--a--b--c; an id without a slash just
  // gets the models-- prefix, and the revision is the last folder.
  for (const Case& c : std::vector<Case>{
           {"moka-ai/m3e-base", "main", "h/.cache/huggingface/hub/models--moka-ai--m3e-base/snapshots/main"},
           {"plain", "main", "h/.cache/huggingface/hub/models--plain/snapshots/main"},
           {"a/b/c", "v2", "h/.cache/huggingface/hub/models--a--b--c/snapshots/v2"},
       })
    EXPECT_EQ(cli::model_snapshot_folder("h", c.model, c.revision).string(), c.want) << c.model;
}

}  // namespace
}  // namespace quorvanel
