// Encode rate and load time of a generated 30,000-token WordPiece model with 256
// dimensions: sentences of 10 to 30 words, one by one and as one batch, on the calling
// thread. Prints medians of several rounds and the machine's core count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "embed/static_model/static_model.h"

namespace fs = std::filesystem;
using quorvanel::embed::static_model::StaticModel;
using Clock = std::chrono::steady_clock;

namespace {

// The vocabulary size is also the row count of the embedding matrix that write_model stores, and
// the second vocabulary loop stops exactly at it, so token ids and matrix rows line up one to one.
constexpr std::size_t kVocab = 30000;
constexpr std::size_t kDim = 256;
// Every round encodes these 20,000 sentences twice: once one call per sentence, once as a single
// batch.
constexpr std::size_t kSentences = 20000;
// An odd number of rounds, so median() returns a measured value: index 7 / 2 = 3 of the seven
// sorted figures.
constexpr int kRounds = 7;

// The length is drawn uniformly from [min_len, max_len] and each letter uniformly from 'a' to 'z'.
// All callers share one generator seeded in main, so on a given build the model and the sentences
// come out the same on every run.
std::string random_word(std::mt19937& rng, int min_len, int max_len) {
  std::uniform_int_distribution<int> len(min_len, max_len), letter('a', 'z');
  std::string w;
  for (int i = len(rng); i > 0; --i) w += static_cast<char>(letter(rng));
  return w;
}

void write_file(const fs::path& p, const std::string& content) {
  // Binary mode, so the header length bytes and raw floats of the safetensors file are written
  // unchanged.
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Writes the model folder; returns the whole words of the vocabulary.
std::vector<std::string> write_model(const fs::path& dir, std::mt19937& rng) {
  // The special tokens and punctuation come first, so they get the lowest ids ("[UNK]" is 1). The
  // set then rejects any drawn word already present, so each token appears once.
  std::vector<std::string> tokens = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (const char* p : {".", ",", "!", "?", ";", ":", "'", "-"}) tokens.push_back(p);
  std::set<std::string> seen(tokens.begin(), tokens.end());
  std::vector<std::string> words;
  // Whole words fill the ids up to 21,999. With 13 fixed tokens that is 21,987 words, and only
  // these are returned for sentence building.
  while (tokens.size() < 22000) {
    std::string w = random_word(rng, 2, 9);
    if (seen.insert(w).second) {
      tokens.push_back(w);
      words.push_back(w);
    }
  }
  // The last 8,000 ids are "##" continuation pieces of 1 to 4 letters, which WordPiece uses for
  // the parts of a word after its first piece.
  while (tokens.size() < kVocab) {
    std::string w = "##" + random_word(rng, 1, 4);
    if (seen.insert(w).second) tokens.push_back(w);
  }
  nlohmann::json vocab = nlohmann::json::object();
  // Each id is the token's position in the vector, matching the row of the embedding matrix
  // written below.
  for (std::size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  const nlohmann::json tokenizer = {{"version", "1.0"},
                                    {"added_tokens", nlohmann::json::array()},
                                    {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
                                    {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
                                    {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}};
  write_file(dir / "tokenizer.json", tokenizer.dump());
  write_file(dir / "config.json", R"({"model_type": "model2vec", "normalize": true})");

  // The header declares one F32 tensor of 30,000 × 256 whose data spans 30000 × 256 × 4 =
  // 30,720,000 bytes after the header. Spaces pad the header to a multiple of 8 bytes.
  std::string header = R"({"embeddings":{"dtype":"F32","shape":[)" + std::to_string(kVocab) + "," +
                       std::to_string(kDim) + R"(],"data_offsets":[0,)" + std::to_string(kVocab * kDim * 4) + "]}}";
  while (header.size() % 8) header += ' ';
  std::string file;
  // The safetensors file starts with the header length as an 8-byte little-endian integer, built
  // here one byte per shift.
  for (int i = 0; i < 8; ++i) file += static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  file += header;
  std::vector<float> data(kVocab * kDim);
  std::normal_distribution<float> normal;
  // One row of standard normal values per token id.
  for (float& x : data) x = normal(rng);
  file.append(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float));
  write_file(dir / "model.safetensors", file);
  return words;
}

std::vector<std::string> make_sentences(const std::vector<std::string>& words, std::mt19937& rng) {
  std::uniform_int_distribution<int> count(10, 30), pick(0, static_cast<int>(words.size()) - 1), odds(0, 99);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kSentences; ++i) {
    std::string s;
    for (int w = count(rng); w > 0; --w) {
      if (!s.empty()) s += ' ';
      // Mostly vocabulary words, some capitalised, some unseen (split into pieces).
      std::string word = odds(rng) < 15 ? random_word(rng, 4, 12) : words[pick(rng)];
      // Only the first letter is raised; the lowercasing normalizer declared in tokenizer.json
      // maps it back before lookup.
      if (odds(rng) < 10) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      s += word;
      // About 8% of words get a trailing comma, which the BERT pre-tokenizer splits off as its own
      // "," token.
      if (odds(rng) < 8) s += ',';
    }
    out.push_back(s + '.');
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper of the two middle values.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  const fs::path dir = fs::temp_directory_path() / ("quorvanel-encode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto words = write_model(dir, rng);
  const auto sentences = make_sentences(words, rng);

  std::vector<double> load_ms;
  // From the second round on, emplace replaces the model loaded in the round before, so those
  // timings also cover releasing it.
  std::optional<StaticModel> model;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    model.emplace(StaticModel::from_folder(dir));
    load_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  std::vector<double> single_rate, batch_rate;
  double checksum = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    // Adding the first component of each vector puts every result to use, and the sum is printed
    // at the end.
    for (const auto& s : sentences) checksum += model->encode(s)[0];
    single_rate.push_back(kSentences / std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    const auto vectors = model->encode_batch(sentences);
    batch_rate.push_back(kSentences / std::chrono::duration<double>(Clock::now() - t0).count());
    checksum += vectors.back()[0];
  }
  fs::remove_all(dir);

  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("model: %zu tokens x %zu dims F32, %zu sentences of 10-30 words\n", kVocab, kDim, kSentences);
  // The first round is printed on its own, since the median of seven would hide any one-time cost
  // it carries.
  std::printf("load, first in the process: %.1f ms\n", load_ms.front());
  std::printf("load (median of %d): %.1f ms\n", kRounds, median(load_ms));
  std::printf("encode one by one (median of %d): %.0f sentences/s\n", kRounds, median(single_rate));
  std::printf("encode_batch (median of %d): %.0f sentences/s\n", kRounds, median(batch_rate));
  std::printf("(checksum %g)\n", checksum);
  return 0;
}
