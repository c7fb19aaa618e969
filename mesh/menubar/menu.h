// The tray menu of the menu-bar app, derived afresh from the app model's state on every
// change: the status row, the connection block of the provider and phase, the resume and
// quit items. It holds no state; each item calls one of the actions it is given. Built
// and run on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clipboard/x11_clipboard.h"
#include "mesh/menubar/app_model.h"
#include "mesh/menubar/shell.h"
#include "mesh/shared/tailscale_status.h"

namespace mesh::menubar {

// The general pasteboard: the X11 CLIPBOARD selection in the app, in memory in tests.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void Clear() = 0;
  virtual void SetText(const std::string& text) = 0;
};

class MemoryPasteboard : public Pasteboard {
 public:
  void Clear() override { text_.clear(); }
  void SetText(const std::string& text) override { text_ = text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The CLIPBOARD selection, owned by the shared X11 clipboard owner.
class SystemPasteboard : public Pasteboard {
 public:
  explicit SystemPasteboard(velbrook::clipboard::X11Clipboard& clipboard) : clipboard_(clipboard) {}
  void Clear() override { clipboard_.setString(""); }
  void SetText(const std::string& text) override { clipboard_.setString(text); }

 private:
  velbrook::clipboard::X11Clipboard& clipboard_;
};

// The quit item's key equivalent, Control-Q (Command-Q where there is a Command key).
inline constexpr const char* kQuitShortcut = "<Control>q";

// What the items call.
struct MenuActions {
  std::function<void()> open_velbrook;
  std::function<void()> connect;
  std::function<void()> sign_in;
  std::function<void()> disconnect;
  std::function<void()> resume;
  std::function<void(bool completely)> quit;
  Pasteboard* pasteboard = nullptr;
};

// The title of a peer's submenu: host name ("unknown" when absent), " — " and how it is
// reached.
std::string PeerTitle(const mesh::Node& node);

std::vector<MenuItem> MenuBody(const AppModel& model, const MenuActions& actions);

// The menu is about to open: the sign-in state is read again, then a status refresh.
void MenuOpens(AppModel& model);

}  // namespace mesh::menubar
