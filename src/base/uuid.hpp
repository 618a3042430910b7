// Random version-4 UUIDs from the system's random source.
#pragma once

#include <string>

namespace velloquin::base {

// 36 lower-case characters, hyphenated (xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx).
std::string new_uuid_v4();

}  // namespace velloquin::base
