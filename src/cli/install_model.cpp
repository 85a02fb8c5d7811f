#include "cli/install_model.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "config/human_size.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/text.h"

namespace quorvanel::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWantedFiles[] = {
    "config.json",
    "tokenizer.json",
    "model.safetensors",
    "tokenizer_config.json",
    "special_tokens_map.json",
    "vocab.txt",
    "modules.json",
    "config_sentence_transformers.json",
    "sentence_bert_config.json",
};

// A file on disk larger than this is kept; a fetched body shorter than it is refused
// (hub error pages and pointer files are smaller than any real model file).
constexpr std::uintmax_t kMinimumSize = 50;

// The listing keeps a whole-request limit; model files can be hundreds of megabytes, so
// their transfer is only abandoned when it stalls.
constexpr long kListingTimeoutSecs = 30;
constexpr long kConnectTimeoutSecs = 30;
constexpr long kStallBytesPerSec = 1;
constexpr long kStallSecs = 60;

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

CurlHandle new_handle() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) throw Error(fmt::format("cannot start the HTTP client: {}", curl_easy_strerror(init)));
  CurlHandle h(curl_easy_init());
  if (!h) throw Error("cannot start the HTTP client");
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);  // the hub answers file requests with redirects
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  return h;
}

// The outcome of one transfer as curl reports it.
struct Transfer {
  CURLcode code = CURLE_OK;
  std::string error;  // curl's text for a failed transfer
  long status = 0;    // the last HTTP status received, 0 when none
  // Whether the final response began (status line and headers of a non-redirect answer);
  // a failure after that is a broken body, not an unreachable server.
  bool responded() const { return status != 0 && (status < 300 || status >= 400); }
};

Transfer perform(CURL* h, char* error_buffer) {
  error_buffer[0] = '\0';
  Transfer t;
  t.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.code != CURLE_OK) t.error = error_buffer[0] ? error_buffer : curl_easy_strerror(t.code);
  return t;
}

size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

nlohmann::json fetch_listing(const std::string& url) {
  CurlHandle h = new_handle();
  char error_buffer[CURL_ERROR_SIZE];
  std::string body;
  Slist headers(curl_slist_append(nullptr, fmt::format("User-Agent: quorvanel/{}", kPackageVersion).c_str()));
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kListingTimeoutSecs);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  const Transfer t = perform(h.get(), error_buffer);
  if (t.code != CURLE_OK) throw Error(std::vector<std::string>{fmt::format("cannot fetch {}", url), t.error});
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::vector<std::string>{fmt::format("the answer of {} is not JSON", url), e.what()});
  }
}

// Streams one response body into a file that replaces the destination only when the
// body is complete, long enough and came with a success status.
struct FileSink {
  fs::path destination;
  std::optional<fsutil::AtomicFile> file;
  std::uintmax_t length = 0;
  std::exception_ptr write_error;
};

size_t write_to_sink(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  try {
    if (!sink->file) sink->file.emplace(sink->destination);
    sink->file->write(std::string_view(data, size * count));
    sink->length += size * count;
    return size * count;
  } catch (...) {
    sink->write_error = std::current_exception();
    return 0;  // makes curl stop with a write error
  }
}

// Prints the end of the "[DOWNLOAD]" line; true when the file was stored.
bool download(const std::string& url, const fs::path& destination) {
  CurlHandle h = new_handle();
  char error_buffer[CURL_ERROR_SIZE];
  FileSink sink{destination, std::nullopt, 0, nullptr};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSec);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, kStallSecs);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_to_sink);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const Transfer t = perform(h.get(), error_buffer);
  if (sink.write_error) std::rethrow_exception(sink.write_error);
  if (t.code != CURLE_OK) {
    if (t.responded()) throw Error(std::vector<std::string>{fmt::format("cannot read the body of {}", url), t.error});
    std::cout << "FAILED (" << t.error << ")\n";
    return false;
  }
  if (t.status < 200 || t.status >= 300) {
    std::cout << "FAILED (HTTP " << t.status << ")\n";
    return false;
  }
  if (sink.length < kMinimumSize) {
    std::cout << "FAILED (empty)\n";
    return false;
  }
  sink.file->commit();
  std::cout << human_size(sink.length) << '\n';
  return true;
}

std::optional<std::uintmax_t> size_on_disk(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

fs::path model_snapshot_folder(const fs::path& home, std::string_view model, std::string_view revision) {
  std::string repo = "models--";
  for (char c : model) {
    if (c == '/') {
      repo += "--";
    } else {
      repo += c;
    }
  }
  return home / ".cache" / "huggingface" / "hub" / repo / "snapshots" / std::string(revision);
}

void install_model(const std::string& model, const std::string& endpoint, const std::string& revision) {
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env && text::is_valid_utf8(home_env) ? fs::path(home_env) : fs::path(".");
  const fs::path snapshot = model_snapshot_folder(home, model, revision);
  std::error_code ec;
  fs::create_directories(snapshot, ec);
  if (ec)
    throw Error(
        std::vector<std::string>{fmt::format("cannot create {}", snapshot.string()), fsutil::os_error(ec.value())});

  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();

  const nlohmann::json listing = fetch_listing(fmt::format("{}/api/models/{}", base, model));
  const auto siblings = listing.is_object() ? listing.find("siblings") : listing.end();
  if (!listing.is_object() || siblings == listing.end() || !siblings->is_array())
    throw Error("Invalid HF API response");
  std::set<std::string> available;
  for (const auto& s : *siblings) {
    if (!s.is_object()) continue;
    auto name = s.find("rfilename");
    if (name != s.end() && name->is_string()) available.insert(name->get<std::string>());
  }

  std::uint32_t downloaded = 0;
  std::uint32_t skipped = 0;
  for (const char* file : kWantedFiles) {
    if (!available.count(file)) {
      std::cout << "  [SKIP] " << file << " (not in repo)\n";
      ++skipped;
      continue;
    }
    const fs::path target = snapshot / file;
    if (auto size = size_on_disk(target); size && *size > kMinimumSize) {
      std::cout << "  [SKIP] " << file << " (" << human_size(*size) << ")\n";
      ++skipped;
      continue;
    }
    std::cout << "  [DOWNLOAD] " << file << " ... " << std::flush;
    if (download(fmt::format("{}/{}/resolve/{}/{}", base, model, revision, file), target)) ++downloaded;
  }
  std::cout << "\nDone: " << downloaded << " downloaded, " << skipped << " skipped\n";
  std::cout << "Cache: " << snapshot.string() << '\n';
}

}  // namespace quorvanel::cli
