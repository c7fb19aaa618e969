// RoomContext: the companion's one room-state object, on which the command routes, the
// agents and the remote-control input meet. It owns the room client, the ten room
// settings (saved to the settings store on every write), the connect and disconnect
// operations, a few view-state properties, and the fields of the screen share, the agents
// and the remote-control input, which their own files fill in.
//
// Made once at start-up and kept for the life of the process. Every field lives on the
// main loop's thread and is used there only; the connect runs the room client's blocking
// join on a worker thread. As the room client's delegate it is called on the client's
// thread and hands its work to the main loop; its end waits for such a call under way.
// Observable properties tell the observers the field's name before the new value is
// stored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_watch.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/mainloop.h"
#include "base/task.h"
#include "screenshare/context/errors.h"
#include "screenshare/desktop/control/platform.h"
#include "screenshare/remotecontrol/remote_control.h"
#include "screenshare/room/room.h"
#include "screenshare/settings/companion_settings.h"

namespace velbrook::context {

class RoomContext;

// A property whose changes are announced to the context's observers before they are
// stored; did_set runs after the store (side effects, saving).
template <typename T>
class Observable {
 public:
  Observable(RoomContext* owner, const char* name, T initial,
             std::function<void(const T&)> did_set = nullptr)
      : owner_(owner), name_(name), value_(std::move(initial)), did_set_(std::move(did_set)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return value_; }
  void set(T v);

 private:
  RoomContext* owner_;
  const char* name_;
  T value_;
  std::function<void(const T&)> did_set_;
};

// A chat message of the room (read from data messages; never sent).
struct ExampleRoomMessage {
  std::string messageId;
  std::optional<std::string> senderSid;
  std::optional<std::string> senderIdentity;
  std::string text;
  bool operator==(const ExampleRoomMessage& o) const { return messageId == o.messageId; }
};

// Declared for the agents' own files.
struct ComputerUseSteering;

// The settings of a browser-agent run that steering and queued instructions reuse, as the
// start request gave them (untrimmed).
struct ClaudeChromeSessionConfig {
  std::string targetURL;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<int64_t> maxTurns;
  std::optional<std::string> permissionMode;
  std::optional<std::vector<std::string>> allowedTools;
};

// What a browser-agent start hands the browser launch: the page, the agent's prompt and
// command line, and the browser profile to use.
struct ChromeLaunchRequest {
  std::string targetURL;
  std::optional<std::string> claudeCodePrompt;
  std::optional<std::string> claudeCodeCommand;
  std::optional<std::string> claudeCodeCWD;
  std::optional<int64_t> claudeCodeMaxTurns;
  std::optional<std::string> claudeCodePermissionMode;
  std::optional<std::vector<std::string>> claudeCodeAllowedTools;
  std::optional<std::string> chromeProfileDirectory;
  std::optional<bool> chromeUseDefaultProfile;
  bool continueSession = false;
};

// JSON encoding and decoding with default settings.
struct JsonEncoder {
  std::string encode(const base::Json& v) const { return base::WriteJson(v); }
};
struct JsonDecoder {
  base::Result<base::Json> decode(std::string_view text) const { return base::ParseJson(text); }
};

// The prompt of one Claude Code browser session: the fixed text around the page's address
// and the task.
std::string ClaudeCodeBrowserPrompt(const std::string& targetURL, const std::string& prompt);
// The Claude Code command line of one session: command (trimmed; blank: "claude") run
// directly when it is an absolute path, else through /usr/bin/env; the trimmed cwd when
// not blank; the three standard streams inherited.
base::Command ClaudeCodeCommand(const std::string& browserPrompt,
                                const ClaudeChromeSessionConfig& session, bool continueSession);

class RoomContext : private base::CallGate,
                    public room::RoomDelegate,
                    public std::enable_shared_from_this<RoomContext> {
 public:
  using Observer = std::function<void(std::string_view field)>;
  struct Options {
    // Told of every change from the first copy of the settings on.
    Observer observer;
    // Plain lines on standard output.
    std::function<void(std::string_view)> print = base::PrintLine;
    // Lines with the companion's log tag; none: print.
    std::function<void(std::string_view)> log = nullptr;
    // The platform's screen capture: whether it is allowed now (asked without prompting),
    // the request for it, and the identifier of the main display.
    std::function<bool()> screenCaptureAllowed = [] { return false; };
    std::function<void()> requestScreenCapture = [] {};
    std::function<uint32_t()> mainDisplayID = [] { return uint32_t{0}; };
    // The desktop that the room's remote-control input drives; none: that input is never
    // trusted and goes nowhere.
    std::shared_ptr<screenshare::control::DesktopPlatform> remoteControlDesktop = nullptr;
    // Clears the general pasteboard and puts text on it; none: the text goes nowhere.
    std::function<void(const std::string&)> setPasteboardString = nullptr;
  };
  // The outcome of an operation that may fail: none for success.
  using Failure = std::optional<AnyError>;

  // init(store:): the context over the settings store and the room client.
  static std::shared_ptr<RoomContext> Make(base::MainLoop& loop, settings::PreferencesStore& store,
                                           std::unique_ptr<room::Room> room, Options options);
  static std::shared_ptr<RoomContext> Make(base::MainLoop& loop, settings::PreferencesStore& store,
                                           std::unique_ptr<room::Room> room) {
    return Make(loop, store, std::move(room), Options{});
  }
  ~RoomContext() override;
  RoomContext(const RoomContext&) = delete;
  RoomContext& operator=(const RoomContext&) = delete;

  void addObserver(Observer o) { observers_.push_back(std::move(o)); }

  // Joins the room with the saved address and token (an entry's values first, when one
  // is given); yields the room once connected, or the room client's error.
  base::Task<base::Result<room::Room*>> connect(std::optional<settings::ConnectionHistory> entry);
  // Stops every sound, then leaves the room; never fails.
  base::Task<void> disconnect();

  // The mapping of a failure to a coded error, or none.
  static std::optional<CompanionCodedError> coded(const AnyError& error);

  // --- The screen share and its viewer watchdog (share.cc).
  // Connects to the room and publishes the main display.
  base::Task<Failure> startCompanionDisplayShare(std::string roomUrl, std::string token);
  // Ends any share and leaves the room.
  base::Task<Failure> stopCompanionScreenShare(bool cancelComputerUse);
  bool isCompanionScreenShareActive() const;
  // Publishes a share of source, or (off) unpublishes this context's own share.
  base::Task<Failure> setScreenShareMacOS(bool isEnabled,
                                          std::optional<room::CaptureSource> screenShareSource);
  static room::VideoPublishOptions screenSharePublishOptions();
  // Arms or disarms the watchdog that ends a share nobody watches.
  void evaluateViewerPresence();
  // Ends the share for reason and reports it through onShareEnded; never fails.
  base::Task<void> endShare(std::string reason);
  // Sends a status record to identity, or to everybody with none.
  void publishControlStatus(const base::Json& record, std::optional<std::string> identity);
  // Whether p watches: not an agent and not another companion.
  static bool isViewer(const room::RemoteParticipant& p);

  // --- The browser window share, set by the app with the browser launch
  // (screenshare/browser): tears down an earlier managed run, launches the browser on the
  // target URL, shares its window and starts the agent with the prompt. None: no browser.
  std::function<base::Task<Failure>(ChromeLaunchRequest)> launchChromeAndShareWindow;

  // --- Control of the desktop by the room's participants.
  // Interrupts the active control run: computer use, else the browser agent's.
  base::Task<Failure> abortCompanionControl();
  // The computer-use interrupt, set by the app with its run control; none: no such runs.
  std::function<base::Task<Failure>()> interruptCompanionComputerUse;

  // --- The browser-agent run: Claude Code in a shared browser window (claude_chrome.cc).
  // Connects to the room, has the browser launched and shared, starts Claude Code, and
  // keeps the settings for later instructions. Errors 10 and 11, the connect's, the
  // launch's.
  base::Task<Failure> startCompanionClaudeChromeControl(
      std::string roomUrl, std::string token, std::string instructions, std::string targetURL,
      std::optional<std::string> command, std::optional<std::string> cwd,
      std::optional<int64_t> maxTurns, std::optional<std::string> permissionMode,
      std::optional<std::vector<std::string>> allowedTools,
      std::optional<std::string> chromeProfileDirectory,
      std::optional<bool> chromeUseDefaultProfile);
  // Ends the running Claude Code and continues the conversation at once. Errors 12, 13.
  Failure steerCompanionClaudeChromeControl(const std::string& instructions);
  // Appends an instruction that starts when the running Claude Code ends. Errors 14, 15.
  Failure queueCompanionClaudeChromeControl(const std::string& instructions);
  // Tears the run down and leaves the room. Error 16, or the teardown's.
  base::Task<Failure> interruptCompanionClaudeChromeControl();
  // The teardown: Claude Code and a temporary-profile browser terminated, the share
  // unpublished, the profile folder deleted once that browser has ended (after at most
  // 10 s), the settings and the queue dropped. An unpublish that fails leaves everything
  // after it as it was.
  base::Task<Failure> stopManagedShare();
  // Starts one Claude Code process (ending the one still running first); a launch
  // failure is only logged.
  void startClaudeCodeBrowserSession(const std::string& prompt, const std::string& targetURL,
                                     const std::optional<std::string>& command,
                                     const std::optional<std::string>& cwd,
                                     std::optional<int64_t> maxTurns,
                                     const std::optional<std::string>& permissionMode,
                                     const std::optional<std::vector<std::string>>& allowedTools,
                                     bool continueSession);
  // Starts the next queued instruction while the run is active and no Claude Code runs.
  void startNextQueuedClaudeChromeInstructionIfNeeded();
  // Whether steer and queue find a run: a live managed share with its settings.
  bool hasActiveClaudeChromeRun() const;
  // Whether interrupt and abort find something to end: the managed share, Claude Code or
  // the browser.
  bool hasClaudeChromeRun() const;
  // A remote-control message of the room: dropped with a log line while a computer-use
  // run is set, else handed to remoteControlInput with whether the share is live.
  void handleRemoteControlMessage(const base::Json& message,
                                  std::optional<std::string> senderIdentity);

  // --- Room events (events.cc), on the room client's thread. None holds the context: the
  // last reference never goes on that thread.
  void didUpdateConnectionState(room::ConnectionState newState,
                                room::ConnectionState oldState) override;
  void participantDidDisconnect(const room::RemoteParticipant& p) override;
  void participantDidConnect(const room::RemoteParticipant& p) override;
  void didReceiveData(const std::string& payload,
                      const std::optional<room::RemoteParticipant>& from,
                      const std::optional<std::string>& topic, room::EncryptionType enc) override;
  void didReceiveTranscriptionSegments(const std::vector<room::TranscriptionSegment>& segments,
                                       const std::optional<room::RemoteParticipant>& p,
                                       const std::string& trackSid) override;
  void didUpdateE2EEState(const std::string& trackSid, const std::string& state) override;
  void didPublishTrack(const std::shared_ptr<room::TrackPublication>& publication) override;

  // The most chat messages kept; older ones are dropped first.
  static constexpr size_t kMaxMessages = 1000;

  // The background-blur processor, made on first use.
  std::shared_ptr<room::BackgroundBlurProcessor> blurProcessor();

  base::MainLoop& loop() { return loop_; }

  // --- Fields, in declaration order.
  JsonEncoder jsonEncoder;                                                                 // 1
  JsonDecoder jsonDecoder;                                                                 // 2
  settings::PreferencesStore& store;                                                       // 3
  Observable<bool> shouldShowDisconnectReason{this, "shouldShowDisconnectReason", false};  // 4
  std::optional<room::RoomError> latestError;                                              // 5
  const std::unique_ptr<room::Room> room;                                                  // 6
  Observable<std::string> url;                                                             // 7
  Observable<std::string> token;                                                           // 8
  Observable<std::string> e2eeKey;                                                         // 9
  Observable<bool> isE2eeEnabled;                                                          // 10
  Observable<bool> simulcast;                                                              // 11
  Observable<bool> adaptiveStream;                                                         // 12
  Observable<bool> dynacast;                                                               // 13
  Observable<bool> reportStats;                                                            // 14
  Observable<bool> singlePeerConnection;                                                   // 15
  Observable<bool> autoSubscribe;                                                          // 16
  Observable<std::optional<room::RemoteParticipant>> focusParticipant{this, "focusParticipant",
                                                                      std::nullopt};  // 17
  Observable<bool> showMessagesPanel;                                                 // 18
  Observable<std::vector<ExampleRoomMessage>> messages{this, "messages", {}};         // 19
  Observable<std::string> textFieldString{this, "textFieldString", ""};               // 20
  Observable<bool> showAudioPanel;                                                    // 21
  Observable<bool> isVideoProcessingEnabled;                                          // 22
  std::shared_ptr<room::BackgroundBlurProcessor> backgroundBlurProcessor;             // 23
  std::optional<base::TaskHandle> connectTask;                                        // 24
  std::weak_ptr<room::TrackPublication> screenShareTrack;                             // 25
  bool hasRequestedScreenRecording = false;                                           // 26
  std::optional<base::TaskHandle> viewerWatchdogTask;                                 // 27
  bool isEndingShare = false;                                                         // 28
  std::function<void(const std::string& reason)> onShareEnded;                        // 29
  bool shouldExitAfterPermissionFailure = false;                                      // 30
  std::optional<base::TaskHandle> computerUseTask;                                    // 31
  std::shared_ptr<ComputerUseSteering> computerUseSteering;                           // 32
  std::shared_ptr<base::WatchedChild> launchedChromeProcess;                          // 33
  std::shared_ptr<base::WatchedChild> claudeCodeProcess;                              // 34
  std::optional<std::string> launchedChromeProfileURL;                                // 35
  bool shouldTerminateLaunchedChromeProcess = false;                                  // 36
  bool isManagedChromeShareActive = false;                                            // 37
  std::optional<ClaudeChromeSessionConfig> claudeChromeSessionConfig;                 // 38
  std::vector<std::string> claudeChromeQueuedInstructions;                            // 39
  remotecontrol::RemoteControlInputController remoteControlInput;                     // 40

  // Starts the browser and agent processes. Their exits are reported on its threads, and
  // none after the context is gone; a child still running then is left running.
  base::ChildWatcher childProcesses;

 private:
  template <typename T>
  friend class Observable;

  RoomContext(base::MainLoop& loop, settings::PreferencesStore& store,
              std::unique_ptr<room::Room> room, Options options);
  void willChange(std::string_view field) {
    for (const auto& o : observers_) o(field);
  }
  // Gives the store a copy of its record with one key replaced.
  template <typename T>
  std::function<void(const T&)> Saver(T settings::Preferences::*key);

  void log(std::string_view line) const;
  // Leaves the room, stores the address and token (and no automatic subscription), joins
  // again and logs okLine with the local identity.
  base::Task<Failure> rejoin(std::string roomUrl, std::string token, std::string okLine);
  // screenShareTrack and the reference that keeps it until this context unpublishes it.
  void SetShare(std::shared_ptr<room::TrackPublication> publication);
  void ClearShare();
  // Runs t on the loop, holding this context weakly.
  base::TaskHandle SpawnWeak(base::Task<> t);

  base::MainLoop& loop_;
  Options options_;
  std::vector<Observer> observers_;
  // The publication of this context's share: a room that ends by itself drops its
  // publications, and the share must still be known to have been live then.
  std::shared_ptr<room::TrackPublication> ownShare_;
};

template <typename T>
void Observable<T>::set(T v) {
  owner_->willChange(name_);
  value_ = std::move(v);
  if (did_set_) did_set_(value_);
}

}  // namespace velbrook::context
