// Random (version 4) UUIDs and the prefixed identifiers built from them
// ("mem_", "obs_", "sess_", "triple_", "node_", "rel_", "cg_").
#pragma once

#include <string>
#include <string_view>

namespace quorvanel::uuid {

// 36-character lower-case hyphenated text of a new random version-4 UUID.
std::string v4();

// `prefix` followed by v4().
std::string new_id(std::string_view prefix);

}  // namespace quorvanel::uuid
