// Sessions, observations, clearing scanned triples, and the git project detection.
#include <chrono>

#include "storage/store.h"
#include "util/process.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvanel::storage {

namespace {

// A hung git (a credential prompt, a locked index on a network share) must not hang the
// server that asked.
constexpr auto kGitDeadline = std::chrono::seconds(10);

// The trimmed standard output of a successful `git args...` run in `dir`.
std::optional<std::string> git_output(const std::filesystem::path& dir, std::vector<std::string> args) {
  process::Options options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  options.deadline = kGitDeadline;
  process::Result result;
  try {
    result = process::run(options);
  } catch (const std::exception&) {
    return std::nullopt;  // git missing, or the directory cannot be entered
  }
  if (!result.success()) return std::nullopt;
  return text::trim(text::utf8_lossy(result.out));
}

// The last normal component of a path, as path iteration understands it: repeated and
// trailing separators and "." components are ignored; a path ending in ".." or made of
// no normal component ("/", ".", "") has none.
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return text::utf8_lossy(*last);
}

}  // namespace

std::string Store::start_session() const {
  const std::string id = uuid::new_id("sess_");
  pool().execute("INSERT INTO sessions (id, data, metadata, created_at) VALUES (?1, ?2, ?3, ?4)",
                 {id, nullptr, nullptr, timeutil::now_rfc3339()});
  return id;
}

std::string Store::log_observation(const std::string& content, const std::string& tool_name,
                                   const std::optional<std::string>& session_id) const {
  const std::string id = uuid::new_id("obs_");
  pool().execute(
      "INSERT INTO observations (id, content, tool_name, session_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      {id, content, tool_name, session_id, timeutil::now_rfc3339()});
  return id;
}

void Store::clear_kg(const std::optional<std::string>& project, const std::optional<std::string>& branch) const {
  pool().execute("DELETE FROM kg_triples WHERE project IS ?1 AND branch IS ?2", {project, branch});
  pool().execute("DELETE FROM kg_scan_cache WHERE project IS ?1 AND branch IS ?2", {project, branch});
}

std::optional<std::string> detect_git_branch(const std::filesystem::path& dir) {
  auto out = git_output(dir, {"branch", "--show-current"});
  if (!out || out->empty()) return std::nullopt;
  return out;
}

std::optional<std::string> detect_project_git_root(const std::filesystem::path& dir) {
  auto out = git_output(dir, {"rev-parse", "--show-toplevel"});
  if (!out || out->empty()) return std::nullopt;
  return out;
}

std::optional<std::string> detect_project_for_scan(const std::filesystem::path& dir) {
  if (auto out = git_output(dir, {"rev-parse", "--show-toplevel"})) {
    if (auto name = last_component(*out)) return name;
  }
  return last_component(dir.string());
}

}  // namespace quorvanel::storage
