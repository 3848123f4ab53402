// klq-demo: the client without Windows. It starts the reference server in this process with a
// demo account, then runs the session loop, the engine and the provider on the simulated volume,
// printing what the user would see of the tray: its status line, its notices and its questions.
// After a short tour (first sync, a file opened, a local edit, a conflict) it keeps syncing until
// it is interrupted.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/explorer.h"
#include "host/registry.h"
#include "app/session.h"
#include "app/status.h"
#include "app/tray.h"
#include "base/log.h"
#include "server/server.h"
#include "tr/tr.h"
#include "winsys/sim/sim.h"

namespace klq::demo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kRoot[] = "C:\\Users\\demo\\KL&Q";
std::mutex outMu;

void print(const std::string& tag, const std::string& text) {
  std::lock_guard lk(outMu);
  std::printf("%-9s %s\n", tag.c_str(), text.c_str());
  std::fflush(stdout);
}

std::string winPath(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string at(std::string rel) {
  for (char& c : rel)
    if (c == '/') c = '\\';
  return std::string(kRoot) + "\\" + rel;
}

// The desktop as a terminal: questions are printed and answered yes, as the tour goes.
class terminalDesk final : public app::Desk {
 public:
  base::Error openWith(const std::string& target) override {
    print("open", target);
    return {};
  }
  bool askYesNo(const std::string& text) override {
    std::string one = text;
    for (char& c : one)
      if (c == '\n') c = ' ';
    print("question", one);
    print("answer", "Yes");
    return true;
  }
  void say(const std::string& text) override { demo::print("message", text); }
  base::Result<std::string> protect(std::string_view data, bool) override {
    return std::string(data);  // the demo keeps its configuration in memory only
  }
  void quit() override {}
};

class noFlows final : public app::Flows {
 public:
  void signIn(const base::Context&, app::app&) override { demo::print("sign-in", "(the demo is signed in already)"); }
  void askLeave(app::app&) override {}
  void about(app::app&) override {}
  bool autostart() override { return false; }
  base::Error setAutostart(bool) override { return {}; }
};

std::atomic<bool> interrupted{false};

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred() || interrupted) return pred();
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

int main(int argc, char** argv) {
  const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("build/demo");
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::create_directories(data / "server");
  fs::create_directories(data / "client");
  (void)tr::Set(std::getenv("KLQ_LANG") ? std::getenv("KLQ_LANG") : "en");
  auto logger = base::Logger::Open(data / "client" / "client.log");
  if (logger) (void)base::SetLog([l = logger->get()](std::string_view m) { l->Print(m); });

  server::Options o;
  o.data = (data / "server").string();
  o.password_iterations = 1000;
  auto started = server::Server::Start(o);
  if (!started) {
    std::fprintf(stderr, "klq-server: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto& srv = *started;
  const std::string M = "Мои файлы";
  for (base::Error err : {srv->AddUser("demo", "demo"), srv->AddUser("olga", "olga"),
                          srv->Put("demo", "Documents/plan.txt", "Plan for the week\n"),
                          srv->Put("demo", "Documents/Reports/march.txt", "March: all good\n"),
                          srv->Put("demo", "Photos/README.txt", "Photos go here\n"),
                          srv->Put("demo", "notes.txt", "first line\n"),
                          srv->Put("olga", "Team/agenda.txt", "Monday: planning\n")})
    if (err) {
      std::fprintf(stderr, "demo data: %s\n", err.Message().c_str());
      return 1;
    }
  if (auto r = srv->Share("olga", "Team", "demo", "write"); !r) {
    std::fprintf(stderr, "share: %s\n", r.error().Message().c_str());
    return 1;
  }
  auto token = srv->Token("demo", "demo computer", "Linux");
  if (!token) return 1;
  print("server", "klq-server on " + srv->Base() + ", data in " + (data / "server").string());

  auto sim = std::make_shared<winsys::Sim>();
  host::memRegistry reg;
  app::explorer ex{reg, [] { return base::Result<std::string>("S-1-5-21-1000"); }, [] {},
                   (data / "client").string(), app::appIcon()};
  app::sessionHost host{.sys = sim, .ex = &ex};
  terminalDesk desk;
  noFlows flows;
  app::app a(kRoot, (data / "client" / "state.json").string(), (data / "client").string(), desk, flows);
  a.useConfig({.Base = srv->Base(), .Login = "demo", .token = *token});

  // The tray window's part: show the status when it changes and every notice once.
  std::string shown;
  std::mutex shownMu;
  app::status().setWindow([&] {
    const std::string line = app::status().line();
    const std::string notice = app::status().take();
    std::lock_guard lk(shownMu);
    if (line != shown) print("status", shown = line);
    if (!notice.empty()) print("notice", notice);
  });

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread loop([&, ctx = ctx] { app::run(ctx, a, host); });
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  auto upToDate = [] { return app::status().key() == "Всё обновлено"; };
  print("tour", "1. first sync of the folder " + std::string(kRoot));
  if (waitFor(upToDate)) {
    for (std::string p : sim->Tree(kRoot)) print("folder", winPath(p));
  }
  if (!interrupted) {
    print("tour", "2. a program opens Documents\\plan.txt: its content is fetched");
    auto item = sim->Look(at(M + "/Documents/plan.txt"));
    print("folder", std::string("before: ") + (item && item->hydrated ? "on this computer" : "online only"));
    auto text = sim->Read(at(M + "/Documents/plan.txt"));
    print("read", text ? "\"" + text->substr(0, text->find('\n')) + "\"" : text.error().Message());
    item = sim->Look(at(M + "/Documents/plan.txt"));
    print("folder", std::string("after: ") + (item && item->hydrated ? "on this computer" : "online only"));
  }
  if (!interrupted) {
    print("tour", "3. notes.txt is edited here and sent");
    const int64_t before = srv->Hits("POST", "/api/upload");
    (void)sim->Write(at(M + "/notes.txt"), "first line\nsecond line, written on this computer\n");
    waitFor([&] { return srv->Hits("POST", "/api/upload") > before && upToDate(); });
    print("server", "notes.txt has " + std::to_string(srv->Hits("POST", "/api/upload") - before) + " upload(s)");
  }
  if (!interrupted) {
    print("tour", "4. plan.txt is edited on the server and here at the same time");
    (void)srv->Put("demo", "Documents/plan.txt", "Plan for the week, changed on the web\n");
    (void)sim->Write(at(M + "/Documents/plan.txt"), "Plan for the week, changed on this computer\n");
    waitFor([&] {
      for (const auto& p : sim->Tree(at(M + "/Documents")))
        if (p.find("plan") != std::string::npos && p != "plan.txt") return true;
      return false;
    });
    for (const auto& p : sim->Tree(at(M + "/Documents"))) print("folder", "Documents\\" + winPath(p));
  }
  print("tour", "done; syncing every 20 seconds until interrupted (Ctrl+C)");
  while (!interrupted) std::this_thread::sleep_for(100ms);
  print("demo", "stopping");
  cancel();
  (void)a.done.WaitFor(5s);
  loop.join();
  sim->Stop();
  (void)srv->Stop();
  return 0;
}

}  // namespace
}  // namespace klq::demo

int main(int argc, char** argv) { return klq::demo::main(argc, argv); }
