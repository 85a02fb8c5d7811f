/*
 * Implements whole-file reads and atomic replacement. The AtomicFile constructor resolves a
 * symlinked destination, records the existing permission bits and exclusively creates a temporary
 * file in the same directory. write fills that file, and commit applies the mode, fsyncs, closes
 * and renames it, then clears temp_ so the destructor does not unlink it. write_file_atomic and
 * copy_file_atomic drive AtomicFile in that order. Failures become Error chains headed by "cannot
 * read", "cannot write" or "cannot copy".
 */
#include "util/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace quorvanel::fsutil {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where a write to `path` must land: the final target of a symbolic link, else the path.
fs::path resolve_target(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a plain file or a missing path is returned
  // unchanged.
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  // weakly_canonical follows every link. On failure the link path itself is used, and the rename
  // then replaces the link.
  return ec ? path : target;
}

}  // namespace

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string read_file(const fs::path& path) {
  try {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw Error(os_error(errno));
    std::string out;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(os_error(errno));  // EISDIR for a directory
      }
      if (n == 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  } catch (const Error&) {
    // An open or read error becomes the chain ["cannot read <path>", os error].
    rethrow_with_context(fmt::format("cannot read {}", path.string()));
  }
}

AtomicFile::AtomicFile(const fs::path& destination) : destination_(destination), target_(resolve_target(destination)) {
  struct stat st {};
  // stat follows links to the target. When the target does not exist, mode_ stays empty and the
  // new file keeps the 0666-minus-umask mode given at open.
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    mode_ = st.st_mode & 07777;
  }
  // The process-wide atomic counter together with the pid keeps temporary names distinct across
  // threads and processes, for example ".settings.json.tmp.4242.0".
  static std::atomic<unsigned> counter{0};
  const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  // Only EEXIST leads to another name. Any other open error fails at once, and 100 collisions in a
  // row fail with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = dir / fmt::format(".{}.tmp.{}.{}", target_.filename().string(), ::getpid(), counter++);
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temp_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) fail(errno);
  }
  fail(EEXIST);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  // An uncommitted temporary file is removed. After commit, temp_ is empty and nothing is
  // unlinked.
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::fail(int err) const {
  // The message names the path as given, not the resolved target.
  throw Error(std::vector<std::string>{fmt::format("cannot write {}", destination_.string()), os_error(err)});
}

void AtomicFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked, so the loop drops what was written and retries the
    // rest.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::set_mode(unsigned mode) { mode_ = mode; }

void AtomicFile::commit() {
  // The stored bits are applied explicitly with fchmod, which the umask does not reduce.
  if (mode_ && ::fchmod(fd_, static_cast<mode_t>(*mode_)) != 0) fail(errno);
  // fsync before the rename ensures the new content is on disk before the name points to it.
  if (::fsync(fd_) != 0) fail(errno);
  int rc = ::close(fd_);
  // fd_ is cleared before rc is checked so the destructor does not close again. temp_ is still
  // set, so a failure here unlinks the temporary file.
  fd_ = -1;
  if (rc != 0) fail(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
  temp_.clear();
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

void copy_file_atomic(const fs::path& from, const fs::path& to) {
  try {
    std::error_code ec;
    // equivalent needs both paths to exist. If `to` is missing, ec is set and the copy goes ahead.
    if (fs::equivalent(from, to, ec) && !ec) return;
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw Error(os_error(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw Error(os_error(errno));
    if (S_ISDIR(st.st_mode)) throw Error(os_error(EISDIR));
    AtomicFile out(to);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(os_error(errno));
      }
      if (n == 0) break;
      out.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    // The copy takes the source's permission bits, overriding those kept from an existing
    // destination.
    out.set_mode(st.st_mode & 07777);
    out.commit();
  } catch (const Error&) {
    // Errors thrown by AtomicFile already carry "cannot write", giving for example ["cannot copy a
    // to b", "cannot write b", os error].
    rethrow_with_context(fmt::format("cannot copy {} to {}", from.string(), to.string()));
  }
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // sysconf returns -1 when there is no limit, in which case 16384 bytes are used.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The buffer doubles on ERANGE, up to 1 MiB. Any other result ends the loop, and found stays
  // null when no entry exists.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace quorvanel::fsutil
