/*
 * Drives a whole client from a test thread: one thread runs the session loop, while the test
 * writes to the simulated volume, moves the session's manual clock and polls for results. SetUp
 * starts the server and builds the app, signedIn or the sign-in flow supplies the account, and
 * start launches the loop. The loop shares the context, clock, desk and server with the test, so
 * stop must join it before any of them is replaced or torn down. The second computer has no loop:
 * its engine runs a pass only when sync is called.
 */
#include "e2e/rig.h"

#include <iostream>

#include "app/questions.h"
#include "support/eventually.h"
#include "app/status.h"
#include "base/url.h"
#include "deskclient/api.h"
#include "deskclient/connect.h"
#include "deskclient/state.h"
#include "net/client.h"
#include "net/url.h"
#include "support/server_files.h"
#include "support/test_server.h"
#include "tr/tr.h"

namespace klq::e2e {

// For example, "a/b" under "C:\r" gives "C:\r\a\b"; an empty rel gives the root itself, with no
// trailing backslash.
std::string winPath(const std::string& root, const std::string& rel) {
  std::string p = rel;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p.empty() ? root : root + "\\" + p;
}

// --- the sign-in ---

void browserFlows::signIn(const base::Context& ctx, app::app& a) {
  // Counted before consent is checked, so a window closed without signing in still counts.
  shown++;
  if (!consent) return;  // the window is closed without signing in
  std::thread browser;
  auto got = dc::Connect(ctx, dc::NewHTTP(), srv_->Base(), "DESKTOP-ANN", "Windows 11", [&](const std::string& url) {
    // The connect page, where ann is signed in and confirms; the server sends the browser back.
    auto u = base::ParseURL(url);
    if (!u) return base::Error(u.error());
    net::Values ask = net::ParseQuery(u->raw_query);
    auto user = srv_->core().UserByLogin("ann");
    if (!user) return base::Error(user.error());
    auto code = srv_->core().IssueCode(user->id, ask.Get("challenge"), ask.Get("name"), ask.Get("os"));
    if (!code) return base::Error(code.error());
    // The request goes out on its own thread so that this callback can return to Connect. The
    // thread owns its copy of the URL, because the locals here end with the callback.
    browser = std::thread([back = "http://127.0.0.1:" + ask.Get("port") + "/connected?" +
                                  base::EncodeQuery({{"state", ask.Get("state")}, {"code", *code}})] {
      net::Request req;
      req.method = "GET";
      req.url = back;
      auto resp = net::NewClient()->Send(base::Context::Background(), std::move(req));
      if (resp) (void)net::ReadAll(*resp->body);
    });
    return base::Error();
  });
  // Destroying a joinable std::thread ends the process, so it is joined on success and failure
  // alike. It is not joinable if the callback failed early or never ran.
  if (browser.joinable()) browser.join();
  if (!got) {
    base::Logf("sign-in: %v", got.error());
    return;
  }
  a.setConfig({.Base = got->Base, .Login = got->Login, .token = got->Token});
}

// --- the other computer ---

laptop::laptop(server::Server& srv, const std::filesystem::path& dir, std::string name) {
  auto token = srv.Token("ann", name, "Windows 10");
  EXPECT_TRUE(token);
  auto api = std::make_shared<dc::API>();
  api->Base = srv.Base();
  // A constructor cannot use ASSERT, so a failed token is recorded above and an empty one stands
  // in rather than dereferencing an error.
  api->Token = token ? *token : "";
  api->HTTP = dc::NewHTTP();
  d = provider::disk::newDisk(sys, kRoot);
  e = dc::NewEngine(api, d, (dir / (name + ".state")).string());
  e->Host = name;
  EXPECT_FALSE(d->registerRoot());
  EXPECT_FALSE(d->connect(e));
  EXPECT_TRUE(sim->WaitWatching());
  e->Verify();
}

laptop::~laptop() {
  d->disconnect();
  sim->Stop();
  d->wait();
}

dc::Report laptop::sync() {
  auto [rep, err] = e->Sync(base::Context());
  EXPECT_FALSE(err) << err.Message();
  d->look(rep.Placed);
  return rep;
}

void laptop::write(const std::string& rel, const std::string& data) {
  // Marked before the write, so a report that arrives at once still counts, while reports of
  // earlier writes do not.
  const uint64_t m = sys->mark();
  ASSERT_FALSE(sim->Write(at(rel), data));
  ASSERT_TRUE(sys->watched(m, rel)) << "the watcher never reported " << rel;
}

// --- the story ---

void Story::SetUp() {
  (void)tr::Set("en");
  // The status outlives a single test; a key left by the previous one could satisfy statusIs too
  // early.
  app::status().set("");
  ASSERT_NO_FATAL_FAILURE(testing::StartTestServer("klq-e2e-", dir, srv, token));
  ex.dataDir = dir.string();
  flows = std::make_unique<browserFlows>(srv);
  a = std::make_unique<app::app>(kRoot, (dir / "state.json").string(), dir.string(), desk, *flows);
  std::tie(ctx, cancel) = base::WithCancel(base::Context());
}

void Story::TearDown() {
  if (HasFailure())
    for (const auto& l : log.all()) std::cerr << "log: " << l << "\n";
  // A question still on screen is closed before the engine it answers to goes.
  if (app::asking()) {
    desk.answer(false);
    eventually([] { return !app::asking(); });
  }
  // The loop uses the volume and the server, so its thread is joined before either stops.
  stop();
  sim->Stop();
  // Null when a test ended between serverDown and serverBack.
  if (srv) {
    EXPECT_FALSE(srv->Stop());
  }
  app::status().setWindow(nullptr);
  (void)app::status().take();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void Story::signedIn() { a->setConfig({.Base = srv->Base(), .Login = "ann", .token = token}); }

void Story::start() {
  loop = std::thread([this] { app::run(ctx, *a, host); });
}

void Story::stop() {
  cancel();
  if (loop.joinable()) loop.join();
}

// The old context stays cancelled, so the new loop needs a fresh one. The old thread reads ctx
// through this, which is why stop joins it before the assignment.
void Story::restart() {
  stop();
  std::tie(ctx, cancel) = base::WithCancel(base::Context());
  start();
}

bool Story::eventually(const std::function<bool()>& pred) { return klq::testing::eventually(pred); }

bool Story::statusIs(const std::string& key) {
  return eventually([&] { return app::status().key() == key; });
}

void Story::advance(std::chrono::nanoseconds d) {
  auto [limit, stopLimit] = base::WithTimeout(base::Context(), 30s);
  // Its tickers, or the second it rests after a nudge.
  ASSERT_TRUE(clock.WaitForTimers(limit, 1)) << "the session loop does not wait";
  stopLimit();
  clock.Advance(d);
}

// Tests pred before each step, so if it already holds the clock does not move; the default allows
// 90 steps of one second of session time.
bool Story::until(const std::function<bool()>& pred, int seconds) {
  for (int i = 0; i < seconds; i++) {
    if (pred()) return true;
    advance(1s);
    // A failed ASSERT in advance returns only from advance, so the loop has to check for it.
    if (::testing::Test::HasFatalFailure()) return false;
  }
  // The last pass may still be running.
  auto [limit, stopLimit] = base::WithTimeout(base::Context(), 30s);
  (void)clock.WaitForTimers(limit, 1);
  return pred();
}

void Story::settled() {
  // The engine settles the question on its second pass; the state file keeps the answer.
  ASSERT_TRUE(until([&] {
    dc::state st;
    return !dc::readState(a->state, st) && st.Asked;
  })) << "the first-run check never ran";
}

std::string Story::notice() {
  std::string n;
  // Keeps the text from the poll that found it, since the next take may not return it again. The
  // result is empty if none comes in time.
  eventually([&] { return !(n = app::status().take()).empty(); });
  return n;
}

std::vector<std::string> Story::asked() {
  // The session's side adds questions from another thread, so the list is copied under the desk's
  // lock.
  std::lock_guard l(desk.mu);
  return desk.asked;
}

bool Story::waitAsked(size_t n) {
  return eventually([&] { return asked().size() >= n; });
}

void Story::write(const std::string& rel, const std::string& data) {
  ASSERT_TRUE(sim->WaitWatching());
  const uint64_t m = sys->mark();
  ASSERT_FALSE(sim->Write(at(rel), data));
  ASSERT_TRUE(sys->watched(m, rel)) << "the watcher never reported " << rel;
}

void Story::mkdirs(const std::string& rel) {
  std::string p;
  for (const char* part : {"C:\\Users", "\\ann", "\\KL&Q"}) {
    p += part;
    ASSERT_FALSE(sim->Mkdir(p)) << p;
  }
  std::string sub;
  // Makes each prefix in turn, parents first: "a/b" gives cut 1 and "a", then cut 3 and "a/b", and
  // at becomes 4, past the end. An empty rel runs one round, on the root.
  for (size_t at = 0; at <= rel.size();) {
    size_t cut = std::min(rel.find('/', at), rel.size());
    sub = rel.substr(0, cut);
    ASSERT_FALSE(sim->Mkdir(winPath(kRoot, sub))) << sub;
    at = cut + 1;
  }
}

void Story::serverDown() {
  // Read while the server still exists; serverBack listens on this port again, so the address in
  // the client's saved config stays valid.
  port = srv->Port();
  ASSERT_FALSE(srv->Stop());
  srv.reset();
}

void Story::serverBack() {
  server::Options o;
  o.data = (dir / "server").string();
  o.listen = "127.0.0.1:" + std::to_string(port);
  o.password_iterations = 1000;
  auto s = server::Server::Start(o);
  ASSERT_TRUE(s) << s.error().Message();
  srv = std::move(*s);
}

// Dereferences srv, so it must not be called between serverDown and serverBack.
std::map<std::string, std::string> Story::server() const { return testing::ServerFiles(*srv, "ann"); }

std::vector<app::unsentFile> Story::unsent() {
  // An empty list can also mean that no folder is open, not only that everything was sent.
  auto f = app::currentFolder();
  return f ? f->unsent() : std::vector<app::unsentFile>{};
}

}  // namespace klq::e2e
