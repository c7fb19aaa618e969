// The runners of the companion's computer-use runs on X11: the key from OPENAI_API_KEY or
// ~/.velbrook/.env, the API's base address from VELBROOK_OPENAI_BASE_URL, the main display
// of the moment captured whole and driven through XTEST, Accessibility as the display's
// XTEST. The runner's own lines go to log untagged.
#pragma once

#include <string>

#include "screenshare/computeruse/control.h"
#include "screenshare/desktop/display.h"

namespace velbrook::computeruse {

decltype(ControlHooks::makeRunner) X11Runners(desktop::XDisplay& display, std::string home,
                                              std::function<void(std::string_view)> log);

}  // namespace velbrook::computeruse
