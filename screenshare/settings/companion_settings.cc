#include "screenshare/settings/companion_settings.h"

namespace velbrook::settings {

std::unique_ptr<CompanionSettings> OpenCompanionSettings(
    base::MainLoop& loop, const std::function<void(std::string_view)>& log) {
  auto out = std::make_unique<CompanionSettings>();
  out->items = keystore::OpenItemStore(kService, keystore::DefaultFallbackDir(kService), log);
  out->store =
      std::make_unique<PreferencesStore>(loop, *out->items, kPreferencesKey, Preferences{});
  return out;
}

}  // namespace velbrook::settings
