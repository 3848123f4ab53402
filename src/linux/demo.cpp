// klq-sync-demo: klq-sync's session against the reference server in this program, with a demo
// account, for a person to browse in a shell (tools/demo --linux) and for the read benchmark.
//
//   klq-sync-demo DATA [--big BYTES] [--info FILE]
//
// DATA holds the server's data, the client's state and the mounted folder DATA/KL&Q. --big adds
// a file "big.bin" of that size; --info writes what the benchmark needs (the folder, the cache
// folder, the download address and token of big.bin) into FILE, readable by its owner only.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/url.h"
#include "deskclient/api.h"
#include "linux/mount.h"
#include "linux/program.h"
#include "server/server.h"
#include "tr/tr.h"

namespace fs = std::filesystem;
using namespace klq;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: klq-sync-demo DATA [--big BYTES] [--info FILE]\n");
    return 2;
  }
  // Every thread has SIGINT and SIGTERM blocked; one waits for them and ends the session.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fs::path data = fs::absolute(argv[1]);
  int64_t big = 0;
  std::string info;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--big") big = std::atoll(argv[i + 1]);
    else if (a == "--info") info = argv[i + 1];
  }
  linux::useLanguage([](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  });
  std::error_code ec;
  std::string dir = (data / "KL&Q").string();
  (void)linux::Unmount(dir);  // a demo stopped by a kill leaves its mount; failures show at Prepare
  fs::remove_all(data, ec);
  fs::create_directories(data / "server");
  const std::string config = (data / "config").string(), state = (data / "state").string();
  linux::Places places = linux::placesFrom([&](const char* n) {
    std::string k = n;
    return k == "XDG_CONFIG_HOME" ? config : k == "XDG_STATE_HOME" ? state : std::string();
  });
  fs::create_directories(places.state);
  auto logger = base::Logger::Open(places.log());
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
  for (base::Error err : {srv->AddUser("demo", "demo"), srv->AddUser("olga", "olga"),
                          srv->Put("demo", "Documents/plan.txt", "Plan for the week\n"),
                          srv->Put("demo", "Documents/Reports/march.txt", "March: all good\n"),
                          srv->Put("demo", "Photos/README.txt", "Photos go here\n"),
                          srv->Put("demo", "notes.txt", "first line\n"),
                          srv->Put("olga", "Team/agenda.txt", "Monday: planning\n"),
                          srv->Put("olga", "Archive/2023/report.txt", "The year in short\n")})
    if (err) {
      std::fprintf(stderr, "demo data: %s\n", err.Message().c_str());
      return 1;
    }
  if (big > 0) {
    std::string bytes(size_t(big), '\0');
    for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = char(i / 4096);
    if (base::Error err = srv->Put("demo", "big.bin", bytes)) {
      std::fprintf(stderr, "demo data: %s\n", err.Message().c_str());
      return 1;
    }
  }
  if (auto r = srv->Share("olga", "Team", "demo", "write"); !r) return 1;
  if (auto r = srv->Offer("olga", "Archive", "demo", "link", "read", true); !r) return 1;
  auto token = srv->Token("demo", "demo computer", "Linux");
  if (!token) return 1;
  linux::Account account{srv->Base(), *token, "demo"};
  if (base::Error err = linux::saveAccount(places.account(), account, *linux::noKeyring())) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  if (!info.empty()) {
    std::string url;
    dc::API api;
    api.Base = srv->Base();
    api.Token = *token;
    api.HTTP = dc::NewHTTP();
    if (auto roots = api.Roots(base::Context())) {
      for (auto& r : *roots)
        if (r.Section == "mine") {
          base::QueryValues q;
          for (auto& [k, v] : r.query()) q.push_back({k, v});
          q.push_back({"path", "big.bin"});
          url = srv->Base() + "/api/download?" + base::EncodeQuery(q);
        }
    }
    nlohmann::json j = {{"folder", dir},  {"cache", places.cache()}, {"url", url},
                        {"token", *token}, {"size", big},             {"mine", "Мои файлы"}};
    std::ofstream(info) << j.dump(2) << "\n";
    fs::permissions(info, fs::perms::owner_read | fs::perms::owner_write, ec);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([&set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();
  std::cout << "klq-server on " << srv->Base() << " with the account demo (password demo)\n"
            << "The KL&Q folder is mounted at\n  " << dir << "\n"
            << "Browse it in another shell: ls, cat, cp, mv, rm; klq-sync pin PATH and free PATH. Status:\n"
            << "  XDG_STATE_HOME='" << state << "' XDG_CONFIG_HOME='" << config << "' klq-sync status\n"
            << "Ctrl+C unmounts and stops.\n"
            << std::flush;
  base::Error err = linux::runSession(ctx, places, account, dir, "demo-linux");
  (void)srv->Stop();
  if (err) {
    std::fprintf(stderr, "klq-sync: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
