/*
 * Downloads files of a model repository from the hub into a shared on-disk cache and returns their
 * snapshot folder. fetch first tries the commit recorded in refs/main. Otherwise, for each file, a
 * HEAD request yields commit, ETag and download URL; the blob named by the ETag is downloaded if
 * missing and linked under snapshots/<commit>/. The commit is written to refs/main last. Client
 * uses one libcurl handle per request with redirects off, so callers follow hops themselves and
 * the token only goes to the endpoint's origin.
 */
#include "embed/static_model/hub.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/error.h"
#include "util/text.h"

namespace quorvanel::embed::static_model::hub {

namespace fs = std::filesystem;

namespace {

// The only revision fetched; it is also the name of the file under refs.
constexpr const char* kRevision = "main";
constexpr long kConnectTimeoutSeconds = 10;
// Whole-request limit for the HEAD requests of fetch_metadata.
constexpr long kMetadataTimeoutSeconds = 10;
// Large files have no whole-request limit; a transfer that stalls this long is dropped.
constexpr long kStallSeconds = 60;
constexpr int kMaxRedirects = 10;

// An empty variable counts as unset and yields nullopt.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string to_lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// curl_global_init must run before handles are created. call_once runs it exactly once, even when
// several threads build a Client at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one curl easy handle. It cannot be copied, so the handle is cleaned up exactly once.
class Easy {
 public:
  Easy() : h_(curl_easy_init()) {
    if (!h_) throw Error("cannot create an HTTP client handle");
  }
  ~Easy() { curl_easy_cleanup(h_); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

// Owns a curl header list. It starts null, which curl takes as no extra headers.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  // On failure curl_slist_append returns null and leaves the old list alone, so list_ is replaced
  // only on success and the destructor still frees it.
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) throw Error("out of memory building request headers");
    list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string redirect_url;                    // Location resolved against the request URL

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Called by curl once per header line. A line starting "HTTP/" begins a new response and clears
// the map, so only the last response's headers remain. Names are lower-cased and values trimmed of
// blanks and CR/LF. A repeated name keeps its last value. Returning size*count tells curl the line
// was consumed.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    response->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string value(line.substr(colon + 1));
    const auto b = value.find_first_not_of(" \t");
    const auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    response->headers[to_lower_ascii(std::string(line.substr(0, colon)))] = value;
  }
  return size * count;
}

// A null out discards the body, as the HEAD requests of fetch_metadata do.
struct BodySink {
  std::ofstream* out = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->out) {
    sink->out->write(data, static_cast<std::streamsize>(size * count));
    if (!*sink->out) return 0;  // makes curl fail with a write error
  }
  return size * count;
}

// "scheme://host:port" of a URL, or empty when it does not parse.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = to_lower_ascii(fmt::format("{}://{}:{}", scheme, host, port));
  }
  // curl_free accepts null, so parts that were never set need no check.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// settings_ is a reference, so the Settings passed in must outlive the Client. The hub origin is
// computed once.
class Client {
 public:
  explicit Client(const Settings& settings) : settings_(settings), hub_origin_(origin_of(settings.endpoint)) {
    global_init();
  }

  // One request without following redirects. `body` receives the response body.
  Response perform(const std::string& url, bool head, std::ofstream* body, long total_timeout) const {
    Easy easy;
    CURL* h = easy.get();
    HeaderList headers;
    // The token goes to the hub only, never to a host a redirect points at.
    if (settings_.token && !hub_origin_.empty() && origin_of(url) == hub_origin_)
      headers.add("Authorization: Bearer " + *settings_.token);
    Response response;
    BodySink sink{body};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only http and https are allowed, for the request URL and for any redirect target a server
    // supplies.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The caller reads redirect_url and decides whether to follow.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quorvanel");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // A transfer slower than 1 byte per second for kStallSeconds is aborted.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // A total_timeout of 0 means no whole-request limit, as the blob downloads use.
    if (total_timeout > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, total_timeout);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
      throw Error(fmt::format("request to {} failed: {}", url, error[0] ? error : curl_easy_strerror(rc)));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* redirect = nullptr;
    // curl reports the Location resolved against the request URL even though following is off.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
      response.redirect_url = redirect;
    return response;
  }

 private:
  const Settings& settings_;
  std::string hub_origin_;
};

// The server's X-Error-Code header, when present, is added to the message.
std::string status_error(const Response& r, const std::string& url) {
  const std::string code = r.header("x-error-code");
  return code.empty() ? fmt::format("HTTP status {} for {}", r.status, url)
                      : fmt::format("HTTP status {} ({}) for {}", r.status, code, url);
}

// Commit hashes and etags become file names in the cache; a server must not be able
// to point them elsewhere.
bool is_safe_name(const std::string& s) {
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  // Only letters, digits, '-', '_' and '.' pass, so no separator gets through. With "." and ".."
  // rejected above, the name stays inside its directory.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// '/' is kept so the segments of repository id and file name stay apart. Every other byte outside
// the unreserved set becomes %XX: a space becomes %20.
std::string percent_encode_path(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A missing or unreadable file yields an empty string, which callers treat as absent.
std::string read_trimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return text::trim(ss.str());
}

// 64 random bits as 16 hex digits, so concurrent writers pick different temporary names.
std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// Writes a temporary file beside target and renames it over target, so readers see either the old
// content or the complete new one. If the rename fails, the temporary file is removed.
void write_atomically(const fs::path& target, const std::string& content) {
  const fs::path tmp = target.string() + ".tmp." + random_suffix();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw Error(fmt::format("failed to write {}", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw Error(fmt::format("failed to write {}: {}", target.string(), ec.message()));
  }
}

struct Metadata {
  std::string commit;
  std::string etag;
  std::string download_url;
};

// Follows only relative redirects, for at most kMaxRedirects hops. A final 3xx with a redirect URL
// is accepted: its headers supply commit and ETag, and its target becomes the download URL.
Metadata fetch_metadata(const Client& client, const std::string& url) {
  std::string current = url;
  Response r;
  for (int hop = 0;; ++hop) {
    r = client.perform(current, true, nullptr, kMetadataTimeoutSeconds);
    const std::string location = r.header("location");
    // Relative means the value has no "://" and does not start with "//", which would be
    // scheme-relative.
    const bool relative =
        !location.empty() && location.find("://") == std::string::npos && location.rfind("//", 0) != 0;
    // A relative redirect is a renamed repository: follow it. An absolute one points at
    // the storage the content is served from: download from there.
    if (r.status >= 300 && r.status < 400 && relative && !r.redirect_url.empty() && hop < kMaxRedirects) {
      current = r.redirect_url;
      continue;
    }
    break;
  }
  const bool redirected = r.status >= 300 && r.status < 400 && !r.redirect_url.empty();
  if (!(r.status >= 200 && r.status < 300) && !redirected) throw Error(status_error(r, current));
  Metadata m;
  m.commit = r.header("x-repo-commit");
  if (m.commit.empty()) throw Error(fmt::format("the hub's answer for {} has no X-Repo-Commit header", current));
  // X-Linked-ETag wins over ETag. A weak "W/" prefix and surrounding quotes are stripped:
  // W/"abc123" becomes abc123.
  std::string etag = r.header("x-linked-etag");
  if (etag.empty()) etag = r.header("etag");
  if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  if (etag.empty()) throw Error(fmt::format("the hub's answer for {} has no ETag header", current));
  if (!is_safe_name(m.commit) || !is_safe_name(etag))
    throw Error(fmt::format("the hub's answer for {} names an unusable commit or ETag", current));
  m.etag = etag;
  m.download_url = redirected ? r.redirect_url : current;
  return m;
}

// Downloads into a randomly named .incomplete file beside the blob and renames it into place only
// after a 2xx status, so the blob path never holds a partial or error body. Every redirect is
// followed, up to kMaxRedirects. Each hop truncates the temporary file, which discards a
// redirect's body. Any exception removes the temporary file.
void download_blob(const Client& client, const std::string& url, const fs::path& blob) {
  const fs::path tmp = blob.string() + ".incomplete." + random_suffix();
  std::string current = url;
  Response r;
  std::error_code ec;
  try {
    for (int hop = 0;; ++hop) {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw Error(fmt::format("failed to create {}: {}", tmp.string(), std::strerror(errno)));
      r = client.perform(current, false, &out, 0);
      out.close();
      if (!out) throw Error(fmt::format("failed to write {}", tmp.string()));
      if (r.status >= 300 && r.status < 400 && !r.redirect_url.empty() && hop < kMaxRedirects) {
        current = r.redirect_url;
        continue;
      }
      break;
    }
    if (r.status < 200 || r.status >= 300) throw Error(status_error(r, current));
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  fs::rename(tmp, blob, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw Error(fmt::format("failed to store {}: {}", blob.string(), ec.message()));
  }
}

// Replaces snapshot_file with a relative symlink to blobs/<etag>. Two "../" climb from
// snapshots/<commit>/ to the repository folder, plus one per '/' in the file name: "a/b.json"
// gives "../../../blobs/<etag>".
void link_snapshot(const fs::path& blob, const std::string& etag, const fs::path& snapshot_file,
                   const std::string& file) {
  fs::create_directories(snapshot_file.parent_path());
  std::error_code ec;
  fs::remove(snapshot_file, ec);
  std::string target = "../../";
  for (char c : file)
    if (c == '/') target += "../";
  target += "blobs/" + etag;
  fs::create_symlink(target, snapshot_file, ec);
  if (ec) {  // file systems without links get a copy
    fs::copy_file(blob, snapshot_file, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Error(fmt::format("failed to place {}: {}", snapshot_file.string(), ec.message()));
  }
}

}  // namespace

std::optional<fs::path> home_directory() {
  if (const auto home = env("HOME")) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit; 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

Settings Settings::from_environment() {
  Settings s;
  // Trailing slashes are removed so that URLs join with exactly one '/'.
  if (const auto endpoint = env("HF_ENDPOINT")) {
    s.endpoint = *endpoint;
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  }
  // The base folder comes from HF_HOME, else XDG_CACHE_HOME/huggingface, else
  // <home>/.cache/huggingface, with /tmp standing in when no home is found.
  fs::path hf_home;
  if (const auto v = env("HF_HOME")) {
    hf_home = *v;
  } else if (const auto xdg = env("XDG_CACHE_HOME")) {
    hf_home = fs::path(*xdg) / "huggingface";
  } else {
    hf_home = home_directory().value_or(fs::path("/tmp")) / ".cache" / "huggingface";
  }
  if (const auto v = env("HF_HUB_CACHE")) {
    s.cache_dir = *v;
  } else if (const auto old = env("HUGGINGFACE_HUB_CACHE")) {
    s.cache_dir = *old;
  } else {
    s.cache_dir = hf_home / "hub";
  }
  // HF_TOKEN wins, then HUGGING_FACE_HUB_TOKEN, then the file named by HF_TOKEN_PATH or
  // <base>/token. A token that is empty after trimming means no token.
  std::string token;
  if (const auto v = env("HF_TOKEN")) {
    token = text::trim(*v);
  } else if (const auto old = env("HUGGING_FACE_HUB_TOKEN")) {
    token = text::trim(*old);
  } else {
    const auto path = env("HF_TOKEN_PATH");
    token = read_trimmed(path ? fs::path(*path) : hf_home / "token");
  }
  if (!token.empty()) s.token = token;
  if (const auto v = env("HF_HUB_OFFLINE")) {
    // Offline is on only for 1, on, yes or true in any case. Any other value turns it off.
    const std::string x = to_lower_ascii(*v);
    s.offline = x == "1" || x == "on" || x == "yes" || x == "true";
  }
  return s;
}

fs::path repo_folder(const Settings& settings, const std::string& repo_id) {
  std::string name = "models--";
  // "org/name" gives "models--org--name".
  for (char c : repo_id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return settings.cache_dir / name;
}

fs::path fetch(const std::string& repo_id, const std::vector<std::string>& files, const Settings& settings) {
  if (repo_id.empty()) throw Error("an empty text is not a repository id");
  const fs::path repo = repo_folder(settings, repo_id);
  const fs::path ref = repo / "refs" / kRevision;

  // What the cache already holds for the revision is used without asking the hub.
  const std::string cached_commit = read_trimmed(ref);
  // A ref holding an unusable name counts as no cache. The snapshot is reused only if every
  // requested file exists; otherwise every file is checked with the hub again.
  if (is_safe_name(cached_commit)) {
    bool complete = true;
    for (const auto& f : files) complete = complete && fs::exists(repo / "snapshots" / cached_commit / f);
    if (complete) return repo / "snapshots" / cached_commit;
  }
  // Offline mode fails only after the cache could not satisfy the request.
  if (settings.offline) {
    throw Error(
        fmt::format("{} is not in the cache {} and HF_HUB_OFFLINE is set", repo_id, settings.cache_dir.string()));
  }

  const Client client(settings);
  std::string commit;
  for (const auto& f : files) {
    const std::string url = fmt::format("{}/{}/resolve/{}/{}", settings.endpoint, percent_encode_path(repo_id),
                                        kRevision, percent_encode_path(f));
    try {
      const Metadata meta = fetch_metadata(client, url);
      // All files must come from one commit. A different commit partway through aborts the fetch.
      if (commit.empty()) {
        commit = meta.commit;
      } else if (meta.commit != commit) {
        throw Error("the repository changed while it was being downloaded; try again");
      }
      fs::create_directories(repo / "blobs");
      const fs::path blob = repo / "blobs" / meta.etag;
      // Blobs are named by ETag and shared across commits, so an existing blob is not downloaded
      // again.
      if (!fs::exists(blob)) download_blob(client, meta.download_url, blob);
      link_snapshot(blob, meta.etag, repo / "snapshots" / commit / f, f);
    } catch (const Error& e) {
      throw Error(fmt::format("failed to download {} of {}: {}", f, repo_id, e.message()));
    } catch (const fs::filesystem_error& e) {
      throw Error(fmt::format("failed to download {} of {}: {}", f, repo_id, e.what()));
    }
  }
  // The ref is written only after every file is in place, so a failure partway leaves it at the
  // previous commit.
  fs::create_directories(ref.parent_path());
  write_atomically(ref, commit);
  return repo / "snapshots" / commit;
}

}  // namespace quorvanel::embed::static_model::hub
