/*
 * Reads the /proc/self/exe link that Linux provides, and gives nullopt on any error, such as where
 * /proc is absent.
 */
#include "util/self_path.h"

#include <filesystem>
#include <system_error>

#include "util/text.h"

namespace quorvanel::util {

std::optional<std::string> current_exe() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return text::utf8_lossy(p.string());
}

}  // namespace quorvanel::util
