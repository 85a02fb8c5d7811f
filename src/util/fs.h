// File helpers for code that rewrites files people care about (client settings, service
// definitions, installed programs): a whole file is replaced by writing a temporary file
// beside it and renaming it into place, so a failure or a crash half-way never leaves a
// truncated file, and a program that is running from the old file keeps running.
// Also the user's home directory. Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::fsutil {

// The operating system's text for errno `err`: "Permission denied (os error 13)".
std::string os_error(int err);

// Reads the whole file. Throws Error("cannot read {path}", cause) when it cannot be
// opened or read (also when it is a directory).
std::string read_file(const std::filesystem::path& path);

// Replaces the content of `path` with `bytes`. A symbolic link is followed and its
// target replaced, so a settings file linked from elsewhere stays linked. An existing
// file keeps its permission bits; a new one gets 0666 less the process mask. The parent
// directory must exist. Throws Error("cannot write {path}", cause).
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A file being written that replaces `destination` only when committed (as above);
// dropped uncommitted it leaves nothing behind. Every method throws
// Error("cannot write {destination}", cause).
class AtomicFile {
 public:
  explicit AtomicFile(const std::filesystem::path& destination);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  // Gives the new file these permission bits instead of the kept or default ones.
  void set_mode(unsigned mode);
  // Flushes the data to disk and renames the file into place.
  void commit();

 private:
  [[noreturn]] void fail(int err) const;

  std::filesystem::path destination_;  // as given, for messages
  std::filesystem::path target_;       // where the rename lands
  std::filesystem::path temp_;
  int fd_ = -1;
  std::optional<unsigned> mode_;
};

// Copies the content of `from` over `to` the same way (the old `to` is renamed over,
// never truncated). When both name the same file nothing is copied. Throws
// Error("cannot copy {from} to {to}", cause).
void copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// The home directory: HOME when it is set and not empty, else the user database entry
// of the real user; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace quorvanel::fsutil
