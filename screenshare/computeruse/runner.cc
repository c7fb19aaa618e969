#include "screenshare/computeruse/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <variant>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http.h"
#include "base/task.h"
#include "screenshare/computeruse/api_key.h"
#include "screenshare/desktop/input/primitives.h"

namespace velbrook::computeruse {

const base::Error kMissingAPIKey = base::Error::New(
    "OPENAI_API_KEY was not found in the process environment or ~/.velbrook/.env.");
const base::Error kInvalidScreenshot =
    base::Error::New("Unable to capture the macOS display screenshot.");
const base::Error kInvalidResponse =
    base::Error::New("OpenAI returned a response shape the app could not parse.");
const base::Error kScreenShareInactive =
    base::Error::New("Computer use stopped because LiveKit screen sharing is no longer active.");
const base::Error kAPIError = base::Error::New("OpenAI API error");

namespace input = screenshare::input;
using base::Json;

namespace {

constexpr std::string_view kToolSentence =
    "\n\nUse the computer tool for UI interaction on the visible macOS desktop. Do not use "
    "browser automation or shell commands.";
constexpr std::string_view kSteeringPrefix = "Steering update for the active computer-use run:\n";
constexpr auto kRequestIdleTimeout = std::chrono::seconds(60);
constexpr auto kWaitAction = std::chrono::seconds(2);

const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool IsListOfObjects(const Json* v) {
  if (v == nullptr || !v->is_array()) return false;
  for (const Json& e : *v) {
    if (!e.is_object()) return false;
  }
  return true;
}

bool HasType(const Json& element, std::string_view type) {
  const Json* t = Member(element, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

base::Error Stopped(const base::Context& ctx) {
  return ctx.done() ? base::kTaskCancelled : base::Error();
}

}  // namespace

base::Result<std::string> APIBaseURL(const char* value) {
  std::string url = value != nullptr && *value != '\0' ? value : kDefaultBaseURL;
  while (url.ends_with('/')) url.pop_back();
  auto origin = base::http::ParseOrigin(url);
  if (!origin) return base::Errorf("computer use: invalid API base address {}", url);
  if (origin->scheme == "https" ||
      (origin->scheme == "http" && base::http::IsLoopbackHost(origin->host))) {
    return url;
  }
  return base::Errorf("computer use: the API base address must be https");
}

std::optional<ComputerCall> OpenAIComputerResponse::computerCall(
    const std::function<void(std::string_view)>& log) const {
  for (const Json& element : output) {
    if (!HasType(element, "computer_call")) continue;
    const Json* id = Member(element, "call_id");
    if (id == nullptr || !id->is_string()) id = Member(element, "callId");
    if (id == nullptr || !id->is_string()) continue;
    const Json* actions = Member(element, "actions");
    if (!IsListOfObjects(actions)) continue;
    ComputerCall call{id->get<std::string>(), {}};
    for (const Json& a : *actions) {
      if (auto action = input::ParseComputerAction(a, log)) call.actions.push_back(*action);
    }
    return call;
  }
  return std::nullopt;
}

std::string OpenAIComputerResponse::finalText() const {
  std::string all;
  for (const Json& element : output) {
    if (!HasType(element, "message")) continue;
    const Json* content = Member(element, "content");
    if (!IsListOfObjects(content)) continue;
    std::string text;
    bool first = true;
    for (const Json& part : *content) {
      const Json* t = Member(part, "text");
      if (t == nullptr || !t->is_string()) continue;
      if (!first) text += '\n';
      text += t->get_ref<const std::string&>();
      first = false;
    }
    if (text.empty()) continue;
    if (!all.empty()) all += '\n';
    all += text;
  }
  return all;
}

base::Result<OpenAIComputerResponse> ParseResponse(std::string_view body) {
  auto json = base::ParseJson(body);
  if (!json.ok()) return json.error();
  const Json* id = Member(*json, "id");
  const Json* output = Member(*json, "output");
  if (id == nullptr || !id->is_string() || !IsListOfObjects(output)) return kInvalidResponse;
  OpenAIComputerResponse r;
  r.id = id->get<std::string>();
  r.output.assign(output->begin(), output->end());
  return r;
}

base::Result<std::unique_ptr<OpenAIComputerUseRunner>> OpenAIComputerUseRunner::Make(
    std::optional<std::string> apiKey, RunnerConfig config,
    std::shared_ptr<OpenAIComputerUseSteering> steering, Hooks hooks) {
  if (!apiKey || apiKey->empty()) return kMissingAPIKey;
  if (config.maxSteps < 1) config.maxSteps = 1;
  return std::unique_ptr<OpenAIComputerUseRunner>(new OpenAIComputerUseRunner(
      std::move(*apiKey), std::move(config), std::move(steering), std::move(hooks)));
}

OpenAIComputerUseRunner::OpenAIComputerUseRunner(
    std::string apiKey, RunnerConfig config, std::shared_ptr<OpenAIComputerUseSteering> steering,
    Hooks hooks)
    : apiKey_(std::move(apiKey)),
      config_(std::move(config)),
      steering_(std::move(steering)),
      hooks_(std::move(hooks)) {}

input::Point OpenAIComputerUseRunner::Map(double x, double y) const {
  const desktop::Monitor& d = config_.display;
  const double pw = d.pixelWidth > 0 ? d.pixelWidth : 1;
  const double ph = d.pixelHeight > 0 ? d.pixelHeight : 1;
  return {d.bounds.x + x / pw * d.bounds.width, d.bounds.y + y / ph * d.bounds.height};
}

base::Error OpenAIComputerUseRunner::checkShare() const {
  return hooks_.screenShareIsActive() ? base::Error() : kScreenShareInactive;
}

Json OpenAIComputerUseRunner::tools() const {
  Json tool = Json::object();
  tool["type"] = "computer";
  return Json::array({tool});
}

base::Error OpenAIComputerUseRunner::run(const base::Context& ctx,
                                         const std::string& instructions) {
  if (!hooks_.accessibilityTrusted()) {
    hooks_.log("OpenAI Computer Use needs Accessibility permission before it can click or type.");
  }
  if (auto err = checkShare()) return err;
  auto current = createInitialResponse(ctx, instructions);
  if (!current.ok()) return current.error();
  for (int64_t step = 1; step <= config_.maxSteps; ++step) {
    if (auto err = Stopped(ctx)) return err;
    if (auto err = checkShare()) return err;
    std::optional<ComputerCall> call = current->computerCall(hooks_.log);
    if (!call) {
      hooks_.log("OpenAI Computer Use finished.");
      hooks_.log(current->finalText());
      std::optional<std::string> next = steering_ ? steering_->takeNextQueued() : std::nullopt;
      if (!next) return {};
      hooks_.log("OpenAI Computer Use starting queued instruction.");
      if (auto err = checkShare()) return err;
      current = createInitialResponse(ctx, *next);
      if (!current.ok()) return current.error();
      step = 0;  // each instruction has the full step limit
      continue;
    }
    hooks_.log(fmt::format("OpenAI Computer Use step {}: executing {} action(s).", step,
                           call->actions.size()));
    if (auto err = execute(ctx, call->actions)) return err;
    if (auto err = checkShare()) return err;
    auto png = hooks_.screenshotPNG();
    if (!png.ok() || png->empty()) return kInvalidScreenshot;
    std::string base64 = base::Base64Encode(*png);
    png = std::string();  // the encoded copy is all that is needed from here on
    std::optional<std::string> steer = steering_ ? steering_->takeLatest() : std::nullopt;
    current = sendScreenshot(ctx, current->id, call->callID, std::move(base64), steer);
    if (!current.ok()) return current.error();
    if (step == config_.maxSteps) {
      hooks_.log(fmt::format("OpenAI Computer Use stopped after reaching max_steps={}.",
                             config_.maxSteps));
      return {};
    }
  }
  return {};
}

base::Error OpenAIComputerUseRunner::execute(const base::Context& ctx,
                                             const std::vector<input::ComputerAction>& actions) {
  for (const input::ComputerAction& action : actions) {
    if (auto err = Stopped(ctx)) return err;
    if (auto err = checkShare()) return err;
    if (std::holds_alternative<input::action::Wait>(action)) {
      if (base::Sleep(ctx, kWaitAction)) return base::kTaskCancelled;
    } else {
      perform(action);
    }
    if (auto err = checkShare()) return err;
  }
  return {};
}

void OpenAIComputerUseRunner::perform(const input::ComputerAction& action) {
  input::EventSink& sink = *hooks_.sink;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, input::action::Click>) {
          input::WithModifierKeys(sink, a.keys,
                                  [&] { input::Click(sink, Map(a.x, a.y), a.button, 1); });
        } else if constexpr (std::is_same_v<A, input::action::DoubleClick>) {
          input::WithModifierKeys(sink, a.keys,
                                  [&] { input::Click(sink, Map(a.x, a.y), a.button, 2); });
        } else if constexpr (std::is_same_v<A, input::action::Drag>) {
          std::vector<input::Point> points;
          points.reserve(a.path.size());
          for (const input::Point& p : a.path) points.push_back(Map(p.x, p.y));
          input::WithModifierKeys(sink, a.keys, [&] { input::Drag(sink, points); });
        } else if constexpr (std::is_same_v<A, input::action::Move>) {
          input::WithModifierKeys(sink, a.keys, [&] { input::MoveMouse(sink, Map(a.x, a.y)); });
        } else if constexpr (std::is_same_v<A, input::action::Scroll>) {
          input::WithModifierKeys(sink, a.keys, [&] {
            input::MoveMouse(sink, Map(a.x, a.y));
            input::Scroll(sink, a.scroll_x, a.scroll_y);
          });
        } else if constexpr (std::is_same_v<A, input::action::Type>) {
          input::TypeText(sink, a.text);
        } else if constexpr (std::is_same_v<A, input::action::Keypress>) {
          input::Keypress(sink, a.keys);
        }
        // Wait is handled by execute; a screenshot follows every batch anyway.
      },
      action);
}

base::Result<OpenAIComputerResponse> OpenAIComputerUseRunner::createInitialResponse(
    const base::Context& ctx, const std::string& instructions) {
  Json body = Json::object();
  body["model"] = config_.model;
  body["tools"] = tools();
  body["input"] = instructions + std::string(kToolSentence);
  return createResponse(ctx, std::move(body));
}

base::Result<OpenAIComputerResponse> OpenAIComputerUseRunner::sendScreenshot(
    const base::Context& ctx, const std::string& previousResponseID, const std::string& callID,
    std::string screenshotBase64, const std::optional<std::string>& steering) {
  // The image is the bulk of the body: one copy in the data URL, one in the text sent.
  std::string url = "data:image/png;base64,";
  url.reserve(url.size() + screenshotBase64.size());
  url += screenshotBase64;
  screenshotBase64 = std::string();
  Json shot = Json::object();
  shot["type"] = "computer_screenshot";
  shot["image_url"] = std::move(url);
  shot["detail"] = "original";
  Json callOutput = Json::object();
  callOutput["type"] = "computer_call_output";
  callOutput["call_id"] = callID;
  callOutput["output"] = std::move(shot);
  Json input = Json::array({std::move(callOutput)});
  if (steering && !TrimSpace(*steering).empty()) {
    Json text = Json::object();
    text["type"] = "input_text";
    text["text"] = std::string(kSteeringPrefix) + *steering;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = Json::array({std::move(text)});
    input.push_back(std::move(message));
  }
  Json body = Json::object();
  body["model"] = config_.model;
  body["tools"] = tools();
  body["previous_response_id"] = previousResponseID;
  body["input"] = std::move(input);
  return createResponse(ctx, std::move(body));
}

base::Result<OpenAIComputerResponse> OpenAIComputerUseRunner::createResponse(
    const base::Context& ctx, Json body) {
  if (auto err = Stopped(ctx)) return err;
  base::http::Request req;
  req.method = "POST";
  req.url = config_.baseURL + "/v1/responses";
  req.headers = {"Authorization: Bearer " + apiKey_, "Content-Type: application/json"};
  req.body = base::WriteJson(body);
  body = Json();
  req.idle_timeout = kRequestIdleTimeout;
  req.ca_file = config_.caFile;
  req.max_reply = kMaxReplyBytes;
  auto reply = base::http::Send(ctx, req);
  if (!reply.ok()) {
    if (ctx.done()) return base::kTaskCancelled;
    if (base::Is(reply.error(), base::http::kReplyTooLarge)) return kInvalidResponse;
    return base::Wrap(reply.error(), "OpenAI request");
  }
  if (reply->status < 200 || reply->status > 299) {
    const std::string text =
        base::ValidUTF8(reply->body) ? reply->body : std::string("<non-UTF8 response>");
    return base::WrapMessage(kAPIError,
                             fmt::format("OpenAI API error {}: {}", reply->status, text));
  }
  return ParseResponse(reply->body);
}

}  // namespace velbrook::computeruse
