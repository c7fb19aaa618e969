#include "mesh/menubar/shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

namespace mesh::menubar {

namespace {

struct LoopSource {
  GSource source;
  base::MainLoop* loop;
  gpointer tag;
};

gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<LoopSource*>(source);
  s->loop->RunDue();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kLoopFuncs = {nullptr, nullptr, Dispatch, nullptr, nullptr, nullptr};

void Activated(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

void DeleteAction(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

// An item with a key equivalent, added to keys. Its label is a plain GtkLabel: for an item
// whose label is a GtkAccelLabel, dbusmenu reads the shortcut from the label's
// "accel-closure" and never drops the reference it takes, so every rebuilt menu would leave
// its accelerator closure behind. Without one it lists the item's own accelerators, which
// go with the item. (A menu shown by GTK itself draws no key beside such a label.)
GtkWidget* ItemWithKey(const std::string& label, guint key, GdkModifierType mods,
                       GtkAccelGroup* keys) {
  GtkWidget* w = gtk_menu_item_new();
  GtkWidget* text = gtk_label_new(label.c_str());
  gtk_widget_set_halign(text, GTK_ALIGN_START);
  gtk_widget_show(text);
  gtk_container_add(GTK_CONTAINER(w), text);
  gtk_widget_add_accelerator(w, "activate", keys, key, mods, GTK_ACCEL_VISIBLE);
  return w;
}

// keys: the accelerators of the whole tree, which the exported menu shows.
GtkWidget* BuildMenu(const std::vector<MenuItem>& items, GtkAccelGroup* keys) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* w;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      if (!item.shortcut.empty()) gtk_accelerator_parse(item.shortcut.c_str(), &key, &mods);
      w = key != 0 ? ItemWithKey(item.label, key, mods, keys)
                   : gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      if (!item.children.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), BuildMenu(item.children, keys));
      } else if (item.action) {
        g_signal_connect_data(w, "activate", G_CALLBACK(Activated),
                              new std::function<void()>(item.action), DeleteAction,
                              GConnectFlags(0));
      }
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  return menu;
}

}  // namespace

bool InitGtk(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

std::shared_ptr<void> AttachToGLib(base::MainLoop& loop) {
  GSource* source = g_source_new(&kLoopFuncs, sizeof(LoopSource));
  // A modal dialog opened by one of the loop's closures runs a nested GLib loop: the
  // app's loop keeps running inside it (timers, replies, menu clicks).
  g_source_set_can_recurse(source, TRUE);
  auto* s = reinterpret_cast<LoopSource*>(source);
  s->loop = &loop;
  s->tag = g_source_add_unix_fd(source, loop.wake_fd(), G_IO_IN);
  g_source_attach(source, nullptr);
  return std::shared_ptr<void>(source, [](void* p) {
    g_source_destroy(static_cast<GSource*>(p));
    g_source_unref(static_cast<GSource*>(p));
  });
}

std::string MenuBarIcon(const std::string& resources) {
  for (const char* ext : {".svg", ".png"}) {
    if (::access((resources + "/" + kIconName + ext).c_str(), R_OK) == 0) return kIconName;
  }
  return kFallbackIconName;
}

struct TrayItem::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // One group for every menu the item shows; a rebuilt menu's accelerators leave it with
  // their items.
  GtkAccelGroup* keys = gtk_accel_group_new();
  std::function<void()> opens;
  gulong opens_id = 0;

  // The tray host asks the menu's root before it opens it ("about-to-show"); the
  // indicator's dbusmenu server carries that signal.
  static void AboutToShow(GObject*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->opens) self->opens();
  }
  void WatchOpens() {
    if (opens_id) return;
    GObject* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (!server) return;
    GObject* root = nullptr;
    g_object_get(server, "root-node", &root, nullptr);
    if (root) {
      opens_id = g_signal_connect(root, "about-to-show", G_CALLBACK(AboutToShow), this);
      g_object_unref(root);
    }
    g_object_unref(server);
  }
};

TrayItem::TrayItem(const std::string& id, const std::string& resources)
    : impl_(std::make_unique<Impl>()), icon_(MenuBarIcon(resources)) {
  impl_->indicator =
      app_indicator_new(id.c_str(), icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icon_ == kIconName) app_indicator_set_icon_theme_path(impl_->indicator, resources.c_str());
  app_indicator_set_icon_full(impl_->indicator, icon_.c_str(), "Velbrook Corvane");
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  SetMenu({});
}

TrayItem::~TrayItem() {
  g_object_unref(impl_->indicator);
  g_object_unref(impl_->keys);
}

void TrayItem::SetMenu(const std::vector<MenuItem>& items) {
  GtkWidget* old = impl_->menu;
  impl_->menu = BuildMenu(items, impl_->keys);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  // The indicator holds the new menu now; the old one goes with its actions.
  if (old) gtk_widget_destroy(old);
  impl_->opens_id = 0;  // a new menu has a new root
  impl_->WatchOpens();
}

void TrayItem::OnMenuOpens(std::function<void()> hook) {
  impl_->opens = std::move(hook);
  impl_->WatchOpens();
}

namespace {

class GtkAlerts final : public Alerts {
 public:
  bool Confirm(const std::string& title, const std::string& message, const std::string& confirm,
               const std::string& cancel, bool default_confirm) override {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), confirm.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(d),
                                    default_confirm ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_window_present(GTK_WINDOW(d));
    int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return r == GTK_RESPONSE_ACCEPT;
  }
  void Inform(const std::string& title, const std::string& message) override {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_window_present(GTK_WINDOW(d));
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  }
};

}  // namespace

std::unique_ptr<Alerts> NewGtkAlerts() { return std::make_unique<GtkAlerts>(); }

}  // namespace mesh::menubar
