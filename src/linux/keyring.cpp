/*
 * Keeps one token per account in the desktop's Secret Service, or refuses to when the build has no
 * libsecret. Each libsecret call is made once a session bus is found, and runs on the caller's
 * thread while a second thread cancels it at the time limit. The objects hold no token themselves,
 * and the factory at the end picks the class at build time, without asking whether a keyring
 * answers.
 */
#include "linux/keyring.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/format.h"

#ifdef KLQ_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace klq::linux {

namespace {

// Store and lookup fail, so the token has to live elsewhere; clear succeeds, since store never
// kept anything to forget.
class none final : public Keyring {
 public:
  Error store(const std::string&, const std::string&, const std::string&) override { return base::New("no keyring"); }
  Result<std::string> lookup(const std::string&) override { return base::Fail(base::New("no keyring")); }
  Error clear(const std::string&) override { return {}; }
};

#ifdef KLQ_HAVE_LIBSECRET

// Whether the session has a bus to ask at all. Without one, GLib would try to start a bus of its
// own (dbus-launch); a session that has none has no keyring either.
bool sessionBus() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st {};
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The schema name and the "account" attribute together find an item, so a change to either leaves
// tokens stored before it unfound. The zeroed rest of attributes ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.klq.sync.Token";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "account";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// Runs call(cancellable, &error) and cancels it when timeout passes first; the GLib error, if any,
// as ours.
template <class F>
Error bounded(std::chrono::milliseconds timeout, F&& call) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    // Waiting on done, not on the bare signal, covers a call that ends before this thread starts
    // to wait: the predicate is then true at once and nothing is cancelled.
    std::unique_lock l(m);
    if (!cv.wait_for(l, timeout, [&] { return done; })) g_cancellable_cancel(cancel);
  });
  GError* gerr = nullptr;
  call(cancel, &gerr);
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_one();
  // Joined before the unref below, as the watcher may still be about to cancel through this
  // pointer.
  watch.join();
  Error err;
  if (gerr) {
    const bool late = g_error_matches(gerr, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    err = late ? base::New("the keyring gave no answer in time") : base::Errorf("the keyring: %s", gerr->message);
    g_error_free(gerr);
  }
  g_object_unref(cancel);
  return err;
}

class secretKeyring final : public Keyring {
 public:
  explicit secretKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Error store(const std::string& account, const std::string& label, const std::string& token) override {
    if (!sessionBus()) return base::New("no session bus");
    gboolean ok = FALSE;
    Error err = bounded(timeout_, [&](GCancellable* c, GError** e) {
      ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), c, e,
                                      "account", account.c_str(), nullptr);
    });
    // FALSE without a GError would otherwise pass for a stored token.
    if (!err && !ok) err = base::New("the keyring did not keep the token");
    return err;
  }

  Result<std::string> lookup(const std::string& account) override {
    if (!sessionBus()) return base::Fail(base::New("no session bus"));
    gchar* secret = nullptr;
    Error err = bounded(timeout_, [&](GCancellable* c, GError** e) {
      secret = secret_password_lookup_sync(schema(), c, e, "account", account.c_str(), nullptr);
    });
    if (err) {
      if (secret) secret_password_free(secret);
      return base::Fail(err);
    }
    // No error and no secret means the keyring answered without an item. An empty secret that is
    // not null is returned as a token.
    if (!secret) return base::Fail(base::ErrNotFound);
    std::string token = secret;
    secret_password_free(secret);
    return token;
  }

  Error clear(const std::string& account) override {
    if (!sessionBus()) return base::New("no session bus");
    // False without an error: there was nothing to clear.
    return bounded(timeout_, [&](GCancellable* c, GError** e) {
      (void)secret_password_clear_sync(schema(), c, e, "account", account.c_str(), nullptr);
    });
  }

 private:
  std::chrono::milliseconds timeout_;
};

#endif

}  // namespace

std::unique_ptr<Keyring> noKeyring() { return std::make_unique<none>(); }

std::unique_ptr<Keyring> secretService([[maybe_unused]] std::chrono::milliseconds timeout) {
#ifdef KLQ_HAVE_LIBSECRET
  return std::make_unique<secretKeyring>(timeout);
#else
  return noKeyring();
#endif
}

}  // namespace klq::linux
