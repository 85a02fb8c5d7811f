/*
 * Runs a program with posix_spawn, wiring pipes to its stdin, its stdout and, when asked, its
 * stderr. A poll loop feeds the input and collects the output until every pipe is closed or the
 * deadline passes, after which the child is reaped and its exit code or signal is reported.
 * find_on_path resolves the program through PATH before spawning. build_env merges the inherited
 * environment with the overrides and removals given in the options. Fd owns each descriptor and is
 * movable, so make_pipe can hand the pipe ends to the caller.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "util/error.h"

extern char** environ;

namespace quorvanel::process {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Moving transfers ownership and leaves the source at -1, so only one Fd ever closes a
  // descriptor.
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the child except where dup2 places them on 0, 1 or 2,
  // since dup2 does not copy the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(os_error(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
}

// Inherited entries come first, in environ order. An extra "NAME=VALUE" replaces the entry in
// place or appends a new one, and a bare "NAME" removes it. For example, extras {"LANG=C", "HOME"}
// keep LANG at its old position with the value C and drop HOME.
std::vector<std::string> build_env(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> entries;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (!entries.count(name)) order.push_back(name);
    entries[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& e : extra) {
    if (e.find('=') == std::string::npos) {
      entries.erase(e);
    } else {
      put(e);
    }
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) {
    auto it = entries.find(name);
    // Names removed by a bare extra are still in order but no longer in entries, so they are
    // skipped.
    if (it != entries.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  auto executable = [](const std::filesystem::path& p) {
    struct stat st {};
    // access checks execute permission with the real user and group IDs.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name containing a slash is checked as given and never searched on PATH.
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    start = colon + 1;
    // An empty PATH element, as in "a::b" or a leading colon, means the current directory.
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

bool can_start(const std::string& program) { return find_on_path(program).has_value(); }

Result run(const Options& options) {
  if (options.argv.empty()) throw Error("no program given");

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  // Without capture, the child's stderr is opened on /dev/null instead.
  if (options.capture_stderr) make_pipe(err_r, err_w);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so the deadline can kill the whole tree; default signal
  // dispositions, so an ignored SIGPIPE in this process does not leak into the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  // Group 0 makes the child's pid its process group ID, which kill(-pid) uses.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = build_env(options.env);
  std::vector<char*> envp;
  // envp points into env_strings, which must stay alive until posix_spawn returns.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Resolve against PATH ourselves so a missing program is reported the same way
  // whatever the C library does.
  std::string resolved;
  if (auto found = find_on_path(options.argv[0])) {
    resolved = found->string();
  } else {
    // Both spawn objects are released before the missing program is reported as ENOENT.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    throw Error(os_error(ENOENT));
  }

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, resolved.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw Error(os_error(rc));

  // Closing the parent's copies of the child's ends lets the parent's reads on out_r and err_r
  // reach end of file once the child and its descendants close theirs. err_w is already -1 when
  // stderr is not captured.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Result result;
  const std::string input = options.input.value_or("");
  std::size_t written = 0;
  // With no input, stdin is closed at once so the child sees end of file.
  if (input.empty()) in_w.reset();
  // Non-blocking writes return what fits in the pipe instead of stalling the loop when the child
  // stops reading.
  if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
    std::vector<pollfd> fds;
    if (out_r.get() >= 0) fds.push_back({out_r.get(), POLLIN, 0});
    if (err_r.get() >= 0) fds.push_back({err_r.get(), POLLIN, 0});
    if (in_w.get() >= 0) fds.push_back({in_w.get(), POLLOUT, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // Each wait lasts at most one second and never past the deadline.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A poll error other than EINTR ends the loop without marking a timeout.
      break;
    }
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_w.get()) {
        // The write resumes at `written`. A hard error, such as the child having closed its stdin,
        // or all bytes sent, closes the pipe so the child sees end of file.
        const ssize_t w = ::write(p.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        if (written >= input.size()) in_w.reset();
        continue;
      }
      // A hang-up also sets revents. read then returns 0 and that end is closed.
      const ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r > 0) {
        (p.fd == out_r.get() ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (p.fd == out_r.get())
          out_r.reset();
        else
          err_r.reset();
      }
    }
  }

  // Killing the group also ends descendants that still hold the pipes. The pid itself is killed as
  // well.
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // waitpid is retried after EINTR so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result.timed_out) {
    // Descendants still holding the pipes were killed with the group.
    result.exit_code = -1;
    // A timeout is reported as exit code -1 and SIGKILL, whatever status waitpid returned.
    result.signal = SIGKILL;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // For a child ended by a signal, the signal number is reported.
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace quorvanel::process
