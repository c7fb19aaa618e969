#include "sync/internal/engine/config.h"

namespace velbrook::engine {

const std::vector<std::string>& DefaultExecAllow() {
  static const std::vector<std::string> list = {"open",      "pbcopy",    "pbpaste", "say",
                                                "osascript", "devicectl", "xcrun"};
  return list;
}

const std::vector<uint32_t>& DefaultForwardAllow() {
  static const std::vector<uint32_t> list = {9222};
  return list;
}

void ApplyDefaults(Config& cfg) {
  if (cfg.InlineLimit == 0) cfg.InlineLimit = kDefaultInlineLimit;
  if (cfg.Debounce == Duration::zero()) cfg.Debounce = kDefaultDebounce;
  if (cfg.MaintenancePeriod == Duration::zero()) cfg.MaintenancePeriod = kDefaultMaintenancePeriod;
  PlacementConfig& p = cfg.Placement;
  if (p.LazyThreshold == 0) p.LazyThreshold = kDefaultLazyThreshold;
  if (p.PinnedThreshold == 0) p.PinnedThreshold = kDefaultPinnedThreshold;
  if (p.LowWaterBytes == 0) p.LowWaterBytes = kDefaultLowWaterBytes;
  if (p.PinGrace == Duration::zero()) p.PinGrace = kDefaultPinGrace;
  if (p.Anchor.empty()) p.Anchor = kDefaultAnchor;
  if (p.EvictAfter == Duration::zero()) p.EvictAfter = kDefaultEvictAfter;
}

}  // namespace velbrook::engine
