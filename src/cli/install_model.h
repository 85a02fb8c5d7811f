// `install-model`: downloads a model's files from the Hugging Face hub or a mirror into
// the hub cache layout. Runs synchronously, without the database. Throws quorvanel::Error.
#pragma once

#include <string>

namespace quorvanel::cli {

void install_model(const std::string& model, const std::string& endpoint, const std::string& revision);

}  // namespace quorvanel::cli
