// The path of the running executable as the operating system reports it.
#pragma once

#include <optional>
#include <string>

namespace quorvanel::util {

// Invalid UTF-8 in the path is replaced with U+FFFD; nullopt when the OS cannot say.
std::optional<std::string> current_exe();

}  // namespace quorvanel::util
