/*
 * Pulls members and vector arrays out of decoded answers whose shape is unknown, and reports a
 * wrong shape with the error message the caller chooses.
 */
#include "embed/remote/answer.h"

#include "embed/remote/remote_embedder.h"
#include "util/error.h"

namespace quorvanel::embed::remote {

const nlohmann::json* find_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // A non-object answer, such as an array or null, yields nullptr, so the caller reports it as
  // missing rather than failing inside the JSON library.
  return it == value.end() ? nullptr : &*it;
}

std::vector<std::vector<float>> read_embeddings_member(const nlohmann::json& answer, const char* missing,
                                                       const char* invalid) {
  const nlohmann::json* embeddings = find_member(answer, "embeddings");
  if (embeddings == nullptr || !embeddings->is_array()) throw Error(missing);
  std::vector<std::vector<float>> out;
  out.reserve(embeddings->size());
  for (const auto& vector : *embeddings) {
    // One element that is not an array rejects the whole answer; inside an array, non-numbers
    // become 0.0 through to_vector.
    if (!vector.is_array()) throw Error(invalid);
    out.push_back(to_vector(vector));
  }
  return out;
}

}  // namespace quorvanel::embed::remote
