// AudioManager: the room client's shared audio manager as the companion sees it: the
// output and input devices with the selected and default ones, voice processing and its
// gain control, the recording-always-prepared mode, and two callbacks (device updates,
// speech while the microphone is muted).
//
// Implementations are safe for use from any thread; the callbacks arrive on the
// implementation's own thread (PulseAudio's event thread), or on whichever thread raises
// them in the fake. A callback may be called until the manager is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velbrook::audio {

// An output (sink) or input (source) device; id is the backend's name of the device.
struct AudioDevice {
  std::string id;
  std::string description;
  bool isDefault = false;
  // The same device object: the default flag is the server's state, not the device's, so
  // a change of default alone is no change of selection.
  bool operator==(const AudioDevice& o) const { return id == o.id && description == o.description; }
};

enum class MutedSpeechEvent { started, ended };

class AudioManager {
 public:
  virtual ~AudioManager() = default;

  virtual std::vector<AudioDevice> outputDevices() = 0;
  virtual std::vector<AudioDevice> inputDevices() = 0;
  virtual AudioDevice outputDevice() = 0;
  virtual AudioDevice inputDevice() = 0;
  virtual void setOutputDevice(const AudioDevice& d) = 0;
  virtual void setInputDevice(const AudioDevice& d) = 0;
  virtual AudioDevice defaultOutputDevice() = 0;
  virtual AudioDevice defaultInputDevice() = 0;

  // Replaces the callback; an empty function removes it.
  virtual void setOnDeviceUpdate(std::function<void()> fn) = 0;
  virtual void setOnMutedSpeechActivity(std::function<void(MutedSpeechEvent)> fn) = 0;

  virtual bool isVoiceProcessingEnabled() = 0;
  virtual base::Error setVoiceProcessingEnabled(bool on) = 0;
  virtual bool isVoiceProcessingAGCEnabled() = 0;
  virtual void setVoiceProcessingAGCEnabled(bool on) = 0;
  virtual bool isRecordingAlwaysPreparedMode() = 0;
  // done is called once, on any thread, with the outcome.
  virtual void setRecordingAlwaysPreparedMode(bool on, std::function<void(base::Error)> done) = 0;
};

// The manager over the PulseAudio server of the session (PULSE_SERVER and the usual
// runtime folder); an error when no server answers. Voice processing, its gain control
// and the recording-always-prepared mode have no engine here and are kept as state.
base::Result<std::shared_ptr<AudioManager>> OpenPulseAudioManager();

// A manager without devices that keeps the settings as state: the stand-in when no sound
// server answers.
std::shared_ptr<AudioManager> MakeDevicelessAudioManager();

}  // namespace velbrook::audio
