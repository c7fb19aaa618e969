#include "screenshare/audio/app_context.h"

#include <chrono>
#include <string>

namespace velbrook::audio {

using namespace std::chrono_literals;

std::shared_ptr<AppContext> AppContext::Make(base::MainLoop& loop,
                                             settings::PreferencesStore& store,
                                             std::shared_ptr<AudioManager> manager,
                                             Options options) {
  std::shared_ptr<AppContext> self(
      new AppContext(loop, store, std::move(manager), std::move(options)));
  self->Start();
  return self;
}

AppContext::AppContext(base::MainLoop& loop, settings::PreferencesStore& store,
                       std::shared_ptr<AudioManager> manager, Options options)
    : loop_(loop), store_(store), manager_(std::move(manager)), options_(std::move(options)) {
  outputDevice_ = manager_->defaultOutputDevice();
  inputDevice_ = manager_->defaultInputDevice();
  const settings::Preferences& p = store_.value();
  videoViewVisible = p.videoViewVisible;
  showInformationOverlay = p.showInformationOverlay;
  preferSampleBufferRendering = p.preferSampleBufferRendering;
  videoViewMode = p.videoViewMode;
  videoViewMirrored = p.videoViewMirrored;
  connectionHistory = p.connectionHistory;
}

AppContext::~AppContext() {
  if (mutedSpeechToastHideTask_) mutedSpeechToastHideTask_->Cancel();
}

void AppContext::Start() {
  // The callbacks may come on any thread: they hold this object weakly and look at it on
  // the loop only, so it is never used, nor its last reference dropped, elsewhere.
  std::weak_ptr<AppContext> weak = weak_from_this();
  base::MainLoop* loop = &loop_;
  manager_->setOnDeviceUpdate([weak, loop] {
    if (weak.expired()) return;
    loop->Post([weak] {
      if (auto self = weak.lock()) {
        self->ReadDevices();
        self->updateAudioDeviceSelections();
      }
    });
  });
  manager_->setOnMutedSpeechActivity([weak, loop](MutedSpeechEvent event) {
    if (event != MutedSpeechEvent::started || weak.expired()) return;
    loop->Post([weak] {
      if (auto self = weak.lock()) self->ShowMutedSpeechToast();
    });
  });
  ReadDevices();
  setVoiceProcessingEnabled(manager_->isVoiceProcessingEnabled());
  setVoiceProcessingAGCEnabled(manager_->isVoiceProcessingAGCEnabled());
  setRecordingAlwaysPreparedMode(manager_->isRecordingAlwaysPreparedMode());
  updateAudioDeviceSelections();
}

void AppContext::ReadDevices() {
  outputDevices_ = manager_->outputDevices();
  inputDevices_ = manager_->inputDevices();
  setOutputDevice(manager_->outputDevice());
  setInputDevice(manager_->inputDevice());
}

void AppContext::setOutputDevice(AudioDevice d) {
  if (d == outputDevice_) return;
  outputDevice_ = std::move(d);
  options_.print("didSet outputDevice: " + outputDevice_.description);
  manager_->setOutputDevice(outputDevice_);
}

void AppContext::setInputDevice(AudioDevice d) {
  if (d == inputDevice_) return;
  inputDevice_ = std::move(d);
  options_.print("didSet inputDevice: " + inputDevice_.description);
  manager_->setInputDevice(inputDevice_);
}

void AppContext::setVoiceProcessingEnabled(bool on) {
  if (on == isVoiceProcessingEnabled_) return;
  isVoiceProcessingEnabled_ = on;
  if (auto err = manager_->setVoiceProcessingEnabled(on); !err.ok())
    options_.print("Failed to set voice processing enabled: " + err.message());
}

void AppContext::setVoiceProcessingAGCEnabled(bool on) {
  isVoiceProcessingAGCEnabled_ = on;
  manager_->setVoiceProcessingAGCEnabled(on);
}

void AppContext::setRecordingAlwaysPreparedMode(bool on) {
  isRecordingAlwaysPreparedMode_ = on;
  // Its own task: it applies the value current when it runs.
  std::weak_ptr<AppContext> weak = weak_from_this();
  loop_.Post([weak] {
    auto self = weak.lock();
    if (!self) return;
    base::MainLoop* loop = &self->loop_;
    auto print = self->options_.print;
    self->manager_->setRecordingAlwaysPreparedMode(
        self->isRecordingAlwaysPreparedMode_, [loop, print](base::Error err) {
          if (err.ok()) return;
          loop->Post([print, err] {
            print("Failed to set recording always prepared mode: " + err.message());
          });
        });
  });
}

void AppContext::updateAudioDeviceSelections() {
  auto pick = [](const std::vector<AudioDevice>& list,
                 const AudioDevice& selected) -> std::optional<AudioDevice> {
    for (const auto& d : list)
      if (d.id == selected.id) return std::nullopt;
    for (const auto& d : list)
      if (d.isDefault) return d;
    if (!list.empty()) return list.front();
    return std::nullopt;
  };
  if (auto d = pick(inputDevices_, inputDevice_)) setInputDevice(std::move(*d));
  if (auto d = pick(outputDevices_, outputDevice_)) setOutputDevice(std::move(*d));
}

void AppContext::ShowMutedSpeechToast() {
  showMutedSpeechToast_ = true;
  if (mutedSpeechToastHideTask_) mutedSpeechToastHideTask_->Cancel();
  mutedSpeechToastHideTask_ = base::Spawn(loop_, HideMutedSpeechToast(weak_from_this()));
}

base::Task<> AppContext::HideMutedSpeechToast(std::weak_ptr<AppContext> weak) {
  // Cleared whether the pause ran out or a newer notice cut it short.
  (void)co_await base::Pause(2s);
  if (auto self = weak.lock()) self->showMutedSpeechToast_ = false;
}

}  // namespace velbrook::audio
