// Builders for small static-embedding models (safetensors files, tokenizer.json
// documents, model folders), a fake model hub on 127.0.0.1, log capture and scoped
// environment variables, shared by the static-model tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "util/log.h"

namespace quorvanel::testing::static_model {

// ---- safetensors --------------------------------------------------------------------

struct Tensor {
  // Pasted into the header JSON without escaping, like dtype, so neither may contain quotes or
  // backslashes.
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  // Raw bytes as built by f32, f16 or le_bytes; its size alone sets the tensor's data_offsets.
  std::string data;
};

// A safetensors file holding `tensors` in the given order, the header padded with
// blanks to a multiple of 8 bytes.
inline std::string safetensors(const std::vector<Tensor>& tensors) {
  std::string header = "{";
  // Offsets run on from one tensor to the next, relative to the start of the data block, e.g.
  // tensors of 8 and 4 bytes get data_offsets [0,8] and [8,12].
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    if (i) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + nlohmann::json(t.shape).dump() +
              ",\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.data.size()) + "]}";
    offset += t.data.size();
  }
  header += "}";
  while (header.size() % 8) header += ' ';
  std::string out;
  // The eight-byte prefix is the padded header length, least significant byte first.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  out += header;
  for (const auto& t : tensors) out += t.data;
  return out;
}

// A file with the given raw header text and data bytes.
inline std::string safetensors_raw(const std::string& header, const std::string& data) {
  // No padding or checking is applied, so tests can build files with odd header lengths, broken
  // JSON or offsets that do not match the data.
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return out + header + data;
}

// Writes sizeof(T) bytes per value, low byte first. Floats go through their bit pattern and
// integers through a cast to uint64, so an int16 of -2 comes out as the bytes FE FF.
template <typename T>
std::string le_bytes(const std::vector<T>& values) {
  std::string out;
  for (T v : values) {
    std::uint64_t bits;
    if constexpr (sizeof(T) == 4 && std::is_floating_point_v<T>) {
      bits = std::bit_cast<std::uint32_t>(v);
    } else if constexpr (sizeof(T) == 8 && std::is_floating_point_v<T>) {
      bits = std::bit_cast<std::uint64_t>(v);
    } else {
      bits = static_cast<std::uint64_t>(v);
    }
    for (std::size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return out;
}

inline std::string f32(const std::vector<float>& v) { return le_bytes(v); }

// Binary16 of values that it represents exactly (normal range; tests use such values).
inline std::string f16(const std::vector<float>& v) {
  std::string out;
  for (float x : v) {
    std::uint16_t h = 0;
    // Both 0.0f and -0.0f compare equal to zero, so both are written as positive zero.
    if (x != 0.0f) {
      // Moves the sign from bit 31 to bit 15, rebiases the exponent from 127 to 15 and keeps the
      // top 10 mantissa bits. For example, 1.0f (0x3F800000) gives 0x3C00, written as the bytes 00
      // 3C.
      const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
      const std::uint32_t sign = (b >> 16) & 0x8000;
      const int exponent = static_cast<int>((b >> 23) & 0xFF) - 127 + 15;
      const std::uint32_t mantissa = (b >> 13) & 0x3FF;
      h = static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | mantissa);
    }
    out += static_cast<char>(h & 0xFF);
    out += static_cast<char>(h >> 8);
  }
  return out;
}

// ---- tokenizers ---------------------------------------------------------------------

// A BERT-style tokenizer.json: BertNormalizer, BertPreTokenizer, WordPiece over
// `vocab` (ids in order), with the listed added tokens (normalized false, special).
inline nlohmann::json wordpiece_tokenizer(const std::vector<std::string>& vocab,
                                          const std::vector<std::string>& added = {}) {
  // Token ids are positions in `vocab`; a repeated word keeps the id of its last occurrence.
  nlohmann::json v = nlohmann::json::object();
  for (std::size_t i = 0; i < vocab.size(); ++i) v[vocab[i]] = i;
  nlohmann::json added_tokens = nlohmann::json::array();
  for (const auto& a : added) {
    // v.at throws when an added token is missing from the vocabulary, so every added token must
    // also appear in `vocab`.
    added_tokens.push_back({{"id", v.at(a)},
                            {"content", a},
                            {"single_word", false},
                            {"lstrip", false},
                            {"rstrip", false},
                            {"normalized", false},
                            {"special", true}});
  }
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens", added_tokens},
          {"normalizer",
           {{"type", "BertNormalizer"},
            {"clean_text", true},
            {"handle_chinese_chars", true},
            {"strip_accents", nullptr},
            {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor", nullptr},
          {"decoder", nullptr},
          {"model",
           {{"type", "WordPiece"},
            {"unk_token", "[UNK]"},
            {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 100},
            {"vocab", v}}}};
}

// Writes a model folder: `config` (null: {"normalize": true}) as config.json (or under
// `config_name`), tokenizer.json and model.safetensors, all in `dir`.
inline void write_model(const TempDir& tmp, const std::string& dir, const nlohmann::json& tokenizer,
                        const std::string& weights, const nlohmann::json& config = nullptr,
                        const std::string& config_name = "config.json") {
  // An empty `dir` writes the files at the root of `tmp`.
  const std::string prefix = dir.empty() ? "" : dir + "/";
  // Only the config file name can be chosen; tokenizer.json and model.safetensors always keep
  // their fixed names.
  tmp.write(prefix + config_name, config.is_null() ? std::string(R"({"normalize": true})") : config.dump());
  tmp.write(prefix + "tokenizer.json", tokenizer.dump());
  tmp.write(prefix + "model.safetensors", weights);
}

// ---- environment --------------------------------------------------------------------

// Sets (or, with nullopt, unsets) a variable and puts the old value back on exit.
class ScopedEnv {
 public:
  // The old value is read before anything changes, so the destructor can restore it, or unset a
  // variable that did not exist before.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Copying is deleted so the restore runs exactly once per scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// ---- log capture --------------------------------------------------------------------

struct Record {
  spdlog::level::level_enum level;
  std::string text;
};

// base_sink calls sink_it_ with its mutex_ held, so records() takes the same mutex and returns a
// consistent copy while other threads log. Each record keeps the bare message payload, without the
// logger's formatting pattern.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  // Records are kept in memory only, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Collects the records of one log target while alive.
class LogCapture {
 public:
  // The logger's level is saved here and restored on destruction, so a change made through
  // set_level lasts only as long as the capture.
  explicit LogCapture(const std::string& target)
      : logger_(log::get(target)), sink_(std::make_shared<CaptureSink>()), level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // The sink is removed by pointer, leaving in place any other sinks added meanwhile.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void set_level(spdlog::level::level_enum level) { logger_->set_level(level); }
  std::vector<Record> records() { return sink_->records(); }
  // Keeps only records of exactly `level`, in the order they were logged.
  std::vector<std::string> texts(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& r : sink_->records())
      if (r.level == level) out.push_back(r.text);
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum level_;
};

// ---- fake hub -----------------------------------------------------------------------

struct HttpRequest {
  // The request body is never read, so only method, path and headers are recorded; a repeated
  // header keeps its last value.
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Content-Length and Connection are added by the server itself; the headers listed here follow
// them in order.
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A one-request-per-connection HTTP/1.1 server on 127.0.0.1 that answers through
// `handler` and records every request. Stops (and joins) when destroyed.
class FakeServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Binding port 0 on loopback lets the system choose the port, which getsockname reads back. The
  // thread starts last, once the socket, port_ and handler are all set.
  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("fake server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeServer() { stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void stop() {
    // The exchange makes stop idempotent, so an explicit stop followed by the destructor closes
    // and joins only once. Shutting the socket down wakes the blocked accept, so serve sees
    // stopping_ and returns.
    if (stopping_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Requests are handled one at a time on the single server thread, so concurrent clients wait
  // their turn.
  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        // A failed accept while the server is running is simply retried.
        continue;
      }
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string data;
    char buf[4096];
    // Reads only until the blank line that ends the headers; a client that closes first gets no
    // answer and leaves no record.
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    std::size_t line_end = data.find("\r\n");
    const std::string first = data.substr(0, line_end);
    // The path is the text between the first and last space of the request line, e.g. "GET /a/b
    // HTTP/1.1" gives "/a/b".
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (true) {
      const std::size_t e = data.find("\r\n", pos);
      if (e == pos || e == std::string::npos) break;
      const std::string line = data.substr(pos, e - pos);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      // Only leading blanks are trimmed from a header value; trailing ones stay.
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
      pos = e + 2;
    }
    {
      // The request is recorded before the handler runs, so it appears in requests() even if the
      // answer never reaches the client.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const HttpResponse res = handler_(req);
    // Every answer says Connection: close because the socket is closed after one exchange; the
    // reason phrase is a fixed placeholder.
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nConnection: close\r\n";
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    // A HEAD answer keeps the body's Content-Length but leaves the body out.
    if (req.method != "HEAD") out += res.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE; any send error
      // ends the answer early.
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because stop() sets it on another thread while serve() reads it in its loop.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

// A hub that serves the files of model repositories at
// /{repo}/resolve/main/{file} with X-Repo-Commit and ETag headers, as the real hub
// does for small files.
class FakeHub {
 public:
  // Sent as X-Repo-Commit on every file answer, redirected or not.
  static constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

  // files: repo id -> file name -> content.
  explicit FakeHub(std::map<std::string, std::map<std::string, std::string>> repos)
      : repos_(std::move(repos)), server_([this](const HttpRequest& r) { return answer(r); }) {}

  std::string url() const { return server_.url(); }
  std::vector<HttpRequest> requests() { return server_.requests(); }
  void stop() { server_.stop(); }

  // Routes the listed file through an absolute redirect (as the hub does for large
  // files stored elsewhere); the target is `storage_url` + the same path.
  void redirect(const std::string& file, const std::string& storage_url) {
    // Redirects are keyed by file name alone, so one entry applies to that file in every
    // repository.
    std::lock_guard lock(mu_);
    redirects_[file] = storage_url;
  }

  // A decimal std::hash of the content, stable within one run of the tests, so a test can compute
  // the ETag it expects.
  static std::string etag_of(const std::string& content) { return std::to_string(std::hash<std::string>{}(content)); }

 private:
  // Repositories are tried in map order and the first whose prefix matches decides. A known
  // repository without the file gives 404 EntryNotFound, and no matching repository gives 404
  // RepoNotFound.
  HttpResponse answer(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    for (const auto& [repo, files] : repos_) {
      const std::string prefix = "/" + repo + "/resolve/main/";
      if (r.path.rfind(prefix, 0) != 0) continue;
      const std::string file = r.path.substr(prefix.size());
      const auto it = files.find(file);
      if (it == files.end()) return {404, {{"X-Error-Code", "EntryNotFound"}}, "not found"};
      HttpResponse res;
      res.headers = {{"X-Repo-Commit", kCommit}, {"ETag", "\"" + etag_of(it->second) + "\""}};
      // A redirected file gets a 302 with no body; its Location is storage_url followed by the
      // full request path, and X-Linked-Etag carries the content's ETag.
      if (const auto redirect = redirects_.find(file); redirect != redirects_.end()) {
        res.status = 302;
        res.headers.push_back({"Location", redirect->second + r.path});
        res.headers.push_back({"X-Linked-Etag", "\"" + etag_of(it->second) + "\""});
        return res;
      }
      res.body = it->second;
      return res;
    }
    return {404, {{"X-Error-Code", "RepoNotFound"}}, "no such repository"};
  }

  std::map<std::string, std::map<std::string, std::string>> repos_;
  std::mutex mu_;
  std::map<std::string, std::string> redirects_;
  // Declared last so the maps and mutex exist before the server thread can call answer, and
  // destroyed first, so that thread is joined before they go.
  FakeServer server_;
};

}  // namespace quorvanel::testing::static_model
