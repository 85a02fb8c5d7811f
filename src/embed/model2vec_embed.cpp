/*
 * Loads the local static-embedding model, logs its size and load time, and passes texts straight
 * to its encoder. create resolves the location and sums its size on disk to decide on a warning.
 * It then loads the model and turns any load failure into one message that carries the whole cause
 * chain.
 */
#include "embed/model2vec_embed.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "embed/static_model/hub.h"
#include "util/error.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvanel::embed {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "quorvanel::embed::model2vec_embed";
// Compared against whole MiB (bytes divided by 1,048,576), so the warning starts above 2 GiB.
constexpr std::uintmax_t kLargeModelMb = 2048;

}  // namespace

std::string default_model2vec_location() {
  const fs::path home = static_model::hub::home_directory().value_or(fs::path("/tmp"));
  const std::string joined = (home / ".cache/model2vec/bge-small-256d").string();
  // A home path that is not valid UTF-8 is not used; the fixed location under /tmp is used
  // instead.
  return text::is_valid_utf8(joined) ? joined : "/tmp/bge-small-256d";
}

std::uintmax_t measure_model_size(const std::string& location) {
  std::error_code ec;
  const fs::file_status status = fs::status(location, ec);
  // A missing or unreadable location counts as 0 bytes, so measuring never stops a load; the
  // loader reports the real error.
  if (ec || !fs::exists(status)) return 0;
  if (!fs::is_directory(status)) {
    const auto size = fs::file_size(location, ec);
    return ec ? 0 : size;
  }
  std::uintmax_t total = 0;
  // The loop ends at the first iteration error and returns whatever total it has summed so far.
  fs::recursive_directory_iterator it(location, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // Links are skipped so that a linked file is not counted twice or taken from outside the
    // folder.
    if (!it->is_symlink(entry_ec) && it->is_regular_file(entry_ec)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
  }
  return total;
}

std::shared_ptr<const Model2VecEmbed> Model2VecEmbed::create(const config::EmbeddingConfig& config) {
  const auto logger = log::get(kLogTarget);
  const std::string location = config.model2vec.model2vec_path.value_or(default_model2vec_location());

  // Integer division: 3,000,000 bytes gives 2 MB, and anything under 1 MiB gives 0.
  const std::uintmax_t size_mb = measure_model_size(location) / 1'048'576;
  if (size_mb > kLargeModelMb)
    logger->warn("model2vec: model at {} is {}MB \xE2\x80\x94 may cause OOM. Consider using a smaller model.", location,
                 size_mb);
  logger->info("model2vec: model size ~{}MB", size_mb);
  const auto started = std::chrono::steady_clock::now();
  logger->info("model2vec: loading {} (~{}MB) ...", location, size_mb);

  std::shared_ptr<const Model2VecEmbed> embed;
  try {
    embed = std::make_shared<const Model2VecEmbed>(static_model::StaticModel::from_pretrained(location));
  } catch (const std::exception& e) {
    const Error cause = to_error(e);
    std::string message;
    // Joins the cause chain with ": ", so ["open failed", "no such file"] becomes "open failed: no
    // such file".
    for (const auto& part : cause.chain()) message += (message.empty() ? "" : ": ") + part;
    throw Error(fmt::format("Failed to load model2vec model from {}: {}", location, message));
  }

  // The probe costs an encoding, so it runs only when its record would be written.
  if (logger->should_log(spdlog::level::info)) {
    // The dimension is the length of the vector for a one-character text, and the elapsed time
    // includes this probe.
    const std::size_t dim = embed->model_.encode(".").size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger->info("Model2Vec loaded: {} ({}d) in {:.1f}s", location, dim, seconds);
  }
  return embed;
}

std::vector<float> Model2VecEmbed::embed_one(const std::string& text) const { return model_.encode(text); }

std::vector<std::vector<float>> Model2VecEmbed::embed_batch(const std::vector<std::string>& texts) const {
  return model_.encode_batch(texts);
}

}  // namespace quorvanel::embed
