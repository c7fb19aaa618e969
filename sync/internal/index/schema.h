// The statements that create the index database's tables and indexes, in the order
// Open runs them. Each is idempotent; none alters an existing table.
#pragma once

#include <array>

namespace velbrook::index {

extern const std::array<const char*, 25> kSchema;

}  // namespace velbrook::index
