// UUID texts of the mesh programs: canonical upper-case 8-4-4-4-12 hexadecimal. Plain
// functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace mesh {

// The 16 bytes as upper-case 8-4-4-4-12 text.
std::string UUIDText(std::string_view bytes);
// A random version-4 UUID.
base::Result<std::string> RandomUUID();

}  // namespace mesh
