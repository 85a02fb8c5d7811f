/*
 * Backs the shared test helpers. TempDir creates uniquely named directories and removes them with
 * their contents. Alongside it are helpers to write and read whole files, and run_binary, which
 * launches the built binary after dropping the test's own QUORVANEL variables and then applying
 * the ones the test passes.
 */
#include "support/test_support.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace quorvanel::testing {

namespace fs = std::filesystem;

// The name combines the pid with a random number. create_directory returns false when the path
// already exists, so a clash just retries, up to 100 times. The path is canonicalised, so symlinks
// in the temporary directory are resolved.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p =
        fs::temp_directory_path() / ("quorvanel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, whatever a test did to the modes.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because permissions follows them and would change their targets.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The error_code overload is used so the destructor never throws, even if removal fails.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string binary_path() { return QUORVANEL_BINARY; }

process::Result run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::optional<fs::path>& cwd, const std::optional<std::string>& input) {
  process::Options o;
  o.argv.push_back(binary_path());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.input = input;
  // A 120 s deadline on every run of the binary.
  o.deadline = std::chrono::seconds(120);
  // Start from a clean slate for our own variables, then apply the test's.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // The prefix test has no underscore, so any variable whose name starts with QUORVANEL matches.
    // Only the name, the text before '=', is pushed, and the test's own entries are appended after
    // these.
    if (entry.rfind("QUORVANEL", 0) == 0) o.env.push_back(entry.substr(0, entry.find('=')));
  }
  o.env.insert(o.env.end(), env.begin(), env.end());
  return process::run(o);
}

}  // namespace quorvanel::testing
