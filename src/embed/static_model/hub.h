// Client of the Hugging Face model hub: fetches files of a model repository into the
// cache layout the Hugging Face tools share (models--{org}--{name}/blobs, snapshots,
// refs), so a model downloaded by one of them is found by the others. Settings come
// from the environment as in that ecosystem: HF_ENDPOINT, HF_HOME, HF_HUB_CACHE,
// HF_TOKEN (or the token file) and HF_HUB_OFFLINE. The token is a secret: it goes only
// into the Authorization header of requests to the hub itself, never into a log
// record, an error message or a request to another host. Blocking; safe to call from
// any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel::embed::static_model::hub {

struct Settings {
  std::string endpoint = "https://huggingface.co";  // without trailing '/'
  std::filesystem::path cache_dir;                  // the hub cache root
  std::optional<std::string> token;
  bool offline = false;

  // Reads the environment (and the token file).
  static Settings from_environment();
};

// The platform's home directory: $HOME when set and not empty, else the user's entry
// in the account database; nullopt when neither gives one.
std::optional<std::filesystem::path> home_directory();

// The cache folder of a model repository: "models--" + the id with '/' as "--".
std::filesystem::path repo_folder(const Settings& settings, const std::string& repo_id);

// Makes sure that each of `files` of model repository `repo_id` at revision "main" is
// in the cache, downloading what is missing, and returns the snapshot folder that
// holds them all. Throws quorvanel::Error naming the file and the cause (an HTTP
// status, a transport failure, a missing file when offline).
std::filesystem::path fetch(const std::string& repo_id, const std::vector<std::string>& files,
                            const Settings& settings);

}  // namespace quorvanel::embed::static_model::hub
