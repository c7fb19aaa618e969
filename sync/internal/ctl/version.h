// The release version shared by velbrook-syncd, velbrook-sync and zuri, printed by
// their version options. A constant; safe everywhere.
#pragma once

namespace velbrook::ctl {

inline constexpr const char* kVersion = "0.2.11+1fc7497";

}  // namespace velbrook::ctl
