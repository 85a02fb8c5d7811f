#include "embed/remote/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "util/error.h"

namespace quorvanel::embed::remote {

namespace {

// Idle handles beyond this many are closed rather than kept: enough for the embed worker
// and a few searches in flight at once.
constexpr std::size_t kMaxIdleHandles = 16;

void global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw Error(fmt::format("cannot initialise the HTTP client: {}", curl_easy_strerror(result)));
  }
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// What a header value may hold on the wire: visible ASCII, blanks, tabs and bytes of
// 0x80 and up. A line break in a key would otherwise start a header of its own.
bool is_valid_header_value(const std::string& value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool is_blank(const std::string& value) { return value.find_first_not_of(" \t") == std::string::npos; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw Error("cannot build the request headers: out of memory");
  list.release();
  list.reset(grown);
}

}  // namespace

struct HttpClient::Handle {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

void HttpClient::HandleDeleter::operator()(Handle* h) const {
  if (h->easy != nullptr) curl_easy_cleanup(h->easy);
  delete h;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  global_init();
  // Build the first handle now so that a client that cannot work fails at construction.
  release(acquire());
}

HttpClient::~HttpClient() = default;

HttpClient::HandlePtr HttpClient::acquire() const {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      HandlePtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  HandlePtr h(new Handle);
  h->easy = curl_easy_init();
  if (h->easy == nullptr) throw Error("cannot initialise the HTTP client: curl_easy_init failed");
  return h;
}

void HttpClient::release(HandlePtr h) const {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

HttpResponse HttpClient::post_json(const std::string& url, const std::vector<Header>& headers,
                                   const std::string& body) const {
  Slist list;
  append(list, "Content-Type: application/json");
  // curl would otherwise wait for "100 Continue" before sending a large batch.
  append(list, "Expect:");
  for (const Header& h : headers) {
    if (!is_valid_header_value(h.value)) {
      throw Error(fmt::format("error building request for url ({}): invalid value for header {}", url, h.name));
    }
    // "Name:" with nothing after it would tell curl to drop the header; "Name;" sends
    // it with an empty value.
    append(list, is_blank(h.value) ? h.name + ";" : h.name + ": " + h.value);
  }

  HandlePtr handle = acquire();
  CURL* easy = handle->easy;
  // Reset forgets the options of the last request but keeps its open connections.
  curl_easy_reset(easy);
  handle->error[0] = '\0';

  HttpResponse response;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Several threads use the client; signals cannot serve as the resolver's timer then.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error);
#ifdef _WIN32
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

  const CURLcode rc = curl_easy_perform(easy);
  std::string detail = handle->error[0] != '\0' ? std::string(handle->error) : curl_easy_strerror(rc);
  if (rc == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // The idle handle still points at this call's locals; nothing reads them before the
  // reset of its next use.
  release(std::move(handle));

  if (rc != CURLE_OK) throw Error(fmt::format("error sending request for url ({}): {}", url, detail));
  return response;
}

}  // namespace quorvanel::embed::remote
