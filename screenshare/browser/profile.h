// The browser's temporary profile folder: "livekit-chrome-share-" and a new upper-case
// UUID in $TMPDIR (else /tmp). It holds the agent's cookies, so it is made for the owner
// alone, and removed without following links. Plain functions, safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace velbrook::browser {

// A new upper-case UUID (version 4) from base::RandomBytes.
std::string NewUuid();

// $TMPDIR when set and not empty, else "/tmp".
std::string TemporaryDirectory();

// Creates <dir>/livekit-chrome-share-<uuid> with mode 0700 and yields its path. A name
// already taken (a folder, a file or a link) is never reused: a new UUID is drawn.
base::Result<std::string> CreateTemporaryProfile(
    const std::string& dir, const std::function<std::string()>& uuid = NewUuid);

// Removes the folder and everything in it; links inside are removed, not followed. Files
// that other processes add or delete meanwhile do not stop it.
base::Error RemoveTemporaryProfile(const std::string& path);

}  // namespace velbrook::browser
