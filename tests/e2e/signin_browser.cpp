// The browser of the Windows end-to-end test: wine hands the URLs that klq-client.exe opens to this
// program (its WineBrowser setting), which signs in on them with headless Chromium as the user
// would: the server's address on the client's start page when it asks for one, the login form of
// klq-server, the confirmation, and then the client's loopback page that says it is done.
//
//   klq-e2e-browser URL     (KLQ_E2E_BASE, KLQ_E2E_LOGIN, KLQ_E2E_PASSWORD; KLQ_E2E_BROWSER_LOG)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/chromium.h"

using klq::testing::Json;
using Clock = std::chrono::steady_clock;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

FILE* logFile() {
  static FILE* f = [] {
    std::string p = env("KLQ_E2E_BROWSER_LOG");
    return p.empty() ? stderr : std::fopen(p.c_str(), "a");
  }();
  return f ? f : stderr;
}

int fail(const std::string& why) {
  std::fprintf(logFile(), "browser: %s\n", why.c_str());
  return 1;
}

// JavaScript text for a string value.
std::string quoted(const std::string& s) { return Json(s).dump(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("no URL");
  std::string url = argv[1];
  std::fprintf(logFile(), "browser: opens %s\n", url.c_str());
  std::fflush(logFile());
  std::string bin = klq::testing::FindChromium();
  if (bin.empty()) return fail("chromium is not installed");
  auto profile = std::filesystem::temp_directory_path() / ("klq-e2e-browser-" + std::to_string(getpid()));
  auto deadline = Clock::now() + std::chrono::seconds(120);
  int rc = 0;
  {
    klq::testing::Browser b;
    if (!b.Start(bin, profile.string())) return fail("chromium did not start");
    Json target = b.Call("Target.createTarget", {{"url", "about:blank"}}, "", deadline);
    if (!target.is_object()) return fail("chromium did not answer on its DevTools pipe");
    Json attached = b.Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, "", deadline);
    std::string s = attached["sessionId"];
    b.Call("Page.enable", Json::object(), s, deadline);
    b.Call("Page.navigate", {{"url", url}}, s, deadline);
    // The client's start page asks for the address unless it sent the browser to the server.
    if (!b.WaitFor(s, "document.getElementById('server') || document.getElementById('password')", deadline))
      rc = fail("neither the start page nor the login form");
    if (!rc && b.Eval(s, "!!document.getElementById('server')", deadline) == Json(true))
      b.Eval(s,
             "document.getElementById('server').value = " + quoted(env("KLQ_E2E_BASE")) +
                 "; document.getElementById('go').click(); true",
             deadline);
    if (!rc && !b.WaitFor(s, "document.getElementById('password')", deadline)) rc = fail("no login form");
    if (!rc) {
      b.Eval(s,
             "document.getElementById('login-name').value = " + quoted(env("KLQ_E2E_LOGIN")) +
                 "; document.getElementById('password').value = " + quoted(env("KLQ_E2E_PASSWORD")) +
                 "; document.getElementById('signin').click(); true",
             deadline);
      if (!b.WaitFor(s, "document.getElementById('connect')", deadline)) rc = fail("no confirmation page");
    }
    if (!rc) {
      b.Eval(s, "document.getElementById('connect').click(); true", deadline);
      if (!b.WaitFor(s, "location.pathname == '/connected' && document.getElementById('title')", deadline))
        rc = fail("the client's page did not say it is connected");
    }
    if (!rc) {
      Json title = b.Eval(s, "document.getElementById('title').textContent", deadline);
      std::fprintf(logFile(), "browser: %s\n", title.is_string() ? title.get<std::string>().c_str() : "?");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  return rc;
}
