// The menu-bar app's desktop shell: GTK 3 on the main thread, the tray item (a
// StatusNotifierItem through Ayatana AppIndicator, its menu exported with dbusmenu), the
// GLib source that runs the app's MainLoop beside GTK, and the alerts. Everything here
// belongs to the main thread, which runs gtk_main; the MainLoop's closures run there too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mainloop.h"

namespace mesh::menubar {

inline constexpr const char* kIconName = "logo-white";
// The nearest system icon to a mesh symbol, tinted by the tray host.
inline constexpr const char* kFallbackIconName = "network-workgroup-symbolic";

// One entry of the tray menu: a separator, or a label with its action or submenu.
struct MenuItem {
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::function<void()> action;
  std::vector<MenuItem> children;
  // A key equivalent as GTK writes accelerators ("<Control>q"); shown beside the label.
  std::string shortcut = {};

  static MenuItem Separator() {
    MenuItem m;
    m.separator = true;
    return m;
  }
};

// False without a display (the caller reports it and exits).
bool InitGtk(int* argc, char*** argv);

// Runs loop's due closures from GLib's default main context whenever its wake
// descriptor is readable, also inside nested loops (modal dialogs) run by one of its
// closures. The returned value detaches the source when destroyed.
std::shared_ptr<void> AttachToGLib(base::MainLoop& loop);

// The icon name the tray item shows: kIconName when resources holds it, else
// kFallbackIconName.
std::string MenuBarIcon(const std::string& resources);

class TrayItem {
 public:
  // id names the item on the bus; resources is the folder searched for the icon.
  TrayItem(const std::string& id, const std::string& resources);
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;
  ~TrayItem();

  // Replaces the whole menu.
  void SetMenu(const std::vector<MenuItem>& items);
  // Called each time the menu is about to open.
  void OnMenuOpens(std::function<void()> hook);
  const std::string& icon() const { return icon_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string icon_;
};

// Modal alerts brought to the front; scripted in the model's tests.
class Alerts {
 public:
  virtual ~Alerts() = default;
  // True when the confirming button was chosen; default_confirm picks the default one.
  virtual bool Confirm(const std::string& title, const std::string& message,
                       const std::string& confirm, const std::string& cancel,
                       bool default_confirm) = 0;
  virtual void Inform(const std::string& title, const std::string& message) = 0;
};

std::unique_ptr<Alerts> NewGtkAlerts();

}  // namespace mesh::menubar
