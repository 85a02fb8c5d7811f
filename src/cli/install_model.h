// `install-model`: downloads the known files of one model repository from the Hugging
// Face hub or a mirror of it into the hub's cache layout under $HOME, so a model can be
// installed ahead of use. Runs synchronously on the calling thread, without the database;
// progress goes to standard output line by line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanel::cli {

// Fetches the repository listing "{endpoint}/api/models/{model}", then each wanted file
// that the listing names and that is not already on disk (larger than 50 bytes) into
// "$HOME/.cache/huggingface/hub/models--{model with / as --}/snapshots/{revision}".
// A file that cannot be fetched, that answers with an HTTP failure status or that is
// shorter than 50 bytes is reported as FAILED and the next one is tried.
// Throws quorvanel::Error when the folder cannot be made, the listing cannot be fetched
// or is not JSON ("Invalid HF API response" without a "siblings" array), a body breaks
// off after its response began, or a file cannot be written.
void install_model(const std::string& model, const std::string& endpoint, const std::string& revision);

// The snapshot folder below the home directory `home` (see above).
std::filesystem::path model_snapshot_folder(const std::filesystem::path& home, std::string_view model,
                                            std::string_view revision);

}  // namespace quorvanel::cli
