// Kill points: steps at which a test can have the process end by SIGKILL, standing for
// a crash in a window that timing alone rarely hits (between a file's rename into place
// and the transaction that records it, say).
//
// VELBROOK_KILL_AT holds "point:argument"; the process kills itself the first time
// KillPoint is reached with that point and argument. Unset, a kill point costs one load.
#pragma once

#include <string_view>

namespace base {

void KillPoint(std::string_view point, std::string_view argument);

}  // namespace base
