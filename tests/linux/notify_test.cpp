// Desktop notifications over a private session bus, with a notification service of the test's own
// on it, and without one.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus.h"
#include "linux/notify.h"

namespace klq::linux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for a desktop's notification service, so that what the notifier sends can be read back
// as text. A thread of the fake's own connects to the private bus, claims the service name and
// runs a main loop; each Notify call lands there and its body is stored under a lock. The test's
// thread waits on a condition variable for the expected number of texts. The fake must own its
// name before a notifier is made.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method></interface></node>";

// What a desktop's notification daemon does: owns the name, takes Notify calls, keeps their texts.
class fakeDesktop {
 public:
  // Returns once the thread has tried to connect, register and claim the name, whether or not that
  // worked; owns() then tells the result.
  explicit fakeDesktop(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool owned = false;
    t_ = std::thread([&, address] {
      // GDBus delivers an object's method calls to the context that was the thread's default at
      // registration, so this must come first for call() to run in loop_.
      g_main_context_push_thread_default(ctx_);
      conn_ =
          g_dbus_connection_new_for_address_sync(address.c_str(),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr);
      if (conn_) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vt = {&fakeDesktop::call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a client that finds the name also finds the
        // object.
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vt, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r =
            g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) {
          guint32 code = 0;
          g_variant_get(r, "(u)", &code);
          owns_ = code == 1;  // the primary owner
          g_variant_unref(r);
        }
      }
      {
        std::lock_guard l(m);
        // Set on failure too, or the constructor would wait forever.
        owned = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      if (conn_) g_object_unref(conn_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return owned; });
  }
  ~fakeDesktop() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(ctx_);
    // The thread uses loop_ and ctx_ until it ends, so both are released only after the join.
    t_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool owns() const { return owns_; }
  // The texts shown once there are n of them (or all there are, if they do not come).
  std::vector<std::string> shown(size_t n) {
    std::unique_lock l(mu_);
    // With n = 2 this returns at the second text, or after 20 seconds with fewer, so a lost
    // notification fails the comparison instead of hanging the test.
    cv_.wait_for(l, 20s, [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self) {
    auto* d = static_cast<fakeDesktop*>(self);
    if (std::string(method) == "Notify") {
      const char* body = nullptr;
      // Counting from 0, child 4 is the fifth argument, the body. "&s" borrows the string from
      // params, so it is copied into texts_.
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard l(d->mu_);
        d->texts_.push_back(body ? body : "");
      }
      d->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  }
  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  bool owns_ = false;
  std::thread t_;
  // Guards texts_, which the bus thread appends to and the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

class NotifyTest : public ::testing::Test {
 protected:
  fs::path dir;
  PrivateBus bus;
  void SetUp() override {
    if (!PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon here";
    dir = fs::temp_directory_path() / ("klq-notify-" + std::to_string(::getpid()));
    ASSERT_NO_FATAL_FAILURE(bus.start(dir));
  }
  void TearDown() override {
    bus.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST_F(NotifyTest, GoToTheDesktopsServiceWhereTheBusHasOne) {
  {
    // The block ends the fake, and its hold on the name, before the check for a bus without the
    // service.
    fakeDesktop desk(bus.address());
    ASSERT_TRUE(desk.owns()) << "the test's service did not get its name";
    auto n = desktopNotifier();
    ASSERT_NE(n, nullptr);
    n->show("The server already has a different version.");
    n->show("Many files were deleted on this computer: 21.");
    EXPECT_THAT(desk.shown(2), ::testing::ElementsAre("The server already has a different version.",
                                                      "Many files were deleted on this computer: 21."));
  }
  EXPECT_EQ(desktopNotifier(), nullptr) << "a bus without the service";
  bus.unset("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(desktopNotifier(), nullptr) << "no session bus";
}

}  // namespace
}  // namespace klq::linux::testing
