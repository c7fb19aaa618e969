// Pasteboard: the text the companion puts on the X11 CLIPBOARD selection; the shared
// selection owner of the desktop programs (clipboard/x11_clipboard.h).
#pragma once

#include "clipboard/x11_clipboard.h"

namespace velbrook::browser {

using Pasteboard = velbrook::clipboard::X11Clipboard;

}  // namespace velbrook::browser
