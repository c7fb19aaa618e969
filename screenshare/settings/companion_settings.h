// The companion's one settings store: the record Preferences in the item "preferences" of
// its service, over the Secret Service or the fallback folder. Made once at start-up on
// the main loop and shared by the room context and the audio settings; main loop only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/mainloop.h"
#include "screenshare/keystore/keystore.h"
#include "screenshare/settings/preferences.h"
#include "screenshare/settings/value_store.h"

namespace velbrook::settings {

using PreferencesStore = ValueStore<Preferences>;

struct CompanionSettings {
  std::unique_ptr<keystore::ItemStore> items;
  std::unique_ptr<PreferencesStore> store;
};

// log receives the secret store's one line about a fallback to files.
std::unique_ptr<CompanionSettings> OpenCompanionSettings(
    base::MainLoop& loop, const std::function<void(std::string_view)>& log);

}  // namespace velbrook::settings
