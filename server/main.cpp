// klq-server: the reference server of the KL&Q client. `klq-server --help` and docs/server.md
// describe the command line.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "server/core.h"
#include "server/server.h"

namespace {

using klq::server::Core;

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

const char* kHelp = R"(klq-server: the reference server of the KL&Q client.

usage:
  klq-server serve --data DIR --listen HOST:PORT [--admin-token-file FILE]
                   [--trusted-proxy ADDRESS]... [--access-log FILE|-|none]
      Serves the client protocol, the connect page and, with an admin token, the admin API
      (loopback callers only) until SIGINT or SIGTERM. One serving process per data folder.
      --data DIR               the data folder: klq.db, blobs/, uploads/, tmp/ (created when missing)
      --listen HOST:PORT       the address to listen on, e.g. 127.0.0.1:8080 or [::1]:8080; port 0
                               picks a free one; the address is printed as "listening on URL"
      --admin-token-file FILE  the first line of FILE is the admin API's bearer token
      --trusted-proxy ADDRESS  a reverse proxy's address (may be repeated, or given as a comma
                               separated list): for its requests the client's address is taken
                               from X-Forwarded-For; nobody else's header is believed
      --access-log FILE        one line per request appended to FILE; "-" (the default) is the
                               standard output, "none" writes none
  klq-server user add LOGIN --data DIR
      Adds an account; the password is read from the first line of the standard input.
  klq-server token LOGIN --data DIR [--name COMPUTER] [--os TEXT]
      Registers a device for the account and prints its bearer token.
  klq-server backup --data DIR --to DEST
      Writes a consistent copy of the data folder to DEST while the server runs (the database
      through SQLite's online backup, then the file contents it names that DEST lacks). DEST is a
      data folder: to restore, stop the server and serve DEST (or copy it in place of DIR).
  klq-server --help | --version

Administrative commands (user add, token, backup) may run beside a serving process. Files are
created readable by their owner only.

The admin API (serve with --admin-token-file; loopback callers only): POST /admin/OPERATION with
"Authorization: Bearer TOKEN" and a JSON object, answered with a JSON object or {"error": ...}.
Operations: users {login, password, quota?}, token {login, name, os}, devices {login},
disconnect {device, wipe, why}, share {owner, path, to, perm}, offer {owner, path, to, kind, perm,
node}, put {login, path, text}, mkdir {login, path}, move {login, from, to}, remove {login, path},
offline {login, key, offline}, perm {login, key, perm}, quota {login, quota}, lock {login, path,
locked}, expire {}. docs/server.md describes them.

Exit codes: 0 success; 1 failure (the reason on standard error); 2 a command line that is not
understood (this text on standard error).
)";

int Usage() {
  std::fputs(kHelp, stderr);
  return kUsage;
}

// Splits arguments into positional ones and --flag values; a repeated flag keeps every value.
bool Parse(int argc, char** argv, int from, std::vector<std::string>& pos,
           std::map<std::string, std::vector<std::string>>& flags) {
  static const std::set<std::string> known = {"data", "listen", "admin-token-file", "trusted-proxy", "access-log",
                                              "name", "os", "to"};
  for (int i = from; i < argc; i++) {
    std::string a = argv[i];
    if (a.starts_with("--")) {
      if (!known.count(a.substr(2)) || i + 1 >= argc) return false;
      flags[a.substr(2)].push_back(argv[++i]);
    } else {
      pos.push_back(a);
    }
  }
  return true;
}

struct Flags {
  std::map<std::string, std::vector<std::string>> all;
  bool Has(const std::string& k) const { return all.count(k) > 0; }
  std::string Get(const std::string& k, const std::string& otherwise = "") const {
    auto it = all.find(k);
    return it == all.end() ? otherwise : it->second.back();
  }
};

int Report(const klq::base::Error& err) {
  std::fprintf(stderr, "klq-server: %s\n", err.Message().c_str());
  return kFailed;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "klq-server: %s\n", text.c_str());
  return kFailed;
}

int Serve(const Flags& flags) {
  if (!flags.Has("data") || !flags.Has("listen")) return Usage();
  klq::server::Options opt;
  opt.data = flags.Get("data");
  opt.listen = flags.Get("listen");
  if (flags.Has("admin-token-file")) {
    const std::string file = flags.Get("admin-token-file");
    std::ifstream in(file);
    std::string token;
    if (!in || !std::getline(in, token)) return Fail("cannot read " + file);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (token.empty()) return Fail("the admin token file is empty");
    opt.admin_token = token;
  }
  if (flags.Has("trusted-proxy"))
    for (const auto& v : flags.all.at("trusted-proxy")) {
      std::stringstream list(v);
      for (std::string a; std::getline(list, a, ',');) {
        while (!a.empty() && a.front() == ' ') a.erase(0, 1);
        while (!a.empty() && a.back() == ' ') a.pop_back();
        if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
        if (!a.empty()) opt.trusted_proxies.push_back(a);
      }
    }
  std::unique_ptr<klq::base::Logger> log_file;
  const std::string log = flags.Get("access-log", "-");
  if (log == "-") {
    static std::mutex out_mu;
    opt.access_log = [](std::string_view line) {
      std::lock_guard lock(out_mu);
      const std::string text = klq::base::FormatLogLine(klq::base::RealClock().Now(), line);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  } else if (log != "none") {
    auto l = klq::base::Logger::Open(log);
    if (!l) return Report(l.error());
    log_file = std::move(*l);
    opt.access_log = [l = log_file.get()](std::string_view line) { l->Print(line); };
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask
  signal(SIGPIPE, SIG_IGN);
  auto srv = klq::server::Server::Start(opt);
  if (!srv) return Report(srv.error());
  std::printf("klq-server: listening on %s\n", (*srv)->Base().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  if (auto err = (*srv)->Stop()) return Report(err);
  return kOk;
}

int UserAdd(const std::string& name, const Flags& flags) {
  if (!flags.Has("data")) return Usage();
  std::string password;
  if (!std::getline(std::cin, password)) return Fail("give the password on standard input");
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
  if (password.empty()) return Fail("the password is empty");
  auto core = Core::Open(flags.Get("data"));
  if (!core) return Report(core.error());
  auto u = (*core)->AddUser(name, password);
  if (!u) return Report(u.error());
  return kOk;
}

int Token(const std::string& name, const Flags& flags) {
  if (!flags.Has("data")) return Usage();
  auto core = Core::Open(flags.Get("data"));
  if (!core) return Report(core.error());
  auto u = (*core)->UserByLogin(name);
  if (!u) return Report(u.error());
  auto d = (*core)->NewDevice(u->id, flags.Get("name", "script"), flags.Get("os"));
  if (!d) return Report(d.error());
  std::printf("%s\n", d->second.c_str());
  return kOk;
}

int Backup(const Flags& flags) {
  if (!flags.Has("data") || !flags.Has("to")) return Usage();
  auto core = Core::Open(flags.Get("data"));
  if (!core) return Report(core.error());
  if (auto err = (*core)->Backup(flags.Get("to"))) return Report(err);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // klq.db, its journal, the blobs and the backups are the users' files: no one else reads them.
  umask(077);
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  if (cmd == "--version") {
    std::printf("klq-server %s\n", KLQ_VERSION);
    return kOk;
  }
  std::vector<std::string> pos;
  Flags flags;
  for (int i = 2; i < argc; i++)
    if (std::string(argv[i]) == "--help") {
      std::fputs(kHelp, stdout);
      return kOk;
    }
  if (!Parse(argc, argv, 2, pos, flags.all)) return Usage();
  if (cmd == "serve" && pos.empty()) return Serve(flags);
  if (cmd == "user" && pos.size() == 2 && pos[0] == "add") return UserAdd(pos[1], flags);
  if (cmd == "token" && pos.size() == 1) return Token(pos[0], flags);
  if (cmd == "backup" && pos.empty()) return Backup(flags);
  return Usage();
}
