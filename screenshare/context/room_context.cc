#include "screenshare/context/room_context.h"

namespace velbrook::context {

std::string Description(const AnyError& e) {
  if (auto* c = std::get_if<CompanionCodedError>(&e)) return c->detail;
  if (auto* d = std::get_if<DomainError>(&e)) return d->message;
  return std::get<base::Error>(e).message();
}

template <typename T>
std::function<void(const T&)> RoomContext::Saver(T settings::Preferences::*key) {
  return [this, key](const T& v) {
    settings::Preferences p = store.value();
    p.*key = v;
    store.setValue(std::move(p));
  };
}

RoomContext::RoomContext(base::MainLoop& loop, settings::PreferencesStore& s,
                         std::unique_ptr<room::Room> r, Options options)
    : store(s),
      room(std::move(r)),
      url(this, "url", "", Saver(&settings::Preferences::url)),
      token(this, "token", "", Saver(&settings::Preferences::token)),
      e2eeKey(this, "e2eeKey", "", Saver(&settings::Preferences::e2eeKey)),
      isE2eeEnabled(this, "isE2eeEnabled", false, Saver(&settings::Preferences::isE2eeEnabled)),
      simulcast(this, "simulcast", true, Saver(&settings::Preferences::simulcast)),
      adaptiveStream(this, "adaptiveStream", false, Saver(&settings::Preferences::adaptiveStream)),
      dynacast(this, "dynacast", false, Saver(&settings::Preferences::dynacast)),
      reportStats(this, "reportStats", false, Saver(&settings::Preferences::reportStats)),
      singlePeerConnection(this, "singlePeerConnection", false,
                           Saver(&settings::Preferences::singlePeerConnection)),
      autoSubscribe(this, "autoSubscribe", true, Saver(&settings::Preferences::autoSubscribe)),
      showMessagesPanel(this, "showMessagesPanel", false,
                        [this](const bool& v) {
                          if (v) showAudioPanel.set(false);
                        }),
      showAudioPanel(this, "showAudioPanel", false,
                     [this](const bool& v) {
                       if (v) showMessagesPanel.set(false);
                     }),
      isVideoProcessingEnabled(this, "isVideoProcessingEnabled", false,
                               [this](const bool& v) {
                                 auto track = room->firstCameraVideoTrack();
                                 if (track && track->source() == room::TrackSource::kCamera) {
                                   track->processor = v ? blurProcessor() : nullptr;
                                 }
                               }),
      remoteControlInput(options.remoteControlDesktop, [this](std::string_view l) { log(l); }),
      loop_(loop),
      options_(std::move(options)) {
  if (options_.observer) observers_.push_back(options_.observer);
}

std::shared_ptr<RoomContext> RoomContext::Make(base::MainLoop& loop,
                                               settings::PreferencesStore& store,
                                               std::unique_ptr<room::Room> room, Options options) {
  std::shared_ptr<RoomContext> ctx(
      new RoomContext(loop, store, std::move(room), std::move(options)));
  ctx->room->setDelegate(ctx.get());
  // Through the write path, in this order; the values equal the stored ones, so the store
  // sees no change and writes nothing.
  const settings::Preferences p = store.value();
  ctx->url.set(p.url);
  ctx->token.set(p.token);
  ctx->isE2eeEnabled.set(p.isE2eeEnabled);
  ctx->e2eeKey.set(p.e2eeKey);
  ctx->simulcast.set(p.simulcast);
  ctx->adaptiveStream.set(p.adaptiveStream);
  ctx->dynacast.set(p.dynacast);
  ctx->reportStats.set(p.reportStats);
  ctx->singlePeerConnection.set(p.singlePeerConnection);
  ctx->autoSubscribe.set(p.autoSubscribe);
  return ctx;
}

RoomContext::~RoomContext() {
  // The room's threads must not reach this object once it is going. A call that took the
  // delegate before it was cleared may still come; the gate turns it away, or waits for it
  // when it is under way already.
  room->setDelegate(nullptr);
  Close();
  options_.print("RoomContext.deinit");
}

std::shared_ptr<room::BackgroundBlurProcessor> RoomContext::blurProcessor() {
  if (!backgroundBlurProcessor) {
    backgroundBlurProcessor = std::make_shared<room::BackgroundBlurProcessor>(
        room::BackgroundBlurProcessor{.highQuality = true, .gpu = true});
  }
  return backgroundBlurProcessor;
}

std::optional<CompanionCodedError> RoomContext::coded(const AnyError& error) {
  if (auto* c = std::get_if<CompanionCodedError>(&error)) return *c;
  if (auto* d = std::get_if<DomainError>(&error)) {
    if (d->domain == kScreenCaptureErrorDomain && d->code == kScreenCaptureUserDeclined) {
      return CompanionCodedError{
          "screen_recording_permission_required",
          "Allow Screen Recording for VelbrookScreenShareCompanion on the Mac (System Settings "
          "> Privacy & Security > Screen & System Audio Recording), then try again."};
    }
  }
  return std::nullopt;
}

namespace {

struct ConnectOutcome {
  bool ran = false;
  base::Error err;
};

// The connect attempt: holds the context weakly, reads the address and token on the loop
// when it starts, and runs the room client's join on a worker thread.
base::Task<> ConnectAttempt(std::weak_ptr<RoomContext> weak, room::ConnectOptions co,
                            room::RoomOptions ro, std::shared_ptr<ConnectOutcome> out) {
  std::string url, token;
  room::Room* r = nullptr;
  {
    auto self = weak.lock();
    if (!self) co_return;
    url = self->url.get();
    token = self->token.get();
    r = self->room.get();
  }
  auto join = [r, &url, &token, &co, &ro] { return r->connect(url, token, co, ro); };
  base::Error err = co_await base::Blocking(join);
  out->ran = true;
  out->err = err;
}

}  // namespace

base::Task<base::Result<room::Room*>> RoomContext::connect(
    std::optional<settings::ConnectionHistory> entry) {
  if (entry) {
    url.set(entry->url);
    token.set(entry->token);
    isE2eeEnabled.set(entry->e2ee);
    e2eeKey.set(entry->e2eeKey);
  }

  room::ConnectOptions co;
  co.autoSubscribe = autoSubscribe.get();
  co.reconnectAttempts = 10;
  co.reconnectAttemptDelay = room::Seconds(0.3);
  co.reconnectMaxDelay = room::Seconds(7);
  co.socketConnectTimeout = room::Seconds(10);
  co.primaryTransportConnectTimeout = room::Seconds(10);
  co.publisherTransportConnectTimeout = room::Seconds(10);
  co.iceServers = {};
  co.enableMicrophone = false;

  std::optional<room::E2EEOptions> e2ee;
  if (isE2eeEnabled.get()) {
    auto provider = std::make_shared<room::SharedKeyProvider>();
    provider->setKey(e2eeKey.get());
    e2ee = room::E2EEOptions{provider, room::EncryptionType::kGcm};
  }

  room::RoomOptions ro;
  ro.defaultCameraCaptureOptions = {{1920, 1080}, 30};
  ro.defaultScreenShareCaptureOptions = {.dimensions = {1920, 1080},
                                         .fps = 30,
                                         .showCursor = true,
                                         .appAudio = false,
                                         .useBroadcastExtension = false,
                                         .includeCurrentApplication = false,
                                         .excludeWindowIDs = {}};
  ro.defaultAudioCaptureOptions = {.echoCancellation = true,
                                   .autoGainControl = true,
                                   .noiseSuppression = true,
                                   .highpassFilter = false,
                                   .typingNoiseDetection = false};
  ro.defaultVideoPublishOptions = room::VideoPublishOptions{};
  ro.defaultVideoPublishOptions.simulcast = simulcast.get();
  ro.defaultAudioPublishOptions = {.dtx = true, .red = true, .preConnectBuffer = false};
  ro.defaultDataPublishOptions = room::DataPublishOptions{};
  ro.adaptiveStream = adaptiveStream.get();
  ro.dynacast = dynacast.get();
  ro.stopLocalTrackOnUnpublish = true;
  ro.suspendLocalVideoTracksInBackground = true;
  ro.e2eeOptions = e2ee;
  ro.reportRemoteTrackStatistics = reportStats.get();
  ro.singlePeerConnection = singlePeerConnection.get();

  // A previous attempt is dropped, not cancelled: it runs on to its end.
  auto outcome = std::make_shared<ConnectOutcome>();
  std::weak_ptr<RoomContext> weak = weak_from_this();
  base::TaskHandle handle = base::Spawn(loop_, ConnectAttempt(weak, co, ro, outcome));
  connectTask = handle;
  (void)co_await handle.Join();
  if (outcome->err) co_return outcome->err;
  co_return room.get();
}

base::Task<void> RoomContext::disconnect() {
  room->soundPlayer().stopAll(/*local=*/true, /*remote=*/true);
  // Leaving drops every publication of the room: a share still published ends with this
  // leave and is not taken for one whose room went away by itself.
  ClearShare();
  room::Room* r = room.get();
  auto leave = [r] { r->disconnect(); };
  (void)co_await base::Blocking(leave);
}

}  // namespace velbrook::context
