// The whole client in a test: the session loop with the provider on a simulated volume, against
// klq-server in the test process, and a second computer of the same account whose engine the
// test drives pass by pass. What a story checks is what the user sees: the folder, the status
// line, notices and questions, the list of unsent files, and what the server holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/explorer.h"
#include "app/fixture.h"
#include "app/folder.h"
#include "host/registry.h"
#include "app/session.h"
#include "app/tray.h"
#include "base/clock.h"
#include "deskclient/engine.h"
#include "provider/disk.h"
#include "server/server.h"
#include "support/routed_sys.h"
#include "winsys/sim/sim.h"

namespace klq::e2e {

using namespace std::chrono_literals;

inline const std::string M = "Мои файлы";      // the account's own files
inline const std::string S = "Общие папки";    // folders others share
inline const std::string I = "Доступные мне";  // items made available

// "a/b" under root, as a Windows path.
std::string winPath(const std::string& root, const std::string& rel);

// The sign-in as the user does it in the browser, without the window: the client's real sign-in
// protocol, with the test playing the browser in which ann confirms.
class browserFlows final : public app::Flows {
 public:
  explicit browserFlows(std::unique_ptr<server::Server>& srv) : srv_(srv) {}
  void signIn(const base::Context& ctx, app::app& a) override;
  void askLeave(app::app&) override {}
  void about(app::app&) override {}
  bool autostart() override { return false; }
  base::Error setAutostart(bool) override { return {}; }

  std::atomic<int> shown{0};         // sign-in windows opened
  std::atomic<bool> consent{false};  // ann confirms when the window opens

 private:
  std::unique_ptr<server::Server>& srv_;
};

// Another computer of ann's: its own volume and provider, an engine whose passes the test runs.
class laptop {
 public:
  laptop(server::Server& srv, const std::filesystem::path& dir, std::string name);
  ~laptop();
  static constexpr char kRoot[] = "C:\\Users\\ann\\KL&Q";
  std::string at(const std::string& rel) const { return winPath(kRoot, rel); }
  // One pass, then the provider looks at what it placed.
  dc::Report sync();
  // Writes a file as a program there does and waits until the engine has been told.
  void write(const std::string& rel, const std::string& data);

  std::shared_ptr<winsys::Sim> sim = std::make_shared<winsys::Sim>();
  std::shared_ptr<testing::routedSys> sys = std::make_shared<testing::routedSys>(sim);
  std::shared_ptr<provider::disk> d;
  std::shared_ptr<dc::Engine> e;
};

// One computer with the whole client on it, signed in as ann or not, and the server.
class Story : public ::testing::Test {
 protected:
  static constexpr char kRoot[] = "C:\\Users\\ann\\KL&Q";

  void SetUp() override;
  void TearDown() override;

  // The saved sign-in of a client that signed in before.
  void signedIn();
  void start();
  void stop();
  // Stops the client and starts it again, as after a restart of the computer.
  void restart();

  // Polls until pred holds, for at most 30 s of real time.
  static bool eventually(const std::function<bool()>& pred);
  bool statusIs(const std::string& key);
  // Moves the session's clock by d once the loop waits.
  void advance(std::chrono::nanoseconds d);
  // Moves the clock a second at a time, each time once the loop waits again, until pred holds.
  bool until(const std::function<bool()>& pred, int seconds = 90);
  // Until the engine has settled the first-run question of an empty folder (it asks nothing).
  void settled();
  // The notice shown next, waited for.
  std::string notice();
  // The questions asked so far.
  std::vector<std::string> asked();
  bool waitAsked(size_t n);

  std::string at(const std::string& rel) const { return winPath(kRoot, rel); }
  // Writes a file in Explorer and waits until the engine has been told.
  void write(const std::string& rel, const std::string& data);
  // Makes the folder and rel inside it, as a user before the first sign-in.
  void mkdirs(const std::string& rel);
  std::map<std::string, std::string> server() const;
  // The server goes away (connections are refused) and comes back on the same address.
  void serverDown();
  void serverBack();
  std::vector<app::unsentFile> unsent();

  std::filesystem::path dir;
  std::unique_ptr<server::Server> srv;
  std::string token;  // ann's first device
  uint16_t port = 0;  // of a server that is down
  app::test::caughtLog log;
  std::shared_ptr<winsys::Sim> sim = std::make_shared<winsys::Sim>();
  std::shared_ptr<testing::routedSys> sys = std::make_shared<testing::routedSys>(sim);
  host::memRegistry reg;
  app::explorer ex{reg, [] { return base::Result<std::string>("S-1-5-21-7"); }, [] {}, "", app::appIcon()};
  base::ManualClock clock{std::chrono::system_clock::now()};  // the volume stamps files with real time
  app::sessionHost host{.sys = sys, .ex = &ex, .clock = &clock};
  app::test::fakeDesk desk;
  std::unique_ptr<browserFlows> flows;
  std::unique_ptr<app::app> a;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread loop;
};

}  // namespace klq::e2e
