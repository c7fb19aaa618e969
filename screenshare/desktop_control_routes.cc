#include "screenshare/desktop_control_routes.h"

#include "base/json.h"
#include "screenshare/log.h"

namespace velbrook::screenshare {
namespace {

constexpr std::string_view kUnsupported = "Desktop control requires macOS 14 or newer.";

}  // namespace

DesktopControlRoutes::DesktopControlRoutes(base::MainLoop& loop, CompanionCommandServer& server,
                                           Hooks hooks)
    : loop_(loop), server_(server), hooks_(std::move(hooks)) {}

void DesktopControlRoutes::SendError(const base::CommandReply& reply, int status,
                                     std::string error) const {
  reply.Send(status, ToJson(server_.MakeResponse(status, std::move(error))));
}

void DesktopControlRoutes::Install() {
  // Each route holds this object weakly and first asks whether the system can do
  // desktop control at all, before its body is read.
  using Route =
      std::function<void(DesktopControlRoutes&, const base::CommandRequest&, base::CommandReply)>;
  auto add = [this](const char* method, const char* path, Route route) {
    std::weak_ptr<DesktopControlRoutes> weak = weak_from_this();
    server_.AddRoute(method, path,
                     [weak, route](const base::CommandRequest& request, base::CommandReply reply) {
                       auto self = weak.lock();
                       if (!self) return;
                       if (!self->hooks_.platformSupported()) {
                         self->SendError(reply, 409, std::string(kUnsupported));
                         return;
                       }
                       route(*self, request, std::move(reply));
                     });
  };
  add("POST", "/desktop-control/screenshot",
      [](DesktopControlRoutes& s, const base::CommandRequest&, base::CommandReply r) {
        s.Screenshot(std::move(r));
      });
  add("POST", "/desktop-control/action",
      [](DesktopControlRoutes& s, const base::CommandRequest& q, base::CommandReply r) {
        s.Action(q, std::move(r));
      });
  add("POST", "/desktop-control/open-app",
      [](DesktopControlRoutes& s, const base::CommandRequest& q, base::CommandReply r) {
        s.OpenApp(q, std::move(r));
      });
  add("GET", "/desktop-control/cursor",
      [](DesktopControlRoutes& s, const base::CommandRequest&, base::CommandReply r) {
        s.Cursor(std::move(r));
      });
}

void DesktopControlRoutes::Gated(
    base::CommandReply reply,
    std::function<void(control::DesktopControlExecutor&, base::CommandReply)> work) {
  std::weak_ptr<DesktopControlRoutes> weak = weak_from_this();
  loop_.Post([weak, reply = std::move(reply), work = std::move(work)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (!self->hooks_.shareActive || !self->hooks_.shareActive()) {
      self->SendError(reply, 409, std::string(kShareInactiveMessage));
      return;
    }
    if (!self->storage_) self->storage_ = self->hooks_.makeExecutor();
    work(*self->storage_, std::move(reply));
  });
}

void DesktopControlRoutes::Screenshot(base::CommandReply reply) {
  Gated(std::move(reply), [this](control::DesktopControlExecutor&, base::CommandReply r) {
    // The capture waits on a worker; the executor lives as long as the process.
    std::shared_ptr<control::DesktopControlExecutor> keep = storage_;
    std::weak_ptr<DesktopControlRoutes> weak = weak_from_this();
    loop_.Offload([this, weak, keep, r = std::move(r)] {
      auto shot = keep->CaptureScreenshot();
      loop_.Post([weak, shot = std::move(shot), r] {
        auto self = weak.lock();
        if (!self) return;
        if (!shot.ok()) {
          Log("desktop-control screenshot failed error=" + shot.error().message());
          self->SendError(r, 500, shot.error().message());
          return;
        }
        base::Json j = {{"ok", true},
                        {"image", shot->base64_png},
                        {"width", shot->width},
                        {"height", shot->height}};
        r.Send(200, j);
      });
    });
  });
}

void DesktopControlRoutes::Action(const base::CommandRequest& request, base::CommandReply reply) {
  auto body = base::ParseJson(request.body);
  if (!body.ok() || !body->is_object()) {
    SendError(reply, 400, "Invalid desktop-control action payload");
    return;
  }
  auto type = body->find("type");
  Log("desktop-control action received type=" +
      (type != body->end() && type->is_string() ? type->get<std::string>() : "unknown"));
  Gated(std::move(reply), [this, action = std::move(*body)](
                              control::DesktopControlExecutor& executor, base::CommandReply r) {
    if (base::Error err = executor.Perform(action)) {
      Log("desktop-control action failed error=" + err.message());
      SendError(r, 409, err.message());
      return;
    }
    r.Send(200, ToJson(server_.MakeResponse(200)));
  });
}

void DesktopControlRoutes::OpenApp(const base::CommandRequest& request, base::CommandReply reply) {
  auto body = base::ParseJson(request.body);
  const base::Json* name = nullptr;
  if (body.ok() && body->is_object()) {
    auto it = body->find("name");
    if (it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      name = &*it;
    }
  }
  if (!name) {
    SendError(reply, 400, "Invalid desktop-control open-app payload");
    return;
  }
  std::string app = name->get<std::string>();
  Log("desktop-control open-app received name=" + app);
  Gated(std::move(reply), [this, app](control::DesktopControlExecutor&, base::CommandReply r) {
    std::shared_ptr<control::DesktopControlExecutor> keep = storage_;
    std::weak_ptr<DesktopControlRoutes> weak = weak_from_this();
    loop_.Offload([this, weak, keep, app, r = std::move(r)] {
      base::Error err = keep->OpenApplication(app);
      loop_.Post([weak, err, r] {
        auto self = weak.lock();
        if (!self) return;
        if (err) {
          Log("desktop-control open-app failed error=" + err.message());
          self->SendError(r, 409, err.message());
          return;
        }
        r.Send(200, ToJson(self->server_.MakeResponse(200)));
      });
    });
  });
}

void DesktopControlRoutes::Cursor(base::CommandReply reply) {
  Gated(std::move(reply), [](control::DesktopControlExecutor& executor, base::CommandReply r) {
    const control::CursorPosition pos = executor.cursorPosition();
    base::Json j = {{"ok", true}, {"x", pos.x}, {"y", pos.y}};
    r.Send(200, j);
  });
}

std::shared_ptr<control::DesktopControlExecutor> MakeDesktopControlExecutor(
    std::shared_ptr<control::DesktopPlatform> desktop) {
  struct Both {
    explicit Both(std::shared_ptr<control::DesktopPlatform> p)
        : platform(std::move(p)), executor(*platform) {}
    std::shared_ptr<control::DesktopPlatform> platform;
    control::DesktopControlExecutor executor;
  };
  auto both = std::make_shared<Both>(std::move(desktop));
  return std::shared_ptr<control::DesktopControlExecutor>(both, &both->executor);
}

}  // namespace velbrook::screenshare
