// The PulseAudio backend: a threaded main loop of libpulse with one context. The device
// lists and the server's defaults are cached; every sink, source or server event reads
// them again on the event thread and then calls the device-update callback there.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "screenshare/audio/audio_manager.h"

namespace velbrook::audio {
namespace {

// No devices; voice processing, its gain control and the prepared mode are kept as state,
// for there is no engine of them here.
class DevicelessAudioManager : public AudioManager {
 public:
  std::vector<AudioDevice> outputDevices() override { return {}; }
  std::vector<AudioDevice> inputDevices() override { return {}; }
  AudioDevice outputDevice() override { return {}; }
  AudioDevice inputDevice() override { return {}; }
  void setOutputDevice(const AudioDevice&) override {}
  void setInputDevice(const AudioDevice&) override {}
  AudioDevice defaultOutputDevice() override { return {}; }
  AudioDevice defaultInputDevice() override { return {}; }
  void setOnDeviceUpdate(std::function<void()>) override {}
  void setOnMutedSpeechActivity(std::function<void(MutedSpeechEvent)>) override {}
  bool isVoiceProcessingEnabled() override { return voiceProcessing_; }
  base::Error setVoiceProcessingEnabled(bool on) override {
    voiceProcessing_ = on;
    return {};
  }
  bool isVoiceProcessingAGCEnabled() override { return agc_; }
  void setVoiceProcessingAGCEnabled(bool on) override { agc_ = on; }
  bool isRecordingAlwaysPreparedMode() override { return prepared_; }
  void setRecordingAlwaysPreparedMode(bool on, std::function<void(base::Error)> done) override {
    prepared_ = on;
    done({});
  }

 private:
  std::atomic<bool> voiceProcessing_{true};
  std::atomic<bool> agc_{false};
  std::atomic<bool> prepared_{false};
};

class PulseAudioManager : public DevicelessAudioManager {
 public:
  PulseAudioManager() = default;
  PulseAudioManager(const PulseAudioManager&) = delete;
  PulseAudioManager& operator=(const PulseAudioManager&) = delete;
  ~PulseAudioManager() override {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  base::Error Open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return base::Error::New("pulseaudio: cannot make a main loop");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "VelbrookScreenShareCompanion");
    if (!ctx_) return base::Error::New("pulseaudio: cannot make a context");
    pa_context_set_state_callback(
        ctx_,
        [](pa_context*, void* m) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
        },
        loop_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return base::Errorf("pulseaudio: connect: {}", pa_strerror(pa_context_errno(ctx_)));
    if (pa_threaded_mainloop_start(loop_) < 0)
      return base::Error::New("pulseaudio: cannot start the main loop");
    pa_threaded_mainloop_lock(loop_);
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        auto err = base::Errorf("pulseaudio: connect: {}", pa_strerror(pa_context_errno(ctx_)));
        pa_threaded_mainloop_unlock(loop_);
        return err;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_context_set_subscribe_callback(
        ctx_,
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
          static_cast<PulseAudioManager*>(self)->Refresh();
        },
        this);
    Wait(pa_context_subscribe(ctx_,
                              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SERVER),
                              Signal, loop_));
    Refresh();
    while (generation_ == 0 && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
      pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

  std::vector<AudioDevice> outputDevices() override {
    std::lock_guard l(mu_);
    return sinks_;
  }
  std::vector<AudioDevice> inputDevices() override {
    std::lock_guard l(mu_);
    return sources_;
  }
  // The selected device is the server's default.
  AudioDevice outputDevice() override { return defaultOutputDevice(); }
  AudioDevice inputDevice() override { return defaultInputDevice(); }
  AudioDevice defaultOutputDevice() override {
    std::lock_guard l(mu_);
    return DefaultOf(sinks_);
  }
  AudioDevice defaultInputDevice() override {
    std::lock_guard l(mu_);
    return DefaultOf(sources_);
  }
  void setOutputDevice(const AudioDevice& d) override {
    if (d.id.empty()) return;
    pa_threaded_mainloop_lock(loop_);
    Wait(pa_context_set_default_sink(ctx_, d.id.c_str(), Signal, loop_));
    pa_threaded_mainloop_unlock(loop_);
  }
  void setInputDevice(const AudioDevice& d) override {
    if (d.id.empty()) return;
    pa_threaded_mainloop_lock(loop_);
    Wait(pa_context_set_default_source(ctx_, d.id.c_str(), Signal, loop_));
    pa_threaded_mainloop_unlock(loop_);
  }

  void setOnDeviceUpdate(std::function<void()> fn) override {
    std::lock_guard l(cb_mu_);
    onDeviceUpdate_ = std::move(fn);
  }
  // No speech detection here: the callback is kept and never called.
  void setOnMutedSpeechActivity(std::function<void(MutedSpeechEvent)> fn) override {
    std::lock_guard l(cb_mu_);
    onMutedSpeech_ = std::move(fn);
  }

 private:
  static void Signal(pa_context*, int, void* m) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
  }
  static AudioDevice DefaultOf(const std::vector<AudioDevice>& list) {
    for (const auto& d : list)
      if (d.isDefault) return d;
    return {};
  }
  // Waits, with the loop locked and off the event thread, for op to finish.
  void Wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
      pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // Reads the server's defaults, then the sinks, then the sources, and publishes them
  // together. Events during a reading start one more reading after it, so two readings
  // never fill the same lists. On the event thread, or with the loop locked.
  void Refresh() {
    if (refreshing_) {
      again_ = true;
      return;
    }
    refreshing_ = true;
    StartReading();
  }
  void StartReading() {
    auto* op = pa_context_get_server_info(
        ctx_,
        [](pa_context* c, const pa_server_info* info, void* p) {
          auto* self = static_cast<PulseAudioManager*>(p);
          self->pendingDefaultSink_ =
              info && info->default_sink_name ? info->default_sink_name : "";
          self->pendingDefaultSource_ =
              info && info->default_source_name ? info->default_source_name : "";
          self->pendingSinks_.clear();
          self->pendingSources_.clear();
          auto* next = pa_context_get_sink_info_list(c, OnSink, p);
          if (next) pa_operation_unref(next);
        },
        this);
    if (op) pa_operation_unref(op);
  }
  static void OnSink(pa_context* c, const pa_sink_info* info, int eol, void* p) {
    auto* self = static_cast<PulseAudioManager*>(p);
    if (eol == 0 && info) {
      self->pendingSinks_.push_back({info->name, info->description ? info->description : "",
                                     self->pendingDefaultSink_ == info->name});
      return;
    }
    auto* next = pa_context_get_source_info_list(c, OnSource, p);
    if (next) pa_operation_unref(next);
  }
  static void OnSource(pa_context*, const pa_source_info* info, int eol, void* p) {
    auto* self = static_cast<PulseAudioManager*>(p);
    if (eol == 0 && info) {
      self->pendingSources_.push_back({info->name, info->description ? info->description : "",
                                       self->pendingDefaultSource_ == info->name});
      return;
    }
    if (self->again_) {
      self->again_ = false;
      self->StartReading();
      return;
    }
    self->refreshing_ = false;
    {
      std::lock_guard l(self->mu_);
      self->sinks_ = std::move(self->pendingSinks_);
      self->sources_ = std::move(self->pendingSources_);
    }
    self->pendingSinks_.clear();
    self->pendingSources_.clear();
    self->generation_++;
    pa_threaded_mainloop_signal(self->loop_, 0);
    std::function<void()> fn;
    {
      std::lock_guard l(self->cb_mu_);
      fn = self->onDeviceUpdate_;
    }
    if (fn) fn();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;

  // Event thread only (or with the loop locked).
  std::string pendingDefaultSink_, pendingDefaultSource_;
  std::vector<AudioDevice> pendingSinks_, pendingSources_;
  uint64_t generation_ = 0;
  bool refreshing_ = false;
  bool again_ = false;

  std::mutex mu_;  // guards the published lists
  std::vector<AudioDevice> sinks_, sources_;

  std::mutex cb_mu_;
  std::function<void()> onDeviceUpdate_;
  std::function<void(MutedSpeechEvent)> onMutedSpeech_;
};

}  // namespace

std::shared_ptr<AudioManager> MakeDevicelessAudioManager() {
  return std::make_shared<DevicelessAudioManager>();
}

base::Result<std::shared_ptr<AudioManager>> OpenPulseAudioManager() {
  auto m = std::make_shared<PulseAudioManager>();
  if (auto err = m->Open(); !err.ok()) return err;
  return std::shared_ptr<AudioManager>(std::move(m));
}

}  // namespace velbrook::audio
