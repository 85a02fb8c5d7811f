#include "config/human_size.h"

#include <fmt/format.h>

namespace quorvanel {

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  // Each unit is chosen on the exact quotient, so 1,048,575 bytes stays "1024.0KB".
  double v = static_cast<double>(bytes) / 1024.0;
  if (v < 1024.0) return fmt::format("{:.1f}KB", v);
  v /= 1024.0;
  if (v < 1024.0) return fmt::format("{:.1f}MB", v);
  v /= 1024.0;
  return fmt::format("{:.2f}GB", v);
}

}  // namespace quorvanel
