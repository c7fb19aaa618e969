#include "mesh/menubar/menu.h"

namespace mesh::menubar {

namespace {

MenuItem Row(std::string text) {
  MenuItem m;
  m.label = std::move(text);
  m.enabled = false;
  return m;
}

MenuItem Item(std::string label, std::function<void()> action, bool enabled = true) {
  MenuItem m;
  m.label = std::move(label);
  m.action = std::move(action);
  m.enabled = enabled;
  return m;
}

MenuItem Submenu(std::string title, std::vector<MenuItem> children, bool enabled = true) {
  MenuItem m;
  m.label = std::move(title);
  m.children = std::move(children);
  m.enabled = enabled;
  return m;
}

// "Copy name  <name>", then the IPv4 and the IPv6 addresses; the item puts the bare value
// on the cleared pasteboard.
void AddCopyItems(std::vector<MenuItem>& out, const std::optional<std::string>& name,
                  const std::vector<std::string>& addresses, Pasteboard* pasteboard) {
  auto copy = [pasteboard](std::string label, std::string value) {
    return Item(std::move(label) + value, [pasteboard, value] {
      pasteboard->Clear();
      pasteboard->SetText(value);
    });
  };
  if (name) out.push_back(copy("Copy name  ", *name));
  for (const auto& a : addresses) {
    if (a.find('.') != std::string::npos) out.push_back(copy("Copy IPv4  ", a));
  }
  for (const auto& a : addresses) {
    if (a.find(':') != std::string::npos) out.push_back(copy("Copy IPv6  ", a));
  }
}

void AddConnectedItems(std::vector<MenuItem>& out, const AppModel& model,
                       const MenuActions& actions) {
  if (model.selfIP() || model.selfDNSName()) {
    std::vector<MenuItem> mine;
    AddCopyItems(mine, model.selfDNSName(), model.selfIPs(), actions.pasteboard);
    out.push_back(
        Submenu("This Mac \u2014 " + (model.selfDNSName() ? *model.selfDNSName() : *model.selfIP()),
                std::move(mine)));
  }
  out.push_back(MenuItem::Separator());
  if (model.peers().empty()) out.push_back(Row("No other devices"));
  for (const auto& peer : model.peers()) {
    std::vector<MenuItem> inside;
    AddCopyItems(inside, peer.MagicDNSName(), peer.tailscaleIPs, actions.pasteboard);
    inside.push_back(MenuItem::Separator());
    inside.push_back(Row(peer.ConnectionDescription()));
    if (peer.os && !peer.os->empty()) inside.push_back(Row(*peer.os));
    out.push_back(Submenu(PeerTitle(peer), std::move(inside)));
  }
  out.push_back(MenuItem::Separator());
  out.push_back(Item("Disconnect", actions.disconnect));
}

}  // namespace

std::string PeerTitle(const mesh::Node& node) {
  std::string title = node.hostName ? *node.hostName : "unknown";
  title += " \u2014 ";
  if (node.curAddr && !node.curAddr->empty()) return title + "Direct";
  if (node.relay && !node.relay->empty()) return title + "DERP " + *node.relay;
  return title + (node.online ? "connecting\u2026" : "offline");
}

std::vector<MenuItem> MenuBody(const AppModel& model, const MenuActions& actions) {
  const bool busy = model.isChangingLifecycle();
  std::vector<MenuItem> out;
  out.push_back(Row(model.StatusText()));
  out.push_back(MenuItem::Separator());
  out.push_back(Item("Open Velbrook", actions.open_velbrook, !busy));
  out.push_back(MenuItem::Separator());
  switch (model.provider()) {
    case TailnetProvider::kTailscale:
      out.push_back(Row("Managed by the Tailscale app"));
      break;
    case TailnetProvider::kCorvaneTsnet:
      out.push_back(Row("Per-app connection \u00b7 no system VPN"));
      break;
    case TailnetProvider::kCorvane:
      switch (model.phase().kind) {
        case Phase::kDisconnected:
        case Phase::kError:
          if (model.isSignedIn()) {
            out.push_back(Item("Connect", actions.connect));
          } else {
            out.push_back(Item("Sign in to Velbrook\u2026", actions.sign_in));
          }
          break;
        case Phase::kConnecting:
          out.push_back(Row("Connecting\u2026"));
          out.push_back(Item("Cancel", actions.disconnect));
          break;
        case Phase::kConnected:
          AddConnectedItems(out, model, actions);
          break;
      }
      break;
  }
  out.push_back(MenuItem::Separator());
  if (model.needsResume()) out.push_back(Item("Resume Velbrook", actions.resume, !busy));
  auto quit = actions.quit;
  MenuItem plain = Item("Quit", [quit] { quit(false); });
  plain.shortcut = kQuitShortcut;
  out.push_back(Submenu(
      "Quit", {std::move(plain), Item("Quit Completely\u2026", [quit] { quit(true); })}, !busy));
  if (busy) out.push_back(Row("Please wait\u2026"));
  return out;
}

void MenuOpens(AppModel& model) {
  model.RecheckSignIn();
  model.RefreshNetworkStatus();
}

}  // namespace mesh::menubar
