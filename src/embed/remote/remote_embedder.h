// What the three remote request styles (OpenAI, Anthropic, Ollama) share: the request
// body, the conversion of answered numbers to floats, and the single and batch calls.
// A style supplies its URL, its headers and where its answer keeps the vectors.
//
// Immutable after construction; embed_one and embed_batch may run on several threads
// at once (the client is thread-safe). Both block until the answer has arrived.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embed/embedder.h"
#include "embed/remote/http_client.h"

namespace quorvanel::embed::remote {

// The base URL as the embedders keep it: every trailing "/" removed, nothing else
// touched (the URL is not parsed here; a malformed one fails at the first request).
std::string trim_trailing_slashes(std::string url);

// The request body: a compact JSON object with the keys in sorted order, so "input"
// comes before "model". `input` is a string (one text) or an array of strings.
std::string request_body(const nlohmann::json& input, const std::string& model);

// One vector array of an answer: every JSON number becomes the nearest 32-bit float
// (out-of-range magnitudes become infinities), any other value becomes 0.0.
std::vector<float> to_vector(const nlohmann::json& array);

class RemoteEmbedder : public Embedder {
 public:
  // The last vector of a single-text request. Throws quorvanel::Error: transport and
  // decoding errors, the style's format errors, "<style>: empty response".
  std::vector<float> embed_one(const std::string& text) const final;

  // One request for all texts; the vectors in the order of the answer, however many
  // there are. No request for an empty list. Throws as embed_one does, except the
  // empty answer, which is returned as it is.
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const final;

  // The trimmed base URL and the model name sent with every request.
  const std::string& url() const { return url_; }
  const std::string& model() const { return model_; }

 protected:
  RemoteEmbedder(std::string url, std::string model, std::shared_ptr<const HttpClient> client);

  // The full URL of the style's endpoint.
  virtual std::string endpoint() const = 0;
  // The headers the style adds (Content-Type is the client's).
  virtual std::vector<Header> headers() const = 0;
  // The vector arrays of a decoded answer. Throws the style's format errors.
  virtual std::vector<std::vector<float>> read_vectors(const nlohmann::json& answer) const = 0;

 private:
  std::vector<std::vector<float>> request(const nlohmann::json& input) const;

  std::string url_;
  std::string model_;
  std::shared_ptr<const HttpClient> client_;
};

}  // namespace quorvanel::embed::remote
