/*
 * Installs the sqlite-vec image carried in the binary as a file inside a directory that must
 * belong to the effective user and be closed to group and other writers, then returns the file's
 * path. install_vec_extension creates and checks the directory with check_folder_is_ours and
 * compares any existing file through read_regular_file and same_bytes. Only when the bytes differ
 * does write_then_rename write a uniquely named temporary file and rename it over the target. A
 * final read-back decides success. Fd closes its descriptor on scope exit, and close_now lets the
 * writer see a close error before it renames.
 */
#include "storage/vec_extension.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "util/error.h"
#include "util/uuid.h"

namespace quorvanel::embedded {
extern const unsigned char sqlite_vec_image[];
extern const std::size_t sqlite_vec_image_size;
}  // namespace quorvanel::embedded

namespace quorvanel::storage {

namespace {

// Formats an errno value as the strerror text followed by the number in parentheses.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error of close() (a delayed write error shows there).
  int close_now() {
    const int rc = ::close(fd_);
    fd_ = -1;
    // Setting fd_ to -1 keeps the destructor from closing the descriptor a second time. The result
    // is errno on failure, so a caller can format it with os_error.
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The whole content of a regular file that is not a symbolic link, or nullopt when it
// cannot be opened as one.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the final component is a symbolic link, so a link at the
  // target reads as nullopt and is then replaced by a real file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be read. Directories, FIFOs and
  // other non-regular files give nullopt.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  // The size only sizes the buffer; the loop reads until end of file, so a file that changes
  // length meanwhile is still read whole.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Matches only a present content of the same length and bytes, so an unreadable or missing file
// never matches and is rewritten. The empty test keeps memcmp away from the data pointer of an
// empty span.
bool same_bytes(const std::optional<std::string>& content, std::span<const unsigned char> image) {
  return content && content->size() == image.size() &&
         (image.empty() || std::memcmp(content->data(), image.data(), image.size()) == 0);
}

// Uses lstat, so a symbolic link at `dir` is seen as a link instead of as the directory it points
// to. Checks run in order: exists, not a link, is a directory, owned by the effective user, no
// group or other write bit.
void check_folder_is_ours(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw Error(fmt::format("{}: {}", dir.string(), os_error(errno)));
  if (S_ISLNK(st.st_mode))
    throw Error(fmt::format("{} is a symbolic link; refusing to load code from it", dir.string()));
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid())
    throw Error(fmt::format("{} is owned by another user; refusing to load code from it", dir.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw Error(fmt::format("{} is writable by group or others; refusing to load code from it", dir.string()));
}

void write_then_rename(const std::filesystem::path& target, std::span<const unsigned char> image) {
  const std::filesystem::path tmp =
      target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), uuid::v4());
  // O_EXCL fails instead of reusing any existing file of that name. Mode 0700 is reduced by the
  // process umask.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (fd.get() < 0) throw Error(fmt::format("{}: {}", tmp.string(), os_error(errno)));
  // fail throws after removing the temporary file, so a negative n never reaches the `done +=`
  // step.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    throw Error(fmt::format("{}: {}", tmp.string(), os_error(err)));
  };
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::write(fd.get(), image.data() + done, image.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing before the rename lets a delayed write error stop the rename, so the target is not
  // replaced by a file whose write failed.
  if (const int err = fd.close_now(); err != 0) fail(err);
  // Within one directory the rename replaces the target in one step, and a symbolic link at the
  // target is replaced itself, not followed.
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
}

}  // namespace

std::span<const unsigned char> embedded_vec_image() {
  return {embedded::sqlite_vec_image, embedded::sqlite_vec_image_size};
}

// The name comes from a macro fixed at build time.
std::string_view vec_file_name() { return QUORVANEL_SQLITE_VEC_FILE_NAME; }

std::filesystem::path install_vec_extension(const std::filesystem::path& dir, std::span<const unsigned char> image,
                                            std::string_view file_name) {
  // Errors here are ignored on purpose; check_folder_is_ours reports what is actually wrong.
  std::error_code ignored;
  std::filesystem::create_directories(dir.parent_path(), ignored);
  ::mkdir(dir.c_str(), 0700);  // EEXIST and the rest are judged by the checks below
  check_folder_is_ours(dir);

  const std::filesystem::path target = dir / std::string(file_name);
  // An identical file is left untouched. The second read verifies the bytes whether or not this
  // call wrote them, which also covers another process renaming its own copy in between.
  if (!same_bytes(read_regular_file(target), image)) write_then_rename(target, image);
  if (!same_bytes(read_regular_file(target), image))
    throw Error(fmt::format("{} does not hold the embedded sqlite-vec image", target.string()));
  return target;
}

}  // namespace quorvanel::storage
