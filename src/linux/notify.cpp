/*
 * Shows notifications by calling the desktop's notification service over D-Bus when GIO is built
 * in; without it the factory only returns nullptr. The factory looks for a sign of a session bus,
 * opens a private connection and asks whether the service is there, and a failure at one of these
 * steps yields nullptr, which callers must be ready for. After success the returned object owns
 * the connection and sends each text without waiting for an answer.
 */
#include "linux/notify.h"

#include <cstdlib>
#include <filesystem>

#include "base/log.h"

#ifdef KLQ_HAVE_GIO
#include <gio/gio.h>
#endif

namespace klq::linux {

#ifdef KLQ_HAVE_GIO

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";

class desktop final : public Notifier {
 public:
  explicit desktop(GDBusConnection* bus) : bus_(bus) {}
  ~desktop() override {
    // Notifications still on their way go out first.
    (void)g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  void show(const std::string& text) override {
    // Neither builder is cleared here: g_variant_new ends both and takes their contents, and the
    // call takes over the floating variant it returns.
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // With no callback the reply is not asked for, so a failed call goes unnoticed here. The 0u
    // replaces no earlier notification, and -1 leaves the display time to the desktop.
    g_dbus_connection_call(bus_, kName, "/org/freedesktop/Notifications", kName, "Notify",
                           g_variant_new("(susssasa{sv}i)", "KL&Q", 0u, "", "KL&Q", text.c_str(), &actions, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  }

 private:
  GDBusConnection* bus_;
};

// Whether the bus has the service, or can start it.
bool offers(GDBusConnection* bus) {
  // Running owners are asked about first; the second question finds a service that is not running
  // yet but that the bus would start on the first call.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    bool has = std::string(method) == "NameHasOwner";
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        has ? g_variant_new("(s)", kName) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (!r) {
      base::Logf("notifications: %s: %s", method, err ? err->message : "no answer");
      if (err) g_error_free(err);
      continue;
    }
    bool found = false;
    if (has) {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      found = b;
    } else {
      GVariantIter* it = nullptr;
      const char* n = nullptr;
      g_variant_get(r, "(as)", &it);
      // The "&s" format lends strings that belong to r, so r may be released only after this loop.
      while (g_variant_iter_loop(it, "&s", &n))
        if (std::string(n) == kName) found = true;
      g_variant_iter_free(it);
    }
    g_variant_unref(r);
    if (found) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Notifier> desktopNotifier() {
  // Without an address the library would try to start a bus of its own: none is wanted then.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // An address that is set but empty counts as missing; then only a socket named bus in the
  // runtime directory lets the attempt go on.
  if ((!address || !*address) && !(runtime && std::filesystem::exists(std::string(runtime) + "/bus", ec)))
    return nullptr;
  // A connection of its own, not the process's shared one: the bus going away (the desktop session
  // ends) is then no reason to end the process.
  GError* err = nullptr;
  GDBusConnection* bus = nullptr;
  if (gchar* at = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    // Runs only when the address lookup succeeded, so err is still null here and holds at most one
    // failure for the log below.
    bus = g_dbus_connection_new_for_address_sync(at,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &err);
    g_free(at);
  }
  if (!bus) {
    base::Logf("notifications: no session bus: %s", err ? err->message : "");
    if (err) g_error_free(err);
    return nullptr;
  }
  if (!offers(bus)) {
    base::Logf("notifications: the session bus has no %s: off", kName);
    g_object_unref(bus);
    return nullptr;
  }
  return std::make_unique<desktop>(bus);
}

#else

std::unique_ptr<Notifier> desktopNotifier() { return nullptr; }

#endif

}  // namespace klq::linux
