// The HTTP client behind the remote embedders: JSON POST requests over libcurl, with a
// whole-request time limit and the system's CA store for TLS.
//
// One client belongs to one Embedder and may be used from several threads at once. It
// keeps a small pool of curl handles; each handle keeps its connections open, so
// requests that follow one another reuse a connection instead of opening a new one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvanel::embed::remote {

struct Header {
  std::string name;
  // May hold a secret (an API key): it goes on the wire and nowhere else.
  std::string value;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::seconds(300)};

  // `timeout` bounds each request from start to the last byte of the answer (not just
  // the connect or a read). Throws quorvanel::Error when libcurl cannot be set up.
  explicit HttpClient(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as "application/json" with the extra `headers` and returns the status
  // and the whole body, whatever the status. Throws quorvanel::Error for transport
  // failures (refused connection, TLS, the time limit, a malformed URL) and for a header
  // value that cannot go on the wire; the message names the URL and, for a bad header,
  // the header's name, never its value.
  HttpResponse post_json(const std::string& url, const std::vector<Header>& headers, const std::string& body) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  HandlePtr acquire() const;
  void release(HandlePtr h) const;

  std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  mutable std::vector<HandlePtr> idle_;
};

}  // namespace quorvanel::embed::remote
