// OpenAIComputerUseRunner: one computer-use run against the OpenAI Responses API and its
// computer tool. It sends the instruction, carries out the computer actions the model
// asks for through an input sink, answers each batch with a PNG screenshot of the
// display, hands a pending steer to the model with that screenshot, and starts each
// queued instruction as a new conversation once the model has finished the current one.
//
// run() blocks on the calling thread (a worker, never the main loop): the requests, the
// input events and the captures all happen there. The runner reaches the rest of the
// companion only through the callbacks of Hooks (the share probe, which the caller
// answers on its main loop) and the steering object. Ending the context given to run()
// aborts a request under way and a wait action at once; run() then returns
// base::kTaskCancelled. The runner's log lines carry no tag; the key is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "screenshare/computeruse/steering.h"
#include "screenshare/desktop/display.h"
#include "screenshare/desktop/input/actions.h"
#include "screenshare/desktop/input/event.h"

namespace velbrook::computeruse {

// The runner's fixed errors; their messages are what the run control logs.
extern const base::Error kMissingAPIKey;
extern const base::Error kInvalidScreenshot;
extern const base::Error kInvalidResponse;
extern const base::Error kScreenShareInactive;
// The cause of every "OpenAI API error <status>: <body>".
extern const base::Error kAPIError;

inline constexpr char kDefaultBaseURL[] = "https://api.openai.com";
// Replies past this end the run with kInvalidResponse.
inline constexpr size_t kMaxReplyBytes = 32u << 20;

// The API's base address (scheme and host in front of /v1/responses): value when set and
// not empty, else kDefaultBaseURL. Only https is accepted, and plain http for a loopback
// host.
base::Result<std::string> APIBaseURL(const char* value);

// One reply of the API as far as the runner reads it.
struct ComputerCall {
  std::string callID;
  std::vector<screenshare::input::ComputerAction> actions;
};
struct OpenAIComputerResponse {
  std::string id;
  std::vector<base::Json> output;  // objects

  // The first qualifying "computer_call" element; unsupported actions are left out (and
  // logged through log).
  std::optional<ComputerCall> computerCall(const std::function<void(std::string_view)>& log) const;
  // The message texts, joined with line feeds.
  std::string finalText() const;
};

// Reads a 2xx reply body: a syntax error as the parser reports it, a shape that is not an
// object with a text "id" and a list of objects "output" as kInvalidResponse.
base::Result<OpenAIComputerResponse> ParseResponse(std::string_view body);

struct Hooks {
  // True while the screen share is live. Called from the runner's thread; the caller
  // answers it on its main loop.
  std::function<bool()> screenShareIsActive;
  // Whether input may be synthesised; asked once at the start.
  std::function<bool()> accessibilityTrusted;
  // The display's picture as PNG bytes; an error gives kInvalidScreenshot.
  std::function<base::Result<std::string>()> screenshotPNG;
  // Where the input events go; used from the runner's thread only.
  std::shared_ptr<screenshare::input::EventSink> sink;
  // One line of the log.
  std::function<void(std::string_view)> log;
};

struct RunnerConfig {
  std::string model;
  int64_t maxSteps = 30;
  // The display captured and driven: its bounds in points and its size in pixels.
  desktop::Monitor display;
  std::string baseURL = kDefaultBaseURL;
  // PEM file of the authorities to trust; empty: the system store.
  std::string caFile;
};

class OpenAIComputerUseRunner {
 public:
  // Fails with kMissingAPIKey when apiKey is none or empty.
  static base::Result<std::unique_ptr<OpenAIComputerUseRunner>> Make(
      std::optional<std::string> apiKey, RunnerConfig config,
      std::shared_ptr<OpenAIComputerUseSteering> steering, Hooks hooks);

  // No error once the model has finished every instruction or the step limit is reached;
  // else a runner error, base::kTaskCancelled, a transport error or a JSON syntax error.
  base::Error run(const base::Context& ctx, const std::string& instructions);

  // The display pixel (x, y) in points of the global display space.
  screenshare::input::Point Map(double x, double y) const;

 private:
  OpenAIComputerUseRunner(std::string apiKey, RunnerConfig config,
                          std::shared_ptr<OpenAIComputerUseSteering> steering, Hooks hooks);

  base::Result<OpenAIComputerResponse> createInitialResponse(const base::Context& ctx,
                                                             const std::string& instructions);
  base::Result<OpenAIComputerResponse> sendScreenshot(const base::Context& ctx,
                                                      const std::string& previousResponseID,
                                                      const std::string& callID,
                                                      std::string screenshotBase64,
                                                      const std::optional<std::string>& steering);
  base::Result<OpenAIComputerResponse> createResponse(const base::Context& ctx, base::Json body);
  base::Error execute(const base::Context& ctx,
                      const std::vector<screenshare::input::ComputerAction>& actions);
  void perform(const screenshare::input::ComputerAction& action);
  // kScreenShareInactive when the probe says so.
  base::Error checkShare() const;
  base::Json tools() const;

  const std::string apiKey_;
  const RunnerConfig config_;
  const std::shared_ptr<OpenAIComputerUseSteering> steering_;
  const Hooks hooks_;
};

}  // namespace velbrook::computeruse
