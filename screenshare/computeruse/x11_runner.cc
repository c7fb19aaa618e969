#include "screenshare/computeruse/x11_runner.h"

#include <cstdlib>
#include <utility>

#include "screenshare/computeruse/api_key.h"
#include "screenshare/computeruse/screenshot.h"
#include "screenshare/desktop/input/xtest_sink.h"

namespace velbrook::computeruse {

decltype(ControlHooks::makeRunner) X11Runners(desktop::XDisplay& display, std::string home,
                                              std::function<void(std::string_view)> log) {
  return
      [&display, home = std::move(home), log = std::move(log)](
          const std::string& model, int64_t maxSteps,
          std::shared_ptr<OpenAIComputerUseSteering> steering,
          std::function<bool()> probe) -> base::Result<std::unique_ptr<OpenAIComputerUseRunner>> {
        std::optional<std::string> key = LoadAPIKey(std::getenv("OPENAI_API_KEY"), home);
        if (!key) return kMissingAPIKey;
        auto base_url = APIBaseURL(std::getenv("VELBROOK_OPENAI_BASE_URL"));
        if (!base_url.ok()) return base_url.error();
        RunnerConfig config;
        config.model = model;
        config.maxSteps = maxSteps;
        config.display = display.main().value_or(desktop::Monitor{});
        config.baseURL = *base_url;
        Hooks hooks;
        hooks.screenShareIsActive = std::move(probe);
        hooks.accessibilityTrusted = [&display] { return desktop::CanSynthesizeInput(display); };
        hooks.screenshotPNG = [&display, monitor = config.display] {
          return CapturePNG(display, monitor);
        };
        hooks.sink = std::make_shared<screenshare::input::XTestSink>(display);
        hooks.log = log;
        return OpenAIComputerUseRunner::Make(std::move(key), std::move(config), std::move(steering),
                                             std::move(hooks));
      };
}

}  // namespace velbrook::computeruse
