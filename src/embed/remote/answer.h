// Reading the vector container out of a decoded answer, which may be any JSON value
// (an error object, an array, null). Used by the vendor files only.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanel::embed::remote {

// The member `key` of `value`, or nullptr when `value` is not an object or lacks it.
const nlohmann::json* find_member(const nlohmann::json& value, const char* key);

// The "embeddings" member as an array of vector arrays (the Anthropic and Ollama
// shape). Throws quorvanel::Error(`missing`) when the member is absent or not an array,
// quorvanel::Error(`invalid`) when one of its elements is not an array.
std::vector<std::vector<float>> read_embeddings_member(const nlohmann::json& answer, const char* missing,
                                                       const char* invalid);

}  // namespace quorvanel::embed::remote
