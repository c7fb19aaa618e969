#include "screenshare/audio/testing/fake_audio_manager.h"

namespace velbrook::audio {

void FakeAudioManager::raiseDeviceUpdate() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    fn = onDeviceUpdate_;
  }
  if (fn) fn();
}

void FakeAudioManager::raiseMutedSpeech(MutedSpeechEvent e) {
  std::function<void(MutedSpeechEvent)> fn;
  {
    std::lock_guard l(mu_);
    fn = onMutedSpeech_;
  }
  if (fn) fn(e);
}

void FakeAudioManager::setOutputDevice(const AudioDevice& d) {
  std::lock_guard l(mu_);
  s_.output = d;
  s_.calls.push_back("output " + d.id);
}

void FakeAudioManager::setInputDevice(const AudioDevice& d) {
  std::lock_guard l(mu_);
  s_.input = d;
  s_.calls.push_back("input " + d.id);
}

void FakeAudioManager::setOnDeviceUpdate(std::function<void()> fn) {
  std::lock_guard l(mu_);
  onDeviceUpdate_ = std::move(fn);
}

void FakeAudioManager::setOnMutedSpeechActivity(std::function<void(MutedSpeechEvent)> fn) {
  std::lock_guard l(mu_);
  onMutedSpeech_ = std::move(fn);
}

base::Error FakeAudioManager::setVoiceProcessingEnabled(bool on) {
  std::lock_guard l(mu_);
  s_.calls.push_back(on ? "voice 1" : "voice 0");
  if (!s_.voiceProcessingFailure.empty()) return base::Error::New(s_.voiceProcessingFailure);
  s_.voiceProcessing = on;
  return {};
}

void FakeAudioManager::setVoiceProcessingAGCEnabled(bool on) {
  std::lock_guard l(mu_);
  s_.calls.push_back(on ? "agc 1" : "agc 0");
  s_.agc = on;
}

void FakeAudioManager::setRecordingAlwaysPreparedMode(bool on,
                                                      std::function<void(base::Error)> done) {
  base::Error err;
  {
    std::lock_guard l(mu_);
    s_.calls.push_back(on ? "prepared 1" : "prepared 0");
    if (s_.preparedFailure.empty())
      s_.prepared = on;
    else
      err = base::Error::New(s_.preparedFailure);
  }
  done(err);
}

}  // namespace velbrook::audio
