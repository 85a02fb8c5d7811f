// Puts the sqlite-vec loadable extension that travels inside the program into a file
// that SQLite can load. The file is loaded as code, so it is only ever written into a
// folder that is ours alone, and only handed out once it holds exactly our image.
// Blocking file-system work; safe from any thread (several processes may race on the
// same folder: each writes a private temporary file and renames it into place).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace quorvanel::storage {

// The platform image carried in the binary.
std::span<const unsigned char> embedded_vec_image();
// The platform's file name ("vec0-linux-x86_64.so" on Linux).
std::string_view vec_file_name();

// Creates `dir` (mode 0700, ancestors as needed; a failure there is left to the checks
// below), refuses it when it is a symbolic link, not a directory, owned by another
// user or writable by group or others, then makes `dir/file_name` hold `image`: an
// identical file is left alone, anything else is replaced by writing a temporary file
// beside it and renaming it into place (a process that has the old file loaded keeps
// its copy). Returns the file's path once its content has been read back equal to
// `image`. Throws quorvanel::Error with the reason otherwise.
std::filesystem::path install_vec_extension(const std::filesystem::path& dir, std::span<const unsigned char> image,
                                            std::string_view file_name);

}  // namespace quorvanel::storage
