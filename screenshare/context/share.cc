// The screen share of the room context: the display share's start, the stop, the
// publication of a capture source, the viewer watchdog, the end of a share and the control
// status records sent into the room.
#include "screenshare/context/room_context.h"

namespace velbrook::context {

namespace {

using namespace std::chrono_literals;

// How long a share stays published with nobody watching.
constexpr base::Duration kViewerTimeout = 10s;

constexpr char kNoDisplaySource[] = "The main macOS display source was not available.";

// The capture settings of a share; the display share also captures the companion's own
// windows.
room::ScreenShareCaptureOptions ShareCaptureOptions(bool ownWindows) {
  room::ScreenShareCaptureOptions o;
  o.dimensions = {1920, 1080};
  o.fps = 10;
  o.showCursor = true;
  o.appAudio = false;
  o.useBroadcastExtension = false;
  o.includeCurrentApplication = ownWindows;
  o.excludeWindowIDs = {};
  return o;
}

// Publishes a screen-share track of source on a worker thread.
base::Task<base::Result<std::shared_ptr<room::TrackPublication>>> PublishShare(
    room::Room* r, room::CaptureSource source, bool ownWindows) {
  auto track = room::MakeScreenShareTrack(source, ShareCaptureOptions(ownWindows));
  const room::VideoPublishOptions options = RoomContext::screenSharePublishOptions();
  auto publish = [r, &track, &options] { return r->publishVideoTrack(track, options); };
  co_return co_await base::Blocking(publish);
}

// The watchdog: after the timeout, ends a live share that still has no viewer.
base::Task<> Watchdog(std::weak_ptr<RoomContext> weak, base::Duration d) {
  base::Error waited = co_await base::Pause(d);
  auto self = weak.lock();
  if (!self || waited) co_return;
  self->viewerWatchdogTask.reset();
  if (!self->isCompanionScreenShareActive()) co_return;
  for (const auto& p : self->room->remoteParticipants()) {
    if (RoomContext::isViewer(p)) co_return;
  }
  std::string reason = "no_viewers";
  co_await self->endShare(reason);
}

// Sends one status record; a failure is only logged.
base::Task<> SendStatus(std::weak_ptr<RoomContext> weak, std::string bytes,
                        std::vector<std::string> to, std::function<void(std::string_view)> log) {
  room::Room* r = nullptr;
  {
    auto self = weak.lock();
    if (!self) co_return;
    r = self->room.get();
  }
  auto send = [r, &bytes, &to] { return r->publishData(bytes, true, std::nullopt, to); };
  base::Error err = co_await base::Blocking(send);
  if (err && err != base::kTaskCancelled)
    log("control-status publish failed error=" + err.message());
}

}  // namespace

void RoomContext::log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    options_.print(line);
  }
}

void RoomContext::SetShare(std::shared_ptr<room::TrackPublication> publication) {
  ownShare_ = publication;
  screenShareTrack = publication;
}

void RoomContext::ClearShare() {
  ownShare_.reset();
  screenShareTrack.reset();
}

base::Task<RoomContext::Failure> RoomContext::rejoin(std::string roomUrl, std::string token_,
                                                     std::string okLine) {
  co_await disconnect();
  url.set(roomUrl);
  token.set(token_);
  autoSubscribe.set(false);
  const std::optional<settings::ConnectionHistory> noEntry;
  base::Result<room::Room*> joined = co_await connect(noEntry);
  if (!joined.ok()) co_return AnyError(joined.error());
  log(okLine + room->localParticipant().identity.value_or("unknown"));
  co_return Failure();
}

base::TaskHandle RoomContext::SpawnWeak(base::Task<> t) {
  return base::Spawn(loop_, weak_from_this(), std::move(t));
}

room::VideoPublishOptions RoomContext::screenSharePublishOptions() {
  room::VideoPublishOptions o;
  o.screenShareEncoding = room::VideoEncoding{.maxBitrate = 1'500'000,
                                              .maxFps = 10,
                                              .bitratePriority = room::Priority::kLow,
                                              .networkPriority = room::Priority::kLow};
  o.simulcast = true;
  o.preferredCodec = room::VideoCodec::kH264;
  o.preferredBackupCodec = std::nullopt;
  return o;
}

bool RoomContext::isViewer(const room::RemoteParticipant& p) {
  return p.kind != "agent" &&
         p.identity != std::optional<std::string>("velbrook-screen-share-companion");
}

bool RoomContext::isCompanionScreenShareActive() const {
  return room->isScreenShareEnabled() && !screenShareTrack.expired();
}

base::Task<RoomContext::Failure> RoomContext::startCompanionDisplayShare(std::string roomUrl,
                                                                         std::string token_) {
  log("livekit-connect starting roomUrl=" + roomUrl +
      " tokenPresent=" + (token_.empty() ? "false" : "true"));
  if (!options_.screenCaptureAllowed()) {
    log("screen-share blocked: Screen Recording permission is not granted; requesting it");
    if (hasRequestedScreenRecording) shouldExitAfterPermissionFailure = true;
    hasRequestedScreenRecording = true;
    options_.requestScreenCapture();
    co_return AnyError(*coded(DomainError{kScreenCaptureErrorDomain, kScreenCaptureUserDeclined,
                                          "Screen Recording is not allowed."}));
  }

  std::weak_ptr<RoomContext> weak = weak_from_this();
  base::MainLoop* loop = &loop_;
  remoteControlInput.statusReporter = [weak, loop](const base::Json& record,
                                                   const std::optional<std::string>& to) {
    loop->Post([weak, record, to] {
      if (auto self = weak.lock()) self->publishControlStatus(record, to);
    });
  };

  // Every start begins from a left room.
  if (room->isScreenShareEnabled()) {
    const std::optional<room::CaptureSource> none;
    Failure off = co_await setScreenShareMacOS(false, none);
    if (off) co_return off;
  }
  Failure joined = co_await rejoin(roomUrl, token_, "livekit-connect ok localIdentity=");
  if (joined) co_return joined;

  room::Room* r = room.get();
  auto getSource = [r] { return r->mainDisplaySource(); };
  base::Result<room::DisplaySource> source = co_await base::Blocking(getSource);
  if (!source.ok()) co_return AnyError(source.error());
  if (source->displayID != options_.mainDisplayID()) {
    log("screen-share permission/source failure: no display source available");
    co_return AnyError(CompanionError(1, kNoDisplaySource));
  }

  room::CaptureSource capture;
  capture.display = *source;
  auto published = co_await PublishShare(r, capture, /*ownWindows=*/true);
  if (!published.ok()) co_return AnyError(published.error());
  SetShare(*published);
  log("screen-share publish ok source=main-display displayID=" + std::to_string(source->displayID));
  evaluateViewerPresence();
  co_return Failure();
}

base::Task<RoomContext::Failure> RoomContext::stopCompanionScreenShare(bool cancelComputerUse) {
  log("screen-share unpublish starting");
  if (viewerWatchdogTask) viewerWatchdogTask->Cancel();
  viewerWatchdogTask.reset();
  remoteControlInput.disable();
  if (cancelComputerUse) {
    if (computerUseTask) computerUseTask->Cancel();
    computerUseTask.reset();
    computerUseSteering.reset();
  }
  if (room->isScreenShareEnabled() || !screenShareTrack.expired()) {
    const std::optional<room::CaptureSource> none;
    Failure off = co_await setScreenShareMacOS(false, none);
    if (off) co_return off;
  }
  co_await disconnect();
  log("screen-share unpublish ok");
  co_return Failure();
}

base::Task<RoomContext::Failure> RoomContext::setScreenShareMacOS(
    bool isEnabled, std::optional<room::CaptureSource> screenShareSource) {
  room::Room* r = room.get();
  if (isEnabled) {
    if (!screenShareSource) co_return Failure();
    auto published = co_await PublishShare(r, *screenShareSource, /*ownWindows=*/false);
    if (!published.ok()) co_return AnyError(published.error());
    SetShare(*published);
    co_return Failure();
  }
  std::shared_ptr<room::TrackPublication> publication = screenShareTrack.lock();
  if (!publication) co_return Failure();
  // One that the room dropped when it ended has nothing left to unpublish.
  const auto published = room->localTrackPublications();
  if (std::find(published.begin(), published.end(), publication) == published.end()) {
    ClearShare();
    co_return Failure();
  }
  auto unpublish = [r, &publication] { return r->unpublish(publication, /*notify=*/true); };
  base::Error err = co_await base::Blocking(unpublish);
  if (err) co_return AnyError(err);
  ClearShare();
  co_return Failure();
}

void RoomContext::evaluateViewerPresence() {
  if (!isCompanionScreenShareActive()) {
    if (viewerWatchdogTask) viewerWatchdogTask->Cancel();
    viewerWatchdogTask.reset();
    return;
  }
  bool viewer = false;
  for (const auto& p : room->remoteParticipants()) viewer = viewer || isViewer(p);
  if (viewer) {
    if (viewerWatchdogTask) {
      log("viewer present again; share timeout cancelled");
      viewerWatchdogTask->Cancel();
    }
    viewerWatchdogTask.reset();
    return;
  }
  if (viewerWatchdogTask) return;  // a pending watchdog keeps its deadline
  log("no viewers in room; ending share in " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kViewerTimeout).count()) +
      "s unless one returns");
  viewerWatchdogTask = SpawnWeak(Watchdog(weak_from_this(), kViewerTimeout));
}

base::Task<void> RoomContext::endShare(std::string reason) {
  if (isEndingShare) co_return;
  isEndingShare = true;
  if (viewerWatchdogTask) viewerWatchdogTask->Cancel();
  viewerWatchdogTask.reset();
  log("ending share reason=" + reason);
  Failure stopped = co_await stopCompanionScreenShare(true);
  if (stopped) {
    log("end-share cleanup error=" + Description(*stopped));
    remoteControlInput.disable();
    ClearShare();
    // The unpublish failed: leave the room as well, so that it no longer receives the
    // display while the share is reported ended.
    co_await disconnect();
  }
  if (onShareEnded) onShareEnded(reason);
  isEndingShare = false;
}

void RoomContext::publishControlStatus(const base::Json& record,
                                       std::optional<std::string> identity) {
  std::string bytes = jsonEncoder.encode(record);
  std::vector<std::string> to;
  if (identity) to.push_back(*identity);
  std::function<void(std::string_view)> logLine = [this](std::string_view l) { log(l); };
  SpawnWeak(SendStatus(weak_from_this(), std::move(bytes), std::move(to), std::move(logLine)));
}

base::Task<RoomContext::Failure> RoomContext::abortCompanionControl() {
  if (computerUseTask && interruptCompanionComputerUse) {
    auto interrupt = interruptCompanionComputerUse();
    co_return co_await std::move(interrupt);
  }
  if (hasClaudeChromeRun()) {
    auto interrupt = interruptCompanionClaudeChromeControl();
    co_return co_await std::move(interrupt);
  }
  co_return AnyError(CompanionError(17, "No active control run is available to abort."));
}

void RoomContext::handleRemoteControlMessage(const base::Json& message,
                                             std::optional<std::string> senderIdentity) {
  if (computerUseTask) {
    log("remote-control ignored while computer-use is active");
    return;
  }
  if (remoteControlInput.messageHandler) {
    remoteControlInput.messageHandler(message, senderIdentity);
    return;
  }
  remoteControlInput.handle(message, senderIdentity, isCompanionScreenShareActive());
}

}  // namespace velbrook::context
