// FakeAudioManager: an in-memory audio manager for tests. Tests set its lists and
// devices, raise its callbacks from any thread, and read the calls it received. Safe for
// use from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "screenshare/audio/audio_manager.h"

namespace velbrook::audio {

class FakeAudioManager : public AudioManager {
 public:
  struct State {
    std::vector<AudioDevice> outputs, inputs;
    AudioDevice output, input, defaultOutput, defaultInput;
    bool voiceProcessing = true, agc = false, prepared = false;
    // Failures of the two calls that may fail (empty: success).
    std::string voiceProcessingFailure, preparedFailure;
    // Calls received, in order: "output <id>", "input <id>", "voice <0|1>", "agc <0|1>",
    // "prepared <0|1>".
    std::vector<std::string> calls;
  };

  State state() {
    std::lock_guard l(mu_);
    return s_;
  }
  template <typename F>
  void change(F&& f) {
    std::lock_guard l(mu_);
    f(s_);
  }
  // Raise the callbacks on the calling thread.
  void raiseDeviceUpdate();
  void raiseMutedSpeech(MutedSpeechEvent e);

  std::vector<AudioDevice> outputDevices() override { return state().outputs; }
  std::vector<AudioDevice> inputDevices() override { return state().inputs; }
  AudioDevice outputDevice() override { return state().output; }
  AudioDevice inputDevice() override { return state().input; }
  void setOutputDevice(const AudioDevice& d) override;
  void setInputDevice(const AudioDevice& d) override;
  AudioDevice defaultOutputDevice() override { return state().defaultOutput; }
  AudioDevice defaultInputDevice() override { return state().defaultInput; }
  void setOnDeviceUpdate(std::function<void()> fn) override;
  void setOnMutedSpeechActivity(std::function<void(MutedSpeechEvent)> fn) override;
  bool isVoiceProcessingEnabled() override { return state().voiceProcessing; }
  base::Error setVoiceProcessingEnabled(bool on) override;
  bool isVoiceProcessingAGCEnabled() override { return state().agc; }
  void setVoiceProcessingAGCEnabled(bool on) override;
  bool isRecordingAlwaysPreparedMode() override { return state().prepared; }
  void setRecordingAlwaysPreparedMode(bool on, std::function<void(base::Error)> done) override;

 private:
  std::mutex mu_;
  State s_;
  std::function<void()> onDeviceUpdate_;
  std::function<void(MutedSpeechEvent)> onMutedSpeech_;
};

}  // namespace velbrook::audio
