// The statements that create the index database's tables and indexes, in the order
// Open runs them. Each is idempotent; none alters an existing table (one drops an index
// that older versions made).
#pragma once

#include <array>

namespace velbrook::index {

extern const std::array<const char*, 26> kSchema;

}  // namespace velbrook::index
