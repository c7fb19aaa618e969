// The tray menu of the menu-bar app, derived afresh from the app model's state on every
// change: the status row, the connection block of the provider and phase, the resume and
// quit items. It holds no state; each item calls one of the actions it is given. Built
// and run on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mesh/menubar/app_model.h"
#include "mesh/menubar/shell.h"
#include "mesh/shared/tailscale_status.h"

namespace mesh::menubar {

// The general pasteboard: the GTK clipboard in the shell, in memory in tests.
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
