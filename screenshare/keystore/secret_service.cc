// The Secret Service backend of the item store, on libsecret.
#include <libsecret/secret.h>

#include "base/proc.h"
#include "screenshare/keystore/keystore.h"

namespace velbrook::keystore {
namespace {

// The generic schema that secret-tool and other clients use, matched by attributes only.
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

base::Error TakeError(GError* err, std::string_view context) {
  base::Error e = base::Errorf("{}: {}", context, err && err->message ? err->message : "failed");
  if (err) g_error_free(err);
  return e;
}

// Whether some process owns the Secret Service's name now. Activation is not asked for:
// a keyring daemon started on demand without an unlocked keyring would prompt nobody.
base::Error ServiceAnswers() {
  if (base::EnvOr("DBUS_SESSION_BUS_ADDRESS", "").empty()) {
    return base::Error::New("no session bus");
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return TakeError(err, "session bus");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) return TakeError(err, "session bus");
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return base::Error::New("no secret service on the session bus");
  return base::Error();
}

class SecretServiceStore final : public ItemStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  base::Result<std::optional<std::string>> Read(const std::string& key) override {
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &err, "service",
                                                service_.c_str(), "account", key.c_str(), nullptr);
    if (err) return TakeError(err, "secret service lookup");
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  base::Error Write(const std::string& key, std::string_view data) override {
    std::string text(data);
    std::string label = service_ + " " + key;
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             text.c_str(), nullptr, &err, "service",
                                             service_.c_str(), "account", key.c_str(), nullptr);
    if (!ok || err) return TakeError(err, "secret service store");
    return base::Error();
  }

 private:
  std::string service_;
};

}  // namespace

base::Result<std::unique_ptr<ItemStore>> OpenSecretService(const std::string& service) {
  VB_RETURN_IF_ERROR(ServiceAnswers());
  return std::unique_ptr<ItemStore>(std::make_unique<SecretServiceStore>(service));
}

}  // namespace velbrook::keystore
