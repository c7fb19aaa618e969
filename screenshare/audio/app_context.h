// AppContext: the companion's local audio settings. It mirrors the audio manager's device
// lists, selected devices, voice processing, gain control and recording-always-prepared
// mode, writes its own changes back to the manager, keeps the selected devices valid as
// devices come and go, and raises a short muted-speech notice.
//
// Made once at start-up (after the settings store, before the room context) and kept for
// the life of the process. Everything here belongs to the main loop's thread; the audio
// manager's callbacks, which may come on any thread, hold the object weakly and only
// post work to that loop. Nothing of it is saved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/mainloop.h"
#include "base/task.h"
#include "screenshare/audio/audio_manager.h"
#include "screenshare/settings/companion_settings.h"

namespace velbrook::audio {

class AppContext : public std::enable_shared_from_this<AppContext> {
 public:
  struct Options {
    // Plain lines on standard output (the companion's log file).
    std::function<void(std::string_view)> print = base::PrintLine;
  };

  // init(store:).
  static std::shared_ptr<AppContext> Make(base::MainLoop& loop, settings::PreferencesStore& store,
                                          std::shared_ptr<AudioManager> manager, Options options);
  static std::shared_ptr<AppContext> Make(base::MainLoop& loop, settings::PreferencesStore& store,
                                          std::shared_ptr<AudioManager> manager) {
    return Make(loop, store, std::move(manager), Options{});
  }
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  const std::vector<AudioDevice>& outputDevices() const { return outputDevices_; }
  const std::vector<AudioDevice>& inputDevices() const { return inputDevices_; }
  const AudioDevice& outputDevice() const { return outputDevice_; }
  const AudioDevice& inputDevice() const { return inputDevice_; }
  bool isVoiceProcessingEnabled() const { return isVoiceProcessingEnabled_; }
  bool isVoiceProcessingAGCEnabled() const { return isVoiceProcessingAGCEnabled_; }
  bool isRecordingAlwaysPreparedMode() const { return isRecordingAlwaysPreparedMode_; }
  bool showMutedSpeechToast() const { return showMutedSpeechToast_; }

  void setOutputDevice(AudioDevice d);
  void setInputDevice(AudioDevice d);
  void setVoiceProcessingEnabled(bool on);
  void setVoiceProcessingAGCEnabled(bool on);
  void setRecordingAlwaysPreparedMode(bool on);

  // The view preferences as copied from the store at construction; read by no one here.
  bool videoViewVisible = true;
  bool showInformationOverlay = false;
  bool preferSampleBufferRendering = false;
  int64_t videoViewMode = 0;
  bool videoViewMirrored = false;
  std::set<settings::ConnectionHistory> connectionHistory;

 private:
  AppContext(base::MainLoop& loop, settings::PreferencesStore& store,
             std::shared_ptr<AudioManager> manager, Options options);
  void Start();
  // Lists, then the manager's current devices through the setters.
  void ReadDevices();
  void updateAudioDeviceSelections();
  void ShowMutedSpeechToast();
  static base::Task<> HideMutedSpeechToast(std::weak_ptr<AppContext> weak);

  base::MainLoop& loop_;
  settings::PreferencesStore& store_;
  const std::shared_ptr<AudioManager> manager_;
  Options options_;

  std::vector<AudioDevice> outputDevices_;
  AudioDevice outputDevice_;
  std::vector<AudioDevice> inputDevices_;
  AudioDevice inputDevice_;
  bool isVoiceProcessingEnabled_ = true;
  bool isVoiceProcessingAGCEnabled_ = false;
  bool isRecordingAlwaysPreparedMode_ = false;
  bool showMutedSpeechToast_ = false;
  std::optional<base::TaskHandle> mutedSpeechToastHideTask_;
};

}  // namespace velbrook::audio
