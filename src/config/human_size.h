// Byte counts for people: "512B", "1.5KB", "1024.0KB", "1.0MB", "2048.00GB".
#pragma once

#include <cstdint>
#include <string>

namespace quorvanel {

std::string human_size(std::uint64_t bytes);

}  // namespace quorvanel
